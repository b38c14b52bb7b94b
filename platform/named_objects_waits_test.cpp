// Waits on named objects that another process gets in the way of: an inner
// lock held by a process that stops or dies, holders of a mutex, and Sets
// meant for one holder of a mutex.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/named_objects.h"
#include "tests/support/named_object_hooks.h"

namespace {

using platform::NamedEvent;
using platform::NamedMutex;
using platform::WaitResult;
using Clock = std::chrono::steady_clock;

// Generous bounds: other builds run beside the tests.
constexpr auto kSlack = std::chrono::seconds(2);
constexpr auto kInnerBound = std::chrono::milliseconds(2000);

class NamedObjectWaitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    setenv("VMK_OBJECT_PREFIX", ("w" + std::to_string(getpid()) + "." + info->name() + ".").c_str(), 1);
  }
  void TearDown() override { StopChild(); }

  // A child process that takes the inner lock of the event `name` after
  // `delay_ms` and keeps it; returns once it holds it when `delay_ms` is 0.
  void HoldInnerLockInChild(const std::string& name, int delay_ms) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    child_ = fork();
    if (child_ == 0) {
      usleep(static_cast<useconds_t>(delay_ms) * 1000);
      bool held = platform::test_hooks::HoldEventInnerLock(name);
      char c = held ? 'y' : 'n';
      if (write(fds[1], &c, 1) != 1) _exit(2);
      pause();
      _exit(0);
    }
    close(fds[1]);
    reader_ = fds[0];
    if (delay_ms == 0) {
      ASSERT_TRUE(ChildHolds());
    }
  }
  bool ChildHolds() {
    char c = 0;
    return read(reader_, &c, 1) == 1 && c == 'y';
  }
  void StopChild() {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
      child_ = -1;
    }
    if (reader_ >= 0) close(reader_);
    reader_ = -1;
  }

  pid_t child_ = -1;
  int reader_ = -1;
};

