// Files that only their owner may read: logs and similar.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

// fopen with mode "w", "a" (optionally with "+" or "b"); a file that is made
// gets mode 0600, an existing one loses any rights beyond 0600. Only a
// regular file is opened: a FIFO or a device is refused at once, without
// waiting on it. Null on failure, errno set.
std::FILE* OpenPrivateFile(const std::string& path, const char* mode);

// The size of an open file, taken from its descriptor.
bool OpenFileSize(std::FILE* file, uint64_t* size);

// The size of a regular file, taken from its open descriptor; false for a
// missing file and for anything that is no regular file (never waited on).
bool RegularFileSize(const std::string& path, uint64_t* size);

// Reads a whole file that only its owner can reach: a regular file (not a
// link), owned by the running user, with no rights for group or others.
// False, with `problem` (optional) saying why, otherwise.
bool ReadPrivateFile(const std::string& path, std::string* text, std::string* problem = nullptr);

}  // namespace platform
