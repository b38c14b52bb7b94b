// A watch on one running process that keeps naming that very process: once
// the process has ended, the watch says so, also when its process id has
// gone to another process meanwhile.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class ProcessWatch {
 public:
  // A watch on the process that runs under `pid` now; null, with `error`
  // (optional) saying why, when none runs or it cannot be watched.
  static std::unique_ptr<ProcessWatch> Open(int32_t pid, std::string* error = nullptr);
  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  int32_t pid() const { return pid_; }
  // Whether the process has ended; never waits.
  bool Ended() const;

 private:
  // Takes over a handle of the system's that names the process.
  friend std::unique_ptr<ProcessWatch> AdoptProcessHandle(intptr_t handle, int32_t pid);
  ProcessWatch(intptr_t handle, int32_t pid) : handle_(handle), pid_(pid) {}
  intptr_t handle_;
  int32_t pid_;
};

}  // namespace platform
