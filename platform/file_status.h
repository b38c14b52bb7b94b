// Size and modification time of a file.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

struct FileStatus {
  uint64_t size = 0;
  int64_t modified = 0;  // seconds since 1 January 1970, UTC
  bool regular = false;  // a regular file (not a folder, FIFO or device)
  bool directory = false;
};

// Each returns 0 on success, else the system's error number. The path form
// follows symbolic links.
int GetFileStatus(const std::string& path, FileStatus* status);
int GetOpenFileStatus(std::FILE* file, FileStatus* status);
int GetDescriptorStatus(int descriptor, FileStatus* status);

}  // namespace platform
