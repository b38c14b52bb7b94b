// Test helper: runs a piece of a test in a child process, bounded in time, so
// that code which might block for ever (a FIFO opened as a file) cannot hang
// the test, and so that file modes can be checked as an ordinary user when the
// tests run as root; and a child process that gets a given process id.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>

namespace vmk_testing {

// The user id that RunInChild drops to when asked and running as root.
constexpr uid_t kNobody = 65534;

constexpr int kChildHung = -1;

// Runs `body` in a forked child and gives its exit code (body's result, 0 to
// 255), or kChildHung when the child did not end within `seconds` (it is
// killed then). With `as_nobody` a root process's child first becomes the
// user and group 65534.
inline int RunInChild(const std::function<int()>& body, bool as_nobody = false, int seconds = 20) {
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return kChildHung;
  if (child == 0) {
    if (as_nobody && geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(254);
    _exit(body());
  }
  int status = 0;
  for (int waited_ms = 0; waited_ms < seconds * 1000; waited_ms += 10) {
    if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return kChildHung;
}

// Runs `body` in a forked child with the given signals at their default
// handling; the signal that ended the child, or 100 + its exit code (-1
// when it could not be had).
inline int ChildEnd(const std::function<int()>& body, std::initializer_list<int> default_signals) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    for (int signal_number : default_signals) signal(signal_number, SIG_DFL);
    _exit(body());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 100 + WEXITSTATUS(status);
}

// A child process that runs with the process id `wanted`, when the system
// gives it out again within a few tries (as root, a test may say which id
// comes next). The child runs `body` and ends with its result; the parent
// gets the child's id, or -1 when the id could not be had.
inline pid_t ForkWithProcessId(pid_t wanted, const std::function<int()>& body) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int next = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (next < 0) return -1;
    std::string last = std::to_string(wanted - 1);
    bool written = write(next, last.data(), last.size()) == static_cast<ssize_t>(last.size());
    close(next);
    if (!written) return -1;
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) _exit(getpid() == wanted ? body() : 0);
    if (child == wanted) return child;
    if (child > 0) waitpid(child, nullptr, 0);
  }
  return -1;
}

}  // namespace vmk_testing
