/*
 * Asks the system about the running process and its host, keeping nothing between calls. A failure
 * shows in the result: OsVersion gives zeros, CurrentFolder an empty string, LocalHostAddress a
 * nonzero code. SetCurrentFolder moves the whole process, so relative paths change for its other
 * threads too.
 */
#include "platform/host_info.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace platform {

int32_t CurrentThreadId() { return static_cast<int32_t>(::syscall(SYS_gettid)); }

int32_t CurrentProcessId() { return static_cast<int32_t>(::getpid()); }

std::tm LocalTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm result{};
  ::localtime_r(&now, &result);
  return result;
}

void OsVersion(int* major, int* minor) {
  int a = 0, b = 0;
  struct utsname names;
  // A release of "6.1.0-13" gives 6 and 1; the scan ends before the second dot.
  if (::uname(&names) == 0) std::sscanf(names.release, "%d.%d", &a, &b);
  if (major) *major = a;
  if (minor) *minor = b;
}

// A nonzero result is an errno when gethostname fails but a getaddrinfo code when the lookup does;
// *dotted is set only on success.
int LocalHostAddress(std::string* dotted) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return errno ? errno : -1;
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host, nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) return rc != 0 ? rc : -1;
  const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const auto* b = reinterpret_cast<const unsigned char*>(&in->sin_addr);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  ::freeaddrinfo(found);
  *dotted = text;
  return 0;
}

std::string CurrentFolder() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return std::string();
  return buffer;
}

bool SetCurrentFolder(const std::string& folder) {
  return !folder.empty() && ::chdir(folder.c_str()) == 0;
}

std::string ErrorText(int error_number) {
  char buffer[256] = {};
  // The GNU form returns the text, which may or may not be our buffer.
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return text ? text : "";
}

}  // namespace platform
