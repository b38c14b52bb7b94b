// File system services over POSIX calls.
#include "platform/files.h"

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/paths.h"

namespace platform {

bool PathExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::FILE* OpenForReadingNoWait(const std::string& path, const char* mode) {
  if (mode == nullptr || mode[0] != 'r' || std::strchr(mode, '+') != nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // Non-blocking for the open only: reads of what was opened wait as usual.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::FILE* file = ::fdopen(fd, mode);
  if (file == nullptr) {
    int error = errno;
    ::close(fd);
    errno = error;
  }
  return file;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsSymbolicLink(const std::string& path) {
  struct stat st;
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool DeleteFile(const std::string& path) {
  struct stat st;
  // A folder or a device under the name is left as it is: an output path
  // such as /dev/null is written to, never removed.
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0;
}

bool CreateDirectory(const std::string& path) {
  if (path.empty()) return false;
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  return errno == EEXIST && IsDirectory(path);
}

bool FileSize(const std::string& path, uint64_t* size) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return true;
}

namespace {

bool SameNode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The name that the system reads in a path: only '/' separates it.
std::string SystemNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool IsSameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return !a.empty() && !b.empty() && ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 &&
         SameNode(sa, sb);
}

namespace {

// Where a path leads when a file is opened or made by it: the file it
// reaches, the links of its last entry followed, or else the folder and the
// name under which the file would be made.
struct Place {
  bool exists = false;
  struct stat node = {};    // the file, when it exists
  struct stat folder = {};  // the folder of the name, when it does not
  std::string name;
};

bool Locate(const std::string& path, Place* place) {
  std::string at = path;
  for (int links = 0;; ++links) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) break;
    if (!S_ISLNK(st.st_mode)) {
      place->exists = true;
      place->node = st;
      return true;
    }
    if (links == 40) return false;  // as the system gives up on a loop
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(at.c_str(), &target[0], target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return false;
    target.resize(static_cast<size_t>(n));
    at = target[0] == '/' ? target : SystemFolderOf(at) + "/" + target;
  }
  if (errno != ENOENT) return false;
  place->name = SystemNameOf(at);
  return !place->name.empty() && ::stat(SystemFolderOf(at).c_str(), &place->folder) == 0;
}

}  // namespace

bool LeadToSameFile(const std::string& a, const std::string& b) {
  Place place_a, place_b;
  if (a.empty() || b.empty() || !Locate(a, &place_a) || !Locate(b, &place_b)) return false;
  if (place_a.exists != place_b.exists) return false;
  if (place_a.exists) return SameNode(place_a.node, place_b.node);
  return SameNode(place_a.folder, place_b.folder) && place_a.name == place_b.name;
}

namespace {

// Whether a folder is the process's own descriptor folder: /proc/<pid>/fd,
// or the one of a thread of it, /proc/<pid>/task/<tid>/fd, however the
// path to it is spelled.
bool IsOwnDescriptorFolder(const std::string& folder) {
  char resolved[PATH_MAX];
  if (::realpath(folder.c_str(), resolved) == nullptr) return false;
  const std::string own = "/proc/" + std::to_string(::getpid());
  const std::string path = resolved;
  if (path == own + "/fd") return true;
  const std::string task = own + "/task/";
  if (path.compare(0, task.size(), task) != 0 || path.size() < task.size() + 4) return false;
  const size_t end = path.size() - 3;
  if (path.compare(end, 3, "/fd") != 0 || end == task.size()) return false;
  return path.find_first_not_of("0123456789", task.size()) == end;
}

}  // namespace

int OwnDescriptorOf(const std::string& path) {
  std::string at = path;
  for (int links = 0; links <= 40 && !at.empty(); ++links) {
    // The entries of the descriptor folder are links of their own kind:
    // what they lead to is reached through the descriptor, not by a path.
    // A descriptor that is not open counts too: nothing else may take its
    // name's place.
    const std::string name = SystemNameOf(at);
    if (!name.empty() && name.size() < 10 && name.find_first_not_of("0123456789") == std::string::npos &&
        IsOwnDescriptorFolder(SystemFolderOf(at)))
      return std::stoi(name);
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return -1;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(at.c_str(), &target[0], target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return -1;
    target.resize(static_cast<size_t>(n));
    at = target[0] == '/' ? target : SystemFolderOf(at) + "/" + target;
  }
  return -1;
}

bool IsLinkToBeKept(const std::string& path) {
  if (!IsSymbolicLink(path)) return false;
  if (OwnDescriptorOf(path) >= 0) return true;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

bool LeadsToStandardOutput(const std::string& path) {
  struct stat out, target;
  return !path.empty() && ::fstat(STDOUT_FILENO, &out) == 0 && ::stat(path.c_str(), &target) == 0 &&
         SameNode(out, target) && !S_ISCHR(target.st_mode) && !S_ISBLK(target.st_mode);
}

bool ReadFileStart(const std::string& path, size_t max, std::string* bytes) {
  bytes->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    bytes->resize(max);
    size_t got = 0;
    while (got < max) {
      const ssize_t n = ::read(fd, &(*bytes)[got], max - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      got += static_cast<size_t>(n);
    }
    bytes->resize(got);
  }
  ::close(fd);
  return ok;
}

bool IsOwnNameOf(const std::string& entry, const std::string& file) {
  struct stat target, named;
  if (entry.empty() || file.empty() || ::stat(file.c_str(), &target) != 0 ||
      ::lstat(entry.c_str(), &named) != 0 || !SameNode(target, named))
    return false;
  // A symbolic link has a node of its own, so `entry` names the file itself
  // or is a hard link to it; with one name only, it is that name.
  if (target.st_nlink <= 1) return true;
  // Several names: `entry` is the one that `file` finally leads to when it
  // stands in the same folder under the same name.
  char resolved[PATH_MAX];
  if (::realpath(file.c_str(), resolved) == nullptr) return false;
  struct stat entry_folder, file_folder;
  return ::stat(SystemFolderOf(entry).c_str(), &entry_folder) == 0 &&
         ::stat(SystemFolderOf(resolved).c_str(), &file_folder) == 0 && SameNode(entry_folder, file_folder) &&
         SystemNameOf(entry) == SystemNameOf(resolved);
}

bool ListDirectory(const std::string& folder, std::vector<DirEntry>* entries) {
  if (entries) entries->clear();
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return false;
  std::string prefix = folder;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  while (struct dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = name;
    struct stat st;
    std::string full = prefix + name;
    if (::lstat(full.c_str(), &st) == 0) {
      entry.is_symlink = S_ISLNK(st.st_mode);
      if (entry.is_symlink) {
        // A link is listed as what it points to, as a directory listing
        // on Windows shows the target's kind and size.
        struct stat target;
        if (::stat(full.c_str(), &target) == 0) st = target;
      }
      entry.is_directory = S_ISDIR(st.st_mode);
      entry.size = entry.is_directory ? 0 : static_cast<uint64_t>(st.st_size);
    }
    if (entries) entries->push_back(entry);
  }
  ::closedir(dir);
  return true;
}

std::string OwnProgramPath() {
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", &buffer[0], buffer.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string OwnModulePath(const void* address_in_module) {
  Dl_info info;
  struct link_map* map = nullptr;
  if (!address_in_module ||
      ::dladdr1(address_in_module, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) {
    return std::string();
  }
  // The main program's link map entry has an empty name.
  if (!map || !map->l_name || map->l_name[0] == '\0') return OwnProgramPath();
  char resolved[PATH_MAX];
  if (::realpath(map->l_name, resolved)) return resolved;
  return map->l_name;
}

}  // namespace platform
