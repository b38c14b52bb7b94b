// The private folder of the user's processes. $XDG_RUNTIME_DIR is the
// session's own folder for such things; without it, the temporary folder
// serves when it is of mode 0700, else the per-user folder inside it. A folder
// set in $XDG_RUNTIME_DIR that fails the check is refused rather than
// passed over, so that every process of the user agrees on the folder.
#include "platform/posix/private_dir_posix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/temp_dir.h"

namespace platform {

namespace {

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// Whether `folder` exists, is a folder of this user's, and gives none of the
// rights in `others` to anyone else.
bool OwnFolder(const std::string& folder, mode_t others, std::string* error, int* code) {
  auto refuse = [&](int number, const std::string& why) {
    if (error) *error = why;
    if (code) *code = number;
    return false;
  };
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return refuse(errno, folder + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return refuse(ENOTDIR, "folder " + folder + " is not a folder");
  if (st.st_uid != ::geteuid() || (st.st_mode & others) != 0)
    return refuse(EACCES, "folder " + folder + " belongs to another user or is open to others");
  return true;
}

}  // namespace

std::string PrivateFolder(std::string* error, int* code) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') {
    std::string folder = runtime;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return OwnFolder(folder, S_IRWXG | S_IRWXO, error, code) ? WithSlash(folder) : std::string();
  }
  // The temporary folder itself only when it is of mode 0700, else the
  // per-user folder inside it.
  std::string folder = TemporaryFolder(error, FolderPrivacy::kOwnerOnly);
  if (folder.empty()) {
    if (code) *code = EACCES;
    return folder;
  }
  // A temporary folder used as it is need not exist.
  std::string bare = folder.size() > 1 ? folder.substr(0, folder.size() - 1) : folder;
  return OwnFolder(bare, S_IRWXG | S_IRWXO, error, code) ? folder : std::string();
}

}  // namespace platform
