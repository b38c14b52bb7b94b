// The POSIX form of a process watch: a pidfd, which names one process for
// as long as it is open, whatever becomes of the process id.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/process_watch.h"

namespace platform {

// A watch that takes over the pidfd `handle` of the process `pid`.
std::unique_ptr<ProcessWatch> AdoptProcessHandle(intptr_t handle, int32_t pid);

}  // namespace platform
