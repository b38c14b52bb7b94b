// Named objects on shared memory.
//
// Every object is one file "vmk-object-<prefix><name>" (mode 0600) in the
// user's private folder, where no other user can make a name first, mapped
// shared: a small header and the object's payload: bytes, or
// process-shared robust pthread objects. Each process that holds the object
// open keeps a shared flock on the block; a process that finds no other
// holder (an exclusive flock succeeds) knows that the block is new or left
// over from processes that are gone, and lays it out afresh. The last holder
// to close removes the name, as the last handle of a kernel object would.
//
// Waits sleep on futex words in the shared block, never on a lock that
// another process could keep: a process that stops while it holds an
// event's inner lock delays nobody beyond their time-out. The inner locks
// are robust, so the lock of a holder that died is taken over.
#include "platform/named_objects.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include "platform/posix/private_dir_posix.h"
#include "tests/support/named_object_hooks.h"

namespace platform {

namespace {

constexpr uint32_t kMagic = 0x564d4b4f;  // "VMKO"
enum Kind : uint32_t { kKindMemory = 1, kKindMutex = 2, kKindEvent = 3, kKindEventHub = 4 };

// How long Set, Reset and TryTake wait for an event's inner lock, which a
// well-behaved holder keeps for a few instructions only.
constexpr uint32_t kInnerLockBoundMs = 2000;

struct Header {
  std::atomic<uint32_t> magic;
  uint32_t kind;
  uint64_t payload_size;
};
constexpr size_t kHeaderSize = 64;  // keeps the payload well aligned
static_assert(sizeof(Header) <= kHeaderSize, "header too large");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "futex words must be plain words");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "holdings are read without a lock");

struct MutexBlock {
  pthread_mutex_t lock;
  // The current holding: its generation in the high half, the holding
  // thread in the low half (0 while the mutex is free). Written by the
  // holder only; read by anyone.
  std::atomic<uint64_t> holding;
  // The server of the mutex's turns holds this lock while it serves; the
  // kernel frees the lock of one that ended.
  pthread_mutex_t server_lock;
  // Which server that is: how many servers have taken the turns so far in
  // the high half, the server's thread in the low half. Written by the
  // server once it holds `server_lock`.
  std::atomic<uint64_t> server;
};

struct EventBlock {
  pthread_mutex_t lock;  // guards the fields after `sequence`
  // Counts the Sets; a waiter sleeps on it, from a value it read before its
  // last look at the flags, so that no Set slips in unseen.
  std::atomic<uint32_t> sequence;
  int32_t manual_reset;
  uint64_t turns;  // the mutex whose turns the event is one of (0: none)
  // A plain Set, and the thread that made it.
  int32_t signaled;
  int32_t setter;
  // A Set bound to one holding of a mutex, the thread that made it, and the
  // holding: thread, acquisition and mutex.
  int32_t bound;
  int32_t bound_setter;
  int32_t bound_thread;
  uint32_t bound_generation;
  uint64_t bound_mutex;
};

// Every Set of an event is also announced on one block that all events of a
// name prefix share; a wait on several events sleeps on it. Its name ends in
// "!", which no caller's name maps to ('!' is escaped in those).
struct HubBlock {
  std::atomic<uint32_t> sequence;
};
const char kHubName[] = "event-waits";

