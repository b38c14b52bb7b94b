// Named objects on POSIX shared memory.
//
// Every object is one shared memory block "/vmk-<uid>-<prefix><name>" (mode
// 0600) with a small header and the object's payload: bytes, or
// process-shared robust pthread objects. Each process that holds the object
// open keeps a shared flock on the block; a process that finds no other
// holder (an exclusive flock succeeds) knows that the block is new or left
// over from processes that are gone, and lays it out afresh. The last holder
// to close removes the name, as the last handle of a kernel object would.
#include "platform/named_objects.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

namespace platform {

namespace {

constexpr uint32_t kMagic = 0x564d4b4f;  // "VMKO"
enum Kind : uint32_t { kKindMemory = 1, kKindMutex = 2, kKindEvent = 3, kKindEventHub = 4 };

struct Header {
  std::atomic<uint32_t> magic;
  uint32_t kind;
  uint64_t payload_size;
};
constexpr size_t kHeaderSize = 64;  // keeps the payload well aligned
static_assert(sizeof(Header) <= kHeaderSize, "header too large");

struct EventBlock {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  int32_t signaled;
  int32_t manual_reset;
};

// Every Set of an event is also announced on one block that all events of a
// name prefix share; a wait on several events sleeps on it. Its name ends in
// "!", which no caller's name maps to ('!' is escaped in those).
struct HubBlock {
  pthread_mutex_t lock;
  pthread_cond_t changed;
};
const char kHubName[] = "event-waits";

std::string ObjectPath(const std::string& name, bool internal) {
  std::string path = "/vmk-" + std::to_string(::geteuid()) + "-";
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

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

struct timespec Deadline(clockid_t clock, uint32_t timeout_ms) {
  struct timespec ts;
  ::clock_gettime(clock, &ts);
  ts.tv_sec += timeout_ms / 1000;
  ts.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

// Locks the inner mutex of an event; an owner that died mid-way left the
// flag in a whole state (it is a single word), so it is taken over.
bool LockInner(pthread_mutex_t* m) {
  int rc = ::pthread_mutex_lock(m);
  if (rc == EOWNERDEAD) rc = ::pthread_mutex_consistent(m);
  return rc == 0;
}

bool InitSharedLockAndCondition(pthread_mutex_t* lock, pthread_cond_t* changed) {
  pthread_mutexattr_t mattr;
  ::pthread_mutexattr_init(&mattr);
  ::pthread_mutexattr_setpshared(&mattr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&mattr, PTHREAD_MUTEX_ROBUST);
  int rc = ::pthread_mutex_init(lock, &mattr);
  ::pthread_mutexattr_destroy(&mattr);
  pthread_condattr_t cattr;
  ::pthread_condattr_init(&cattr);
  ::pthread_condattr_setpshared(&cattr, PTHREAD_PROCESS_SHARED);
  ::pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC);
  if (rc == 0) rc = ::pthread_cond_init(changed, &cattr);
  ::pthread_condattr_destroy(&cattr);
  return rc == 0;
}

}  // namespace

class NamedSegment {
 public:
  using Initializer = std::function<bool(void* payload)>;

