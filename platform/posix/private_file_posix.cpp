/*
 * Opens, reads and measures files by descriptor: a path is opened first and then judged with fstat
 * on that descriptor, so the checks and the later use concern the same file even if its name is
 * moved meanwhile. Opening for writing takes away rights that others hold, while reading refuses a
 * file that grants them.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::FILE* OpenPrivateFile(const std::string& path, const char* mode) {
  if (mode == nullptr) return nullptr;
  int flags = 0;
  bool plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: return nullptr;
  }
  // Non-blocking, so that a FIFO or a device never holds the caller: the
  // check below refuses them, and a regular file ignores the flag.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return nullptr;
  }
  // The 0600 given to open counts only when the file is created, so an older one is narrowed here:
  // 0644 & 0600 leaves 0600.
  if ((st.st_mode & 0177) != 0 && ::fchmod(fd, st.st_mode & 0600) != 0) {
    int error = errno;
    ::close(fd);
    errno = error;
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::FILE* file = ::fdopen(fd, mode);
  // After a successful fdopen the stream owns the descriptor; after a failure it is still ours to
  // close.
  if (file == nullptr) ::close(fd);
  return file;
}

bool ReadPrivateFile(const std::string& path, std::string* text, std::string* problem) {
  auto fail = [problem](const char* why) {
    if (problem) *problem = why;
    return false;
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail("cannot be opened");
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("is not a regular file");
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return fail("must belong to the user and be closed to group and others (mode 0600)");
  }
  // Cleared only after the checks, so a refusal above leaves the caller's text as it was.
  text->clear();
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text->append(chunk, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) return fail("cannot be read");
  return true;
}

bool OpenFileSize(std::FILE* file, uint64_t* size) {
  struct stat st;
  if (file == nullptr || ::fstat(::fileno(file), &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Unlike the openers above, this follows a symbolic link. `size` is set only on success.
bool RegularFileSize(const std::string& path, uint64_t* size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) *size = static_cast<uint64_t>(st.st_size);
  ::close(fd);
  return ok;
}

}  // namespace platform
