// Test helper: a pseudo-terminal that a child process takes as its
// controlling terminal, and a terminal window with a shell in it.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vmk_testing {

// A pseudo-terminal for a process that asks on its terminal: what is typed
// on it waits there until the process reads it; what the process shows on
// it, typed text echoed included, is read back with Shown. A process takes
// it as its controlling terminal with TakeAsControllingTerminal.
class Terminal {
 public:
  Terminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const char* name = ptsname(master_);
    if (name == nullptr) return;
    device_ = name;
    // Held open here too, so that the terminal lives on between runs.
    held_ = open(device_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Terminal() {
    if (held_ >= 0) close(held_);
    if (master_ >= 0) close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool ok() const { return held_ >= 0; }
  const std::string& device() const { return device_; }
  void Type(const std::string& text) {
    if (!text.empty()) {
      EXPECT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
  }
  // What the terminal has shown since the last call.
  std::string Shown() {
    std::string text;
    char chunk[4096];
    const int flags = fcntl(master_, F_GETFL);
    fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    ssize_t n;
    while ((n = read(master_, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
    fcntl(master_, F_SETFL, flags);
    return text;
  }

 private:
  int master_ = -1;
  int held_ = -1;
  std::string device_;
};

// In a forked child: a session of its own whose controlling terminal is
// the given device (none when empty). False when that cannot be had.
inline bool TakeAsControllingTerminal(const std::string& device) {
  if (setsid() < 0) return false;
  if (device.empty()) return true;
  // Opened by a session leader without a terminal, the terminal becomes
  // the session's.
  const int tty = open(device.c_str(), O_RDWR);
  if (tty < 0) return false;
  close(tty);
  return true;
}

// In a session leader that has taken a terminal: runs `job` (which execs
// or ends the process) as the terminal's foreground job, as a shell runs a
// command, takes the terminal back once the job has ended, and then ends as
// the job ended. A program that the job started and left running stays in
// the job's group, which the end of the session then leaves alone.
[[noreturn]] inline void RunAsForegroundJob(const std::function<void()>& job) {
  const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  signal(SIGTTOU, SIG_IGN);
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    if (tty >= 0) tcsetpgrp(tty, getpid());
    signal(SIGTTOU, SIG_DFL);
    job();
    _exit(127);
  }
  if (child < 0) _exit(125);
  setpgid(child, child);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (tty >= 0) tcsetpgrp(tty, getpgrp());
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
}

// A terminal window with an interactive shell in it, as a person has one:
// "bash -i" (no start-up files) with job control, leading the session of a
// pseudo-terminal of its own. A program started with RunJob runs as the
// terminal's foreground job and writes on the terminal; Close closes the
// window while it runs, and the terminal hangs up: the shell passes the
// hang-up on to its job and ends. While the window lives, the test process
// takes in the orphans of its descendants (PR_SET_CHILD_SUBREAPER), so that
// the job, once the shell has gone, is the test's child and tells it how it
// ended.
class ShellWindow {
 public:
  // The shell starts in `folder`, with the test's environment.
  explicit ShellWindow(const std::string& folder) : ShellWindow(folder, TestEnvironment()) {}
  // The shell starts in `folder`, with the given environment ("NAME=value").
  ShellWindow(const std::string& folder, const std::vector<std::string>& environment) {
    std::vector<std::string> env_texts;
    for (const std::string& entry : environment) {
      if (entry.rfind("PS1=", 0) != 0 && entry.rfind("HISTFILE=", 0) != 0 &&
          entry.rfind("TERM=", 0) != 0 && entry.rfind("INPUTRC=", 0) != 0)
        env_texts.push_back(entry);
    }
    env_texts.insert(env_texts.end(),
                     {"PS1=$ ", "HISTFILE=/dev/null", "TERM=dumb", "INPUTRC=/dev/null"});
    std::vector<char*> env;
    for (std::string& entry : env_texts) env.push_back(&entry[0]);
    env.push_back(nullptr);
    const char* argv[] = {"bash", "--norc", "--noprofile", "-i", nullptr};

    if (prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper_) != 0 ||
        prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
      return;
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const char* name = ptsname(master_);
    if (name == nullptr) return;
    const std::string device = name;
    shell_ = fork();
    if (shell_ == 0) {
      // Only what is safe between fork and exec: the terminal becomes the
      // session's, as a session leader without one opens it.
      if (setsid() < 0 || chdir(folder.c_str()) != 0) _exit(126);
      const int tty = open(device.c_str(), O_RDWR);
      if (tty < 0 || dup2(tty, 0) < 0 || dup2(tty, 1) < 0 || dup2(tty, 2) < 0) _exit(126);
      if (tty > 2) close(tty);
      struct sigaction plain = {};
      plain.sa_handler = SIG_DFL;
      for (int signal_number : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGTTOU, SIGTTIN, SIGTSTP})
        sigaction(signal_number, &plain, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve("/bin/bash", const_cast<char**>(argv), env.data());
      _exit(127);
    }
  }
  ~ShellWindow() {
    Close();
    // Whatever of the window's session still runs; the test's own children
    // by now, or the shell's.
    if (shell_ > 0) {
      for (pid_t pid : Session()) kill(pid, SIGKILL);
      while (waitpid(shell_, nullptr, 0) < 0 && errno == EINTR) {
      }
      if (job_ > 0) waitpid(job_, nullptr, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, was_subreaper_);
  }
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  bool started() const { return shell_ > 0; }

  // Types the command line that runs `command` (the program and its
  // arguments) as the foreground job, once the shell prompts, and waits
  // until the job runs.
  bool RunJob(const std::vector<std::string>& command) {
    if (!WaitShown("$ ")) return false;
    std::string line;
    for (const std::string& word : command) line += (line.empty() ? "" : " ") + Quoted(word);
    line += "\n";
    if (write(master_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return false;
    for (int waited_ms = 0; waited_ms < 10000 && job_ <= 0; waited_ms += 10) {
      job_ = ChildOf(shell_);
      if (job_ <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return job_ > 0;
  }

  // Waits at most `wait_ms` until the window has shown `part`.
  bool WaitShown(const std::string& part, int wait_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (shown_.find(part) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (master_ < 0 || left.count() <= 0 || !ReadShown(static_cast<int>(left.count())))
        return false;
    }
    return true;
  }
  // What the window has shown so far.
  const std::string& shown() const { return shown_; }

  // Types on the terminal, as a person does (a command needs its "\n").
  void Type(const std::string& text) {
    if (master_ >= 0 && !text.empty()) {
      EXPECT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
  }
  // Waits at most `seconds` until the window shows, after what earlier
  // calls took, text that matches `pattern`: the match's first group (the
  // whole match when it has none), or "" when none came.
  std::string WaitFor(const std::string& pattern, int seconds = 60) {
    const std::regex wanted(pattern);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      std::smatch match;
      if (std::regex_search(shown_.cbegin() + static_cast<std::ptrdiff_t>(taken_), shown_.cend(),
                            match, wanted)) {
        taken_ = static_cast<size_t>(match[0].second - shown_.cbegin());
        return match.size() > 1 ? match[1].str() : match[0].str();
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (master_ < 0 || left.count() <= 0 || !ReadShown(static_cast<int>(left.count())))
        return "";
    }
  }

  // Closes the window.
  void Close() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  // Waits at most `wait_ms` for the job to end once the window is closed:
  // its exit status, or 128 and the signal that ended it (as a shell tells
  // it); -1 when it has not ended by then.
  int JobStatus(int wait_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      int status = 0;
      // The shell's child until the shell has ended, then the test's.
      if (job_ > 0 && waitpid(job_, &status, WNOHANG) == job_) {
        job_ = -1;
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  static std::vector<std::string> TestEnvironment() {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) entries.push_back(*e);
    return entries;
  }
  // Takes in what the window shows within `wait_ms`; false once the
  // terminal has hung up.
  bool ReadShown(int wait_ms) {
    struct pollfd ready = {master_, POLLIN, 0};
    if (poll(&ready, 1, wait_ms) <= 0) return true;
    char chunk[4096];
    const ssize_t n = read(master_, chunk, sizeof chunk);
    if (n <= 0) return false;
    shown_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  static std::string Quoted(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  }
  // "pid (name) state ppid pgrp session ..." of /proc/<pid>/stat: the
  // parent and the session; false when the process has gone.
  static bool ParentAndSession(pid_t pid, long* parent, long* session) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    // The name may hold anything.
    const size_t name_end = text.rfind(')');
    char state = 0;
    long pgrp = 0;
    return name_end != std::string::npos &&
           std::sscanf(text.c_str() + name_end + 1, " %c %ld %ld %ld", &state, parent, &pgrp,
                       session) == 4;
  }
  // The processes for which `keep` (parent, session) holds.
  template <class Keep>
  static std::vector<pid_t> Processes(Keep keep) {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return pids;
    while (const dirent* entry = readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      long parent = 0, session = 0;
      if (pid > 0 && ParentAndSession(pid, &parent, &session) && keep(parent, session))
        pids.push_back(pid);
    }
    closedir(proc);
    return pids;
  }
  static pid_t ChildOf(pid_t parent) {
    const std::vector<pid_t> children =
        Processes([parent](long ppid, long) { return ppid == parent; });
    return children.empty() ? -1 : children.front();
  }
  // The processes of the window's session.
  std::vector<pid_t> Session() const {
    const pid_t leader = shell_;
    return Processes([leader](long, long session) { return session == leader; });
  }

  int was_subreaper_ = 0;
  int master_ = -1;
  pid_t shell_ = -1;
  pid_t job_ = -1;
  std::string shown_;
  size_t taken_ = 0;
};

}  // namespace vmk_testing
