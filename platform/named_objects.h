// Named kernel objects shared between the processes of one user: shared
// memory blocks, events and mutexes. Names live in a per-user namespace; an
// object that exists but belongs to another user, or is open to group or
// others, is refused. An object lives while some process holds it open; a
// process that dies lets go of everything it held.
//
// The environment variable VMK_OBJECT_PREFIX, when set, is put in front of
// every name, so that separate runs (tests in parallel) never meet.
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
                                            bool* existed = nullptr, std::string* error = nullptr);
  ~SharedMemory();
  void* data() const;
  size_t size() const;

 private:
  explicit SharedMemory(std::unique_ptr<NamedSegment> segment, size_t size);
  std::unique_ptr<NamedSegment> segment_;
  size_t size_;
};

// A mutex that one thread owns at a time, recursively.
class NamedMutex {
 public:
  static std::unique_ptr<NamedMutex> Create(const std::string& name, bool initially_owned = false,
                                            bool* existed = nullptr, std::string* error = nullptr);
  ~NamedMutex();
  WaitResult Wait(uint32_t timeout_ms);
  // False when the calling thread does not own the mutex.
  bool Release();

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
                                            std::string* error = nullptr);
  ~NamedEvent();
  bool Set();
  bool Reset();
  WaitResult Wait(uint32_t timeout_ms);
  // Takes the event when it is set, without waiting.
  bool TryTake();

 private:
  NamedEvent(std::unique_ptr<NamedSegment> segment, std::shared_ptr<NamedSegment> hub);
  friend WaitResult WaitForAnyEvent(NamedEvent* const* events, size_t count, uint32_t timeout_ms,
                                    size_t* index);
  std::unique_ptr<NamedSegment> segment_;
  std::shared_ptr<NamedSegment> hub_;  // where waits on several events sleep
};

// Waits until one of the events is set; `index` receives which (the lowest
// one when several are). The wait sleeps until an event is set, in this
// process or another; events of one wait must share their name prefix.
WaitResult WaitForAnyEvent(NamedEvent* const* events, size_t count, uint32_t timeout_ms,
                           size_t* index);

}  // namespace platform
