// Test helper: one of the system's programs run as a person runs it, in a
// working folder, with what it writes on its console kept in a file there
// (or passed to the test on a pipe); how it ended, and what /proc tells of
// it while it runs.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testing_scratch.h"

namespace vmk_testing {

// A value of /proc/<pid>/status ("VmRSS", "VmSize" in KiB, "Threads");
// -1 when unknown.
inline long ProcessStatus(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string name;
  long value = -1;
  while (status >> name) {
    if (name == field + ":" && status >> value) return value;
    status.ignore(1 << 12, '\n');
  }
  return -1;
}

// The number of the process's memory maps; -1 when unknown.
inline long ProcessMapCount(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  if (!maps) return -1;
  long count = 0;
  for (std::string line; std::getline(maps, line);) ++count;
  return count;
}

class ProgramProcess {
 public:
  // Which of the program's console streams go to a pipe that the test
  // reads, as a pipeline's next program would (`program | head -1`, or
  // `program 2>&1 | head -1`), instead of to "console.txt".
  enum class Piped { kNone, kOutput, kOutputAndError };

  // Starts the program in the folder with the arguments; its standard
  // output and error go to "console.txt" there, or as `piped` says.
  ProgramProcess(const std::string& program, const std::string& folder,
                 const std::vector<std::string>& args, Piped piped = Piped::kNone)
      : console_(folder + "/console.txt") {
    int ends[2] = {-1, -1};
    if (piped != Piped::kNone && pipe2(ends, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(folder.c_str()) != 0) _exit(127);
      int out = open(console_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out < 0) _exit(127);
      const int to_output = piped == Piped::kNone ? out : ends[1];
      const int to_error = piped == Piped::kOutputAndError ? ends[1] : out;
      if (dup2(to_output, 1) < 0 || dup2(to_error, 2) < 0) _exit(127);
      // A write to a pipe without a reader ends the program, as in a shell.
      struct sigaction plain = {};
      plain.sa_handler = SIG_DFL;
      sigaction(SIGPIPE, &plain, nullptr);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    if (ends[1] >= 0) close(ends[1]);
    pipe_ = ends[0];
  }
  ~ProgramProcess() {
    ClosePipe();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
  }
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // What the program wrote on its standard output and error so far.
  std::string Console() const { return ReadFileBytes(console_); }
  // Waits at most `wait_ms` until the console holds `part`.
  bool WaitForConsole(const std::string& part, int wait_ms = 5000) const {
    for (int waited_ms = 0; waited_ms < wait_ms; waited_ms += 20) {
      if (Console().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Console().find(part) != std::string::npos;
  }

  bool Running() {
    if (pid_ <= 0) return false;
    const pid_t ended = waitpid(pid_, &status_, WNOHANG);
    if (ended == 0) return true;
    if (ended == pid_) {
      pid_ = -1;
      ended_ = true;
    }
    return false;
  }
  void Signal(int signal) {
    if (pid_ > 0) kill(pid_, signal);
  }
  // Waits at most `seconds` for the program to end by itself: its exit
  // status, or -1 when it did not exit within that time or a signal ended it
  // (Ending tells which).
  int Wait(int seconds) {
    if (pid_ <= 0) return -1;
    for (int waited_ms = 0; waited_ms < seconds * 1000; waited_ms += 20) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        ended_ = true;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  // Sends `signal` and waits as Wait does.
  int Stop(int signal, int seconds = 10) {
    Signal(signal);
    return Wait(seconds);
  }
  // How the program ended, once it did.
  std::string Ending() const {
    if (!ended_) return "still running";
    if (WIFSIGNALED(status_)) return "killed by signal " + std::to_string(WTERMSIG(status_));
    return "exit status " + std::to_string(WEXITSTATUS(status_));
  }

  // Reads the pipe of a piped program up to its first line end, for at most
  // `wait_ms`: the line with its line feed, or what came when none did.
  std::string ReadPipedLine(int wait_ms = 10000) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (pipe_ >= 0 && (line.empty() || line.back() != '\n')) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      struct pollfd ready = {pipe_, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      char c = 0;
      if (read(pipe_, &c, 1) != 1) break;
      line += c;
    }
    return line;
  }
  // The reader of the pipe goes, as `head -1` does after its line.
  void ClosePipe() {
    if (pipe_ >= 0) close(pipe_);
    pipe_ = -1;
  }

  // What /proc tells of the program while it runs (see above).
  long Status(const std::string& field) const { return ProcessStatus(pid_, field); }
  long MapCount() const { return ProcessMapCount(pid_); }

 private:
  std::string console_;
  int pipe_ = -1;  // the reading end, for a piped program
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
};

}  // namespace vmk_testing
