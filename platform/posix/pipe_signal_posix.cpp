/*
 * Runs a callback with SIGPIPE blocked in the calling thread, and consumes one that became pending
 * meanwhile before restoring the old mask.
 */
#include "platform/pipe_signal.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace platform {

void WithoutBrokenPipeSignal(const std::function<void()>& body) {
  sigset_t pipe_only, before, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  const bool was_pending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  body();
  // A SIGPIPE pending beforehand stays for the caller; a new one, left pending, could strike once
  // unblocked.
  if (!was_pending && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    // The caller may read the errno of body(), which sigtimedwait can overwrite.
    const int saved = errno;
    const struct timespec none = {0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
    errno = saved;
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace platform
