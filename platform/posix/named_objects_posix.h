// What the POSIX forms of the named objects share: the shared block that
// holds each object (NamedSegment), the robust locks and deadlines their
// waits are made of, and what a process knows of the mutexes that its
// threads hold and serve (the events of a mutex's turns ask it). Used by the
// named memory, mutex and event files only.
#pragma once
#include <linux/futex.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

namespace platform {

namespace named_objects {

enum Kind : uint32_t { kKindMemory = 1, kKindMutex = 2, kKindEvent = 3, kKindEventHub = 4 };

// Where a refusal is reported: its text and its system error number.
struct Refusal {
  std::string* text;
  int* code;
  void operator()(int number, const std::string& what) const {
    if (text) *text = what;
    if (code) *code = number;
  }
};

std::string SystemText(const char* call, int number);

// Every object's file in the private folder begins so.
constexpr char kObjectFilePrefix[] = "vmk-object-";

// The object's file name in the private folder ("!" ends the name of one
// of the layer's own blocks, which no caller's name maps to).
std::string ObjectFileName(const std::string& name, bool internal);

inline struct timespec Deadline(uint32_t timeout_ms) {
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

inline bool Before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

inline bool Passed(const struct timespec& deadline) {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return !Before(now, deadline);
}

// Takes a robust lock by `deadline` (CLOCK_MONOTONIC). A holder that died
// mid-way left the guarded fields whole (each is one word, written in an
// order that keeps them usable), so its lock is taken over. 0, ETIMEDOUT
// or the failure.
inline int LockBy(pthread_mutex_t* m, const struct timespec& deadline,
                  bool* abandoned = nullptr) {
  int rc = ::pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
  if (abandoned) *abandoned = rc == EOWNERDEAD;
  if (rc == EOWNERDEAD) rc = ::pthread_mutex_consistent(m);
  return rc;
}

inline bool InitRobustLock(pthread_mutex_t* lock, bool recursive) {
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (recursive) ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int rc = ::pthread_mutex_init(lock, &attr);
  ::pthread_mutexattr_destroy(&attr);
  return rc == 0;
}

inline int32_t ThisThread() { return static_cast<int32_t>(::gettid()); }

// The thread that holds the robust lock, 0 when none or when its owner
// ended: the lock's futex word names its owner, and the kernel marks the
// lock of an owner that ended, at its end, before anyone can take the lock
// over or give its id to another thread.
inline int32_t RobustLockOwner(const pthread_mutex_t* lock) {
  uint32_t word = __atomic_load_n(reinterpret_cast<const uint32_t*>(&lock->__data.__lock),
                                  __ATOMIC_ACQUIRE);
  return (word & FUTEX_OWNER_DIED) != 0 ? 0 : static_cast<int32_t>(word & FUTEX_TID_MASK);
}

inline bool OwnsRobustLock(const pthread_mutex_t* lock, int32_t thread) {
  return thread > 0 && RobustLockOwner(lock) == thread;
}

// One of the mutexes that the calling thread holds: which mutex, in which
// acquisition, and how many times it took it in that one.
struct HeldMutex {
  uint64_t mutex;
  uint32_t generation;
  uint32_t depth;
};
// The calling thread's holding of the mutex, null when it holds none.
HeldMutex* FindHeld(uint64_t mutex);
// Null unless the calling thread serves the turns of the mutex.
uint64_t* FindServed(uint64_t mutex);

// The holding of a mutex by one of this process's threads, for every thread
// of the process: any thread of a process that holds a mutex acts for that
// holding (its Sets of the turns are bound to it, it takes the Sets for
// it), and the holding remembers which server served the turns when it last
// set one.
struct ProcessHolding {
  uint64_t mutex;
  int32_t thread;
  uint32_t generation;
  uint64_t server;  // the server at the holding's last Set of its turns; 0: none
};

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
                  NoteServer note = NoteServer::kNo);

// Whether the turns of the mutex `id` are served, by `server` when it is
// not 0; true when this process cannot tell (the mutex is not open here).
bool TurnsServedBy(uint64_t id, uint64_t server);

}  // namespace named_objects

// The shared block behind every object: a file in the user's private folder,
// mapped shared, with a small header before the object's payload.
class NamedSegment {
 public:
  using Initializer = std::function<bool(void* payload)>;

  // Creates or opens the block; with `create` false opens only a block that
  // some process holds.
  static std::unique_ptr<NamedSegment> Open(const std::string& name, named_objects::Kind kind,
                                            size_t payload, const Initializer& init, bool create,
                                            bool* existed, const named_objects::Refusal& refuse,
                                            bool internal = false);
  ~NamedSegment();

  void* payload() const;
  bool SameBlock(const NamedSegment& other) const {
    return path_ == other.path_ && inode_ == other.inode_;
  }
  // The block's identity, the same in every process while it exists.
  uint64_t id() const { return static_cast<uint64_t>(inode_); }

 private:
  NamedSegment(std::string path, int fd, void* base, size_t total, ino_t inode)
      : path_(std::move(path)), fd_(fd), base_(base), total_(total), inode_(inode) {}

  // Removes the name, unless it names another block by now.
  static void RemoveName(const std::string& path, ino_t inode);

  std::string path_;
  int fd_;
  void* base_;
  size_t total_;
  ino_t inode_;
};

}  // namespace platform
