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
  NoServer,   // the event is one of a mutex's turns, and no thread serves them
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

  // The turns of a mutex may have one server: the thread that answers its
  // holders (a service's listener). Serve makes the calling thread the
  // server; false (with a text) while another thread that still runs serves
  // them. The thread serves until StopServing, or until it ends.
  bool Serve(std::string* error = nullptr);
  void StopServing();
  // Whether a thread that still runs serves the turns.
  bool Served() const;

 private:
  friend class NamedEvent;
  explicit NamedMutex(std::unique_ptr<NamedSegment> segment);
  std::unique_ptr<NamedSegment> segment_;
};

// Who made the Set that a wait took.
struct SetOrigin {
  int32_t thread = 0;    // the thread that set the event
  bool bound = false;    // the Set was bound to one holding of a mutex
  MutexHolding holding;  // that holding, as it stood (held) when it was bound
};

// A flag with automatic reset (one waiter is let through, then it clears) or
// manual reset (stays set until Reset).
//
// An event can be one of the turns of a mutex (PairWith), in every process
// that opens it: the clients of a service take turns with the mutex, and the
// event carries a request to the service or its reply back. A mutex is held
// by one thread, but the rest of a client's steps may run on any thread of
// its process. Then
//  - a Set by any thread of the process that holds the mutex (but the
//    turns' server) is bound to that holding; a Set by any other is plain,
//    and never replaces or hides a bound one;
//  - a thread of the holding process takes only a Set bound to that
//    holding, and its wait ends with NoServer once the thread that served
//    the turns at the holding's last Set of them (when none served then:
//    the first that a wait of the holding saw) serves no longer, though
//    another may serve them now;
//  - a thread of any other process takes only plain Sets, unless it is the
//    mutex's server, which takes a bound Set first (and plain ones too).
// SetFor binds a Set to a holding given, so that only that holder, or the
// server, takes it, on any event.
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
  // Makes the event one of the turns of `mutex` (see above).
  bool PairWith(const NamedMutex& mutex);
  bool Set();
  // Sets the event for one holding of a mutex: only that holder, or the
  // mutex's server, takes it; a later holder passes over it.
  bool SetFor(const MutexHolding& holding);
  // Whether a Set for that holding waits to be taken.
  bool PendingFor(const MutexHolding& holding);
  // Takes back a Set for that holding that has not been taken, in one step
  // with the look, so that its holder can no longer take it: true when one
  // was there; false when there was none (its holder took it already) or
  // the event could not be looked at in time.
  bool WithdrawFor(const MutexHolding& holding);
  bool Reset();
  // `origin` (optional) receives who made the Set that was taken.
  WaitResult Wait(uint32_t timeout_ms, SetOrigin* origin = nullptr);
  // Takes the event when it is set, without waiting.
  bool TryTake(SetOrigin* origin = nullptr);

 private:
  NamedEvent(std::unique_ptr<NamedSegment> segment, std::shared_ptr<NamedSegment> hub);
  static std::unique_ptr<NamedEvent> Make(const std::string& name, bool create, bool manual_reset,
                                          bool initially_signaled, bool* existed,
                                          std::string* error, int* code);
  bool Mark(const MutexHolding* bound_to);
  friend WaitResult WaitForAnyEvent(NamedEvent* const* events, size_t count, uint32_t timeout_ms,
                                    size_t* index, SetOrigin* origin);
  std::unique_ptr<NamedSegment> segment_;
  std::shared_ptr<NamedSegment> hub_;  // where waits on several events sleep
};

// Waits until one of the events is set; `index` receives which (the lowest
// one when several are), `origin` (optional) who made the Set that was taken.
// The wait sleeps until an event is set, in this process or another; events
// of one wait must share their name prefix.
WaitResult WaitForAnyEvent(NamedEvent* const* events, size_t count, uint32_t timeout_ms,
                           size_t* index, SetOrigin* origin = nullptr);

}  // namespace platform
