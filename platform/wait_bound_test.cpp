/*
 * Checks that a WaitBound ends the socket waits of the thread that follows it and leaves those of
 * other threads alone. A table holds waits of several kinds, which run on sockets where the peer
 * does nothing. One test sets the deadline from the main thread while another thread waits; the
 * others try a passed, a cleared and a repeatedly set deadline. Each thread stops following a
 * bound before that bound is destroyed.
 */
#include "platform/wait_bound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/sockets.h"

namespace {

using namespace platform;
using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Generous: other builds run beside the tests.
constexpr long kSlackMs = 1500;

// Waits that a peer never ends: a receive and an accept of a peer that
// stays silent, and a send to one that takes nothing.
struct Silent {
  Socket a = kNoSocket, b = kNoSocket, listener = kNoSocket;
  Silent() {
    CreateSocketPair(&a, &b);
    listener = OpenTcpListener(kIpv4Loopback, 0, 1);
  }
  ~Silent() {
    CloseSocket(a);
    CloseSocket(b);
    CloseSocket(listener);
  }
};

struct SilentWait {
  const char* what;
  std::function<bool(Silent&, uint32_t timeout_ms)> timed_out;
};

const SilentWait kWaits[] = {
    {"receive",
     [](Silent& s, uint32_t timeout) {
       char c;
       int error = 0;
       return ReceiveSome(s.b, &c, 1, timeout, &error) < 0 && IsTimeoutError(error);
     }},
    {"accept",
     [](Silent& s, uint32_t timeout) {
       int error = 0;
       return AcceptSocket(s.listener, timeout, &error) == kNoSocket && IsTimeoutError(error);
     }},
    {"send",
     [](Silent& s, uint32_t timeout) {
       // Nobody reads the other end, so 8 MiB (8388608 bytes) is there to overfill the pair's
       // buffers and make the send wait.
       std::string big(8 << 20, 'x');
       return IsTimeoutError(SendAllWithin(s.a, big.data(), big.size(), timeout));
     }},
    {"wait for any",
     [](Silent& s, uint32_t timeout) {
       size_t ready = 0;
       return IsTimeoutError(WaitReadable(&s.b, 1, timeout, &ready));
     }},
};

TEST(WaitBound, EndsTheWaitsOfTheThreadThatFollowsItAlsoOnesThatHadBegun) {
  for (const SilentWait& wait : kWaits) {
    SCOPED_TRACE(wait.what);
    Silent silent;
    WaitBound bound;
    std::promise<void> following;
    auto start = Clock::now();
    std::future<bool> ended = std::async(std::launch::async, [&] {
      FollowWaitBound(&bound);
      following.set_value();
      // The wait itself asks for a minute, so an end within two seconds comes from the bound.
      bool timed_out = wait.timed_out(silent, 60000);
      FollowWaitBound(nullptr);
      return timed_out;
    });
    // The thread must follow the bound before the deadline is set; the sleep then gives its wait
    // time to begin.
    following.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bound.EndWithin(300);
    EXPECT_TRUE(ended.get());
    // Sleep and bound add up to 200 + 300 = 500 ms; the lower limit allows 50 ms less, the upper
    // one is 500 + 1500 = 2000 ms.
    EXPECT_GE(MsSince(start), 450);
    EXPECT_LT(MsSince(start), 500 + kSlackMs);
  }
}

TEST(WaitBound, AThreadThatFollowsNoneAndOneWhoseBoundWasClearedWaitTheirWhole) {
  Silent silent;
  WaitBound passed;
  passed.EndWithin(0);
  // Another thread follows the bound that has passed; this one does not.
  std::thread([&] {
    FollowWaitBound(&passed);
    EXPECT_TRUE(kWaits[0].timed_out(silent, 60000));
    FollowWaitBound(nullptr);
  }).join();
  for (bool follows : {false, true}) {
    SCOPED_TRACE(follows ? "follows a cleared bound" : "follows none");
    WaitBound cleared;
    cleared.EndWithin(0);
    // Clearing also undoes a deadline that has already passed: LeftMs gives -1 again, not 0.
    cleared.Clear();
    EXPECT_EQ(-1, cleared.LeftMs());
    if (follows) FollowWaitBound(&cleared);
    auto start = Clock::now();
    EXPECT_TRUE(kWaits[0].timed_out(silent, 400));
    // A deadline still in force would end the wait at once, far below 390 ms.
    EXPECT_GE(MsSince(start), 390);
    FollowWaitBound(nullptr);
  }
}

TEST(WaitBound, AnEarlierDeadlineStays) {
  WaitBound bound;
  EXPECT_EQ(-1, bound.LeftMs());
  bound.EndWithin(1000);
  bound.EndWithin(60000);
  EXPECT_LE(bound.LeftMs(), 1000);
  EXPECT_GT(bound.LeftMs(), 0);
  bound.EndWithin(0);
  EXPECT_EQ(0, bound.LeftMs());
}

}  // namespace
