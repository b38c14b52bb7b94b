// The one poll loop of the POSIX socket waits, which keeps to the WaitBound
// that the calling thread follows (wait_bound.h).
#pragma once
#include <poll.h>

#include <chrono>

namespace platform {

// Polls `fds` until one of them is ready or `deadline` has passed (never,
// when `forever`), past interruptions by signals, and in slices that the
// calling thread's bound keeps to: once that bound has passed, the wait
// ends as timed out. The count of ready descriptors; 0 when timed out; -1
// when poll failed (errno tells why).
int PollUntil(pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point deadline,
              bool forever);

}  // namespace platform
