// Files that only their owner may read: logs and similar.
#pragma once
#include <cstdio>
#include <string>

namespace platform {

// fopen with mode "w", "a" (optionally with "+" or "b"); a file that is made
// gets mode 0600. Null on failure, errno set.
std::FILE* OpenPrivateFile(const std::string& path, const char* mode);

// Reads a whole file that only its owner can reach: a regular file (not a
// link), owned by the running user, with no rights for group or others.
// False, with `problem` (optional) saying why, otherwise.
bool ReadPrivateFile(const std::string& path, std::string* text, std::string* problem = nullptr);

}  // namespace platform
