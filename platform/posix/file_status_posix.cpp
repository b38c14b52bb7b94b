// File status from stat(2).
#include "platform/file_status.h"

#include <sys/stat.h>

#include <cerrno>

namespace platform {

namespace {

void Fill(const struct stat& st, FileStatus* status) {
  status->size = static_cast<uint64_t>(st.st_size);
  status->modified = static_cast<int64_t>(st.st_mtime);
  status->regular = S_ISREG(st.st_mode);
  status->directory = S_ISDIR(st.st_mode);
}

}  // namespace

// Returns 0 or the errno of the failed call, which leaves *status untouched. A symbolic link is
// followed, so one that leads nowhere gives ENOENT.
int GetFileStatus(const std::string& path, FileStatus* status) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  Fill(st, status);
  return 0;
}

int GetDescriptorStatus(int descriptor, FileStatus* status) {
  struct stat st;
  if (::fstat(descriptor, &st) != 0) return errno;
  Fill(st, status);
  return 0;
}

// A null stream gets the error of a bad descriptor, and bytes still in the stream's buffer are not
// counted in the size.
int GetOpenFileStatus(std::FILE* file, FileStatus* status) {
  if (!file) return EBADF;
  return GetDescriptorStatus(::fileno(file), status);
}

}  // namespace platform