  static std::unique_ptr<NamedSegment> Open(const std::string& name, Kind kind, size_t payload,
                                            const Initializer& init, bool* existed,
                                            std::string* error, bool internal = false) {
    const std::string path = ObjectPath(name, internal);
    if (path.size() > 250) {
      SetError(error, "object name too long");
      return nullptr;
    }
    const size_t total = kHeaderSize + payload;
    for (int attempt = 0; attempt < 20; ++attempt) {
      int fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST) {
        fd = ::shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0 && errno == ENOENT) continue;  // removed meanwhile
      }
      if (fd < 0) {
        SetError(error, std::string("shm_open: ") + std::strerror(errno));
        return nullptr;
      }
      struct stat st;
      if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        SetError(error, "object " + name + " belongs to another user or is open to others");
        return nullptr;
      }
      bool fresh = false;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // No other holder: lay the block out anew.
        if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(total)) != 0) {
          SetError(error, std::string("ftruncate: ") + std::strerror(errno));
          ::close(fd);
          return nullptr;
        }
        fresh = true;
      }
      // When fresh, the exclusive lock is kept until the layout below is done.
      if (!fresh && ::flock(fd, LOCK_SH) != 0) {
        ::close(fd);
        SetError(error, std::string("flock: ") + std::strerror(errno));
        return nullptr;
      }
      if (::fstat(fd, &st) != 0) {
        ::close(fd);
        continue;
      }
      if (static_cast<size_t>(st.st_size) < total) {
        ::close(fd);
        SetError(error, "object " + name + " exists with another size or kind");
        return nullptr;
      }
      void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (base == MAP_FAILED) {
        SetError(error, std::string("mmap: ") + std::strerror(errno));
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
          SetError(error, "cannot set up object " + name);
          return nullptr;
        }
        header->magic.store(kMagic, std::memory_order_release);
        // Converting the lock may let another process lay the block out in
        // between; it then holds the exclusive lock and we wait for it.
        if (::flock(fd, LOCK_SH) != 0) {
          ::munmap(base, total);
          ::close(fd);
          SetError(error, std::string("flock: ") + std::strerror(errno));
          return nullptr;
        }
      }
      // A block may be opened with a smaller size than it was made with.
      if (header->magic.load(std::memory_order_acquire) != kMagic || header->kind != kind ||
          header->payload_size < payload ||
          (kind != kKindMemory && header->payload_size != payload)) {
        ::munmap(base, total);
        ::close(fd);
        SetError(error, "object " + name + " exists with another size or kind");
        return nullptr;
      }
      // The name may have been removed by its last holder while we waited.
      struct stat now;
      int check = ::shm_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
      bool same = check >= 0 && ::fstat(check, &now) == 0 && now.st_ino == st.st_ino &&
                  now.st_dev == st.st_dev;
      if (check >= 0) ::close(check);
      if (!same) {
        ::munmap(base, total);
        ::close(fd);
        continue;
      }
      if (existed) *existed = !fresh;
      return std::unique_ptr<NamedSegment>(new NamedSegment(path, fd, base, total, st.st_ino));
    }
    SetError(error, "object " + name + " keeps changing");
    return nullptr;
  }

  ~NamedSegment() {
    ::munmap(base_, total_);
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      // Last holder: remove the name, unless it names another block by now.
      struct stat now;
      int check = ::shm_open(path_.c_str(), O_RDONLY | O_CLOEXEC, 0);
      if (check >= 0) {
        if (::fstat(check, &now) == 0 && now.st_ino == inode_) ::shm_unlink(path_.c_str());
        ::close(check);
      }
    }
    ::close(fd_);
  }

  void* payload() const { return static_cast<char*>(base_) + kHeaderSize; }
  bool SameBlock(const NamedSegment& other) const { return path_ == other.path_ && inode_ == other.inode_; }

 private:
  NamedSegment(std::string path, int fd, void* base, size_t total, ino_t inode)
      : path_(std::move(path)), fd_(fd), base_(base), total_(total), inode_(inode) {}
  std::string path_;
  int fd_;
  void* base_;
  size_t total_;
  ino_t inode_;
};

// ---- shared memory ----

SharedMemory::SharedMemory(std::unique_ptr<NamedSegment> segment, size_t size)
    : segment_(std::move(segment)), size_(size) {}
SharedMemory::~SharedMemory() = default;
void* SharedMemory::data() const { return segment_->payload(); }
size_t SharedMemory::size() const { return size_; }

std::unique_ptr<SharedMemory> SharedMemory::Open(const std::string& name, size_t size,
                                                 bool* existed, std::string* error) {
  auto segment = NamedSegment::Open(name, kKindMemory, size, nullptr, existed, error);
  if (!segment) return nullptr;
  return std::unique_ptr<SharedMemory>(new SharedMemory(std::move(segment), size));
}

