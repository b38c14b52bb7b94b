// File system services.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

// The path can be accessed at all, file or folder.
bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);   // not following a symbolic link
bool IsSymbolicLink(const std::string& path);
bool DeleteFile(const std::string& path);       // a file, link, FIFO or socket; never a folder or a device
bool CreateDirectory(const std::string& path);  // one level; true when it exists already
bool FileSize(const std::string& path, uint64_t* size);
// Both paths lead to one and the same file (links followed), however they
// are spelled. False when either cannot be looked up.
bool IsSameFile(const std::string& a, const std::string& b);
// Both paths lead to the same file when a file is opened or made by them:
// the links of their last entries followed, either the same existing file
// or, where that file does not exist yet, the same name in the same folder.
// False when either folder cannot be looked up.
bool LeadToSameFile(const std::string& a, const std::string& b);
// `entry` is the file's own name: deleting or replacing `entry` would take
// away the file that `file` leads to (links followed). A link to that file,
// symbolic or hard, is a name of its own and is not. False when either
// cannot be looked up.
bool IsOwnNameOf(const std::string& entry, const std::string& file);
// The number of one of the process's own descriptors that `path` leads
// into through its links, as /dev/stdout, /dev/fd/N and /proc/self/fd/N
// do, whether that descriptor is open or not; -1 when it leads elsewhere.
int OwnDescriptorOf(const std::string& path);
// `path` is a symbolic link that a new file must not take the place of:
// what it leads to is written where it stands. It leads into one of the
// process's own descriptors (whatever that is), or to a device, a FIFO, a
// socket or a folder. False for what is no link, and for a link to a
// regular file or to nothing.
bool IsLinkToBeKept(const std::string& path);
// Writing by `path` reaches the file or pipe of the process's standard
// output. A device (a terminal, /dev/null), which everyone writing to it
// shares, does not count.
bool LeadsToStandardOutput(const std::string& path);
// Opens an existing file for reading (mode "r" or "rb") without waiting on
// it: a FIFO or a device opens at once, where fopen would wait for a writer.
// The caller asks GetOpenFileStatus what it opened. Null on failure, errno
// set.
std::FILE* OpenForReadingNoWait(const std::string& path, const char* mode);

// The first `max` bytes of a regular file (fewer when it is shorter), read
// without waiting on it. False when the path is no regular file (a link is
// not followed) or cannot be read.
bool ReadFileStart(const std::string& path, size_t max, std::string* bytes);

struct DirEntry {
  std::string name;
  bool is_directory = false;
  bool is_symlink = false;
  uint64_t size = 0;
};
// The entries of a folder, without "." and "..". False when it cannot be read.
bool ListDirectory(const std::string& folder, std::vector<DirEntry>* entries);

// Full file name of the running program.
std::string OwnProgramPath();
// Full file name of the program or library that holds the given address.
std::string OwnModulePath(const void* address_in_module);

}  // namespace platform
