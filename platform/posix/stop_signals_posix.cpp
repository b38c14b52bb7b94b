#include <signal.h>
#include <time.h>

#include "platform/stop_signals.h"

namespace platform {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void HoldStopRequests() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool WaitForStop(long wait_ms) {
  const sigset_t set = StopSignals();
  if (wait_ms < 0) {
    int signal_number = 0;
    return sigwait(&set, &signal_number) == 0;
  }
  const struct timespec wait = {wait_ms / 1000, (wait_ms % 1000) * 1000000L};
  return sigtimedwait(&set, nullptr, &wait) > 0;
}

}  // namespace platform
