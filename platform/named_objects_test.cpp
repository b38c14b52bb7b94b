/*
 * Exercises shared memory, mutexes and events by name, inside one process and between a parent and
 * forked children. The fixture puts a name prefix into the environment before a test opens its
 * objects, and a child inherits it, so both sides reach the same object by the same short name.
 * Children open their objects anew and mostly report through their exit status, because a failed
 * expectation there would not count in the parent. They leave with _exit, which skips destructors
 * and the test runner's own exit work.
 */
#include "platform/named_objects.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/named_object_hooks.h"

namespace {

using platform::NamedEvent;
using platform::NamedMutex;
using platform::SharedMemory;
using platform::WaitResult;
using platform::test_hooks::ObjectFile;

// Every test gets its own namespace of names.
class NamedObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps runs in parallel apart, and the test's name keeps the tests of one run
    // apart.
    prefix_ = "p" + std::to_string(getpid()) + "." + info->name() + ".";
    setenv("VMK_OBJECT_PREFIX", prefix_.c_str(), 1);
  }
  std::string prefix_;
};

TEST_F(NamedObjectsTest, SharedMemoryIsSharedAndGoesWithItsLastHolder) {
  // Starts as true so that the false expected below must have been written by Open.
  bool existed = true;
  auto first = SharedMemory::Open("block", 1040, &existed);
  ASSERT_TRUE(first);
  EXPECT_FALSE(existed);
  // Offset 1039 is the last of the 1040 bytes, so this also shows that the block is usable up to
  // its end.
  EXPECT_EQ(0, static_cast<unsigned char*>(first->data())[1039]);
  std::strcpy(static_cast<char*>(first->data()), "hello");

  pid_t child = fork();
  if (child == 0) {
    bool child_existed = false;
    // The child opens the block by name instead of using the mapping it inherited, so that finding
    // the object is tested as well.
    auto other = SharedMemory::Open("block", 1040, &child_existed);
    if (!other || !child_existed || std::strcmp(static_cast<char*>(other->data()), "hello") != 0)
      _exit(1);
    std::strcpy(static_cast<char*>(other->data()), "from child");
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_STREQ("from child", static_cast<char*>(first->data()));

  std::string error;
  EXPECT_FALSE(SharedMemory::Open("block", 4096, nullptr, &error)) << "larger than it is";
  // Asking for less than the block has is allowed. The 16 bytes suffice for "from child", which
  // takes 11 with its terminator.
  auto smaller = SharedMemory::Open("block", 16);
  ASSERT_TRUE(smaller);
  EXPECT_STREQ("from child", static_cast<char*>(smaller->data()));
  // This opening has to go before `first` does, or the block would still be held and the Open
  // further down would find it existing.
  smaller.reset();
  EXPECT_FALSE(NamedMutex::Create("block")) << "another kind of object";

  first.reset();
  auto again = SharedMemory::Open("block", 1040, &existed);
  ASSERT_TRUE(again);
  EXPECT_FALSE(existed);
  EXPECT_STREQ("", static_cast<char*>(again->data()));
}

TEST_F(NamedObjectsTest, ObjectsOpenToOthersAreRefused) {
  int fd = open(ObjectFile("open").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // fchmod sets the mode exactly, whatever the umask is; read permission for group and others is
  // enough for a refusal.
  fchmod(fd, 0644);
  std::string error;
  EXPECT_FALSE(SharedMemory::Open("open", 16, nullptr, &error));
  EXPECT_NE(std::string::npos, error.find("open to others")) << error;
  close(fd);
  unlink(ObjectFile("open").c_str());
  // Spaces, slashes and backslashes are allowed in an object's name.
  EXPECT_TRUE(SharedMemory::Open("odd name/with\\separators", 16));
}

TEST_F(NamedObjectsTest, MutexIsRecursiveAndTimed) {
  auto mutex = NamedMutex::Create("m");
  ASSERT_TRUE(mutex);
  EXPECT_EQ(WaitResult::Signaled, mutex->Wait(0));
  EXPECT_EQ(WaitResult::Signaled, mutex->Wait(0));
  WaitResult other = WaitResult::Failed;
  // The thread uses the very same NamedMutex object, which shows that ownership belongs to the
  // thread and not to the object. Joining at once makes `other` ready to read below.
  std::thread([&] {
    auto start = std::chrono::steady_clock::now();
    other = mutex->Wait(200);
    // Allows 10 ms less than the 200 ms asked for, but catches a wait that returns early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
    EXPECT_FALSE(mutex->Release()) << "not the owner";
  }).join();
  EXPECT_EQ(WaitResult::Timeout, other);
  EXPECT_TRUE(mutex->Release());
  EXPECT_TRUE(mutex->Release());
  // Two waits took the mutex, so two releases free it and a third finds no owner.
  EXPECT_FALSE(mutex->Release());
  std::thread([&] {
    other = mutex->Wait(200);
    mutex->Release();
  }).join();
  EXPECT_EQ(WaitResult::Signaled, other);
}

TEST_F(NamedObjectsTest, MutexOfADeadOwnerIsReportedAbandoned) {
  auto mutex = NamedMutex::Create("dead");
  ASSERT_TRUE(mutex);
  int pipe_fds[2];
  ASSERT_EQ(0, pipe(pipe_fds));
  pid_t child = fork();
  if (child == 0) {
    auto mine = NamedMutex::Create("dead");
    if (!mine || mine->Wait(1000) != WaitResult::Signaled) _exit(1);
    // The byte tells the parent that the mutex is taken; without it the parent's Wait(50) could
    // get there first.
    if (write(pipe_fds[1], "x", 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(1, read(pipe_fds[0], &c, 1));
  EXPECT_EQ(WaitResult::Timeout, mutex->Wait(50));
  // SIGKILL ends the child inside pause(), so neither Release nor a destructor runs and the mutex
  // is left owned by a dead thread.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Abandoned still hands over ownership, which is why the Release succeeds. The state is reported
  // once: the next Wait gives Signaled.
  EXPECT_EQ(WaitResult::Abandoned, mutex->Wait(1000));
  EXPECT_TRUE(mutex->Release());
  EXPECT_EQ(WaitResult::Signaled, mutex->Wait(0)) << "usable again";
  EXPECT_TRUE(mutex->Release());
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST_F(NamedObjectsTest, EventsResetAutomaticallyOrByHand) {
  auto automatic = NamedEvent::Create("auto", false, false);
  auto manual = NamedEvent::Create("manual", true, true);
  ASSERT_TRUE(automatic && manual);
  EXPECT_EQ(WaitResult::Timeout, automatic->Wait(20));
  automatic->Set();
  EXPECT_EQ(WaitResult::Signaled, automatic->Wait(0));
  EXPECT_EQ(WaitResult::Timeout, automatic->Wait(0));
  EXPECT_EQ(WaitResult::Signaled, manual->Wait(0));
  EXPECT_EQ(WaitResult::Signaled, manual->Wait(0));
  manual->Reset();
  EXPECT_EQ(WaitResult::Timeout, manual->Wait(0));

  bool existed = false;
  // Asks for a manual-reset event that is set, the opposite of what "auto" is on both counts; the
  // Wait below would succeed if either request were applied to the flag.
  auto same = NamedEvent::Create("auto", true, true, &existed);
  ASSERT_TRUE(same);
  EXPECT_TRUE(existed);
  EXPECT_EQ(WaitResult::Timeout, same->Wait(0)) << "an existing event keeps its state and kind";

  std::thread setter([&] {
    // The pause lets the main thread fall asleep first, so the Set normally has to wake it. The
    // Set goes through `same` and the wait through `automatic`, two openings of one event.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    same->Set();
  });
  EXPECT_EQ(WaitResult::Signaled, automatic->Wait(2000));
  setter.join();
}

TEST_F(NamedObjectsTest, WaitOnTwoEvents) {
  auto send = NamedEvent::Create("send", false, false);
  auto terminate = NamedEvent::Create("terminate", false, false);
  NamedEvent* both[] = {send.get(), terminate.get()};
  // 99 is no index of the array, so an index left unwritten cannot pass for a result.
  size_t index = 99;
  EXPECT_EQ(WaitResult::Timeout, platform::WaitForAnyEvent(both, 2, 30, &index));

  pid_t child = fork();
  if (child == 0) {
    auto t = NamedEvent::Create("terminate", false, false);
    usleep(50000);
    _exit(t && t->Set() ? 0 : 1);
  }
  EXPECT_EQ(WaitResult::Signaled, platform::WaitForAnyEvent(both, 2, 5000, &index));
  EXPECT_EQ(1u, index);
  waitpid(child, nullptr, 0);
  send->Set();
  terminate->Set();
  // Both events are set beforehand, so no waiting is needed and the order in the array decides:
  // `send` at 0 wins over `terminate` at 1.
  EXPECT_EQ(WaitResult::Signaled, platform::WaitForAnyEvent(both, 2, 0, &index));
  EXPECT_EQ(0u, index);
}

TEST_F(NamedObjectsTest, WaitOnTwoEventsLosesNoSetAcrossProcesses) {
  // Two processes hand a turn back and forth; a Set that slipped in between
  // a waiter's look at the flags and its sleep would stall a round until
  // its time-out and fail it.
  auto ping = NamedEvent::Create("ping", false, false);
  auto pong = NamedEvent::Create("pong", false, false);
  auto quit = NamedEvent::Create("quit", true, false);
  ASSERT_TRUE(ping && pong && quit);
  constexpr int kRounds = 300;
  pid_t child = fork();
  if (child == 0) {
    auto my_ping = NamedEvent::Create("ping", false, false);
    auto my_pong = NamedEvent::Create("pong", false, false);
    auto my_quit = NamedEvent::Create("quit", true, false);
    if (!my_ping || !my_pong || !my_quit) _exit(1);
    // `quit` stands first here, so index 0 ends the loop and index 1 is a ping to answer. The
    // parent's array has `pong` at 0 and `quit` at 1.
    NamedEvent* wait_for[] = {my_quit.get(), my_ping.get()};
    for (int round = 0;; ++round) {
      size_t which = 99;
      if (platform::WaitForAnyEvent(wait_for, 2, 5000, &which) != WaitResult::Signaled) _exit(2);
      // `round` counts the pings answered so far. The parent sets `quit` after taking the last
      // pong, so a full run arrives here with 300; an earlier stop exits with 3, a time-out with
      // 2.
      if (which == 0) _exit(round == kRounds ? 0 : 3);
      my_pong->Set();
    }
  }
  NamedEvent* wait_for[] = {pong.get(), quit.get()};
  int answered = 0;
  for (int round = 0; round < kRounds; ++round) {
    ping->Set();
    size_t which = 99;
    if (platform::WaitForAnyEvent(wait_for, 2, 5000, &which) != WaitResult::Signaled || which != 0)
      break;
    ++answered;
  }
  // Also reached after a break out of the loop, so the child is told to end before waitpid waits
  // for it.
  quit->Set();
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(kRounds, answered);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  // A manual-reset event stays set after the wait that saw it.
  size_t which = 99;
  // `pong` has been taken each time, so only `quit` is left, at index 1, although the child's wait
  // saw it already.
  EXPECT_EQ(WaitResult::Signaled, platform::WaitForAnyEvent(wait_for, 2, 0, &which));
  EXPECT_EQ(1u, which);
  EXPECT_EQ(WaitResult::Signaled, quit->Wait(0));
  // No events, or events of separate name prefixes, cannot be waited on together.
  EXPECT_EQ(WaitResult::Failed, platform::WaitForAnyEvent(nullptr, 2, 0, &which));
  // Under the new prefix "ping" is a separate object. It is created set, so a wait that merely
  // looked at the flags would return Signaled instead of Failed.
  setenv("VMK_OBJECT_PREFIX", (prefix_ + "other.").c_str(), 1);
  auto elsewhere = NamedEvent::Create("ping", false, true);
  ASSERT_TRUE(elsewhere);
  NamedEvent* mixed[] = {pong.get(), elsewhere.get()};
  EXPECT_EQ(WaitResult::Failed, platform::WaitForAnyEvent(mixed, 2, 0, &which));
}

TEST_F(NamedObjectsTest, OpenExistingOpensOnlyWhatSomeProcessHolds) {
  struct Case {
    const char* what;
    std::function<bool(const std::string& name, int* code)> open;
  };
  const Case cases[] = {
      {"memory", [](const std::string& n, int* code) {
         return SharedMemory::OpenExisting(n, 16, nullptr, code) != nullptr; }},
      {"mutex", [](const std::string& n, int* code) {
         return NamedMutex::OpenExisting(n, nullptr, code) != nullptr; }},
      {"event", [](const std::string& n, int* code) {
         return NamedEvent::OpenExisting(n, nullptr, code) != nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int code = 0;
    EXPECT_FALSE(c.open("missing", &code));
    EXPECT_EQ(ENOENT, code);
    struct stat st;
    EXPECT_NE(0, stat(ObjectFile("missing").c_str(), &st)) << "nothing was made";
    // A block that no process holds is left over from processes that are gone.
    int fd = open(ObjectFile("left").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // Cleared so that the ENOENT of the first refusal cannot pass for that of the second.
    code = 0;
    EXPECT_FALSE(c.open("left", &code));
    EXPECT_EQ(ENOENT, code);
    EXPECT_NE(0, stat(ObjectFile("left").c_str(), &st)) << "and it was removed";
  }
  // The names equal the `what` texts of the cases, so the loop below opens an object of the
  // matching kind with each of them.
  auto block = SharedMemory::Open("memory", 16);
  auto mutex = NamedMutex::Create("mutex");
  auto event = NamedEvent::Create("event", false, false);
  ASSERT_TRUE(block && mutex && event);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.open(c.what, nullptr));
  }
  auto same = NamedEvent::OpenExisting("event");
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->Set());
  // The Set made through one opening is taken through the other, so OpenExisting reached the same
  // event and not a copy.
  EXPECT_TRUE(event->TryTake());
  // Refusals name their reason in a code too.
  int code = 0;
  // Each name exists but as the other kind, which gives EEXIST both when opening and when
  // creating.
  EXPECT_FALSE(NamedMutex::OpenExisting("event", nullptr, &code));
  EXPECT_EQ(EEXIST, code);
  code = 0;
  EXPECT_FALSE(NamedEvent::Create("mutex", false, false, nullptr, nullptr, &code));
  EXPECT_EQ(EEXIST, code);
  int fd = open(ObjectFile("open").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  // The umask may have taken bits from the mode given to open: with 077, 0644 becomes 0600, which
  // would not be refused for being open to others.
  fchmod(fd, 0644);
  code = 0;
  EXPECT_FALSE(SharedMemory::Open("open", 16, nullptr, nullptr, &code));
  EXPECT_EQ(EACCES, code);
  close(fd);
  unlink(ObjectFile("open").c_str());
}

}  // namespace
