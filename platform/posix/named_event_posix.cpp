// Named events on shared memory: a flag with automatic or manual reset in a
// shared block, plain or bound to one holding of a mutex (the events of a
// mutex's turns).
//
// Waits sleep on futex words in the shared block, never on a lock that
// another process could keep: a process that stops while it holds an
// event's inner lock delays nobody beyond their time-out. The inner locks
// are robust, so the lock of a holder that died is taken over.
#include "platform/named_objects.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/posix/named_objects_posix.h"
#include "tests/support/named_object_hooks.h"

namespace platform {

using namespace named_objects;

namespace {

static_assert(std::atomic<uint32_t>::is_always_lock_free, "futex words must be plain words");

// How long Set, Reset and TryTake wait for an event's inner lock, which a
// well-behaved holder keeps for a few instructions only.
constexpr uint32_t kInnerLockBoundMs = 2000;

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

// The sooner of a wait's deadline (null: none) and the inner lock's bound.
struct timespec InnerLockDeadline(const struct timespec* wait_deadline) {
  struct timespec bound = Deadline(kInnerLockBoundMs);
  return wait_deadline && Before(*wait_deadline, bound) ? *wait_deadline : bound;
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

enum class Take { kTaken, kNotSet, kLockTimeout, kLockFailed };

// Under the inner lock: whether a Set bound to that holding waits to be
// taken (a mutex's acquisitions are counted, so one names the holding).
bool SetForHolding(const EventBlock* block, const MutexHolding& holding) {
  return block->bound && block->bound_mutex == holding.mutex &&
         block->bound_generation == holding.generation;
}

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
  bool pending = SetForHolding(block, holding);
  ::pthread_mutex_unlock(&block->lock);
  return pending;
}

bool NamedEvent::WithdrawFor(const MutexHolding& holding) {
  auto* block = static_cast<EventBlock*>(segment_->payload());
  if (LockBy(&block->lock, Deadline(kInnerLockBoundMs)) != 0) return false;
  // Under the lock that every take holds: a Set is either taken or taken
  // back, never both.
  bool withdrawn = SetForHolding(block, holding);
  if (withdrawn) block->bound = 0;
  ::pthread_mutex_unlock(&block->lock);
  return withdrawn;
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

}  // namespace test_hooks

}  // namespace platform
