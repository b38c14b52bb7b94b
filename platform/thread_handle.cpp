/*
 * Runs a body on its own thread and keeps its result for repeated joins.
 */
#include "platform/thread_handle.h"

#include <utility>

namespace platform {

ThreadHandle::ThreadHandle(std::function<int()> body, std::function<void()> stop)
    : stop_(std::move(stop)),
      thread_([this, body = std::move(body)] {
        // Stored before the release below, so whoever sees Ended() true also sees the result.
        result_ = body();
        ended_.store(true, std::memory_order_release);
      }) {}

ThreadHandle::~ThreadHandle() { Join(); }

void ThreadHandle::RequestStop() {
  if (stop_) stop_();
}

int ThreadHandle::Join() {
  // A second join of a std::thread would throw; later calls just return the kept result.
  if (thread_.joinable()) thread_.join();
  return result_;
}

}  // namespace platform
