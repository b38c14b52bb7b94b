// A thread and its handle: what the holder of a thread's handle may learn
// of it (whether it has ended) and waiting for its end, as a host does with
// the handle of a listener thread that a library started.
#pragma once
#include <atomic>
#include <functional>
#include <thread>

namespace platform {

class ThreadHandle {
 public:
  // Starts `body` on a new thread.
  explicit ThreadHandle(std::function<int()> body);
  // Waits for the thread's end.
  ~ThreadHandle();
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;

  // Whether the thread has ended: its body has returned.
  bool Ended() const { return ended_.load(std::memory_order_acquire); }
  // Waits for the end; the body's result.
  int Join();

 private:
  std::atomic<bool> ended_{false};
  int result_ = 0;
  std::thread thread_;
};

}  // namespace platform
