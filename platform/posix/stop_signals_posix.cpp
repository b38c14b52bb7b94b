#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/stop_signals.h"

namespace platform {
namespace {

// Set once a stop request has been taken: from then on a SIGHUP is no
// longer one. A terminal that closes sends its foreground job more than one
// (the shell passes its own on to its jobs, and the terminal's foreground
// group gets one of its own as the shell ends), and that is one hang-up.
std::atomic<bool> g_stop_taken{false};

// The signals that are stop requests now.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (!g_stop_taken) sigaddset(&set, SIGHUP);
  return set;
}

// Ends the process by `signal_number`, from a thread that holds it back:
// its default action is restored, and it is let through on this thread only.
[[noreturn]] void EndBySignal(int signal_number) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal_number);
  // A signal pending for the process would be taken on this thread too.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signal_number);
  // Only a signal that the default action does not end (none of ours) gets here.
  _exit(128 + signal_number);
}

}  // namespace

void HoldStopRequests() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool WaitForStop(long wait_ms, int* signal_number) {
  const sigset_t set = StopSignals();
  int taken = 0;
  if (wait_ms < 0) {
    if (sigwait(&set, &taken) != 0) return false;
  } else {
    const struct timespec wait = {wait_ms / 1000, (wait_ms % 1000) * 1000000L};
    taken = sigtimedwait(&set, nullptr, &wait);
    if (taken <= 0) return false;
  }
  g_stop_taken = true;
  if (signal_number != nullptr) *signal_number = taken;
  return true;
}

void EndAtNextStop(int signal_number, long deadline_ms, void (*before_end)()) {
  // The request that this wind-down follows has been taken, whoever took it.
  g_stop_taken = true;
  std::thread([signal_number, deadline_ms, before_end] {
    int next = 0;
    // The stop signals stay held on this thread (it inherits the mask), so
    // the wait below takes the next request rather than a handler. The
    // further SIGHUPs of a hang-up stay held and pending: none is taken.
    if (!WaitForStop(deadline_ms, &next)) next = signal_number;
    if (before_end != nullptr) before_end();
    EndBySignal(next);
  }).detach();
}

}  // namespace platform
