// The lock is flock on the lock file's open descriptor: the system drops
// it when the descriptor closes, which the end of the process does.
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths.h"

namespace platform {

const int FileLock::kBusy = EWOULDBLOCK;

int FileLock::Take(const std::string& path, bool wait) {
  Release();
  // Read-only is enough for the lock, and lets users who share a folder
  // share its lock files. A link or a FIFO under the name is refused
  // without waiting on it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  bool folder = false;
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    fd = ::open(SystemFolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    folder = true;
  }
  if (fd < 0) return errno;
  struct stat st;
  if (::fstat(fd, &st) != 0 || (!folder && !S_ISREG(st.st_mode))) {
    ::close(fd);
    return EINVAL;
  }
  int result;
  while ((result = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (result != 0) {
    const int error_number = errno;
    ::close(fd);
    return error_number;
  }
  handle_ = fd;
  return 0;
}

void FileLock::Release() {
  if (handle_ < 0) return;
  ::close(handle_);
  handle_ = -1;
}

}  // namespace platform
