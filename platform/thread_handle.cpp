#include "platform/thread_handle.h"

#include <utility>

namespace platform {

ThreadHandle::ThreadHandle(std::function<int()> body)
    : thread_([this, body = std::move(body)] {
        result_ = body();
        ended_.store(true, std::memory_order_release);
      }) {}

ThreadHandle::~ThreadHandle() { Join(); }

int ThreadHandle::Join() {
  if (thread_.joinable()) thread_.join();
  return result_;
}

}  // namespace platform
