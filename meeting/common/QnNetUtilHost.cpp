// What the network layer finds out about the machine.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "meeting/common/QnBuildVariant.h"
#include "meeting/common/QnLog.h"
#include "meeting/common/QnNetUtil.h"
#include "meeting/common/QnSettings.h"
#include "platform/adapters.h"
#include "platform/files.h"
#include "platform/host_info.h"
#include "platform/registry.h"
#include "platform/uuid.h"

namespace {

QnLog* Log() { return QnLog::GetInstance(); }

const char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run\\";
const char kInternetSettingsKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\";
const char kSettingsFile[] = "qln.ini";
const char kBanner[] = "!!!======================================================================!!!";

// Where the server folder begins in the tray program's command: "\QnServer"
// (or "/QnServer" in a path of this system).
size_t FindServerFolder(const std::string& command) {
  // The earlier of the two marks wins. npos is the largest position, and it is returned only when
  // neither mark occurs, which CheckWorkingDirectory takes as failure.
  size_t back = command.find("\\QnServer");
  size_t slash = command.find("/QnServer");
  if (back == std::string::npos) return slash;
  if (slash == std::string::npos) return back;
  return back < slash ? back : slash;
}

}  // namespace

// Tries the current folder first, then the folder named by the tray program's Run entry. The
// change of folder holds for the whole process, so other relative file names resolve against it
// too.
int QnNetUtil::CheckWorkingDirectory() {
  if (platform::PathExists(kSettingsFile) && !platform::IsDirectory(kSettingsFile)) {
    Log()->Log("QnDevice::Init()->QnNetUtil::CheckWorkingDirectory(): started in maindir",
               QnLog::kNormal);
    return 0;
  }
  // A missing value or one of another type leaves the command empty, so the search below finds no
  // mark and the method returns -1.
  platform::RegValue value;
  std::string command;
  if (platform::RegReadValue(platform::RegRoot::LocalMachine, kRunKey, "QuillonTray", &value) &&
      (value.type == platform::RegType::String || value.type == platform::RegType::ExpandString))
    command = value.text.substr(0, 255);
  size_t cut = FindServerFolder(command);
  if (cut == std::string::npos) {
    Log()->Log(
        "QnDevice::Init()->QnNetUtil::CheckWorkingDirectory(): cannot find qln.ini or derive "
        "working path from registry",
        QnLog::kNormal);
    return -1;
  }
  // Everything before the mark is the working folder. In the quoted command
  // "C:\Apps\QnServer\tray.exe" the mark is at 8, counting the opening quote, and C:\Apps remains
  // once that quote is erased. The closing quote lies behind the cut.
  std::string folder = command.substr(0, cut);
  // The command is usually quoted, because its path holds blanks.
  if (!folder.empty() && folder[0] == '"') folder.erase(0, 1);
  if (!platform::SetCurrentFolder(folder)) {
    Log()->Log("QnDevice::Init()->QnNetUtil::CheckWorkingDirectory(): cannot change to ",
               folder.c_str(), QnLog::kNormal);
    return -1;
  }
  Log()->Log("Working path set from registry to ", folder.c_str(), QnLog::kNormal);
  return 0;
}

int QnNetUtil::GetIP(char* ip) {
  std::string dotted;
  int error = platform::LocalHostAddress(&dotted);
  if (error != 0) {
    Log()->Log("GetIP: WSALastError", error, QnLog::kNormal);
    return error;
  }
  if (ip != nullptr) {
    // Fifteen characters are the longest dotted form, 255.255.255.255. strncpy writes no
    // terminator when it fills all 15, so the sixteenth byte is set by hand.
    std::strncpy(ip, dotted.c_str(), 15);
    ip[15] = '\0';
  }
  return 0;
}

// Takes the last 12 characters of a sequential UUID's text, the node part, which is normally the
// address of a network adapter. The result is 0 on each path, so a caller that must notice a
// failure has to preset the buffer and see whether it changed.
int QnNetUtil::CreateDeviceUID(char* uid) {
  int major = 0, minor = 0;
  platform::OsVersion(&major, &minor);
  Log()->Log("windows major version ", major, QnLog::kNormal);
  Log()->Log("windows minor ", minor, QnLog::kNormal);
  // The result is dropped; what the call leaves behind is the adapter list in the log.
  HasAdapterMac("test");

  Log()->Log("Found function UuidCreateSequential", QnLog::kNormal);
  platform::Uuid uuid;
  platform::UuidStatus status = platform::CreateSequentialUuid(&uuid);
  if (status == platform::UuidStatus::Ok || status == platform::UuidStatus::LocalOnly) {
    bool local_only = status == platform::UuidStatus::LocalOnly;
    if (local_only) Log()->Log("RPC_S_UUID_LOCAL_ONLY", QnLog::kNormal);
    std::string text = platform::UuidToString(uuid);
    if (text.size() < 12) {
      Log()->Log("UID: out of memory on UuidToString()", QnLog::kNormal);
    } else if (uid != nullptr) {
      std::memcpy(uid, text.c_str() + text.size() - 12, 12);
      uid[12] = '\0';
      if (local_only) {
        Log()->Log("UID: RPC_S_UUID_LOCAL_ONLY", QnLog::kNormal);
        // Five bytes take the terminator along and overwrite the one just set at 12, which makes
        // 12 + 5 = 17 bytes in the buffer.
        std::memcpy(uid + 12, "-loc", 5);
      }
    }
  } else {
    Log()->Log(kBanner, QnLog::kNormal);
    Log()->Log("UID: RPC_S_UUID_NO_ADDRESS", QnLog::kNormal);
    Log()->Log(kBanner, QnLog::kNormal);
  }
  return 0;
}

