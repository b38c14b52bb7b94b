// Profile (ini) files: "[section]" headers and "key=value" lines.
// Sections and keys match without regard to case, values are trimmed of
// blanks and of one pair of enclosing quotes. A write keeps the rest of the
// file as it was and goes through a temporary file and a rename under a lock.
#pragma once
#include <cstddef>
#include <string>

namespace platform {

// The value of the first matching key in the first matching section; false
// when the file, the section or the key is missing, and for a file that
// cannot be read or is no regular file (never waited on).
bool IniReadValue(const std::string& path, const std::string& section, const std::string& key,
                  std::string* value);

// Copies the value, or `default_value` without its trailing blanks when there
// is none, into the buffer:
// at most size-1 characters, always terminated (nothing when size is 0).
// Returns the number of characters copied.
size_t IniGetString(const std::string& path, const std::string& section, const std::string& key,
                    const char* default_value, char* buffer, size_t size);

// Sets the key, creating the file, the section or the key when missing; a
// key that is there keeps its spelling and its place. A file that exists but
// cannot be read, or is no regular file, is left as it is: false.
// Written lines end with CR LF; a new file is made with mode 0600.
bool IniWriteValue(const std::string& path, const std::string& section, const std::string& key,
                   const std::string& value);

}  // namespace platform
