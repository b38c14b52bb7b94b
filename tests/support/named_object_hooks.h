// A way into the named objects of the platform layer for tests: what a
// process that misbehaves could do to an object it shares. Nothing outside
// the tests calls these.
#pragma once
#include <string>

namespace platform {
namespace test_hooks {

// Takes the inner lock of the existing event `name` (the lock that guards
// its flag) and keeps it until the calling process ends. False when there is
// no such event or its lock could not be taken.
bool HoldEventInnerLock(const std::string& name);

}  // namespace test_hooks
}  // namespace platform
