// Files that only their owner may read: logs and similar.
#pragma once
#include <cstdio>
#include <string>

namespace platform {

// fopen with mode "w", "a" (optionally with "+" or "b"); a file that is made
// gets mode 0600. Null on failure, errno set.
std::FILE* OpenPrivateFile(const std::string& path, const char* mode);

}  // namespace platform
