// What a poll of the calling thread may wait now under the WaitBound that
// the thread follows (wait_bound.h): for the POSIX forms of the waits.
#pragma once

namespace platform {

// A wait that means to take `wait_ms` milliseconds (-1: without end): false
// when the thread's bound has passed (the wait ends as timed out); else
// `slice_ms` receives how long it may wait now. A wait whose slice ends
// short of `wait_ms` looks again.
bool BoundedWaitMs(int wait_ms, int* slice_ms);

}  // namespace platform
