// A program's stop request (SIGTERM, or SIGINT from Ctrl-C), taken by the
// program at a point of its own choosing instead of by a handler. For a
// program's entry only: a library never changes its host's signals.
#pragma once

namespace platform {

// Holds the stop requests back from the calling thread and from every thread
// it starts from now on, so that only WaitForStop takes them. Call it before
// the first thread starts.
void HoldStopRequests();

// Waits at most `wait_ms` milliseconds (a negative value: without end) for
// a stop request held back by HoldStopRequests; true when one came.
bool WaitForStop(long wait_ms);

}  // namespace platform
