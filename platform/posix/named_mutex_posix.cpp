// Named mutexes on shared memory: a process-shared, robust and recursive
// pthread mutex with the holding that holds it (thread and acquisition), and
// the one server its turns may have. The process keeps what its threads
// hold and serve, for the events of the mutex's turns.
#include "platform/named_objects.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/posix/named_objects_posix.h"

namespace platform {

using namespace named_objects;

namespace {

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

// The mutexes that the calling thread holds, and the mutexes whose turns it
// serves. Plain data, so that no thread-exit work keeps a library that
// carries this code loaded.
constexpr size_t kMostHeld = 16;  // distinct named mutexes one thread holds at once
thread_local HeldMutex t_held[kMostHeld];
thread_local size_t t_held_count = 0;
constexpr size_t kMostServed = 4;  // distinct turns one thread serves at once
thread_local uint64_t t_served[kMostServed];
thread_local size_t t_served_count = 0;

void ForgetHeld(HeldMutex* held) {
  *held = t_held[--t_held_count];
}

// A child process holds none of its parent's mutexes and serves none of its
// turns.
const int kForgetHeldInChild = ::pthread_atfork(nullptr, nullptr, [] {
  t_held_count = 0;
  t_served_count = 0;
});

}  // namespace

namespace named_objects {

HeldMutex* FindHeld(uint64_t mutex) {
  for (size_t i = 0; i < t_held_count; ++i)
    if (t_held[i].mutex == mutex) return &t_held[i];
  return nullptr;
}

uint64_t* FindServed(uint64_t mutex) {
  for (size_t i = 0; i < t_served_count; ++i)
    if (t_served[i] == mutex) return &t_served[i];
  return nullptr;
}

}  // namespace named_objects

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
// lock; `server` is CurrentServer at the holding's last Set of its turns.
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

namespace named_objects {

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

bool ProcessHolds(uint64_t id, ProcessHolding* holding, NoteServer note) {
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

}  // namespace named_objects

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


}  // namespace platform