// The object's file name in the private folder.
std::string ObjectFileName(const std::string& name, bool internal) {
  std::string path = "vmk-object-";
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

// Where a refusal is reported: its text and its system error number.
struct Refusal {
  std::string* text;
  int* code;
  void operator()(int number, const std::string& what) const {
    if (text) *text = what;
    if (code) *code = number;
  }
};

std::string SystemText(const char* call, int number) {
  return std::string(call) + ": " + std::strerror(number);
}

struct timespec Deadline(uint32_t timeout_ms) {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += timeout_ms / 1000;
  ts.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

bool Before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool Passed(const struct timespec& deadline) {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return !Before(now, deadline);
}

// The sooner of a wait's deadline (null: none) and the inner lock's bound.
struct timespec InnerLockDeadline(const struct timespec* wait_deadline) {
  struct timespec bound = Deadline(kInnerLockBoundMs);
  return wait_deadline && Before(*wait_deadline, bound) ? *wait_deadline : bound;
}

// Takes a robust lock by `deadline` (CLOCK_MONOTONIC). A holder that died
// mid-way left the guarded fields whole (each is one word, written in an
// order that keeps them usable), so its lock is taken over. 0, ETIMEDOUT
// or the failure.
int LockBy(pthread_mutex_t* m, const struct timespec& deadline, bool* abandoned = nullptr) {
  int rc = ::pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
  if (abandoned) *abandoned = rc == EOWNERDEAD;
  if (rc == EOWNERDEAD) rc = ::pthread_mutex_consistent(m);
  return rc;
}

bool InitRobustLock(pthread_mutex_t* lock, bool recursive) {
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (recursive) ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int rc = ::pthread_mutex_init(lock, &attr);
  ::pthread_mutexattr_destroy(&attr);
  return rc == 0;
}

// Sleeps while `word` holds `seen`, at most until `deadline` (null: no
// bound). Wakes early for any change; the caller looks again either way.
void SleepWhile(std::atomic<uint32_t>* word, uint32_t seen, const struct timespec* deadline) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET, seen, deadline,
            nullptr, FUTEX_BITSET_MATCH_ANY);
}

void WakeAll(std::atomic<uint32_t>* word) {
  word->fetch_add(1, std::memory_order_release);
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr,
            0);
}

int32_t ThisThread() { return static_cast<int32_t>(::gettid()); }

// The thread that holds the robust lock, 0 when none or when its owner
// ended: the lock's futex word names its owner, and the kernel marks the
// lock of an owner that ended, at its end, before anyone can take the lock
// over or give its id to another thread.
int32_t RobustLockOwner(const pthread_mutex_t* lock) {
  uint32_t word = __atomic_load_n(reinterpret_cast<const uint32_t*>(&lock->__data.__lock),
                                  __ATOMIC_ACQUIRE);
  return (word & FUTEX_OWNER_DIED) != 0 ? 0 : static_cast<int32_t>(word & FUTEX_TID_MASK);
}

bool OwnsRobustLock(const pthread_mutex_t* lock, int32_t thread) {
  return thread > 0 && RobustLockOwner(lock) == thread;
}

// The mutexes that the calling thread holds: which mutex, in which
// acquisition, and how many times it took it in that one; and the mutexes
// whose turns it serves. Plain data, so that no thread-exit work keeps a
// library that carries this code loaded.
struct HeldMutex {
  uint64_t mutex;
  uint32_t generation;
  uint32_t depth;
};
constexpr size_t kMostHeld = 16;  // distinct named mutexes one thread holds at once
thread_local HeldMutex t_held[kMostHeld];
thread_local size_t t_held_count = 0;
constexpr size_t kMostServed = 4;  // distinct turns one thread serves at once
thread_local uint64_t t_served[kMostServed];
thread_local size_t t_served_count = 0;

HeldMutex* FindHeld(uint64_t mutex) {
  for (size_t i = 0; i < t_held_count; ++i)
    if (t_held[i].mutex == mutex) return &t_held[i];
  return nullptr;
}

void ForgetHeld(HeldMutex* held) {
  *held = t_held[--t_held_count];
}

uint64_t* FindServed(uint64_t mutex) {
  for (size_t i = 0; i < t_served_count; ++i)
    if (t_served[i] == mutex) return &t_served[i];
  return nullptr;
}

// A child process holds none of its parent's mutexes and serves none of its
// turns.
const int kForgetHeldInChild = ::pthread_atfork(nullptr, nullptr, [] {
  t_held_count = 0;
  t_served_count = 0;
});

}  // namespace

class NamedSegment {
 public:
  using Initializer = std::function<bool(void* payload)>;

  // Creates or opens the block; with `create` false opens only a block that
  // some process holds.
  static std::unique_ptr<NamedSegment> Open(const std::string& name, Kind kind, size_t payload,
                                            const Initializer& init, bool create, bool* existed,
                                            const Refusal& refuse, bool internal = false) {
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

  ~NamedSegment() {
    ::munmap(base_, total_);
    // Last holder: remove the name.
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) RemoveName(path_, inode_);
    ::close(fd_);
  }

