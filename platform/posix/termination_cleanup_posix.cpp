// Marked files live in a fixed table that the signal handler reads without
// locks: a slot is filled first and armed last, and only an armed slot is
// looked at. The handler calls only async-signal-safe functions (lstat,
// unlink, raise) and removes a file only while the marked name still leads
// to the very file that was marked.
#include "platform/termination_cleanup.h"

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

constexpr int kSlots = 8;
constexpr int kFree = 0;
constexpr int kArmed = 1;

struct Slot {
  std::atomic<int> state{kFree};
  dev_t device = 0;
  ino_t inode = 0;
  char path[PATH_MAX] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the slots without locks");

Slot g_slots[kSlots];

// The stop requests, and Ctrl-\ (SIGQUIT), which ends a program as they do.
const int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

extern "C" void RemoveMarkedAndEnd(int signal_number) {
  const int saved = errno;
  for (Slot& slot : g_slots) {
    if (slot.state.load(std::memory_order_acquire) != kArmed) continue;
    struct stat st;
    if (::lstat(slot.path, &st) == 0 && st.st_dev == slot.device && st.st_ino == slot.inode) ::unlink(slot.path);
  }
  errno = saved;
  // The handler was reset on entry (SA_RESETHAND): raised again, the
  // signal ends the process, at the latest once the handler returns.
  ::raise(signal_number);
}

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kTerminationSignals) sigaddset(&set, signal_number);
  return set;
}

}  // namespace

void RemoveMarkedFilesOnTermination() {
  for (int signal_number : kTerminationSignals) {
    struct sigaction before;
    if (::sigaction(signal_number, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = RemoveMarkedAndEnd;
    action.sa_mask = TerminationSignals();
    action.sa_flags = SA_RESETHAND;
    ::sigaction(signal_number, &action, nullptr);
  }
}

int MakeMarkedFile(const std::string& path, const std::function<int()>& make, int* mark) {
  *mark = -1;
  const sigset_t held = TerminationSignals();
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &held, &before);
  const int result = make();
  struct stat st;
  if (result == 0 && path.size() < PATH_MAX && ::lstat(path.c_str(), &st) == 0) {
    for (int k = 0; k < kSlots; ++k) {
      Slot& slot = g_slots[k];
      if (slot.state.load(std::memory_order_relaxed) != kFree) continue;
      std::memcpy(slot.path, path.c_str(), path.size() + 1);
      slot.device = st.st_dev;
      slot.inode = st.st_ino;
      slot.state.store(kArmed, std::memory_order_release);
      *mark = k;
      break;
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return result;
}

void UnmarkFile(int mark) {
  if (mark >= 0 && mark < kSlots) g_slots[mark].state.store(kFree, std::memory_order_release);
}

}  // namespace platform
