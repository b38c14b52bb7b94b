// Named kernel objects shared between the processes of one user: shared
// memory blocks, events and mutexes. Names live in a per-user namespace; an
// object that exists but belongs to another user, or is open to group or
// others, is refused. An object lives while some process holds it open; a
// process that dies lets go of everything it held.
//
// Every wait honours its time-out, also while another process is stopped or
// misbehaves in the middle of changing the object; what changes an event
// (Set, Reset, TryTake) gives up after a short bound and reports failure.
//
// The environment variable VMK_OBJECT_PREFIX, when set, is put in front of
// every name, so that separate runs (tests in parallel) never meet.
//
// Refusals come with a text (`error`) and a system error number (`code`):
// ENOENT for a name that does not exist (the Open forms), EACCES for an
// object of another user or open to others, EEXIST for an object of that
// name with another size or kind, else the number of the failing call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

constexpr uint32_t kWaitInfinite = 0xFFFFFFFFu;

enum class WaitResult {
  Signaled,   // the event was set, or the mutex is now owned
  Abandoned,  // the mutex is now owned, but its previous owner died holding it
  Timeout,
  Failed,
};

class NamedSegment;  // the shared block behind every object

class SharedMemory {
 public:
  // Creates the block (zero-filled) or opens the existing one, which must be
  // at least `size` bytes. `existed` (optional) tells which happened.
  static std::unique_ptr<SharedMemory> Open(const std::string& name, size_t size,
                                            bool* existed = nullptr, std::string* error = nullptr,
                                            int* code = nullptr);
  // Opens the block only when some process holds it already.
  static std::unique_ptr<SharedMemory> OpenExisting(const std::string& name, size_t size,
                                                    std::string* error = nullptr,
                                                    int* code = nullptr);
  ~SharedMemory();
  void* data() const;
  size_t size() const;

 private:
  explicit SharedMemory(std::unique_ptr<NamedSegment> segment, size_t size);
  std::unique_ptr<NamedSegment> segment_;
  size_t size_;
};

// One holding of a mutex: which thread holds it, in which of the mutex's
// acquisitions. The acquisitions are counted (taking the mutex again while
// holding it does not count), so two holdings by one thread differ too.
struct MutexHolding {
  bool held = false;        // a thread that still runs holds the mutex
  int32_t thread = 0;       // that thread's id, unique on the machine while it runs
  uint32_t generation = 0;  // which acquisition of the mutex
  uint64_t mutex = 0;       // which mutex: the same in every process that opens it
};
bool operator==(const MutexHolding& a, const MutexHolding& b);
inline bool operator!=(const MutexHolding& a, const MutexHolding& b) { return !(a == b); }

// A mutex that one thread owns at a time, recursively.
class NamedMutex {
 public:
  static std::unique_ptr<NamedMutex> Create(const std::string& name, bool initially_owned = false,
                                            bool* existed = nullptr, std::string* error = nullptr,
                                            int* code = nullptr);
  // Opens the mutex only when some process holds it already.
  static std::unique_ptr<NamedMutex> OpenExisting(const std::string& name,
                                                  std::string* error = nullptr,
                                                  int* code = nullptr);
  ~NamedMutex();
  WaitResult Wait(uint32_t timeout_ms);
  // False when the calling thread does not own the mutex.
  bool Release();
  // Who holds the mutex now; not held when it is free or when the thread
  // that took it has ended (the next Wait then reports Abandoned).
  MutexHolding Holding() const;

 private:
  explicit NamedMutex(std::unique_ptr<NamedSegment> segment);
  std::unique_ptr<NamedSegment> segment_;
};

// A flag with automatic reset (one waiter is let through, then it clears) or
// manual reset (stays set until Reset).
class NamedEvent {
 public:
  static std::unique_ptr<NamedEvent> Create(const std::string& name, bool manual_reset,
                                            bool initially_signaled, bool* existed = nullptr,
                                            std::string* error = nullptr, int* code = nullptr);
  // Opens the event only when some process holds it already.
  static std::unique_ptr<NamedEvent> OpenExisting(const std::string& name,
                                                  std::string* error = nullptr,
                                                  int* code = nullptr);
  ~NamedEvent();
  bool Set();
  // Sets the event for one holding of a mutex. A thread that holds that
  // mutex in another acquisition passes over this Set when it waits on the
  // event or takes it: the Set was meant for an earlier holder. Other
  // waiters take it as any Set.
  bool SetFor(const MutexHolding& holding);
  bool Reset();
  // `setter` (optional) receives the id of the thread whose Set was taken.
  WaitResult Wait(uint32_t timeout_ms, int32_t* setter = nullptr);
  // Takes the event when it is set, without waiting.
  bool TryTake(int32_t* setter = nullptr);

 private:
  NamedEvent(std::unique_ptr<NamedSegment> segment, std::shared_ptr<NamedSegment> hub);
  static std::unique_ptr<NamedEvent> Make(const std::string& name, bool create, bool manual_reset,
                                          bool initially_signaled, bool* existed,
                                          std::string* error, int* code);
  bool Mark(uint64_t mutex, uint32_t generation);
  friend WaitResult WaitForAnyEvent(NamedEvent* const* events, size_t count, uint32_t timeout_ms,
                                    size_t* index, int32_t* setter);
  std::unique_ptr<NamedSegment> segment_;
  std::shared_ptr<NamedSegment> hub_;  // where waits on several events sleep
};

// Waits until one of the events is set; `index` receives which (the lowest
// one when several are), `setter` (optional) the thread whose Set was taken.
// The wait sleeps until an event is set, in this process or another; events
// of one wait must share their name prefix.
WaitResult WaitForAnyEvent(NamedEvent* const* events, size_t count, uint32_t timeout_ms,
                           size_t* index, int32_t* setter = nullptr);

}  // namespace platform
