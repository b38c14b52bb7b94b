/*
 * Forks children that install the termination handlers, mark files and then raise a signal on
 * themselves, while the parent looks at how the child ended and which files are left. The handlers
 * and the deaths stay in the children, so the test program keeps its own signal handling.
 */
#include "platform/termination_cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/support/testing_scratch.h"

namespace {

// O_EXCL makes an existing file an error (EEXIST) instead of opening it, so 0 means that this call
// made the file.
int MakeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// Runs `body` in a child that installs the handlers; the signal that ended
// the child, or 0 when it exited.
template <class Body>
int EndedBySignal(Body body) {
  const pid_t child = fork();
  if (child == 0) {
    platform::RemoveMarkedFilesOnTermination();
    body();
    // _exit skips the exit handlers and stream buffers copied from the parent, which would
    // otherwise run or be written twice.
    _exit(0);
  }
  int status = 0;
  // -1 is neither a signal number nor the 0 of a normal exit, so a failed wait matches no
  // expectation.
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(TerminationCleanup, ASignalTakesAwayTheMarkedFilesOnly) {
  vmk_testing::ScratchFolder scratch;
  const std::string marked = scratch.file("marked.tmp"), unmarked = scratch.file("unmarked.tmp"),
                    replaced = scratch.file("replaced.tmp"), renamed = scratch.file("renamed");
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal_number));
    // Three of the files outlive a round by design; left in place, they would make the next
    // round's MakeFile fail with EEXIST.
    for (const std::string& path : {marked, unmarked, replaced, renamed}) ::unlink(path.c_str());
    const int ended = EndedBySignal([&] {
      int mark = -1;
      // The mark is checked as well, because the file is made even when no mark could be taken.
      if (platform::MakeMarkedFile(marked, [&] { return MakeFile(marked); }, &mark) != 0 || mark < 0) _exit(1);
      if (platform::MakeMarkedFile(unmarked, [&] { return MakeFile(unmarked); }, &mark) != 0) _exit(1);
      platform::UnmarkFile(mark);
      // A marked name that another file took meanwhile keeps that file.
      if (platform::MakeMarkedFile(replaced, [&] { return MakeFile(replaced); }, &mark) != 0) _exit(1);
      // The marked file now lives under "renamed" and a new one has its old name. Neither may go:
      // the mark stands for the file that was made, not for whatever bears the name.
      if (::rename(replaced.c_str(), renamed.c_str()) != 0 || MakeFile(replaced) != 0) _exit(1);
      ::raise(signal_number);
      // Reached only if raise returns; the child then counts as exited (0), which equals none of
      // the signals.
      _exit(2);
    });
    EXPECT_EQ(ended, signal_number);
    EXPECT_NE(::access(marked.c_str(), F_OK), 0);
    EXPECT_EQ(::access(unmarked.c_str(), F_OK), 0);
    EXPECT_EQ(::access(replaced.c_str(), F_OK), 0);
    EXPECT_EQ(::access(renamed.c_str(), F_OK), 0);
  }
}

TEST(TerminationCleanup, AFailedMakeIsNotMarkedAndAnIgnoredSignalStaysIgnored) {
  vmk_testing::ScratchFolder scratch;
  const std::string taken = scratch.file("taken");
  vmk_testing::WriteFileBytes(taken, "someone's");
  const int ended = EndedBySignal([&] {
    // Starts as 0, a possible mark, so that -1 must have been written by the call.
    int mark = 0;
    if (platform::MakeMarkedFile(taken, [&] { return MakeFile(taken); }, &mark) != EEXIST || mark != -1) _exit(1);
    _exit(0);
  });
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(vmk_testing::ReadFileBytes(taken), "someone's");

  const pid_t child = fork();
  // Forked by hand because SIGHUP has to be ignored before the handlers are installed, and
  // EndedBySignal installs them before it runs its body.
  if (child == 0) {
    signal(SIGHUP, SIG_IGN);
    platform::RemoveMarkedFilesOnTermination();
    raise(SIGHUP);
    // Reached only when the raised SIGHUP had no effect; the 7 tells this exit from others.
    _exit(7);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
