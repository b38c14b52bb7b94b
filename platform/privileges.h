// Privileges of the running process. Nothing here needs a privilege to be
// enabled, so enabling one always succeeds.
#pragma once
#include <string>

namespace platform {

// 0 on success, else the system's error number.
int EnableProcessPrivilege(const std::string& name);

}  // namespace platform
