// Waits on named objects that another process gets in the way of: an inner
// lock held by a process that stops or dies, holders of a mutex, Sets meant
// for one holder of a mutex, the events of a mutex's turns and their server.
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
#include "tests/support/testing_child.h"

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

  // A holding of the mutex by another thread, which has let it go.
  static platform::MutexHolding HoldingThatEnded(NamedMutex& mutex) {
    platform::MutexHolding holding;
    std::thread([&] {
      EXPECT_EQ(WaitResult::Signaled, mutex.Wait(1000));
      holding = mutex.Holding();
      mutex.Release();
    }).join();
    return holding;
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

TEST_F(NamedObjectWaitsTest, ASetForOneHoldingIsTakenOnlyByThatHolderOrTheServer) {
  auto mutex = NamedMutex::Create("turns");
  auto done = NamedEvent::Create("done", false, false);
  ASSERT_TRUE(mutex && done);
  // It gives up before the Set for it comes.
  const platform::MutexHolding earlier = HoldingThatEnded(*mutex);
  ASSERT_TRUE(done->SetFor(earlier));
  EXPECT_TRUE(done->PendingFor(earlier));
  std::thread([&] {
    ASSERT_EQ(WaitResult::Signaled, mutex->Wait(1000));
    platform::MutexHolding mine = mutex->Holding();
    EXPECT_FALSE(done->PendingFor(mine));
    EXPECT_EQ(WaitResult::Timeout, done->Wait(100)) << "the Set was for the earlier holder";
    EXPECT_FALSE(done->TryTake());
    NamedEvent* one[] = {done.get()};
    size_t index = 9;
    EXPECT_EQ(WaitResult::Timeout, platform::WaitForAnyEvent(one, 1, 100, &index));
    // A Set for this holding is taken; on an event of no turns, so is a
    // plain Set.
    ASSERT_TRUE(done->SetFor(mine));
    platform::SetOrigin origin;
    EXPECT_EQ(WaitResult::Signaled, done->Wait(1000, &origin));
    EXPECT_TRUE(origin.bound);
    EXPECT_TRUE(origin.holding == mine);
    EXPECT_FALSE(done->PendingFor(mine));
    ASSERT_TRUE(done->Set());
    EXPECT_TRUE(done->TryTake());
    mutex->Release();
  }).join();
  // A thread that neither holds that holding nor serves the turns takes
  // none of its Sets; the server does.
  ASSERT_TRUE(done->SetFor(earlier));
  EXPECT_EQ(WaitResult::Timeout, done->Wait(50));
  EXPECT_TRUE(done->PendingFor(earlier));
  ASSERT_TRUE(mutex->Serve());
  EXPECT_EQ(WaitResult::Signaled, done->Wait(0));
  mutex->StopServing();
}

// A Set for a holding that its holder has not taken can be taken back, and
// its holder then never takes it; one that was taken is not taken back. Of
// the two, exactly one happens, however close they come.
TEST_F(NamedObjectWaitsTest, ASetTakenBackIsNeverTakenAndOneTakenIsNeverTakenBack) {
  auto mutex = NamedMutex::Create("turns");
  auto done = NamedEvent::Create("done", false, false);
  ASSERT_TRUE(mutex && done);
  const platform::MutexHolding earlier = HoldingThatEnded(*mutex);
  // Only a Set for that very holding is taken back: not a plain one, not
  // one for another holding.
  EXPECT_FALSE(done->WithdrawFor(earlier)) << "nothing was set";
  ASSERT_TRUE(done->Set());
  EXPECT_FALSE(done->WithdrawFor(earlier));
  EXPECT_TRUE(done->TryTake());
  ASSERT_TRUE(done->SetFor(earlier));
  platform::MutexHolding other = earlier;
  ++other.generation;
  EXPECT_FALSE(done->WithdrawFor(other));
  EXPECT_TRUE(done->PendingFor(earlier));
  EXPECT_TRUE(done->WithdrawFor(earlier));
  EXPECT_FALSE(done->PendingFor(earlier));
  EXPECT_FALSE(done->WithdrawFor(earlier)) << "taken back once only";

  for (int round = 0; round < 300; ++round) {
    std::promise<platform::MutexHolding> holds;
    bool took = false;
    std::thread holder([&] {
      ASSERT_EQ(WaitResult::Signaled, mutex->Wait(1000));
      holds.set_value(mutex->Holding());
      // Some holders give up before the Set comes, the others take it as
      // it is taken back.
      took = done->Wait(round % 4 == 0 ? 0 : 20) == WaitResult::Signaled;
      mutex->Release();
    });
    const platform::MutexHolding holding = holds.get_future().get();
    ASSERT_TRUE(done->SetFor(holding));
    for (int spin = round % 7 * 50; spin > 0; --spin) std::this_thread::yield();
    const bool withdrawn = done->WithdrawFor(holding);
    holder.join();
    EXPECT_NE(took, withdrawn) << "round " << round;
    EXPECT_FALSE(done->PendingFor(holding)) << "round " << round;
    if (HasFailure()) break;
  }
}

// An event of a mutex's turns, as a service's request and reply events are.
TEST_F(NamedObjectWaitsTest, TurnEventsKeepEachSetWithItsHolding) {
  auto mutex = NamedMutex::Create("turns");
  auto send = NamedEvent::Create("send", false, false);
  auto done = NamedEvent::Create("done", false, false);
  ASSERT_TRUE(mutex && send && done);
  ASSERT_TRUE(send->PairWith(*mutex));
  ASSERT_TRUE(done->PairWith(*mutex));
  // The pairing is the events', whoever opens them.
  auto send_elsewhere = NamedEvent::OpenExisting("send");
  ASSERT_TRUE(send_elsewhere);
  ASSERT_TRUE(mutex->Serve());  // this thread: the server

  platform::MutexHolding client;
  int32_t client_thread = 0;
  std::promise<void> sent, answered;
  std::thread holder([&] {
    ASSERT_EQ(WaitResult::Signaled, mutex->Wait(1000));
    client = mutex->Holding();
    client_thread = static_cast<int32_t>(gettid());
    EXPECT_TRUE(send_elsewhere->Set());
    sent.set_value();
    // Neither a plain Set of Done nor one for another holding is its reply.
    EXPECT_EQ(WaitResult::Signaled, done->Wait(5000));
    answered.set_value();
    mutex->Release();
  });
  sent.get_future().wait();
  // A plain Set after the holder's own, by another process, neither
  // replaces nor hides it.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  EXPECT_EQ(0, vmk_testing::RunInChild([&] {
              auto send_there = NamedEvent::OpenExisting("send");
              int32_t me = static_cast<int32_t>(gettid());
              return send_there && send_there->Set() && write(fds[1], &me, sizeof me) == sizeof me
                         ? 0
                         : 1;
            }));
  int32_t stray_thread = 0;
  ASSERT_EQ(static_cast<ssize_t>(sizeof stray_thread), read(fds[0], &stray_thread, sizeof stray_thread));
  close(fds[0]);
  close(fds[1]);
  platform::SetOrigin origin;
  ASSERT_EQ(WaitResult::Signaled, send->Wait(1000, &origin));
  EXPECT_TRUE(origin.bound) << "the holder's Set comes first";
  EXPECT_EQ(client_thread, origin.thread);
  EXPECT_TRUE(origin.holding == client);
  ASSERT_EQ(WaitResult::Signaled, send->Wait(1000, &origin));
  EXPECT_FALSE(origin.bound);
  EXPECT_EQ(stray_thread, origin.thread);
  EXPECT_EQ(WaitResult::Timeout, send->Wait(0));

  // Plain Sets of Done and a waiter without a turn, in another process,
  // touch no holder's reply.
  EXPECT_TRUE(done->Set());
  std::promise<void> stranger_waits;
  std::future<int> stranger = std::async(std::launch::async, [&] {
    return vmk_testing::RunInChild([&] {
      auto done_there = NamedEvent::OpenExisting("done");
      if (!done_there || done_there->Wait(1000) != WaitResult::Signaled) return 2;  // a plain Set is for such a waiter
      stranger_waits.set_value();
      return done_there->Wait(300) == WaitResult::Timeout ? 0 : 1;
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(done->SetFor(client));
  EXPECT_EQ(std::future_status::ready,
            answered.get_future().wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(0, stranger.get()) << "1: the holder's reply went to another";
  holder.join();
  mutex->StopServing();
}

// The Send, the wait for Done and the read may run on any thread of the
// process that holds the mutex: a Set by any of its threads is bound to its
// holding, and any of them takes a Set for it, but none takes a plain one.
// Other processes' Sets stay plain.
TEST_F(NamedObjectWaitsTest, AnyThreadOfTheHoldingProcessActsForItsHolding) {
  auto mutex = NamedMutex::Create("turns");
  auto send = NamedEvent::Create("send", false, false);
  auto done = NamedEvent::Create("done", false, false);
  ASSERT_TRUE(mutex && send && done && send->PairWith(*mutex) && done->PairWith(*mutex));
  ASSERT_TRUE(mutex->Serve());  // this thread: the server
  auto set_elsewhere = [](const char* name) {
    return vmk_testing::RunInChild([name] {
      auto event = NamedEvent::OpenExisting(name);
      return event && event->Set() ? 0 : 1;
    });
  };
  std::promise<platform::MutexHolding> held;
  std::promise<void> release;
  std::thread holder([&] {
    ASSERT_EQ(WaitResult::Signaled, mutex->Wait(1000));
    held.set_value(mutex->Holding());
    release.get_future().wait();
    EXPECT_TRUE(mutex->Release());
  });
  const platform::MutexHolding holding = held.get_future().get();
  int32_t asker_thread = 0;
  std::thread([&] {
    asker_thread = static_cast<int32_t>(gettid());
    EXPECT_TRUE(send->Set());
  }).join();
  // Another process's Set stays plain, behind the holding's own.
  EXPECT_EQ(0, set_elsewhere("send"));
  platform::SetOrigin origin;
  EXPECT_EQ(WaitResult::Signaled, send->Wait(1000, &origin));
  EXPECT_TRUE(origin.bound);
  EXPECT_TRUE(origin.holding == holding);
  EXPECT_EQ(asker_thread, origin.thread);
  EXPECT_EQ(WaitResult::Signaled, send->Wait(1000, &origin));
  EXPECT_FALSE(origin.bound);

  // A plain Done is no thread's reply in the holding process; the Done for
  // the holding is taken by a thread that does not hold the mutex itself.
  EXPECT_EQ(0, set_elsewhere("done"));
  std::thread([&] {
    EXPECT_EQ(WaitResult::Timeout, done->Wait(200)) << "took a plain Done";
    EXPECT_TRUE(done->SetFor(holding));
    platform::SetOrigin reply;
    EXPECT_EQ(WaitResult::Signaled, done->Wait(1000, &reply));
    EXPECT_TRUE(reply.bound);
    EXPECT_TRUE(reply.holding == holding);
  }).join();
  EXPECT_EQ(WaitResult::Signaled, done->Wait(0)) << "the server takes the plain Done";

  // Once the holding is over, its threads' Sets are plain again.
  release.set_value();
  holder.join();
  EXPECT_TRUE(send->Set());
  EXPECT_EQ(WaitResult::Signaled, send->Wait(0, &origin));
  EXPECT_FALSE(origin.bound);
  mutex->StopServing();
}

// A holder's wait on its turns ends once the server that served them when
// it sent has ended, though another server has taken the turns since; a
// Send to the new server is waited on as long as that one serves.
TEST_F(NamedObjectWaitsTest, AHoldersWaitEndsWithTheServerOfItsSendThoughAnotherServesNow) {
  auto mutex = NamedMutex::Create("turns");
  auto send = NamedEvent::Create("send", false, false);
  auto done = NamedEvent::Create("done", false, false);
  ASSERT_TRUE(mutex && send && done && send->PairWith(*mutex) && done->PairWith(*mutex));
  // Servers in child processes: they serve until they are killed.
  auto start_server = [&]() -> pid_t {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t server = fork();
    if (server == 0) {
      auto there = NamedMutex::OpenExisting("turns");
      char c = there && there->Serve() ? 'y' : 'n';
      if (write(fds[1], &c, 1) != 1) _exit(2);
      pause();
      _exit(0);
    }
    close(fds[1]);
    char c = 0;
    bool serving = read(fds[0], &c, 1) == 1 && c == 'y';
    close(fds[0]);
    return serving ? server : -1;
  };
  auto end_server = [](pid_t server) {
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
  };
  pid_t first = start_server();
  ASSERT_GT(first, 0);
  ASSERT_EQ(WaitResult::Signaled, mutex->Wait(1000));
  ASSERT_TRUE(send->Set());
  end_server(first);
  pid_t second = start_server();
  ASSERT_GT(second, 0);
  EXPECT_TRUE(mutex->Served());
  auto start = Clock::now();
  EXPECT_EQ(WaitResult::NoServer, done->Wait(10000)) << "waited on a server that never got the Send";
  EXPECT_LT(Clock::now() - start, kSlack);
  NamedEvent* one[] = {done.get()};
  size_t index = 9;
  EXPECT_EQ(WaitResult::NoServer, platform::WaitForAnyEvent(one, 1, 1000, &index));
  // Asked again, in the same holding: the second server has it.
  ASSERT_TRUE(send->Set());
  EXPECT_EQ(WaitResult::Timeout, done->Wait(300));
  EXPECT_TRUE(mutex->Release());
  end_server(second);
  // Asked while none served: the server that the wait first sees has it.
  ASSERT_EQ(WaitResult::Signaled, mutex->Wait(1000));
  ASSERT_TRUE(send->Set());
  pid_t third = start_server();
  ASSERT_GT(third, 0);
  EXPECT_EQ(WaitResult::Timeout, done->Wait(300));
  end_server(third);
  pid_t fourth = start_server();
  ASSERT_GT(fourth, 0);
  EXPECT_EQ(WaitResult::NoServer, done->Wait(10000));
  EXPECT_TRUE(mutex->Release());
  end_server(fourth);
}

TEST_F(NamedObjectWaitsTest, TurnsHaveOneServerAndItsHoldersSeeItEnd) {
  auto mutex = NamedMutex::Create("turns");
  auto done = NamedEvent::Create("done", false, false);
  ASSERT_TRUE(mutex && done && done->PairWith(*mutex));
  EXPECT_FALSE(mutex->Served());
  // One server at a time: a thread of this process, then one of a child
  // that is killed serving.
  std::promise<void> serving, stop;
  std::thread server([&] {
    ASSERT_TRUE(mutex->Serve());
    EXPECT_TRUE(mutex->Serve()) << "the server may ask again";
    serving.set_value();
    stop.get_future().wait();
    mutex->StopServing();
  });
  serving.get_future().wait();
  EXPECT_TRUE(mutex->Served());
  std::string why;
  EXPECT_FALSE(mutex->Serve(&why));
  EXPECT_NE(std::string::npos, why.find("served by thread")) << why;
  EXPECT_EQ(0, vmk_testing::RunInChild([] {
              auto other = NamedMutex::OpenExisting("turns");
              return other && !other->Serve() ? 0 : 1;
            }));
  ASSERT_EQ(WaitResult::Signaled, mutex->Wait(1000));
  EXPECT_EQ(WaitResult::Timeout, done->Wait(200)) << "served: the holder waits its time";
  EXPECT_TRUE(mutex->Release());
  // The server ends while a holder waits: the wait ends at once.
  std::promise<void> waiting;
  std::future<WaitResult> wait = std::async(std::launch::async, [&] {
    EXPECT_EQ(WaitResult::Signaled, mutex->Wait(1000));
    waiting.set_value();
    WaitResult result = done->Wait(10000);
    mutex->Release();
    return result;
  });
  waiting.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = Clock::now();
  stop.set_value();
  server.join();
  EXPECT_EQ(WaitResult::NoServer, wait.get());
  EXPECT_LT(Clock::now() - start, kSlack);
  ASSERT_EQ(WaitResult::Signaled, mutex->Wait(1000));
  EXPECT_EQ(WaitResult::NoServer, done->Wait(0)) << "a holder of unserved turns";
  NamedEvent* one[] = {done.get()};
  size_t index = 9;
  EXPECT_EQ(WaitResult::NoServer, platform::WaitForAnyEvent(one, 1, 1000, &index));
  EXPECT_TRUE(mutex->Release());

  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  child_ = fork();
  if (child_ == 0) {
    auto other = NamedMutex::OpenExisting("turns");
    char c = other && other->Serve() ? 'y' : 'n';
    if (write(fds[1], &c, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  reader_ = fds[0];
  close(fds[1]);
  ASSERT_TRUE(ChildHolds());
  EXPECT_TRUE(mutex->Served());
  EXPECT_FALSE(mutex->Serve());
  StopChild();
  EXPECT_FALSE(mutex->Served());
  EXPECT_TRUE(mutex->Serve()) << "the turns of a killed server are free again";
  mutex->StopServing();
}

// A process that dies holding the mutex holds it no more, even when its
// process id goes to another process at once.
TEST_F(NamedObjectWaitsTest, AHolderIsNotTheNextProcessWithItsId) {
  auto mutex = NamedMutex::Create("m");
  ASSERT_TRUE(mutex);
  pid_t holder = fork();
  if (holder == 0) {
    auto mine = NamedMutex::OpenExisting("m");
    _exit(mine && mine->Wait(1000) == WaitResult::Signaled ? 0 : 1);
  }
  int status = 0;
  waitpid(holder, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  pid_t heir = vmk_testing::ForkWithProcessId(holder, [&] {
    char c = 'x';
    if (write(fds[1], &c, 1) != 1) return 1;
    pause();
    return 0;
  });
  close(fds[1]);
  if (heir < 0) GTEST_SKIP() << "the process id " << holder << " was not given out again";
  char c = 0;
  EXPECT_EQ(1, read(fds[0], &c, 1));
  close(fds[0]);
  platform::MutexHolding holding = mutex->Holding();
  EXPECT_EQ(holder, holding.thread);
  EXPECT_FALSE(holding.held) << "the next process with the holder's id";
  kill(heir, SIGKILL);
  waitpid(heir, nullptr, 0);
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
  platform::SetOrigin origin;
  ASSERT_EQ(WaitResult::Signaled, event->Wait(1000, &origin));
  EXPECT_EQ(setter_thread, origin.thread);
  EXPECT_FALSE(origin.bound);
  other->Set();
  NamedEvent* both[] = {event.get(), other.get()};
  size_t index = 9;
  origin = platform::SetOrigin{};
  ASSERT_EQ(WaitResult::Signaled, platform::WaitForAnyEvent(both, 2, 1000, &index, &origin));
  EXPECT_EQ(1u, index);
  EXPECT_EQ(static_cast<int32_t>(gettid()), origin.thread);
}

}  // namespace
