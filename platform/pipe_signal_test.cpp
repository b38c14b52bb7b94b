#include "platform/pipe_signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "tests/support/testing_child.h"

namespace {

// Runs `body` in a child with the broken-pipe signal's default handling;
// the signal that ended the child, or 100 + its exit code.
int ChildEnd(const std::function<int()>& body) { return vmk_testing::ChildEnd(body, {SIGPIPE}); }

TEST(WithoutBrokenPipeSignal, AWriteToAPipeWithoutReaderFailsAndTheSignalIsAsBefore) {
  const int ended = ChildEnd([] {
    int ends[2];
    if (pipe(ends) != 0) return 1;
    close(ends[0]);
    ssize_t written = 0;
    int error_number = 0;
    platform::WithoutBrokenPipeSignal([&] {
      written = write(ends[1], "x", 1);
      error_number = errno;
    });
    if (written != -1 || error_number != EPIPE) return 2;
    sigset_t pending;
    if (sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE)) return 3;
    // Outside the body the write ends the process as before.
    if (write(ends[1], "x", 1) < 0) return 4;
    return 5;
  });
  EXPECT_EQ(ended, SIGPIPE);
}

TEST(WithoutBrokenPipeSignal, ASignalWaitingBeforeStaysWaiting) {
  const int ended = ChildEnd([] {
    sigset_t pipe_only, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    raise(SIGPIPE);
    int ends[2];
    if (pipe(ends) != 0) return 1;
    close(ends[0]);
    platform::WithoutBrokenPipeSignal([&] {
      if (write(ends[1], "x", 1) >= 0) _exit(2);
    });
    if (sigpending(&pending) != 0 || !sigismember(&pending, SIGPIPE)) return 3;
    // Still held back here: it ends the process once let through.
    pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
    return 4;
  });
  EXPECT_EQ(ended, SIGPIPE);
}

}  // namespace
