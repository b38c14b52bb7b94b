// A named object is a file "vmk-object-..." in the user's private folder
// that each holder keeps open under a shared flock; the last holder, which
// gets an exclusive flock, removes the name. The process's holdings are
// found among its open descriptors (the copies of the platform layer in the
// libraries it loaded keep their own, unseen by this one), let go of, and
// the names that nobody else holds are removed as that last holder would.
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/forced_end.h"
#include "platform/posix/named_objects_posix.h"
#include "platform/posix/private_dir_posix.h"

namespace platform {

namespace {

struct HeldFile {
  std::string path;
  std::vector<int> descriptors;
};

// The object files that the process holds open, by their device and inode.
std::map<std::pair<dev_t, ino_t>, HeldFile> HeldObjectFiles(const struct stat& folder) {
  std::map<std::pair<dev_t, ino_t>, HeldFile> held;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return held;
  const int own = ::dirfd(fds);
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string path(target, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos ||
        path.compare(slash + 1, sizeof named_objects::kObjectFilePrefix - 1,
                     named_objects::kObjectFilePrefix) != 0)
      continue;
    struct stat file, dir;
    if (::fstat(static_cast<int>(fd), &file) != 0 || !S_ISREG(file.st_mode) ||
        ::stat(path.substr(0, slash + 1).c_str(), &dir) != 0 || dir.st_dev != folder.st_dev ||
        dir.st_ino != folder.st_ino)
      continue;
    HeldFile& entry_of_file = held[{file.st_dev, file.st_ino}];
    entry_of_file.path = path;
    entry_of_file.descriptors.push_back(static_cast<int>(fd));
  }
  ::closedir(fds);
  return held;
}

}  // namespace

void LetGoOfNamedObjects() {
  const std::string folder = PrivateFolder();
  struct stat folder_stat;
  if (folder.empty() || ::stat(folder.c_str(), &folder_stat) != 0) return;
  for (auto& [file, held] : HeldObjectFiles(folder_stat)) {
    for (int fd : held.descriptors) ::flock(fd, LOCK_UN);
    // Another process holds it: it removes the name when it lets go.
    if (::flock(held.descriptors.front(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat now;
    if (::lstat(held.path.c_str(), &now) == 0 && now.st_dev == file.first &&
        now.st_ino == file.second)
      ::unlink(held.path.c_str());
  }
}

}  // namespace platform
