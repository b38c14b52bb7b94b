/*
 * Checks that a named lock has one holder at a time, both between processes and between two lock
 * objects in one process, and that it is freed by Release or by the holder's death. Child
 * processes play the other takers and report through exit codes, or through a pipe where the order
 * of events matters. The remaining tests cover paths that cannot serve as a lock file, and the
 * folder that is locked in place of a file that cannot be made.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/support/testing_child.h"
#include "tests/support/testing_scratch.h"

namespace {

TEST(FileLock, OneHolderAtATime) {
  vmk_testing::ScratchFolder scratch;
  const std::string path = scratch.file("shared.xml.lock");
  platform::FileLock first, second;
  ASSERT_EQ(first.Take(path, false), 0);
  EXPECT_TRUE(first.held());
  // Another taker, in another process or this one, finds it taken; another
  // process is told which process holds it.
  EXPECT_EQ(vmk_testing::RunInChild([&] {
              platform::FileLock other;
              // The child's parent is the test process, which holds the lock through `first`, so
              // the reported holder has to equal getppid().
              long holder = 0;
              if (other.Take(path, false, &holder) != platform::FileLock::kBusy) return 1;
              return holder == static_cast<long>(getppid()) ? 0 : 2;
            }),
            0);
  // Starts at -1 so that the 0 expected below proves that Take wrote it; 0 stands for a holder
  // within this same process.
  long holder = -1;
  EXPECT_EQ(second.Take(path, false, &holder), platform::FileLock::kBusy);
  EXPECT_EQ(holder, 0);
  EXPECT_FALSE(second.held());
  first.Release();
  EXPECT_EQ(second.Take(path, false), 0);
  second.Release();
  // The lock file stays, for the next taker.
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST(FileLock, AWaitEndsWhenTheHolderIsKilled) {
  vmk_testing::ScratchFolder scratch;
  const std::string path = scratch.file("shared.xml.lock");
  int taken[2];
  ASSERT_EQ(pipe(taken), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    platform::FileLock lock;
    // The result goes through the pipe so that the waiter is forked only after the lock is held;
    // otherwise the waiter could take it first.
    const char told = lock.Take(path, false) == 0 ? 'y' : 'n';
    if (write(taken[1], &told, 1) != 1) _exit(1);
    // Holds the lock until SIGKILL, which lets no destructor run, so the system alone has to free
    // it.
    pause();
    _exit(0);
  }
  char told = 0;
  ASSERT_EQ(read(taken[0], &told, 1), 1);
  ASSERT_EQ(told, 'y');
  // A waiter, bounded so that a lock kept past its holder fails the test.
  const pid_t waiter = fork();
  if (waiter == 0) {
    // If the lock never comes, SIGALRM ends the waiter after 60 seconds, and the WIFEXITED check
    // below then fails.
    alarm(60);
    platform::FileLock lock;
    _exit(lock.Take(path, true) == 0 ? 0 : 1);
  }
  ASSERT_EQ(kill(holder, SIGKILL), 0);
  ASSERT_EQ(waitpid(holder, nullptr, 0), holder);
  int status = 0;
  ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the waiter did not get the lock";
  close(taken[0]);
  close(taken[1]);
}

TEST(FileLock, OnlyARegularFileServes) {
  vmk_testing::ScratchFolder scratch;
  const std::string target = scratch.file("target"), link = scratch.file("link"), fifo = scratch.file("fifo"),
                    folder = scratch.file("folder");
  vmk_testing::WriteFileBytes(target, "someone's");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  for (const std::string& path : {link, fifo, folder, scratch.file("no such folder/x.lock")}) {
    SCOPED_TRACE(path);
    platform::FileLock lock;
    // Even with `wait` set, an unsuitable path must return an error rather than hang, as a plain
    // one-way open of a FIFO does until its other end is opened.
    EXPECT_NE(lock.Take(path, true), 0);
    EXPECT_FALSE(lock.held());
  }
  // The link must not be followed to its target and leave it emptied or rewritten.
  EXPECT_EQ(vmk_testing::ReadFileBytes(target), "someone's");
}

TEST(FileLock, AFolderWithoutWriteRightIsLockedItself) {
  // As a user who may not make the lock file, the folder serves.
  if (geteuid() != 0) GTEST_SKIP() << "runs as another user, which needs root";
  vmk_testing::ScratchFolder scratch;
  // Mode 0755 lets another user pass through the folder but make nothing in it; the shared folder
  // below gets the same mode.
  ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
  const std::string folder = scratch.file("shared");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string path = folder + "/m.xml.lock";
  EXPECT_EQ(vmk_testing::RunInChild(
                [&] {
                  platform::FileLock first, second;
                  if (first.Take(path, false) != 0) return 1;
                  // The folder's holder is told as a lock file's is.
                  const int told = vmk_testing::RunInChild([&] {
                    // This inner child's parent is the outer child, the one that holds the folder,
                    // so getppid() names that process and not the test program.
                    platform::FileLock other;
                    long holder = 0;
                    if (other.Take(folder + "/other.xml.lock", false, &holder) != platform::FileLock::kBusy) return 1;
                    return holder == static_cast<long>(getppid()) ? 0 : 2;
                  });
                  // Adding 10 keeps the inner child's codes, 11 and 12, apart from the outer
                  // child's own 1 to 3.
                  if (told != 0) return 10 + told;
                  // A different file name is still busy, because both names come down to a lock on
                  // the one folder.
                  if (second.Take(folder + "/other.xml.lock", false) != platform::FileLock::kBusy) return 2;
                  first.Release();
                  return second.Take(path, false) == 0 ? 0 : 3;
                },
                true),
            0);
  // Nothing was made under the lock's name, which shows that the folder itself served.
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
