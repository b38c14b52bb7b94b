// A bound that one thread puts on the socket waits of another: for a thread
// that must be done soon (a service that stops) while it waits on a peer
// that may never answer. Once a thread follows a WaitBound, each of its
// socket waits (connects with a time-out, sends, receives, accepts, and the
// waits of a TLS connection) ends as timed out once the bound's deadline has
// passed, also a wait that began before the deadline was set; a thread that
// follows none waits as long as its waits ask.
#pragma once
#include <atomic>
#include <cstdint>

namespace platform {

class WaitBound {
 public:
  // Sets the deadline `ms` milliseconds from now; an earlier one stays.
  void EndWithin(uint32_t ms);
  // Takes the deadline away.
  void Clear();
  // The milliseconds until the deadline, 0 once it has passed; -1 while no
  // deadline is set.
  long LeftMs() const;

 private:
  static constexpr int64_t kNone = INT64_MAX;
  std::atomic<int64_t> deadline_ns_{kNone};  // on the steady clock
};

// Makes the calling thread's socket waits follow `bound` from now on (null:
// none); the bound must outlive that. Gives the bound followed before.
const WaitBound* FollowWaitBound(const WaitBound* bound);

}  // namespace platform
