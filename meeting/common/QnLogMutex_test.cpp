// Several processes writing one log through "LOG_MUTEX".
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "meeting/common/QnLog.h"
#include "meeting/common/tests/test_support.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tests/support/named_object_hooks.h"

namespace {

// Each test starts helper processes that work in the test's folder, waits for them, and then
// judges the log files and the helpers' redirected output. Separate processes are needed because
// QnLog keeps its instance and mutex once per process.
class QnLogMutexTest : public MeetingTest {
 protected:
  std::string HelperPath() {
    // The environment variable wins; without it the helper is looked for beside the test program.
    const char* bin = std::getenv("VMK_BIN_DIR");
    std::string folder = bin ? bin : platform::FolderOf(platform::OwnProgramPath());
    return platform::JoinPath(folder, "meeting_log_helper");
  }

  // Starts the helper; its standard output goes to the file `out`.
  pid_t Start(const std::string& mode, const std::string& name, int count,
              const std::string& out) {
    // Both strings are built before the fork, so the child has little to do before execl replaces
    // it.
    std::string helper = HelperPath();
    std::string count_text = std::to_string(count);
    pid_t pid = fork();
    // The child must not return from here, or it would go on running the tests as a second copy.
    // The exit codes 5 and 6 tell a failed redirection from a failed execl.
    if (pid == 0) {
      if (!freopen(out.c_str(), "w", stdout)) _exit(5);
      execl(helper.c_str(), helper.c_str(), dir_.c_str(), mode.c_str(), name.c_str(),
            count_text.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit leaves out the exit handlers and the stdio buffers
      // inherited from the parent.
      _exit(6);
    }
    return pid;
  }

  int WaitExit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and gives -1, which the test that kills the
    // holder expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Returns how many lines end in "<name> line <i>" for i from 1 to count. The torn count starts
  // at 0 in each call and covers all the lines whatever the name, so calls on the same lines give
  // the same number.
  int CountLines(const std::vector<std::string>& lines, const std::string& name, int count,
                 int* torn) {
    int found = 0;
    *torn = 0;
    for (const std::string& line : lines) {
      std::string text;
      if (!IsStampedLine(line, &text) || text.find(" line ") == std::string::npos ||
          text.find_first_not_of("abcdefghijklmnopqrstuvwxyz line0123456789") != std::string::npos)
        ++*torn;
      for (int i = 1; i <= count; ++i)
        if (line.size() >= name.size() + 7 &&
            line.compare(line.size() - (name + " line " + std::to_string(i)).size(),
                         std::string::npos, name + " line " + std::to_string(i)) == 0)
          ++found;
    }
    return found;
  }

  platform::test_hooks::PlantedObjects planted_;
};

TEST_F(QnLogMutexTest, RefusedNamedObjectsAreReportedOnceInTheErrorLog) {
  WriteSettings({"LogLevel=1"});
  // The objects are planted before a helper starts, since a process tries to create the log mutex
  // just once, when its QnLog is made.
  ASSERT_TRUE(planted_.Plant("LOG_MUTEX"));
  ASSERT_TRUE(planted_.Plant("SSLWait"));
  // The error number as the code, the name and why as the details.
  const std::string code = std::to_string(EACCES);
  const std::string mutex_line =
      "Could not create the named object!(ErrCode: " + code + " Details: LOG_MUTEX: ";
  const std::string event_line =
      "Could not create the named object!(ErrCode: " + code + " Details: SSLWait: ";
  // Each process reports once, however much it logs or asks.
  ASSERT_EQ(0, WaitExit(Start("write", "refused", 3, Path("w.out"))));
  std::vector<std::string> errors = Lines(Path("QnErrLog.log"));
  ASSERT_EQ(1u, errors.size()) << ReadFile(Path("QnErrLog.log"));
  EXPECT_EQ(0u, errors[0].find(mutex_line)) << errors[0];
  ASSERT_EQ(0, WaitExit(Start("sslwait", "-", 3, Path("s.out"))));
  EXPECT_EQ("0\n", ReadFile(Path("s.out")));
  errors = Lines(Path("QnErrLog.log"));
  // The error log is appended to, so the first helper's line stays at index 0. The second helper
  // adds one line for the mutex and one for the event, which makes three.
  ASSERT_EQ(3u, errors.size()) << ReadFile(Path("QnErrLog.log"));
  EXPECT_EQ(0u, errors[1].find(mutex_line)) << errors[1];
  EXPECT_EQ(0u, errors[2].find(event_line)) << errors[2];
}

TEST_F(QnLogMutexTest, ConcurrentWritersLoseAndTearNothing) {
  WriteSettings({"LogLevel=1"});
  pid_t a = Start("write", "alpha", 150, Path("a.out"));
  // Started before the first is waited for, so that both can write at the same time.
  pid_t b = Start("write", "beta", 150, Path("b.out"));
  ASSERT_EQ(0, WaitExit(a));
  ASSERT_EQ(0, WaitExit(b));
  EXPECT_EQ("150\n", ReadFile(Path("a.out")));
  EXPECT_EQ("150\n", ReadFile(Path("b.out")));
  std::vector<std::string> lines = Lines(Path("QnDebug.log"));
  // The level 1 in the settings keeps kNormal lines out of the log, so the total is just 2 x 150
  // helper lines.
  EXPECT_EQ(300u, lines.size());
  int torn = 0;
  EXPECT_EQ(150, CountLines(lines, "alpha", 150, &torn));
  EXPECT_EQ(150, CountLines(lines, "beta", 150, &torn));
  EXPECT_EQ(0, torn);
}

TEST_F(QnLogMutexTest, HeldMutexTimesOutAndADeadOwnerCostsOneLine) {
  WriteSettings({"LogLevel=1"});
  QnLog::GetInstance();  // this process holds the mutex object open too
  pid_t holder = Start("hold", "holder", 3, Path("h.out"));
  // Polls for the holder's marker file for about 5 seconds at most (500 x 10 ms); the assertion
  // below then tells success from a timeout.
  for (int i = 0; i < 500 && !platform::PathExists(Path("held")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(platform::PathExists(Path("held")));

  // While another process holds the mutex, a line is dropped after 5 seconds.
  auto start = std::chrono::steady_clock::now();
  pid_t waiter = Start("write", "waiter", 1, Path("t.out"));
  ASSERT_EQ(0, WaitExit(waiter));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ("0\n", ReadFile(Path("t.out")));
  // The wait is kMutexWaitMs, 5000 ms. The lower bound leaves a little tolerance, the upper one
  // room for starting and ending the helper.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::milliseconds(9000));

  // A writer that waits when the holder dies gets the mutex, drops its
  // first line, and then goes on.
  pid_t writer = Start("write", "writer", 20, Path("w.out"));
  // Gives the writer time to start waiting, well within its 5 seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // SIGKILL cannot be handled, so the holder has no chance to release the mutex. The next owner
  // sees it as abandoned, and QnLog::Log releases it and returns false for that one line.
  kill(holder, SIGKILL);
  EXPECT_EQ(-1, WaitExit(holder));
  ASSERT_EQ(0, WaitExit(writer));
  EXPECT_EQ("19\n", ReadFile(Path("w.out")));
  // A process started afterwards loses nothing: the abandoned state was used up by the writer's
  // first line.
  pid_t after = Start("write", "after", 1, Path("a.out"));
  ASSERT_EQ(0, WaitExit(after));
  EXPECT_EQ("1\n", ReadFile(Path("a.out")));

  std::vector<std::string> lines = Lines(Path("QnDebug.log"));
  int torn = 0;
  EXPECT_EQ(3, CountLines(lines, "holder", 3, &torn));
  int writer_lines = CountLines(lines, "writer", 20, &torn);
  EXPECT_EQ(19, writer_lines);
  EXPECT_EQ(1, torn) << "only the line the holder was writing";
  std::string text = ReadFile(Path("QnDebug.log"));
  EXPECT_EQ(std::string::npos, text.find("writer line 1\r"));
  EXPECT_EQ(std::string::npos, text.find("waiter line 1"));
  EXPECT_NE(std::string::npos, text.find("after line 1"));
  EXPECT_NE(std::string::npos, text.find("torn line of holder"));
}

}  // namespace
