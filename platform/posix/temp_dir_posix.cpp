// The temporary folder. A folder that other users can write to (like /tmp)
// is never used directly: the system works in its own per-user folder
// "vmk-<uid>" inside it, made with mode 0700. Where the caller needs a
// folder that no one else can even look into (the named objects), any
// folder that is not the user's own with mode 0700 gets the per-user folder
// too. That folder is refused when it is a symbolic link, is not a folder,
// belongs to another user or can be written by others; the result is then
// empty, with a message that names the folder, and the caller decides what
// to do (the converter tries its other candidates and never falls back to
// the shared folder itself).
#include "platform/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {

namespace {

std::string EnvText(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// Whether the folder is less private than `privacy` asks.
bool OpenToOthers(const struct stat& st, FolderPrivacy privacy) {
  const mode_t others = privacy == FolderPrivacy::kOwnerOnly ? (S_IRWXG | S_IRWXO)
                                                             : (S_IWGRP | S_IWOTH);
  return (st.st_mode & others) != 0 || st.st_uid != ::geteuid();
}

}  // namespace

std::string TemporaryFolderIn(const std::string& base_in, std::string* error,
                              FolderPrivacy privacy) {
  if (base_in.empty()) {
    if (error) *error = "no temporary folder";
    return std::string();
  }
  std::string base = base_in;
  while (base.size() > 1 && base.back() == '/') base.pop_back();

  struct stat st;
  if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !OpenToOthers(st, privacy)) {
    // A private folder of the user's own, or one that does not exist yet
    // (the caller creates it when missing).
    return WithSlash(base);
  }

  std::string own = WithSlash(base) + "vmk-" + std::to_string(static_cast<unsigned long>(::geteuid()));
  auto refuse = [&](const std::string& why) {
    if (error) *error = why;
    return std::string();
  };
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST)
    return refuse("cannot make the folder " + own + ": " + std::strerror(errno));
  struct stat mine;
  if (::lstat(own.c_str(), &mine) != 0) return refuse(own + ": " + std::strerror(errno));
  if (S_ISLNK(mine.st_mode) || !S_ISDIR(mine.st_mode))
    return refuse("folder " + own + " is a symbolic link or not a folder");
  if (mine.st_uid != ::geteuid() || (mine.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return refuse("folder " + own + " belongs to another user or is open to others");
  if ((mine.st_mode & 07777) != 0700 && ::chmod(own.c_str(), 0700) != 0)
    return refuse("cannot make the folder " + own + " private: " + std::strerror(errno));
  return own + "/";
}

std::string TemporaryFolder(std::string* error, FolderPrivacy privacy) {
  std::string base = EnvText("TMPDIR");
  if (base.empty()) base = EnvText("TEMP");
  if (base.empty()) base = "/tmp";
  return TemporaryFolderIn(base, error, privacy);
}

}  // namespace platform
