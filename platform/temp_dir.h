// The system's temporary folder.
#pragma once
#include <string>

namespace platform {

// How private a folder must be to be used as it is.
enum class FolderPrivacy {
  kOthersCannotWrite,  // no one else can make names in it (the converter's rule)
  kOwnerOnly,          // the user's own, no rights at all for group or others (0700)
};

// $TMPDIR, else $TEMP, else "/tmp". When that folder is not as private as
// `privacy` asks (by default: when others can write to it), the per-user
// folder "vmk-<uid>" inside it (made 0700; refused when it is a symbolic
// link, not a folder, owned by another user or writable by others). Ends in
// '/'. Empty on refusal, with `error` (optional) naming the folder and why.
std::string TemporaryFolder(std::string* error = nullptr,
                            FolderPrivacy privacy = FolderPrivacy::kOthersCannotWrite);
// The same rule applied to a given folder instead of the environment's.
std::string TemporaryFolderIn(const std::string& base, std::string* error = nullptr,
                              FolderPrivacy privacy = FolderPrivacy::kOthersCannotWrite);

}  // namespace platform
