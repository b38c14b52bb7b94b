// Nothing the system does here needs a privilege of its own.
#include "platform/privileges.h"

namespace platform {

int EnableProcessPrivilege(const std::string&) { return 0; }

}  // namespace platform
