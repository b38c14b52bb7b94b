// The bound on a thread's waits, and the slices that the POSIX waits of a
// thread that follows one keep to.
#include "platform/wait_bound.h"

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

bool BoundedWaitMs(int wait_ms, int* slice_ms) {
  *slice_ms = wait_ms;
  if (t_bound == nullptr) return true;
  const long left = t_bound->LeftMs();
  if (left == 0) return false;
  // Without a deadline yet, in slices, so that one set meanwhile is seen.
  long slice = left < 0 ? kBoundLookMs : left;
  if (slice > kBoundLookMs) slice = kBoundLookMs;
  if (wait_ms < 0 || slice < wait_ms) *slice_ms = static_cast<int>(slice);
  return true;
}

}  // namespace platform
