// Test helper: a pseudo-terminal that a child process takes as its
// controlling terminal.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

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

}  // namespace vmk_testing