// ---- mutex ----

NamedMutex::NamedMutex(std::unique_ptr<NamedSegment> segment) : segment_(std::move(segment)) {}
NamedMutex::~NamedMutex() = default;

std::unique_ptr<NamedMutex> NamedMutex::Create(const std::string& name, bool initially_owned,
                                               bool* existed, std::string* error) {
  bool was_there = false;
  auto segment = NamedSegment::Open(
      name, kKindMutex, sizeof(pthread_mutex_t),
      [](void* payload) {
        pthread_mutexattr_t attr;
        ::pthread_mutexattr_init(&attr);
        ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        int rc = ::pthread_mutex_init(static_cast<pthread_mutex_t*>(payload), &attr);
        ::pthread_mutexattr_destroy(&attr);
        return rc == 0;
      },
      &was_there, error);
  if (!segment) return nullptr;
  if (existed) *existed = was_there;
  std::unique_ptr<NamedMutex> mutex(new NamedMutex(std::move(segment)));
  if (initially_owned && !was_there) mutex->Wait(kWaitInfinite);
  return mutex;
}

WaitResult NamedMutex::Wait(uint32_t timeout_ms) {
  auto* m = static_cast<pthread_mutex_t*>(segment_->payload());
  int rc;
  if (timeout_ms == kWaitInfinite) {
    rc = ::pthread_mutex_lock(m);
  } else {
    struct timespec deadline = Deadline(CLOCK_REALTIME, timeout_ms);
    do {
      rc = ::pthread_mutex_timedlock(m, &deadline);
    } while (rc == EINTR);
  }
  if (rc == 0) return WaitResult::Signaled;
  if (rc == EOWNERDEAD) {
    ::pthread_mutex_consistent(m);
    return WaitResult::Abandoned;
  }
  if (rc == ETIMEDOUT) return WaitResult::Timeout;
  return WaitResult::Failed;
}

bool NamedMutex::Release() {
  return ::pthread_mutex_unlock(static_cast<pthread_mutex_t*>(segment_->payload())) == 0;
}

// ---- events ----

NamedEvent::NamedEvent(std::unique_ptr<NamedSegment> segment, std::shared_ptr<NamedSegment> hub)
    : segment_(std::move(segment)), hub_(std::move(hub)) {}
NamedEvent::~NamedEvent() = default;

std::unique_ptr<NamedEvent> NamedEvent::Create(const std::string& name, bool manual_reset,
                                               bool initially_signaled, bool* existed,
                                               std::string* error) {
  auto hub = NamedSegment::Open(
      kHubName, kKindEventHub, sizeof(HubBlock),
      [](void* payload) {
        auto* block = static_cast<HubBlock*>(payload);
        return InitSharedLockAndCondition(&block->lock, &block->changed);
      },
      nullptr, error, true);
  if (!hub) return nullptr;
  auto segment = NamedSegment::Open(
      name, kKindEvent, sizeof(EventBlock),
      [manual_reset, initially_signaled](void* payload) {
        auto* block = static_cast<EventBlock*>(payload);
        block->signaled = initially_signaled ? 1 : 0;
        block->manual_reset = manual_reset ? 1 : 0;
        return InitSharedLockAndCondition(&block->lock, &block->changed);
      },
      existed, error);
  if (!segment) return nullptr;
  return std::unique_ptr<NamedEvent>(new NamedEvent(std::move(segment), std::move(hub)));
}

bool NamedEvent::Set() {
  auto* block = static_cast<EventBlock*>(segment_->payload());
  if (!LockInner(&block->lock)) return false;
  block->signaled = 1;
  ::pthread_cond_broadcast(&block->changed);
  ::pthread_mutex_unlock(&block->lock);
  // A waiter on several events holds the hub's lock from its last look at
  // the flags until it sleeps, so this wakes it whenever it missed the flag.
  auto* hub = static_cast<HubBlock*>(hub_->payload());
  if (!LockInner(&hub->lock)) return false;
  ::pthread_cond_broadcast(&hub->changed);
  ::pthread_mutex_unlock(&hub->lock);
  return true;
}