// Turns each adapter address into lower-case digits and searches the text for it. The search minds
// case, so upper-case digits in the text do not match. Both ways of failing to list the adapters
// give false.
bool QnNetUtil::HasAdapterMac(const char* text) {
  Log()->Log("Found function GetAdaptersInfo", QnLog::kNormal);
  std::vector<platform::AdapterInfo> adapters;
  int error = platform::ListAdapters(&adapters);
  if (error == platform::kAdapterListNotSupported) {
    Log()->Log("GetAdaptersInfo() not supported", QnLog::kNormal);
    return false;
  }
  if (error != 0) {
    Log()->Log("GetAdaptersInfo() error: ", error, QnLog::kNormal);
    return false;
  }
  Log()->Log("GetAdaptersInfo() success.", QnLog::kNormal);
  bool found = false;
  // The loop runs on after a match, so that the log lists each adapter.
  for (size_t i = 0; i < adapters.size(); ++i) {
    const platform::AdapterInfo& adapter = adapters[i];
    Log()->Log(i + 1 < adapters.size() ? "Not last adapter..." : "Last adapter", QnLog::kNormal);
    std::string address;
    for (uint8_t byte : adapter.address) {
      char hex[3];
      // Two digits for each byte, with a leading zero: 0x00 0x1a gives "001a".
      std::snprintf(hex, sizeof hex, "%.2x", byte);
      address += hex;
    }
    if (text != nullptr && std::strstr(text, address.c_str()) != nullptr) found = true;
    Log()->Log("adaptor #: ", static_cast<int>(i + 1), QnLog::kNormal);
    Log()->Log("address  ", address.c_str(), QnLog::kNormal);
    Log()->Log("name     ", adapter.name.c_str(), QnLog::kNormal);
    Log()->Log("descript.", adapter.description.c_str(), QnLog::kNormal);
    Log()->Log("type     : ", static_cast<int>(adapter.type), QnLog::kNormal);
  }
  return found;
}

int QnNetUtil::Encode64(const unsigned char* data, int length, char* out, int outSize,
                        int* outLength) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (length < 0) length = 0;
  // Each started group of three bytes becomes four characters: 1 to 3 bytes need 4, 4 bytes need
  // 8. The length is reported before the size check, so a caller may pass a null buffer first to
  // learn it.
  int needed = (length + 2) / 3 * 4;
  if (outLength != nullptr) *outLength = needed;
  if (out == nullptr || outSize < needed) {
    Log()->Log("QnNetUtil::Encode64 fails, short buffer for creds.", QnLog::kNormal);
    return -2;
  }
  int o = 0;
  for (int i = 0; i < length; i += 3) {
    // Three bytes form a 24-bit number that is read out six bits at a time, missing bytes counting
    // as zero. For the single byte 'f' (0x66) the first two indexes are 25 and 32, which give
    // "Zg", and the two missing bytes give "==".
    unsigned v = static_cast<unsigned>(data[i]) << 16;
    if (i + 1 < length) v |= static_cast<unsigned>(data[i + 1]) << 8;
    if (i + 2 < length) v |= data[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < length ? kAlphabet[v & 63] : '=';
  }
  // With outSize equal to the needed length the result is complete but not terminated, and the
  // caller has to go by outLength.
  if (outSize > needed) out[needed] = '\0';
  return 0;
}

bool ReadIEProxySettings(char* server) {
  if (!platform::RegKeyExists(platform::RegRoot::CurrentUser, kInternetSettingsKey)) {
    Log()->Log("================Could not get registry setting for Internet Explorer Proxy",
               QnLog::kNormal);
    return false;
  }
  platform::RegValue enable;
  bool enabled = false;
  // An entry that is missing or is no number counts as switched off, and the server buffer is then
  // left alone.
  if (platform::RegReadValue(platform::RegRoot::CurrentUser, kInternetSettingsKey, "ProxyEnable",
                             &enable) &&
      enable.type == platform::RegType::Dword) {
    enabled = enable.dword != 0;
  } else {
    Log()->Log("Error Reading ProxyEnable entry Reason is -", platform::ErrorText(ENOENT).c_str(),
               QnLog::kNormal);
  }
  if (!enabled) {
    Log()->Log("Internet Explorer proxy not enabled.", QnLog::kNormal);
    return false;
  }
  // At most 255 characters are kept, so that text and terminator fit the caller's 256 bytes.
  platform::RegValue proxy;
  std::string text;
  if (platform::RegReadValue(platform::RegRoot::CurrentUser, kInternetSettingsKey, "ProxyServer",
                             &proxy) &&
      (proxy.type == platform::RegType::String || proxy.type == platform::RegType::ExpandString))
    text = proxy.text.substr(0, 255);
  Log()->Log("=====================================", QnLog::kNormal);
  Log()->Log("========================Internet Explorer Proxy is enabled!  ProxyServer=",
             text.c_str(), QnLog::kNormal);
  Log()->Log("=====================================", QnLog::kNormal);
  // The text is handed over before the override is looked at, so a false result caused by the
  // override still leaves the server text with the caller.
  if (server != nullptr) {
    std::memcpy(server, text.c_str(), text.size() + 1);
  }
  if (kQnBuildVariant.proxy_override && QnSettings::GetInstance()->IsProxyOverride()) {
    Log()->Log("ProxyOverride set in qln.ini- will bypass proxy", QnLog::kNormal);
    return false;
  }
  return true;
}
