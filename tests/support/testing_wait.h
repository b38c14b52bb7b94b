// Test helper: waits, within a bound, until something another process or
// thread does has come about, looking again every millisecond or two.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace vmk_testing {

// True once `done` holds; false when it still does not after `wait_ms`.
inline bool WaitUntil(const std::function<bool()>& done, int wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vmk_testing