TEST_F(NamedObjectWaitsTest, AWaitKeepsItsTimeOutWhileAnotherProcessHoldsTheInnerLock) {
  struct Case {
    const char* what;
    int lock_after_ms;  // 0: held before the wait starts
    uint32_t wait_ms;
  };
  const Case cases[] = {{"held before the wait", 0, 300}, {"taken while the wait sleeps", 200, 1200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto event = NamedEvent::Create("e", false, false);
    auto other = NamedEvent::Create("other", false, false);
    ASSERT_TRUE(event && other);
    HoldInnerLockInChild("e", c.lock_after_ms);
    auto start = Clock::now();
    std::future<WaitResult> single =
        std::async(std::launch::async, [&] { return event->Wait(c.wait_ms); });
    std::future<WaitResult> both = std::async(std::launch::async, [&] {
      NamedEvent* pair[] = {other.get(), event.get()};
      size_t index = 9;
      return platform::WaitForAnyEvent(pair, 2, c.wait_ms, &index);
    });
    auto bound = std::chrono::milliseconds(c.wait_ms) + kInnerBound + kSlack;
    bool single_ended = single.wait_until(start + bound) == std::future_status::ready;
    bool both_ended = both.wait_until(start + bound) == std::future_status::ready;
    if (c.lock_after_ms != 0) {
      EXPECT_TRUE(ChildHolds());
    }
    EXPECT_TRUE(single_ended);
    EXPECT_TRUE(both_ended);
    if (!single_ended || !both_ended) {
      StopChild();  // lets the stuck waits go before the futures end
      continue;
    }
    EXPECT_EQ(WaitResult::Timeout, single.get());
    EXPECT_EQ(WaitResult::Timeout, both.get());
    // What changes the flag does not hang either: it reports failure.
    auto changes_start = Clock::now();
    auto set = std::async(std::launch::async, [&] { return event->Set(); });
    auto reset = std::async(std::launch::async, [&] { return event->Reset(); });
    auto take = std::async(std::launch::async, [&] { return event->TryTake(); });
    bool changes_ended = true;
    for (auto* change : {&set, &reset, &take})
      changes_ended = changes_ended && change->wait_until(changes_start + kInnerBound + kSlack) ==
                                           std::future_status::ready;
    EXPECT_TRUE(changes_ended);
    StopChild();
    EXPECT_FALSE(set.get());
    EXPECT_FALSE(reset.get());
    EXPECT_FALSE(take.get());
    // The lock of a holder that died is taken over.
    EXPECT_TRUE(event->Set());
    EXPECT_EQ(WaitResult::Signaled, event->Wait(1000));
  }
}

TEST_F(NamedObjectWaitsTest, AMutexTellsWhichThreadHoldsItInWhichAcquisition) {
  auto mutex = NamedMutex::Create("m");
  ASSERT_TRUE(mutex);
  auto same = NamedMutex::OpenExisting("m");
  ASSERT_TRUE(same);
  EXPECT_FALSE(mutex->Holding().held);

  ASSERT_EQ(WaitResult::Signaled, mutex->Wait(0));
  platform::MutexHolding first = mutex->Holding();
  EXPECT_TRUE(first.held);
  EXPECT_EQ(static_cast<int32_t>(gettid()), first.thread);
  EXPECT_NE(0u, first.mutex);
  EXPECT_TRUE(same->Holding() == first) << "the same in every opening";
  // A child process holds none of what its parent holds.
  pid_t copy = fork();
  if (copy == 0) _exit(!mutex->Release() && mutex->Holding() == first ? 0 : 1);
  int copy_status = 0;
  waitpid(copy, &copy_status, 0);
  EXPECT_TRUE(WIFEXITED(copy_status) && WEXITSTATUS(copy_status) == 0);
  // Taking it again while holding it is the same holding.
  ASSERT_EQ(WaitResult::Signaled, same->Wait(0));
  EXPECT_TRUE(mutex->Holding() == first);
  EXPECT_TRUE(mutex->Release());
  EXPECT_TRUE(mutex->Holding() == first);
  EXPECT_TRUE(mutex->Release());
  EXPECT_FALSE(mutex->Holding().held);
  EXPECT_FALSE(mutex->Release());

  // Each new holding counts, by whichever thread.
  std::thread([&] {
    ASSERT_EQ(WaitResult::Signaled, mutex->Wait(1000));
    platform::MutexHolding second = mutex->Holding();
    EXPECT_EQ(first.generation + 1, second.generation);
    EXPECT_EQ(static_cast<int32_t>(gettid()), second.thread);
    EXPECT_TRUE(mutex->Release());
  }).join();

  // A holder whose process has ended holds it no more, even before it is
  // reaped and before anyone takes the mutex over.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    auto mine = NamedMutex::OpenExisting("m");
    if (!mine || mine->Wait(1000) != WaitResult::Signaled) _exit(1);
    if (write(fds[1], "x", 1) != 1) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  char c = 0;
  ASSERT_EQ(1, read(fds[0], &c, 1));
  platform::MutexHolding ended = mutex->Holding();
  ASSERT_EQ(0, read(fds[0], &c, 1)) << "the child has ended";
  close(fds[0]);
  auto deadline = Clock::now() + kSlack;
  while (mutex->Holding().held && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(mutex->Holding().held);
  EXPECT_EQ(first.generation + 2, ended.generation);
  EXPECT_EQ(WaitResult::Abandoned, mutex->Wait(1000));
  EXPECT_EQ(first.generation + 3, mutex->Holding().generation);
  EXPECT_TRUE(mutex->Release());
  waitpid(child, nullptr, 0);
}

TEST_F(NamedObjectWaitsTest, ASetForOneHoldingIsPassedOverByTheNextHolder) {
  auto mutex = NamedMutex::Create("turns");
  auto done = NamedEvent::Create("done", false, false);
  ASSERT_TRUE(mutex && done);
  platform::MutexHolding earlier;
  std::thread([&] {
    ASSERT_EQ(WaitResult::Signaled, mutex->Wait(1000));
    earlier = mutex->Holding();
    mutex->Release();  // gives up before the Set for it comes
  }).join();
  ASSERT_TRUE(done->SetFor(earlier));
  std::thread([&] {
    ASSERT_EQ(WaitResult::Signaled, mutex->Wait(1000));
    platform::MutexHolding mine = mutex->Holding();
    EXPECT_EQ(WaitResult::Timeout, done->Wait(100)) << "the Set was for the earlier holder";
    ASSERT_TRUE(done->SetFor(earlier));
    EXPECT_FALSE(done->TryTake());
    ASSERT_TRUE(done->SetFor(earlier));
    NamedEvent* one[] = {done.get()};
    size_t index = 9;
    EXPECT_EQ(WaitResult::Timeout, platform::WaitForAnyEvent(one, 1, 100, &index));
    // A Set for this holding, or for anyone, is taken.
    ASSERT_TRUE(done->SetFor(mine));
    EXPECT_EQ(WaitResult::Signaled, done->Wait(1000));
    ASSERT_TRUE(done->Set());
    EXPECT_TRUE(done->TryTake());
    mutex->Release();
  }).join();
  // A thread that holds no such mutex takes a Set for any holding.
  ASSERT_TRUE(done->SetFor(earlier));
  EXPECT_EQ(WaitResult::Signaled, done->Wait(0));
}

TEST_F(NamedObjectWaitsTest, AWaitTellsWhichThreadSetTheEvent) {
  auto event = NamedEvent::Create("who", false, false);
  auto other = NamedEvent::Create("other", false, false);
  ASSERT_TRUE(event && other);
  int32_t setter_thread = 0;
  std::thread([&] {
    setter_thread = static_cast<int32_t>(gettid());
    event->Set();
  }).join();
  int32_t setter = 0;
  ASSERT_EQ(WaitResult::Signaled, event->Wait(1000, &setter));
  EXPECT_EQ(setter_thread, setter);
  other->Set();
  NamedEvent* both[] = {event.get(), other.get()};
  size_t index = 9;
  setter = 0;
  ASSERT_EQ(WaitResult::Signaled, platform::WaitForAnyEvent(both, 2, 1000, &index, &setter));
  EXPECT_EQ(1u, index);
  EXPECT_EQ(static_cast<int32_t>(gettid()), setter);
}

}  // namespace
