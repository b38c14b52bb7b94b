// The system's temporary folder.
#pragma once
#include <string>

namespace platform {

// $TMPDIR, else $TEMP, else "/tmp". When that folder is writable by others,
// the per-user folder "vmk-<uid>" inside it (made 0700; refused when it is a
// symbolic link, not a folder, owned by another user or writable by
// others). Ends in '/'. Empty on refusal, with `error` (optional) naming the
// folder and why.
std::string TemporaryFolder(std::string* error = nullptr);
// The same rule applied to a given folder instead of the environment's.
std::string TemporaryFolderIn(const std::string& base, std::string* error = nullptr);

}  // namespace platform
