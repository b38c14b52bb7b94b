// Maps the Windows file names of programs and libraries that the system keeps
// as its texts ("X.dll", "X.exe") to the files on disk here.
#pragma once
#include <string>

namespace platform {

// "X.dll" -> "libX.so", "X.exe" -> "X" (case of the extension ignored), the
// OpenSSL library names -> the system's OpenSSL; anything else unchanged.
// A folder part in front is kept.
std::string MapModuleFileName(const std::string& windows_name);

}  // namespace platform
