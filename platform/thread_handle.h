// A thread and its handle: what the holder of a thread's handle may learn
// of it (whether it has ended), asking it to end and waiting for its end, as
// a host does with the handle of a listener thread that a library started:
// it ends the thread before it unloads the library.
#pragma once
#include <atomic>
#include <functional>
#include <thread>

namespace platform {

class ThreadHandle {
 public:
  // Starts `body` on a new thread; `stop` (optional) is how the thread is
  // asked to end.
  explicit ThreadHandle(std::function<int()> body, std::function<void()> stop = nullptr);
  // Waits for the thread's end.
  ~ThreadHandle();
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;

  // Whether the thread has ended: its body has returned.
  bool Ended() const { return ended_.load(std::memory_order_acquire); }
  // Waits for the end; the body's result.
  int Join();
  // Asks the thread to end, as its starter provided (nothing when it gave no
  // way); does not wait.
  void RequestStop();

 private:
  std::function<void()> stop_;
  std::atomic<bool> ended_{false};
  int result_ = 0;
  std::thread thread_;
};

}  // namespace platform
