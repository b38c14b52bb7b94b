// The system names its programs and libraries as on Windows ("X.dll",
// "X.exe"); here they are "libX.so" and "X". The OpenSSL libraries that the
// meeting modules load by their old names are the system's OpenSSL 3.
#include "platform/module_names.h"

#include "platform/ascii.h"

namespace platform {

namespace {

bool EndsWithNoCase(const std::string& text, const std::string& lower_suffix) {
  if (text.size() < lower_suffix.size()) return false;
  return ToLowerAscii(text.substr(text.size() - lower_suffix.size())) == lower_suffix;
}

}  // namespace

std::string MapModuleFileName(const std::string& windows_name) {
  size_t sep = windows_name.find_last_of("/\\");
  size_t start = sep == std::string::npos ? 0 : sep + 1;
  std::string folder = windows_name.substr(0, start);
  std::string file = windows_name.substr(start);

  std::string lower = ToLowerAscii(file);
  if (lower == "ssleay32.dll") return folder + "libssl.so.3";
  if (lower == "libeay32.dll") return folder + "libcrypto.so.3";

  if (file.size() > 4 && EndsWithNoCase(file, ".dll"))
    return folder + "lib" + file.substr(0, file.size() - 4) + ".so";
  if (file.size() > 4 && EndsWithNoCase(file, ".exe")) return folder + file.substr(0, file.size() - 4);
  return windows_name;
}

}  // namespace platform
