// Facts about the running machine, process and thread.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

namespace platform {

// The identifier of the calling thread.
int32_t CurrentThreadId();
// The identifier of the calling process.
int32_t CurrentProcessId();
// Local time of day now.
std::tm LocalTimeNow();
// The operating system's major and minor version numbers.
void OsVersion(int* major, int* minor);
// The first IPv4 address of the local host name, dotted. 0 on success, else
// an error number.
int LocalHostAddress(std::string* dotted);
// The current folder ("" when unknown) and changing it.
std::string CurrentFolder();
bool SetCurrentFolder(const std::string& folder);
// The system's text for an error number.
std::string ErrorText(int error_number);

}  // namespace platform
