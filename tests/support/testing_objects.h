// Test helper: the named objects that processes under test hold or left
// behind, seen as the files of the user's private folder.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/named_object_hooks.h"

namespace vmk_testing {

// The names of the named objects' files that hold `part` (a test's
// VMK_OBJECT_PREFIX).
inline std::vector<std::string> SharedObjectsNamed(const std::string& part) {
  std::vector<std::string> names;
  const std::filesystem::path folder =
      std::filesystem::path(platform::test_hooks::ObjectFile("")).parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.find(part) != std::string::npos) names.push_back(name);
  }
  return names;
}

}  // namespace vmk_testing
