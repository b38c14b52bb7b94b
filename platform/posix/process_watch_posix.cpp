// Process watches on pidfds: readable once the process has ended.
#include "platform/process_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/process_watch_posix.h"

namespace platform {

// Ownership of the descriptor moves into the watch, whose destructor closes it. A negative handle
// gives null and nothing is taken over.
std::unique_ptr<ProcessWatch> AdoptProcessHandle(intptr_t handle, int32_t pid) {
  if (handle < 0) return nullptr;
  int fd = static_cast<int>(handle);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<ProcessWatch>(new ProcessWatch(handle, pid));
}

std::unique_ptr<ProcessWatch> ProcessWatch::Open(int32_t pid, std::string* error) {
  if (pid <= 0) {
    if (error) *error = "no process " + std::to_string(pid);
    return nullptr;
  }
  // The raw system call reports failure through errno, which must be read before another call
  // changes it.
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) {
    if (error) *error = "pidfd_open " + std::to_string(pid) + ": " + std::strerror(errno);
    return nullptr;
  }
  return AdoptProcessHandle(static_cast<intptr_t>(fd), pid);
}

ProcessWatch::~ProcessWatch() { ::close(static_cast<int>(handle_)); }

// A zero time-out makes this a look and not a wait; a poll that fails counts as not ended.
bool ProcessWatch::Ended() const {
  pollfd p{static_cast<int>(handle_), POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

}  // namespace platform
