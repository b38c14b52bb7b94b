// The system's temporary folder.
#pragma once
#include <string>

namespace platform {

// $TMPDIR, else $TEMP, else "/tmp". When that folder is writable by others,
// the per-user folder "vmk-<uid>" inside it (made 0700; refused when it is a
// symbolic link or owned by another user). Ends in '/'. Empty on refusal.
std::string TemporaryFolder();
// The same rule applied to a given folder instead of the environment's.
std::string TemporaryFolderIn(const std::string& base);

}  // namespace platform
