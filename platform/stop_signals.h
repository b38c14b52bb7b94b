// A program's stop request (SIGTERM; SIGINT from Ctrl-C; SIGHUP when its
// terminal closes), taken by the program at a point of its own choosing
// instead of by a handler. For a program's entry only: a library never
// changes its host's signals.
//
// A closing terminal hangs up its foreground job with more than one SIGHUP
// (the shell passes its hang-up on, and the terminal's group gets one of its
// own as the shell ends): a hang-up is one stop request however many come.
// Once a stop request has been taken, a SIGHUP is none any more; only
// SIGINT and SIGTERM (Ctrl-C again, a kill) are.
#pragma once

namespace platform {

// Holds the stop requests back from the calling thread and from every thread
// it starts from now on, so that only WaitForStop takes them. Call it before
// the first thread starts.
void HoldStopRequests();

// Waits at most `wait_ms` milliseconds (a negative value: without end) for
// a stop request held back by HoldStopRequests; true when one came, and then
// `signal_number`, when given, receives its signal. After the first, SIGHUP
// is no stop request (above).
bool WaitForStop(long wait_ms, int* signal_number = nullptr);

// For a program that has taken its first stop request (`signal_number`) and
// now winds down: a further stop request (SIGINT or SIGTERM; a SIGHUP is
// none by now) ends the process at once, and so does the end of
// `deadline_ms` milliseconds from now (a negative value: no deadline),
// whatever is still running. Before it ends, `before_end` (when
// given) runs on the watcher's own thread; then the process ends as the
// signal would have ended it (the second request's, or at the deadline the
// first one's). Call it once, from the thread that took the first request.
void EndAtNextStop(int signal_number, long deadline_ms, void (*before_end)() = nullptr);

}  // namespace platform
