#include "platform/console.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>

#include "tests/support/testing_child.h"
#include "tests/support/testing_terminal.h"

namespace {

// Runs `body` in a child with the console's signals at their default
// handling; the signal that ended the child, or 100 + its exit code.
int ChildEnd(const std::function<int()>& body) {
  return vmk_testing::ChildEnd(body, {SIGPIPE, SIGTTOU});
}

TEST(Console, WritesEachTextWhole) {
  testing::internal::CaptureStdout();
  platform::ConsoleOutput("serving %s:%u\n", "127.0.0.1", 8080u);
  platform::WriteToConsole(platform::ConsoleStream::kOutput, "100% as it stands\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "serving 127.0.0.1:8080\n100% as it stands\n");
  testing::internal::CaptureStderr();
  platform::ConsoleError("%s\n", "error");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error\n");
}

// Both streams on a pipe whose reader has gone: the writes are passed over,
// the program goes on, and the signal's handling is as before.
TEST(Console, AConsoleWhoseReaderHasGoneEndsNothing) {
  const int ended = ChildEnd([] {
    int ends[2];
    if (pipe(ends) != 0 || dup2(ends[1], 1) < 0 || dup2(ends[1], 2) < 0) return 1;
    close(ends[0]);
    platform::ConsoleOutput("stopped\n");
    platform::ConsoleError("%s\n", "gone");
    sigset_t pending;
    if (sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE)) return 2;
    struct sigaction action;
    if (sigaction(SIGPIPE, nullptr, &action) != 0 || action.sa_handler != SIG_DFL) return 3;
    return 0;
  });
  EXPECT_EQ(ended, 100);
}

// A program in the background of its terminal, which keeps background jobs
// from writing (TOSTOP): a console line neither stops it nor is lost.
TEST(Console, AWriteFromTheBackgroundStopsNothing) {
  vmk_testing::Terminal terminal;
  ASSERT_TRUE(terminal.ok());
  const int ended = ChildEnd([&] {
    if (!vmk_testing::TakeAsControllingTerminal(terminal.device())) return 1;
    const int tty = open("/dev/tty", O_RDWR);
    struct termios modes;
    if (tty < 0 || tcgetattr(tty, &modes) != 0) return 2;
    modes.c_lflag |= TOSTOP;
    if (tcsetattr(tty, TCSANOW, &modes) != 0) return 2;
    const pid_t background = fork();
    if (background == 0) {
      // A group of its own, which is not the terminal's foreground group.
      signal(SIGTTOU, SIG_DFL);
      if (setpgid(0, 0) != 0 || dup2(tty, 1) < 0) _exit(1);
      platform::ConsoleOutput("from the background\n");
      _exit(0);
    }
    int status = 0;
    if (waitpid(background, &status, WUNTRACED) != background) return 3;
    if (WIFSTOPPED(status)) {
      kill(background, SIGKILL);
      waitpid(background, &status, 0);
      return 4;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 5;
  });
  EXPECT_EQ(ended, 100) << "104: the write stopped the program";
  EXPECT_NE(terminal.Shown().find("from the background"), std::string::npos);
}

}  // namespace
