// The lock is flock on the lock file's open descriptor: the system drops
// it when the descriptor closes, which the end of the process does, and it
// holds between threads as between processes. Its holder also keeps a
// shared record lock (fcntl) on the whole file, which takes nothing from
// anyone: it is there so that others can ask the system which process
// holds the lock (F_GETLK), and it goes with that process as the lock does.
// A process that holds the lock keeps no other descriptor of the file, as
// closing one would drop its record lock.
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/paths.h"

namespace platform {

namespace {

struct flock WholeFile(short type) {
  struct flock range = {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;
  return range;
}

// The process that keeps the holder's record lock on the file of `fd`; 0
// when none keeps it (the holder has just taken or given up the lock, or
// is this process); -1 when one keeps it that cannot be seen from here (a
// process of another process-id namespace) or the system cannot tell.
long RecordHolder(int fd) {
  struct flock range = WholeFile(F_WRLCK);
  if (::fcntl(fd, F_GETLK, &range) != 0) return -1;
  if (range.l_type == F_UNLCK) return 0;
  return range.l_pid > 0 ? static_cast<long>(range.l_pid) : -1;
}

int TakeOn(int fd, bool wait) {
  int result;
  while ((result = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  return result == 0 ? 0 : errno;
}

}  // namespace

const int FileLock::kBusy = EWOULDBLOCK;

int FileLock::Take(const std::string& path, bool wait, long* holder) {
  Release();
  // Read-only is enough for both locks, and lets users who share a folder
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
  int result = TakeOn(fd, wait);
  // A holder keeps its record lock from just after it has taken the lock:
  // a taker that comes in between looks again for a moment, until the
  // holder is told or the lock is free.
  long seen = 0;
  for (int looks = 0; result == kBusy && holder != nullptr && looks < 100; ++looks) {
    seen = RecordHolder(fd);
    if (seen != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    result = TakeOn(fd, false);
  }
  if (result != 0) {
    if (holder != nullptr) *holder = seen > 0 ? seen : 0;
    ::close(fd);
    return result;
  }
  struct flock mark = WholeFile(F_RDLCK);
  ::fcntl(fd, F_SETLK, &mark);  // without it the lock holds still; only its holder goes untold
  handle_ = fd;
  return 0;
}

void FileLock::Release() {
  if (handle_ < 0) return;
  ::close(handle_);
  handle_ = -1;
}

}  // namespace platform
