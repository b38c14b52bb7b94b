#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include "platform/stop_signals.h"

namespace platform {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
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
  const sigset_t set = StopSignals();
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
  if (signal_number != nullptr) *signal_number = taken;
  return true;
}

void EndAtNextStop(int signal_number, long deadline_ms, void (*before_end)()) {
  std::thread([signal_number, deadline_ms, before_end] {
    int next = 0;
    // The stop signals stay held on this thread (it inherits the mask), so
    // the wait below takes the next request rather than a handler.
    if (!WaitForStop(deadline_ms, &next)) next = signal_number;
    if (before_end != nullptr) before_end();
    EndBySignal(next);
  }).detach();
}

}  // namespace platform
