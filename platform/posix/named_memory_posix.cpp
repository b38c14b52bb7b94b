// Named objects on shared memory: the block behind every object, in the
// user's private folder, and the shared memory object itself.
//
// Every object is one file "vmk-object-<prefix><name>" (mode 0600) in the
// user's private folder, where no other user can make a name first, mapped
// shared: a small header and the object's payload: bytes, or
// process-shared robust pthread objects. Each process that holds the object
// open keeps a shared flock on the block; a process that finds no other
// holder (an exclusive flock succeeds) knows that the block is new or left
// over from processes that are gone, and lays it out afresh. The last holder
// to close removes the name, as the last handle of a kernel object would.
#include "platform/named_objects.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/named_objects_posix.h"
#include "platform/posix/private_dir_posix.h"
#include "tests/support/named_object_hooks.h"

namespace platform {

using namespace named_objects;

namespace {

constexpr uint32_t kMagic = 0x564d4b4f;  // "VMKO"

struct Header {
  std::atomic<uint32_t> magic;
  uint32_t kind;
  uint64_t payload_size;
};
constexpr size_t kHeaderSize = 64;  // keeps the payload well aligned
static_assert(sizeof(Header) <= kHeaderSize, "header too large");

}  // namespace

namespace named_objects {

// The object's file name in the private folder.
std::string ObjectFileName(const std::string& name, bool internal) {
  std::string path = kObjectFilePrefix;
  const char* prefix = std::getenv("VMK_OBJECT_PREFIX");
  std::string full = std::string(prefix ? prefix : "") + name;
  static const char hex[] = "0123456789abcdef";
  for (unsigned char c : full) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-' || c == '.') {
      path += static_cast<char>(c);
    } else {
      path += '%';
      path += hex[c >> 4];
      path += hex[c & 15];
    }
  }
  if (internal) path += '!';
  return path;
}

std::string SystemText(const char* call, int number) {
  return std::string(call) + ": " + std::strerror(number);
}

}  // namespace named_objects

std::unique_ptr<NamedSegment> NamedSegment::Open(const std::string& name, Kind kind,
                                                 size_t payload, const Initializer& init,
                                                 bool create, bool* existed,
                                                 const Refusal& refuse, bool internal) {
  const std::string file = ObjectFileName(name, internal);
  if (file.size() > 250) {
    refuse(ENAMETOOLONG, "object name too long");
    return nullptr;
  }
  std::string refused;
  int refused_code = 0;
  const std::string folder = PrivateFolder(&refused, &refused_code);
  if (folder.empty()) {
    refuse(refused_code, refused);
    return nullptr;
  }
  const std::string path = folder + file;
  const size_t total = kHeaderSize + payload;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
    int fd = create ? ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600) : -1;
    if (!create || (fd < 0 && errno == EEXIST)) {
      fd = ::open(path.c_str(), flags);
      if (fd < 0 && errno == ENOENT) {
        if (!create) break;
        continue;  // removed meanwhile
      }
    }
    if (fd < 0) {
      refuse(errno, SystemText("open", errno));
      return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      ::close(fd);
      refuse(EACCES, "object " + name + " belongs to another user or is open to others");
      return nullptr;
    }
    bool fresh = false;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (!create) {
        // Left over from processes that are gone: as if it were not there.
        RemoveName(path, st.st_ino);
        ::close(fd);
        break;
      }
      // No other holder: lay the block out anew.
      if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(total)) != 0) {
        refuse(errno, SystemText("ftruncate", errno));
        ::close(fd);
        return nullptr;
      }
      fresh = true;
    }
    // When fresh, the exclusive lock is kept until the layout below is done.
    if (!fresh && ::flock(fd, LOCK_SH) != 0) {
      refuse(errno, SystemText("flock", errno));
      ::close(fd);
      return nullptr;
    }
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      continue;
    }
    if (static_cast<size_t>(st.st_size) < total) {
      ::close(fd);
      refuse(EEXIST, "object " + name + " exists with another size or kind");
      return nullptr;
    }
    void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
      refuse(errno, SystemText("mmap", errno));
      ::close(fd);
      return nullptr;
    }
    auto* header = static_cast<Header*>(base);
    void* body = static_cast<char*>(base) + kHeaderSize;
    if (fresh) {
      header->kind = kind;
      header->payload_size = payload;
      if (init && !init(body)) {
        ::munmap(base, total);
        ::close(fd);
        refuse(EINVAL, "cannot set up object " + name);
        return nullptr;
      }
      header->magic.store(kMagic, std::memory_order_release);
      // Converting the lock may let another process lay the block out in
      // between; it then holds the exclusive lock and we wait for it.
      if (::flock(fd, LOCK_SH) != 0) {
        refuse(errno, SystemText("flock", errno));
        ::munmap(base, total);
        ::close(fd);
        return nullptr;
      }
    }
    // A block may be opened with a smaller size than it was made with.
    if (header->magic.load(std::memory_order_acquire) != kMagic || header->kind != kind ||
        header->payload_size < payload ||
        (kind != kKindMemory && header->payload_size != payload)) {
      ::munmap(base, total);
      ::close(fd);
      refuse(EEXIST, "object " + name + " exists with another size or kind");
      return nullptr;
    }
    // The name may have been removed by its last holder while we waited.
    struct stat now;
    bool same = ::lstat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino &&
                now.st_dev == st.st_dev;
    if (!same) {
      ::munmap(base, total);
      ::close(fd);
      if (!create) break;
      continue;
    }
    if (existed) *existed = !fresh;
    return std::unique_ptr<NamedSegment>(new NamedSegment(path, fd, base, total, st.st_ino));
  }
  if (!create) {
    refuse(ENOENT, "no object " + name);
  } else {
    refuse(EAGAIN, "object " + name + " keeps changing");
  }
  return nullptr;
}

NamedSegment::~NamedSegment() {
  ::munmap(base_, total_);
  // Last holder: remove the name.
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) RemoveName(path_, inode_);
  ::close(fd_);
}

void* NamedSegment::payload() const { return static_cast<char*>(base_) + kHeaderSize; }

void NamedSegment::RemoveName(const std::string& path, ino_t inode) {
  struct stat now;
  if (::lstat(path.c_str(), &now) == 0 && now.st_ino == inode) ::unlink(path.c_str());
}

SharedMemory::SharedMemory(std::unique_ptr<NamedSegment> segment, size_t size)
    : segment_(std::move(segment)), size_(size) {}
SharedMemory::~SharedMemory() = default;
void* SharedMemory::data() const { return segment_->payload(); }
size_t SharedMemory::size() const { return size_; }

std::unique_ptr<SharedMemory> SharedMemory::Open(const std::string& name, size_t size,
                                                 bool* existed, std::string* error, int* code) {
  auto segment =
      NamedSegment::Open(name, kKindMemory, size, nullptr, true, existed, Refusal{error, code});
  if (!segment) return nullptr;
  return std::unique_ptr<SharedMemory>(new SharedMemory(std::move(segment), size));
}

std::unique_ptr<SharedMemory> SharedMemory::OpenExisting(const std::string& name, size_t size,
                                                         std::string* error, int* code) {
  auto segment =
      NamedSegment::Open(name, kKindMemory, size, nullptr, false, nullptr, Refusal{error, code});
  if (!segment) return nullptr;
  return std::unique_ptr<SharedMemory>(new SharedMemory(std::move(segment), size));
}

namespace test_hooks {

std::string ObjectFile(const std::string& name) {
  std::string folder = PrivateFolder();
  return folder.empty() ? folder : folder + ObjectFileName(name, false);
}

}  // namespace test_hooks

}  // namespace platform
