// A way into the named objects of the platform layer for tests: what a
// process that misbehaves could do to an object it shares. Nothing outside
// the tests calls these.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace platform {
namespace test_hooks {

// Takes the inner lock of the existing event `name` (the lock that guards
// its flag) and keeps it until the calling process ends. False when there is
// no such event or its lock could not be taken.
bool HoldEventInnerLock(const std::string& name);

// The file that holds the object `name` (in the namespace of
// VMK_OBJECT_PREFIX); empty when the user's private folder is refused.
std::string ObjectFile(const std::string& name);

// Blocks of named objects (plain names, in the namespace of
// VMK_OBJECT_PREFIX) made open to the group, as ones planted there by
// someone else would be, so that opening those objects is refused. They go
// when this goes.
class PlantedObjects {
 public:
  PlantedObjects() = default;
  PlantedObjects(const PlantedObjects&) = delete;
  PlantedObjects& operator=(const PlantedObjects&) = delete;
  ~PlantedObjects() {
    for (const std::string& path : paths_) unlink(path.c_str());
  }
  // False when the block could not be made.
  bool Plant(const std::string& name) {
    std::string path = ObjectFile(name);
    if (path.empty()) return false;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    paths_.push_back(path);
    bool made = fchmod(fd, 0660) == 0;
    close(fd);
    return made;
  }

 private:
  std::vector<std::string> paths_;
};

}  // namespace test_hooks
}  // namespace platform
