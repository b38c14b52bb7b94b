#include "platform/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace {

// A child that holds the stop requests, tells the parent it is ready, takes
// the first stop, winds down for `wind_down_s` seconds with EndAtNextStop
// armed and then exits 0. Gives its pid and the read end of its pipe.
pid_t StartStoppable(long deadline_ms, int wind_down_s, int* ready) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    platform::HoldStopRequests();
    if (write(fds[1], "r", 1) != 1) _exit(3);
    int first = 0;
    if (!platform::WaitForStop(-1, &first)) _exit(4);
    platform::EndAtNextStop(first, deadline_ms);
    if (write(fds[1], "s", 1) != 1) _exit(3);
    sleep(wind_down_s);
    _exit(0);
  }
  close(fds[1]);
  *ready = fds[0];
  return child;
}

bool Await(int fd, char expected) {
  char c = 0;
  return read(fd, &c, 1) == 1 && c == expected;
}

struct Ending {
  int signal_number;  // 0: exited
  int exit_code;
  double seconds;     // from the first stop
};

Ending AwaitEnd(pid_t child, std::chrono::steady_clock::time_point since) {
  int status = 0;
  waitpid(child, &status, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  if (WIFSIGNALED(status)) return {WTERMSIG(status), -1, seconds};
  return {0, WEXITSTATUS(status), seconds};
}

TEST(StopSignals, EveryStopSignalIsTakenAndTold) {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    int fd = -1;
    const pid_t child = StartStoppable(-1, 0, &fd);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(Await(fd, 'r'));
    kill(child, signal_number);
    EXPECT_TRUE(Await(fd, 's'));
    const Ending end = AwaitEnd(child, std::chrono::steady_clock::now());
    EXPECT_EQ(end.signal_number, 0);
    EXPECT_EQ(end.exit_code, 0);
    close(fd);
  }
}

TEST(StopSignals, ASecondStopEndsTheWindDownAtOnceByItsSignal) {
  int fd = -1;
  const pid_t child = StartStoppable(-1, 30, &fd);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(Await(fd, 'r'));
  const auto first = std::chrono::steady_clock::now();
  kill(child, SIGTERM);
  ASSERT_TRUE(Await(fd, 's'));
  kill(child, SIGINT);
  const Ending end = AwaitEnd(child, first);
  EXPECT_EQ(end.signal_number, SIGINT);
  EXPECT_LT(end.seconds, 10.0);
  close(fd);
}

TEST(StopSignals, TheDeadlineEndsAWindDownThatLastsByTheFirstSignal) {
  int fd = -1;
  const pid_t child = StartStoppable(300, 30, &fd);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(Await(fd, 'r'));
  const auto first = std::chrono::steady_clock::now();
  kill(child, SIGHUP);
  ASSERT_TRUE(Await(fd, 's'));
  const Ending end = AwaitEnd(child, first);
  EXPECT_EQ(end.signal_number, SIGHUP);
  EXPECT_GE(end.seconds, 0.3);
  EXPECT_LT(end.seconds, 10.0);
  close(fd);
}

// A closing terminal sends its foreground job SIGHUP more than once: the
// hang-ups after the first stop request are no second one, whichever the
// first was, and the wind-down runs to its end. SIGTERM still ends it at once.
TEST(StopSignals, FurtherHangUpsAreNoSecondStop) {
  const struct {
    int first, second;  // 0: no second request
  } cases[] = {{SIGHUP, 0}, {SIGINT, 0}, {SIGHUP, SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.first)) + ", then " +
                 (c.second != 0 ? strsignal(c.second) : "nothing"));
    int fd = -1;
    const pid_t child = StartStoppable(-1, c.second != 0 ? 30 : 2, &fd);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(Await(fd, 'r'));
    const auto first = std::chrono::steady_clock::now();
    kill(child, c.first);
    ASSERT_TRUE(Await(fd, 's'));
    for (int i = 0; i < 3; ++i) {
      kill(child, SIGHUP);
      usleep(50 * 1000);
    }
    if (c.second != 0) kill(child, c.second);
    const Ending end = AwaitEnd(child, first);
    EXPECT_EQ(end.signal_number, c.second);
    if (c.second == 0) {
      EXPECT_EQ(end.exit_code, 0);
      EXPECT_GE(end.seconds, 2.0);
    } else {
      EXPECT_LT(end.seconds, 10.0);
    }
    close(fd);
  }
}

}  // namespace
