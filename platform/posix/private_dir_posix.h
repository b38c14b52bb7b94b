// The folder where the processes of one user meet: the names of their
// named objects and the sockets they hand over. Only that user may make
// names in it, so no other user can take a name first. Used by the POSIX
// forms of the named objects and of the socket hand-over only.
#pragma once
#include <string>

namespace platform {

// $XDG_RUNTIME_DIR when it is set: it must be a folder of the user's own
// with no rights for group or others (mode 0700). Else the temporary folder
// when it is the user's own with mode 0700, or the per-user folder
// "vmk-<uid>" inside it (TemporaryFolder with FolderPrivacy::kOwnerOnly);
// it must exist and give no rights to group or others. Ends in '/'. A folder that fails these is
// refused: empty, with `error` naming the folder and why, and `code` (both
// optional) a system error number (EACCES for a folder of another user or
// open to others).
std::string PrivateFolder(std::string* error = nullptr, int* code = nullptr);

}  // namespace platform