bool NamedEvent::Reset() {
  auto* block = static_cast<EventBlock*>(segment_->payload());
  if (!LockInner(&block->lock)) return false;
  block->signaled = 0;
  ::pthread_mutex_unlock(&block->lock);
  return true;
}

bool NamedEvent::TryTake() {
  auto* block = static_cast<EventBlock*>(segment_->payload());
  if (!LockInner(&block->lock)) return false;
  bool taken = block->signaled != 0;
  if (taken && !block->manual_reset) block->signaled = 0;
  ::pthread_mutex_unlock(&block->lock);
  return taken;
}

WaitResult NamedEvent::Wait(uint32_t timeout_ms) {
  auto* block = static_cast<EventBlock*>(segment_->payload());
  if (!LockInner(&block->lock)) return WaitResult::Failed;
  struct timespec deadline = Deadline(CLOCK_MONOTONIC, timeout_ms);
  WaitResult result = WaitResult::Signaled;
  while (!block->signaled) {
    int rc = timeout_ms == kWaitInfinite
                 ? ::pthread_cond_wait(&block->changed, &block->lock)
                 : ::pthread_cond_timedwait(&block->changed, &block->lock, &deadline);
    if (rc == EOWNERDEAD) {
      ::pthread_mutex_consistent(&block->lock);
    } else if (rc == ETIMEDOUT) {
      result = block->signaled ? WaitResult::Signaled : WaitResult::Timeout;
      break;
    } else if (rc != 0) {
      result = WaitResult::Failed;
      break;
    }
  }
  if (result == WaitResult::Signaled && !block->manual_reset) block->signaled = 0;
  ::pthread_mutex_unlock(&block->lock);
  return result;
}

WaitResult WaitForAnyEvent(NamedEvent* const* events, size_t count, uint32_t timeout_ms,
                           size_t* index) {
  if (events == nullptr || count == 0) return WaitResult::Failed;
  NamedSegment* hub_segment = nullptr;
  for (size_t i = 0; i < count; ++i) {
    if (events[i] == nullptr) continue;
    if (hub_segment == nullptr) hub_segment = events[i]->hub_.get();
    // Events of another prefix announce themselves elsewhere.
    if (!events[i]->hub_->SameBlock(*hub_segment)) return WaitResult::Failed;
  }
  if (hub_segment == nullptr) return WaitResult::Failed;
  auto* hub = static_cast<HubBlock*>(hub_segment->payload());
  if (!LockInner(&hub->lock)) return WaitResult::Failed;
  auto take_any = [&] {
    for (size_t i = 0; i < count; ++i) {
      if (events[i] != nullptr && events[i]->TryTake()) {
        if (index) *index = i;
        return true;
      }
    }
    return false;
  };
  struct timespec deadline = Deadline(CLOCK_MONOTONIC, timeout_ms);
  WaitResult result = WaitResult::Timeout;
  for (;;) {
    if (take_any()) {
      result = WaitResult::Signaled;
      break;
    }
    int rc = timeout_ms == kWaitInfinite
                 ? ::pthread_cond_wait(&hub->changed, &hub->lock)
                 : ::pthread_cond_timedwait(&hub->changed, &hub->lock, &deadline);
    if (rc == EOWNERDEAD) {
      ::pthread_mutex_consistent(&hub->lock);
    } else if (rc == ETIMEDOUT) {
      // One last look: a Set may have come with the time-out.
      if (take_any()) result = WaitResult::Signaled;
      break;
    } else if (rc != 0) {
      result = WaitResult::Failed;
      break;
    }
  }
  ::pthread_mutex_unlock(&hub->lock);
  return result;
}

}  // namespace platform
