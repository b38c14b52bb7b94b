// The bound on a thread's waits, and the slices that the POSIX waits of a
// thread that follows one keep to.
#include "platform/wait_bound.h"

#include <cerrno>
#include <chrono>

#include "platform/posix/wait_bound_posix.h"

namespace platform {

namespace {

thread_local const WaitBound* t_bound = nullptr;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How often a wait of a thread that follows a bound looks whether the bound
// has come.
constexpr int kBoundLookMs = 100;

}  // namespace

void WaitBound::EndWithin(uint32_t ms) {
  const int64_t wanted = NowNs() + static_cast<int64_t>(ms) * 1000000;
  int64_t now = deadline_ns_.load();
  while (wanted < now && !deadline_ns_.compare_exchange_weak(now, wanted)) {
  }
}

void WaitBound::Clear() { deadline_ns_ = kNone; }

long WaitBound::LeftMs() const {
  const int64_t deadline = deadline_ns_.load();
  if (deadline == kNone) return -1;
  const int64_t left = deadline - NowNs();
  return left <= 0 ? 0 : static_cast<long>((left + 999999) / 1000000);
}

const WaitBound* FollowWaitBound(const WaitBound* bound) {
  const WaitBound* before = t_bound;
  t_bound = bound;
  return before;
}

int PollUntil(pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point deadline,
              bool forever) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    int wait = -1;
    if (!forever) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    int slice = wait;
    if (t_bound != nullptr) {
      const long bound_left = t_bound->LeftMs();
      if (bound_left == 0) return 0;
      // Without a deadline yet, in slices, so that one set meanwhile is seen.
      long bounded = bound_left < 0 ? kBoundLookMs : bound_left;
      if (bounded > kBoundLookMs) bounded = kBoundLookMs;
      if (wait < 0 || bounded < wait) slice = static_cast<int>(bounded);
    }
    const int rc = ::poll(fds, count, slice);
    if (rc > 0) return rc;
    if (rc == 0 && slice == wait) return 0;
    if (rc < 0 && errno != EINTR) return -1;
  }
}

}  // namespace platform
