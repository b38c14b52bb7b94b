// The converter run as a user runs it, for the tests of the converter: a
// separate process with its own temporary folder (TMPDIR) and registry file
// (REGISTRY_FILE), without a controlling terminal unless it is given one.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testing_scratch.h"
#include "tests/support/testing_terminal.h"

extern char** environ;

namespace halvorn_testing {

namespace fs = std::filesystem;


inline const char kReaderLibrary[] = "VMK_SketchUpReader_60.dll";
inline const char kErrorNoFolder[] = "Error: Cannot find 'Vellmark\\Ray Trace' program folder.\n";
// A report ends in one line feed, also when its message brings its own.
inline const char kErrorNoOutput[] =
    "Error: Could not parse output filename passed to SKP conversion routine.\n";
inline const char kErrorNoReader[] =
    "Error: Could not load: VMK_SketchUpReader_60.dll.\nTry re-installing the application.\n";
// A scene of an earlier run, as the converter begins every scene file: only
// such a file (or an empty one) at the output path is deleted at start-up.
inline const char kOldScene[] = "\r\n# Vellmark Raytrace File\r\n{\r\n  # Header of an old run\r\n}\r\n";

inline std::string BinDir() {
  const char* dir = std::getenv("VMK_BIN_DIR");
  return dir ? dir : ".";
}

inline std::string SourceDir() {
  const char* dir = std::getenv("VMK_SOURCE_DIR");
  return dir ? dir : "..";
}

inline std::string ReadFile(const fs::path& path) { return vmk_testing::ReadFileBytes(path.string()); }

inline void WriteFile(const fs::path& path, const std::string& text) {
  vmk_testing::WriteFileBytes(path.string(), text);
}

// The example model that every successful run converts.
inline fs::path ExampleModel() {
  fs::path model = fs::path(SourceDir()) / "examples" / "room.skp";
  return model;
}

struct RunResult {
  int status = -1;  // the exit status, -1 when a signal ended the run
  int signal = 0;   // the signal that ended it
  std::string out;
  std::string err;
};


class HalvornRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    root_ = scratch_.path();
    temp_ = root_ / "tmp";
    ASSERT_EQ(mkdir(temp_.c_str(), 0700), 0);
    registry_ = root_ / "registry.reg";
    record_ = root_ / "kelvane-record.txt";
  }

  // The temporary folder as the converter names it.
  std::string Temp() const { return temp_.string() + "/"; }

  void SetTemp(const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    temp_ = folder;
  }

  void WriteRegistry(const std::string& location, const std::string& last_model = "") {
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
    if (!location.empty()) {
      text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vellmark\\VMK Ray Trace]\r\n";
      text += "\"Location\"=\"" + location + "\"\r\n\r\n";
    }
    if (!last_model.empty()) {
      text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vellmark\\VMK DEBUG]\r\n";
      text += "\"LastSKP\"=\"" + last_model + "\"\r\n\r\n";
    }
    WriteFile(registry_, text);
  }

  // A folder that holds a copy of the converter and of the named files of
  // the bin folder, for runs whose own folder lacks some of them.
  fs::path MakeProgramFolder(const std::vector<std::string>& files) {
    fs::path folder = root_ / "prog";
    fs::create_directories(folder);
    fs::copy_file(fs::path(BinDir()) / "Halvorn", folder / "Halvorn");
    for (const std::string& name : files) fs::copy_file(fs::path(BinDir()) / name, folder / name);
    return folder / "Halvorn";
  }

  // The test's environment with the run's temporary folder, registry file
  // and ray-tracer record in place of its own.
  std::vector<std::string> RunEnvironment() const {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("TMPDIR=", 0) == 0 || entry.rfind("TEMP=", 0) == 0 ||
          entry.rfind("REGISTRY_FILE=", 0) == 0 || entry.rfind("KELVANE_RECORD_FILE=", 0) == 0)
        continue;
      env_text.push_back(entry);
    }
    env_text.push_back("TMPDIR=" + temp_.string());
    env_text.push_back("REGISTRY_FILE=" + registry_.string());
    env_text.push_back("KELVANE_RECORD_FILE=" + record_.string());
    return env_text;
  }

  RunResult Run(const std::vector<std::string>& args, const std::string& input = "",
                const std::string& program = "") {
    return Finish(Start(args, input, program));
  }

  // Starts a run without waiting for it; Finish waits for it. Writes beyond
  // a file size bound that Bound sets fail (SIGXFSZ is ignored). The run
  // leads a session of its own: it has no controlling terminal unless
  // `terminal_` names one (a pseudo-terminal's device) that it takes. Its
  // standard output is a file of its own, or `stdout_fd_` when set. Runs
  // started at once keep their output apart.
  pid_t Start(const std::vector<std::string>& args, const std::string& input = "",
              const std::string& program = "") {
    std::string exe = program.empty() ? BinDir() + "/Halvorn" : program;
    const std::string n = std::to_string(++runs_);
    const fs::path in_path = root_ / ("stdin-" + n + ".txt"), out_path = root_ / ("stdout-" + n + ".txt"),
                   err_path = root_ / ("stderr-" + n + ".txt");
    WriteFile(in_path, input);

    std::vector<std::string> env_text = RunEnvironment();
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_text = {exe};
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string terminal = terminal_;
    const int stdout_fd = stdout_fd_;
    pid_t pid = fork();
    if (pid == 0) {
      if (!vmk_testing::TakeAsControllingTerminal(terminal)) _exit(125);
      int in = open(in_path.c_str(), O_RDONLY);
      int out = stdout_fd >= 0 ? stdout_fd : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0) _exit(126);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      signal(SIGXFSZ, SIG_IGN);
      // A run that a signal ends leaves no core file behind.
      struct rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      // On a terminal the run is a shell's foreground job; the ray tracer
      // that a debug run starts outlives it there, as under a shell.
      if (!terminal.empty()) vmk_testing::RunAsForegroundJob([&] { execve(exe.c_str(), argv.data(), envp.data()); });
      execve(exe.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    if (pid > 0) run_files_[pid] = {out_path, err_path};
    return pid;
  }

  RunResult Finish(pid_t pid) {
    RunResult result;
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.out = ReadFile(run_files_[pid].first);
    result.err = ReadFile(run_files_[pid].second);
    run_files_.erase(pid);
    return result;
  }

  // A run on a terminal of its own, on which `typed` has been typed
  // before it starts; `shown` (when given) receives what the terminal
  // showed, the typed text's echo included.
  RunResult RunOnTerminal(const std::vector<std::string>& args, const std::string& typed,
                          std::string* shown = nullptr, const std::string& input = "",
                          const std::string& program = "") {
    vmk_testing::Terminal terminal;
    EXPECT_TRUE(terminal.ok()) << "no pseudo-terminal";
    terminal.Type(typed);
    terminal_ = terminal.device();
    RunResult run = Run(args, input, program);
    terminal_.clear();
    const std::string text = terminal.Shown();
    if (shown) *shown = text;
    return run;
  }

  // Finish for a run that might never end: it is waited for at most a
  // minute, then killed, and the result is false.
  bool FinishWithin(pid_t pid, RunResult* result) {
    for (int waited_ms = 0; waited_ms < 60000; waited_ms += 10) {
      siginfo_t info = {};
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        *result = Finish(pid);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    *result = Finish(pid);
    return false;
  }

  // A run of the converter as the user "nobody" (the tests run as root).
  RunResult RunAsNobody(const std::vector<std::string>& args) {
    std::vector<std::string> line = {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                     BinDir() + "/Halvorn"};
    line.insert(line.end(), args.begin(), args.end());
    return Run(line, "", "/usr/bin/setpriv");
  }

  // The ray-tracer stand-in's record, waited for (it runs on its own).
  std::string WaitForRecord() {
    for (int i = 0; i < 200; ++i) {
      std::string text = ReadFile(record_);
      if (!text.empty() && text.back() == '\n') return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ReadFile(record_);
  }

  std::string StoredLastModel() {
    std::string text = ReadFile(registry_);
    size_t pos = text.find("\"LastSKP\"=\"");
    if (pos == std::string::npos) return "";
    pos += 11;
    return text.substr(pos, text.find('"', pos) - pos);
  }

  vmk_testing::ScratchFolder scratch_;
  // The device of the terminal that runs get (none: empty), and the
  // descriptor that becomes their standard output (none: -1).
  std::string terminal_;
  int stdout_fd_ = -1;
  int runs_ = 0;
  std::map<pid_t, std::pair<fs::path, fs::path>> run_files_;  // standard output and error
  fs::path root_;
  fs::path temp_;
  fs::path registry_;
  fs::path record_;
};

// The names in a folder.
inline std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace halvorn_testing