  void* payload() const { return static_cast<char*>(base_) + kHeaderSize; }
  bool SameBlock(const NamedSegment& other) const { return path_ == other.path_ && inode_ == other.inode_; }
  // The block's identity, the same in every process while it exists.
  uint64_t id() const { return static_cast<uint64_t>(inode_); }

 private:
  NamedSegment(std::string path, int fd, void* base, size_t total, ino_t inode)
      : path_(std::move(path)), fd_(fd), base_(base), total_(total), inode_(inode) {}

  // Removes the name, unless it names another block by now.
  static void RemoveName(const std::string& path, ino_t inode) {
    struct stat now;
    if (::lstat(path.c_str(), &now) == 0 && now.st_ino == inode) ::unlink(path.c_str());
  }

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

// ---- mutex ----

bool operator==(const MutexHolding& a, const MutexHolding& b) {
  return a.held == b.held && a.thread == b.thread && a.generation == b.generation &&
         a.mutex == b.mutex;
}

namespace {

// The mutexes that this process has open, so that a wait on one of their
// turns can learn whether they are served. Plain data under a plain lock:
// nothing here has work to do when a library that carries it is unloaded.
struct OpenMutex {
  uint64_t id;
  MutexBlock* block;
};
constexpr size_t kMostOpenMutexes = 64;  // beyond these, a wait cannot tell
pthread_mutex_t g_open_mutexes_lock = PTHREAD_MUTEX_INITIALIZER;
OpenMutex g_open_mutexes[kMostOpenMutexes];
size_t g_open_mutex_count = 0;

// The holdings of this process's threads, one per mutex, under the same
// lock: any thread of a process that holds a mutex acts for that holding
// (its Sets of the turns are bound to it, it takes the Sets for it), and the
// holding remembers which server served the turns when it last set one.
struct ProcessHolding {
  uint64_t mutex;
  int32_t thread;
  uint32_t generation;
  uint64_t server;  // CurrentServer at the holding's last Set of its turns; 0: none
};
ProcessHolding g_holdings[kMostOpenMutexes];
size_t g_holding_count = 0;

// A child process starts with the lock free, whatever another thread of its
// parent did at the fork, and holds none of its parent's mutexes.
const int kOpenMutexesAcrossFork = ::pthread_atfork(
    [] { ::pthread_mutex_lock(&g_open_mutexes_lock); },
    [] { ::pthread_mutex_unlock(&g_open_mutexes_lock); },
    [] {
      g_holding_count = 0;
      ::pthread_mutex_unlock(&g_open_mutexes_lock);
    });

void RememberOpenMutex(uint64_t id, MutexBlock* block) {
  ::pthread_mutex_lock(&g_open_mutexes_lock);
  if (g_open_mutex_count < kMostOpenMutexes) g_open_mutexes[g_open_mutex_count++] = {id, block};
  ::pthread_mutex_unlock(&g_open_mutexes_lock);
}

void ForgetOpenMutex(MutexBlock* block) {
  ::pthread_mutex_lock(&g_open_mutexes_lock);
  for (size_t i = 0; i < g_open_mutex_count; ++i) {
    if (g_open_mutexes[i].block == block) {
      g_open_mutexes[i] = g_open_mutexes[--g_open_mutex_count];
      break;
    }
  }
  ::pthread_mutex_unlock(&g_open_mutexes_lock);
}

bool BlockServed(const MutexBlock* block) { return RobustLockOwner(&block->server_lock) != 0; }

// The server of the turns now, 0 when none serves. A server that has taken
// the lock but not yet named itself is already another than the one before.
uint64_t CurrentServer(const MutexBlock* block) {
  const int32_t owner = RobustLockOwner(&block->server_lock);
  if (owner == 0) return 0;
  const uint64_t word = block->server.load(std::memory_order_acquire);
  return static_cast<int32_t>(word & 0xFFFFFFFFu) == owner ? word : static_cast<uint32_t>(owner);
}

// Under g_open_mutexes_lock: the open block of the mutex `id`, or null.
MutexBlock* OpenBlockLocked(uint64_t id) {
  for (size_t i = 0; i < g_open_mutex_count; ++i)
    if (g_open_mutexes[i].id == id) return g_open_mutexes[i].block;
  return nullptr;
}

// Whether the turns of the mutex `id` are served, by `server` when it is
// not 0; true when this process cannot tell (the mutex is not open here).
bool TurnsServedBy(uint64_t id, uint64_t server) {
  bool served = true;
  ::pthread_mutex_lock(&g_open_mutexes_lock);
  if (const MutexBlock* block = OpenBlockLocked(id)) {
    const uint64_t now = CurrentServer(block);
    served = now != 0 && (server == 0 || now == server);
  }
  ::pthread_mutex_unlock(&g_open_mutexes_lock);
  return served;
}

// A new holding of the mutex `id` by the calling thread.
void NoteHolding(uint64_t id, int32_t thread, uint32_t generation) {
  ::pthread_mutex_lock(&g_open_mutexes_lock);
  size_t i = 0;
  while (i < g_holding_count && g_holdings[i].mutex != id) ++i;
  if (i == g_holding_count && g_holding_count < kMostOpenMutexes) ++g_holding_count;
  if (i < g_holding_count) g_holdings[i] = ProcessHolding{id, thread, generation, 0};
  ::pthread_mutex_unlock(&g_open_mutexes_lock);
}

// The calling thread's holding of the mutex `id` is over.
void ForgetHolding(uint64_t id, int32_t thread) {
  ::pthread_mutex_lock(&g_open_mutexes_lock);
  for (size_t i = 0; i < g_holding_count; ++i) {
    if (g_holdings[i].mutex == id && g_holdings[i].thread == thread) {
      g_holdings[i] = g_holdings[--g_holding_count];
      break;
    }
  }
  ::pthread_mutex_unlock(&g_open_mutexes_lock);
}

// What a look at a holding notes of the server of its turns.
enum class NoteServer {
  kNo,
  kNow,         // the server now: the holding sets one of its turns
  kFirstSeen,   // the server now, when none was noted since the holding's
                // last Set (it was made while none served)
};

// Whether a thread of this process holds the mutex `id` now; its holding in
// `holding` (optional). A holding whose thread ended holding the mutex is
// none (the kernel has marked the lock).
bool ProcessHolds(uint64_t id, ProcessHolding* holding = nullptr,
                  NoteServer note = NoteServer::kNo) {
  if (id == 0) return false;
  bool holds = false;
  ::pthread_mutex_lock(&g_open_mutexes_lock);
  for (size_t i = 0; i < g_holding_count; ++i) {
    if (g_holdings[i].mutex != id) continue;
    ProcessHolding& own = g_holdings[i];
    const MutexBlock* block = OpenBlockLocked(id);
    const uint64_t word = (static_cast<uint64_t>(own.generation) << 32) |
                          static_cast<uint32_t>(own.thread);
    holds = block != nullptr && block->holding.load(std::memory_order_acquire) == word &&
            OwnsRobustLock(&block->lock, own.thread);
    if (!holds) {
      own = g_holdings[--g_holding_count];
      break;
    }
    if (note == NoteServer::kNow || (note == NoteServer::kFirstSeen && own.server == 0))
      own.server = CurrentServer(block);
    if (holding) *holding = own;
    break;
  }
  ::pthread_mutex_unlock(&g_open_mutexes_lock);
  return holds;
}

std::unique_ptr<NamedSegment> OpenMutexSegment(const std::string& name, bool create,
                                               bool* existed, const Refusal& refuse) {
  return NamedSegment::Open(
      name, kKindMutex, sizeof(MutexBlock),
      [](void* payload) {
        auto* block = static_cast<MutexBlock*>(payload);
        block->holding.store(0);
        block->server.store(0);
        return InitRobustLock(&block->lock, true) && InitRobustLock(&block->server_lock, false);
      },
      create, existed, refuse);
}

}  // namespace

NamedMutex::NamedMutex(std::unique_ptr<NamedSegment> segment) : segment_(std::move(segment)) {
  RememberOpenMutex(segment_->id(), static_cast<MutexBlock*>(segment_->payload()));
}

NamedMutex::~NamedMutex() { ForgetOpenMutex(static_cast<MutexBlock*>(segment_->payload())); }

std::unique_ptr<NamedMutex> NamedMutex::Create(const std::string& name, bool initially_owned,
                                               bool* existed, std::string* error, int* code) {
  bool was_there = false;
  auto segment = OpenMutexSegment(name, true, &was_there, Refusal{error, code});
  if (!segment) return nullptr;
  if (existed) *existed = was_there;
  std::unique_ptr<NamedMutex> mutex(new NamedMutex(std::move(segment)));
  if (initially_owned && !was_there) mutex->Wait(kWaitInfinite);
  return mutex;
}

std::unique_ptr<NamedMutex> NamedMutex::OpenExisting(const std::string& name, std::string* error,
                                                     int* code) {
  auto segment = OpenMutexSegment(name, false, nullptr, Refusal{error, code});
  if (!segment) return nullptr;
  return std::unique_ptr<NamedMutex>(new NamedMutex(std::move(segment)));
}

WaitResult NamedMutex::Wait(uint32_t timeout_ms) {
  auto* block = static_cast<MutexBlock*>(segment_->payload());
  bool abandoned = false;
  int rc;
  if (timeout_ms == kWaitInfinite) {
    rc = ::pthread_mutex_lock(&block->lock);
    abandoned = rc == EOWNERDEAD;
    if (abandoned) rc = ::pthread_mutex_consistent(&block->lock);
  } else {
    rc = LockBy(&block->lock, Deadline(timeout_ms), &abandoned);
  }
  if (rc == ETIMEDOUT) return WaitResult::Timeout;
  if (rc != 0) return WaitResult::Failed;
  HeldMutex* held = FindHeld(segment_->id());
  if (held != nullptr && !abandoned) {
    ++held->depth;
    return WaitResult::Signaled;
  }
  if (held == nullptr && t_held_count == kMostHeld) {
    ::pthread_mutex_unlock(&block->lock);
    return WaitResult::Failed;
  }
  // A new holding: the next generation, under this thread.
  uint32_t generation =
      static_cast<uint32_t>(block->holding.load(std::memory_order_relaxed) >> 32) + 1;
  block->holding.store((static_cast<uint64_t>(generation) << 32) |
                           static_cast<uint32_t>(ThisThread()),
                       std::memory_order_release);
  if (held == nullptr) held = &t_held[t_held_count++];
  *held = HeldMutex{segment_->id(), generation, 1};
  NoteHolding(segment_->id(), ThisThread(), generation);
  return abandoned ? WaitResult::Abandoned : WaitResult::Signaled;
}

bool NamedMutex::Release() {
  auto* block = static_cast<MutexBlock*>(segment_->payload());
  HeldMutex* held = FindHeld(segment_->id());
  if (held == nullptr) return false;
  if (--held->depth == 0) {
    ForgetHolding(segment_->id(), ThisThread());
    block->holding.store(static_cast<uint64_t>(held->generation) << 32,
                         std::memory_order_release);
    ForgetHeld(held);
  }
  return ::pthread_mutex_unlock(&block->lock) == 0;
}

MutexHolding NamedMutex::Holding() const {
  auto* block = static_cast<MutexBlock*>(segment_->payload());
  uint64_t word = block->holding.load(std::memory_order_acquire);
  MutexHolding holding;
  holding.thread = static_cast<int32_t>(word & 0xFFFFFFFFu);
  holding.generation = static_cast<uint32_t>(word >> 32);
  holding.mutex = segment_->id();
  holding.held = OwnsRobustLock(&block->lock, holding.thread);
  return holding;
}

bool NamedMutex::Serve(std::string* error) {
  auto* block = static_cast<MutexBlock*>(segment_->payload());
  const uint64_t id = segment_->id();
  if (FindServed(id) != nullptr) return true;
  if (t_served_count == kMostServed) {
    if (error) *error = "this thread serves too many turns already";
    return false;
  }
  // Only servers take this lock, so a lock that is held is held by a server
  // that runs: the kernel frees the lock of one that ended.
  int rc = ::pthread_mutex_trylock(&block->server_lock);
  if (rc == EOWNERDEAD) rc = ::pthread_mutex_consistent(&block->server_lock);
  if (rc != 0) {
    if (error) {
      *error = rc == EBUSY ? "served by thread " + std::to_string(RobustLockOwner(&block->server_lock))
                           : SystemText("pthread_mutex_trylock", rc);
    }
    return false;
  }
  t_served[t_served_count++] = id;
  const uint64_t servers = (block->server.load(std::memory_order_relaxed) >> 32) + 1;
  block->server.store((servers << 32) | static_cast<uint32_t>(ThisThread()),
                      std::memory_order_release);
  return true;
}

void NamedMutex::StopServing() {
  auto* block = static_cast<MutexBlock*>(segment_->payload());
  uint64_t* served = FindServed(segment_->id());
  if (served == nullptr) return;
  *served = t_served[--t_served_count];
  ::pthread_mutex_unlock(&block->server_lock);
}

bool NamedMutex::Served() const {
  return BlockServed(static_cast<const MutexBlock*>(segment_->payload()));
}

// ---- events ----

namespace {

enum class Take { kTaken, kNotSet, kLockTimeout, kLockFailed };

// Whether the calling thread may take a Set bound to a holding: its process
// holds the mutex in that holding, or the thread serves that mutex's turns.
bool MayTakeBound(const EventBlock* block) {
  if (FindServed(block->bound_mutex) != nullptr) return true;
  ProcessHolding own;
  return ProcessHolds(block->bound_mutex, &own) && own.thread == block->bound_thread &&
         own.generation == block->bound_generation;
}

// Whether the calling thread may take a plain Set: no thread of a process
// that holds the event's turns takes one, but their server does.
bool MayTakePlain(const EventBlock* block) {
  return block->turns == 0 || FindServed(block->turns) != nullptr || !ProcessHolds(block->turns);
}

// Whom a wait on the event must look out for: when the calling process
// holds the event's turns, their server (`turns` the mutex, `server` the
// one that served them at the holding's last Set, 0 for any); else none.
struct ServerWatch {
  uint64_t turns = 0;
  uint64_t server = 0;
};

// Looks at the flags under the inner lock, taken by `deadline`, and takes
// the Set that the calling thread may take, a bound one first; an
// automatic-reset event clears what was taken. `watch` (optional) tells
// whether the caller's process holds the event's turns, and so must look
// out for their server.
Take TakeEvent(EventBlock* block, const struct timespec& deadline, SetOrigin* origin,
               ServerWatch* watch = nullptr) {
  int rc = LockBy(&block->lock, deadline);
  if (rc == ETIMEDOUT) return Take::kLockTimeout;
  if (rc != 0) return Take::kLockFailed;
  Take result = Take::kNotSet;
  if (block->bound && MayTakeBound(block)) {
    result = Take::kTaken;
    if (origin) {
      origin->thread = block->bound_setter;
      origin->bound = true;
      origin->holding.held = true;
      origin->holding.thread = block->bound_thread;
      origin->holding.generation = block->bound_generation;
      origin->holding.mutex = block->bound_mutex;
    }
    if (!block->manual_reset) block->bound = 0;
  } else if (block->signaled && MayTakePlain(block)) {
    result = Take::kTaken;
    if (origin) *origin = SetOrigin{block->setter, false, MutexHolding{}};
    if (!block->manual_reset) block->signaled = 0;
  }
  if (watch) {
    ProcessHolding own;
    *watch = ServerWatch{};
    if (block->turns != 0 && ProcessHolds(block->turns, &own, NoteServer::kFirstSeen))
      *watch = ServerWatch{block->turns, own.server};
  }
  ::pthread_mutex_unlock(&block->lock);
  return result;
}

// How often a holder that waits on its turns looks whether they are served.
constexpr uint32_t kServerLookMs = 100;

// The deadline of one sleep: the wait's own (null: none), or sooner when the
// waiter must look out for the server of its turns.
const struct timespec* SleepDeadline(const struct timespec* wait_deadline, bool look_for_server,
                                     struct timespec* slice) {
  if (!look_for_server) return wait_deadline;
  *slice = Deadline(kServerLookMs);
  return wait_deadline && Before(*wait_deadline, *slice) ? wait_deadline : slice;
}

}  // namespace

NamedEvent::NamedEvent(std::unique_ptr<NamedSegment> segment, std::shared_ptr<NamedSegment> hub)
    : segment_(std::move(segment)), hub_(std::move(hub)) {}
NamedEvent::~NamedEvent() = default;

std::unique_ptr<NamedEvent> NamedEvent::Make(const std::string& name, bool create,
                                             bool manual_reset, bool initially_signaled,
                                             bool* existed, std::string* error, int* code) {
  Refusal refuse{error, code};
  auto hub = NamedSegment::Open(
      kHubName, kKindEventHub, sizeof(HubBlock),
      [](void* payload) {
        static_cast<HubBlock*>(payload)->sequence.store(0);
        return true;
      },
      true, nullptr, refuse, true);
  if (!hub) return nullptr;
  auto segment = NamedSegment::Open(
      name, kKindEvent, sizeof(EventBlock),
      [manual_reset, initially_signaled](void* payload) {
        auto* block = static_cast<EventBlock*>(payload);
        block->sequence.store(0);
        block->manual_reset = manual_reset ? 1 : 0;
        block->turns = 0;
        block->signaled = initially_signaled ? 1 : 0;
        block->setter = 0;
        block->bound = 0;
        block->bound_setter = block->bound_thread = 0;
        block->bound_generation = 0;
        block->bound_mutex = 0;
        return InitRobustLock(&block->lock, false);
      },
      create, existed, refuse);
  if (!segment) return nullptr;
  return std::unique_ptr<NamedEvent>(new NamedEvent(std::move(segment), std::move(hub)));
}

std::unique_ptr<NamedEvent> NamedEvent::Create(const std::string& name, bool manual_reset,
                                               bool initially_signaled, bool* existed,
                                               std::string* error, int* code) {
  return Make(name, true, manual_reset, initially_signaled, existed, error, code);
}

std::unique_ptr<NamedEvent> NamedEvent::OpenExisting(const std::string& name, std::string* error,
                                                     int* code) {
  return Make(name, false, false, false, nullptr, error, code);
}

bool NamedEvent::PairWith(const NamedMutex& mutex) {
  auto* block = static_cast<EventBlock*>(segment_->payload());
  if (LockBy(&block->lock, Deadline(kInnerLockBoundMs)) != 0) return false;
  block->turns = mutex.segment_->id();
  ::pthread_mutex_unlock(&block->lock);
  return true;
}

bool NamedEvent::Mark(const MutexHolding* bound_to) {
  auto* block = static_cast<EventBlock*>(segment_->payload());
  if (LockBy(&block->lock, Deadline(kInnerLockBoundMs)) != 0) return false;
  MutexHolding own;
  ProcessHolding holding;
  if (bound_to == nullptr && block->turns != 0 &&
      (FindHeld(block->turns) != nullptr || FindServed(block->turns) == nullptr) &&
      ProcessHolds(block->turns, &holding, NoteServer::kNow)) {
    // A thread of the process that holds the event's turns sets it (the
    // holder, or any other thread but their server): bound to that holding,
    // which remembers whom it asked.
    own.thread = holding.thread;
    own.generation = holding.generation;
    own.mutex = block->turns;
    bound_to = &own;
  }
  if (bound_to != nullptr) {
    block->bound = 1;
    block->bound_setter = ThisThread();
    block->bound_thread = bound_to->thread;
    block->bound_generation = bound_to->generation;
    block->bound_mutex = bound_to->mutex;
  } else {
    block->signaled = 1;
    block->setter = ThisThread();
  }
  ::pthread_mutex_unlock(&block->lock);
  WakeAll(&block->sequence);
  WakeAll(&static_cast<HubBlock*>(hub_->payload())->sequence);
  return true;
}

bool NamedEvent::Set() { return Mark(nullptr); }

bool NamedEvent::SetFor(const MutexHolding& holding) { return Mark(&holding); }

bool NamedEvent::PendingFor(const MutexHolding& holding) {
  auto* block = static_cast<EventBlock*>(segment_->payload());
  if (LockBy(&block->lock, Deadline(kInnerLockBoundMs)) != 0) return false;
  bool pending = block->bound && block->bound_mutex == holding.mutex &&
                 block->bound_generation == holding.generation;
  ::pthread_mutex_unlock(&block->lock);
  return pending;
}

bool NamedEvent::Reset() {
  auto* block = static_cast<EventBlock*>(segment_->payload());
  if (LockBy(&block->lock, Deadline(kInnerLockBoundMs)) != 0) return false;
  block->signaled = 0;
  block->bound = 0;
  ::pthread_mutex_unlock(&block->lock);
  return true;
}

bool NamedEvent::TryTake(SetOrigin* origin) {
  auto* block = static_cast<EventBlock*>(segment_->payload());
  return TakeEvent(block, Deadline(kInnerLockBoundMs), origin) == Take::kTaken;
}

WaitResult NamedEvent::Wait(uint32_t timeout_ms, SetOrigin* origin) {
  auto* block = static_cast<EventBlock*>(segment_->payload());
  const bool forever = timeout_ms == kWaitInfinite;
  const struct timespec deadline = Deadline(forever ? 0 : timeout_ms);
  for (;;) {
    uint32_t seen = block->sequence.load(std::memory_order_acquire);
    ServerWatch watch;
    Take take = TakeEvent(block, InnerLockDeadline(forever ? nullptr : &deadline), origin, &watch);
    if (take == Take::kTaken) return WaitResult::Signaled;
    if (take == Take::kLockFailed) return WaitResult::Failed;
    if (watch.turns != 0 && !TurnsServedBy(watch.turns, watch.server)) return WaitResult::NoServer;
    if (!forever && Passed(deadline)) return WaitResult::Timeout;
    // A lock that could not be had leaves the flag unseen: look again.
    struct timespec slice;
    if (take == Take::kNotSet)
      SleepWhile(&block->sequence, seen,
                 SleepDeadline(forever ? nullptr : &deadline, watch.turns != 0, &slice));
  }
}

WaitResult WaitForAnyEvent(NamedEvent* const* events, size_t count, uint32_t timeout_ms,
                           size_t* index, SetOrigin* origin) {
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
  const bool forever = timeout_ms == kWaitInfinite;
  const struct timespec deadline = Deadline(forever ? 0 : timeout_ms);
  for (;;) {
    uint32_t seen = hub->sequence.load(std::memory_order_acquire);
    bool looked_at_all = true, look_for_server = false, unserved = false;
    for (size_t i = 0; i < count; ++i) {
      if (events[i] == nullptr) continue;
      auto* block = static_cast<EventBlock*>(events[i]->segment_->payload());
      ServerWatch watch;
      Take take =
          TakeEvent(block, InnerLockDeadline(forever ? nullptr : &deadline), origin, &watch);
      if (take == Take::kTaken) {
        if (index) *index = i;
        return WaitResult::Signaled;
      }
      if (take == Take::kLockFailed) return WaitResult::Failed;
      if (take == Take::kLockTimeout) looked_at_all = false;
      look_for_server = look_for_server || watch.turns != 0;
      unserved = unserved || (watch.turns != 0 && !TurnsServedBy(watch.turns, watch.server));
    }
    if (unserved) return WaitResult::NoServer;
    if (!forever && Passed(deadline)) return WaitResult::Timeout;
    struct timespec slice;
    if (looked_at_all)
      SleepWhile(&hub->sequence, seen,
                 SleepDeadline(forever ? nullptr : &deadline, look_for_server, &slice));
  }
}

namespace test_hooks {

bool HoldEventInnerLock(const std::string& name) {
  auto segment = NamedSegment::Open(name, kKindEvent, sizeof(EventBlock), nullptr, false, nullptr,
                                    Refusal{nullptr, nullptr});
  if (!segment) return false;
  auto* block = static_cast<EventBlock*>(segment->payload());
  if (LockBy(&block->lock, Deadline(kInnerLockBoundMs)) != 0) return false;
  segment.release();  // kept, with its lock, until the process ends
  return true;
}

std::string ObjectFile(const std::string& name) {
  std::string folder = PrivateFolder();
  return folder.empty() ? folder : folder + ObjectFileName(name, false);
}

}  // namespace test_hooks

}  // namespace platform
