/*
 * Reads and writes one section of the settings file through a single shared object. That object
 * holds the file's path and no values, so each read goes to the ini layer with the current path.
 * All reads of settings end in the five-argument GetSetting; the other forms differ in who owns
 * the text, in the default and in the length bound. Enciphered settings take a longer way: the
 * sealed text is read like any other, a pass phrase is fetched from the environment or a key file,
 * and a library loaded for that one call opens it.
 */
#include "meeting/common/QnSettings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "meeting/common/QnLog.h"
#include "meeting/common/QnMask.h"
#include "meeting/common/QnText.h"
#include "platform/ini.h"
#include "platform/library.h"
#include "platform/paths.h"
#include "platform/private_file.h"

namespace {

const char kSection[] = "Quillon";
const char kDefaultPath[] = "./qln.ini";

// Leading decimal digits (after blanks and a sign), as atoi reads them, but
// without overflow.
int LeadingInt(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '-' || *text == '+') negative = *text++ == '-';
  long long value = 0;
  while (*text >= '0' && *text <= '9') {
    // Stops adding digits once the value has passed the int range, so a long run cannot overflow.
    // "99999999999" stays at 9999999999 after ten digits and is then clamped to 2147483647. The
    // remaining digits are still skipped.
    if (value < 2147483648LL) value = value * 10 + (*text - '0');
    ++text;
  }
  if (negative) value = -value;
  if (value > 2147483647LL) value = 2147483647LL;
  if (value < -2147483648LL) value = -2147483648LL;
  return static_cast<int>(value);
}

// Does nothing when called; only its address matters, as the mark by which LoadLibraryBesideModule
// is told which module is meant.
void SealboxAnchor() {}

// The entry of the crypto library "sealbox.dll" that opens an enciphered
// setting: the text, a work buffer of kSealboxWorkSize bytes and the pass
// phrase; the plain text (in the work buffer) or null.
typedef const char* (*DecryptStringFn)(const char* sealed, char* work, const char* pass_phrase);
constexpr size_t kSealboxWorkSize = 4096;

}  // namespace

const char QnSettings::kPassPhraseVariable[] = "QN_DEVICEKEY_PASSPHRASE";
const char QnSettings::kPassPhraseFile[] = "qln.key";

QnSettings* QnSettings::s_pInstance = nullptr;

QnSettings* QnSettings::GetInstance() {
  if (s_pInstance == nullptr) s_pInstance = new QnSettings();
  return s_pInstance;
}

// Pointers from earlier GetInstance calls are dead after this. The next GetInstance makes a new
// object that starts at the default path again, so a path given to SetPath has to be set anew.
void QnSettings::ReleaseInstance() {
  delete s_pInstance;
  s_pInstance = nullptr;
}

// The default path is relative, so it follows the working folder of the process.
QnSettings::QnSettings() { QnCopyBounded(m_szPath, sizeof m_szPath, kDefaultPath); }
QnSettings::~QnSettings() = default;

void QnSettings::SetPath(const char* path) {
  if (path != nullptr) QnCopyBounded(m_szPath, sizeof m_szPath, path);
}

// The base of all the reads. A null key, a null buffer or a size below 1 returns 0 and leaves the
// buffer untouched; a null default counts as empty text. Only the key is logged here, not the
// value.
int QnSettings::GetSetting(const char* key, const char* def, char* buffer, int size, bool log) {
  if (key == nullptr || buffer == nullptr || size <= 0) return 0;
  if (log) QnLog::GetInstance()->Log("GetSetting, Key   = ", key, QnLog::kVerbose);
  return static_cast<int>(platform::IniGetString(m_szPath, kSection, key, def ? def : "", buffer,
                                                 static_cast<size_t>(size)));
}

char* QnSettings::GetSetting(const char* key) {
  char* text = new char[256]();
  GetSetting(key, "0", text, 256, false);
  // The value of a secret key goes to the log as the mask, not as its text.
  QnLog::GetInstance()->Log("GetSetting, Value = ", QnIsSecretKey(key) ? kQnMask : text,
                            QnLog::kVerbose);
  // Null therefore means that the key is there but empty or blank. A missing key gives the text
  // "0" instead, and callers have to tell the two apart.
  if (text[0] == '\0' || std::strcmp(text, " ") == 0) {
    delete[] text;
    return nullptr;
  }
  return text;
}

int QnSettings::GetSetting(const char* key, char* buffer, int size) {
  return GetSetting(key, "0", buffer, size, false);
}

// The default travels as text, so a missing key takes the same way as a present one; 16 bytes hold
// even "-2147483648". A value without leading digits gives 0, not the default: "abc" with default
// 7 reads as 0.
int QnSettings::GetIntSetting(const char* key, int def, bool log) {
  char text[16];
  char def_text[16];
  std::snprintf(def_text, sizeof def_text, "%d", def);
  GetSetting(key, def_text, text, sizeof text, log);
  return LeadingInt(text);
}

// A null key or value writes nothing; the result is 0 either way.
int QnSettings::WriteSetting(const char* key, const char* value) {
  if (key != nullptr && value != nullptr) platform::IniWriteValue(m_szPath, kSection, key, value);
  return 0;
}

int QnSettings::GetUseHttp() { return GetIntSetting("usehttp", 0, false); }
void QnSettings::SetUseHttp() { WriteSetting("usehttp", "1"); }

bool QnSettings::IsProxyOverride() {
  char text[128];
  GetSetting("ProxyOverride", "0", text, sizeof text, false);
  return LeadingInt(text) > 0;
}

int QnSettings::GetDeviceKey(char* buffer, int size) {
  DecryptSetting("DeviceKey", buffer, size);
  return 1;
}

bool QnSettings::GetPassPhrase(std::string* phrase, std::string* problem) {
  const char* from_environment = std::getenv(kPassPhraseVariable);
  // An empty variable counts as unset, so the key file still gets its turn.
  if (from_environment != nullptr && from_environment[0] != '\0') {
    *phrase = from_environment;
    return true;
  }
  std::string file = platform::JoinPath(platform::FolderOf(m_szPath), kPassPhraseFile);
  // A settings path without a folder part, such as "qln.ini", has no folder to join, so the bare
  // file name is used and is looked up in the working folder.
  if (platform::FolderOf(m_szPath).empty()) file = kPassPhraseFile;
  std::string text, why;
  if (!platform::ReadPrivateFile(file, &text, &why)) {
    // The text explains both ways that were tried. Callers that do not need it may pass null for
    // the problem.
    if (problem) *problem = "no pass phrase: " + std::string(kPassPhraseVariable) +
                            " is not set and " + file + " " + why;
    return false;
  }
  // Cuts at the first line end of either kind: "abc\r\ndef" gives "abc". A file that begins with a
  // line break thus ends up empty and is refused below.
  size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  if (text.empty()) {
    if (problem) *problem = "no pass phrase: " + file + " is empty";
    return false;
  }
  *phrase = text;
  return true;
}

void QnSettings::DecryptSetting(const char* key, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return;
  std::string sealed(4096, '\0');
  GetSetting(key, "", &sealed[0], 4096, false);
  // The string was made 4096 bytes long to serve as the read buffer; this shrinks it to the text
  // actually read, so that empty() below means what it says.
  sealed.resize(std::strlen(sealed.c_str()));
  if (sealed.empty()) {
    // No key to decipher: as the default text "0", which opens to nothing.
    buffer[0] = '\0';
    return;
  }

  std::string phrase, problem;
  if (!GetPassPhrase(&phrase, &problem)) {
    QnLog::GetInstance()->Log("error decrypting Setting!  Reason: ", problem.c_str(),
                              QnLog::kError);
    return;
  }
  platform::LibraryHandle library = platform::LoadLibraryBesideModule(
      "sealbox.dll", reinterpret_cast<const void*>(&SealboxAnchor), &problem);
  auto decrypt = reinterpret_cast<DecryptStringFn>(
      library ? platform::GetLibrarySymbol(library, "DecryptString") : nullptr);
  // Covers two failures: the library did not load, and then the loader's own reason stands in the
  // problem text, or it loaded without the entry, and then the reason is set here.
  if (decrypt == nullptr) {
    if (library) problem = "sealbox.dll has no DecryptString";
    QnLog::GetInstance()->Log("error decrypting Setting!  Reason: ", problem.c_str(),
                              QnLog::kError);
    platform::FreeLibrary(library);
    return;
  }
  char work[kSealboxWorkSize] = {};
  const char* plain = decrypt(sealed.c_str(), work, phrase.c_str());
  // The work buffer always ends in a terminator, whatever the library did.
  work[sizeof work - 1] = '\0';
  // A result pointing outside the work buffer is replaced by the buffer's start, so the copy below
  // reads only memory that is known to end in a terminator.
  if (plain != nullptr && (plain < work || plain >= work + sizeof work)) plain = work;
  // Has to come before the wipe, because the plain text lies in the work buffer. A null result
  // from the library gives the caller an empty text.
  QnCopyBounded(buffer, static_cast<size_t>(size), plain != nullptr ? plain : "");
  std::memset(work, 0, sizeof work);
  std::fill(phrase.begin(), phrase.end(), '\0');
  platform::FreeLibrary(library);
}

// Takes the smaller of the key's limit and the caller's room, with one byte for the terminator.
// With limit 63, a 256-byte buffer is treated as 64 bytes and gets at most 63 characters; a 4-byte
// buffer gets at most 3.
int QnSettings::ReadBounded(const char* key, int limit, char* buffer, int size) {
  if (size > limit + 1) size = limit + 1;
  return GetSetting(key, "0", buffer, size, false);
}

char* QnSettings::NewText(const char* key) { return GetSetting(key); }

char* QnSettings::GetDomainSID() { return NewText("DomainSID"); }
char* QnSettings::GetVendorSID() { return NewText("VendorSID"); }
char* QnSettings::GetBrokerSID() { return NewText("BrokerSID"); }
char* QnSettings::GetUserSID() { return NewText("UserSID"); }
char* QnSettings::GetDeviceUID() { return NewText("DeviceUID"); }
char* QnSettings::GetDeviceSID() { return NewText("DeviceSID"); }
char* QnSettings::GetBrokerIP() { return NewText("BrokerIP"); }

int QnSettings::GetUserUID(char* b, int n) { return ReadBounded("UserUID", 254, b, n); }
int QnSettings::GetUserSID(char* b, int n) { return ReadBounded("UserSID", 254, b, n); }
int QnSettings::GetDeviceUID(char* b, int n) { return ReadBounded("DeviceUID", 255, b, n); }
int QnSettings::GetDeviceSID(char* b, int n) { return ReadBounded("DeviceSID", 255, b, n); }
int QnSettings::GetBrokerIP(char* b, int n) { return ReadBounded("BrokerIP", 63, b, n); }
int QnSettings::GetBrokerPort(char* b, int n) { return ReadBounded("BrokerPort", 31, b, n); }
int QnSettings::GetBrokerSecurePort(char* b, int n) {
  return ReadBounded("BrokerSecurePort", 31, b, n);
}
int QnSettings::GetAlternativeBrokerPorts(char* b, int n) {
  return ReadBounded("AlternativeBrokerPorts", 63, b, n);
}
int QnSettings::GetSearchIP(char* b, int n) { return ReadBounded("SearchIP", 63, b, n); }
int QnSettings::GetSearchPort(char* b, int n) { return ReadBounded("SearchPort", 31, b, n); }
int QnSettings::GetAppPort(char* b, int n) { return ReadBounded("AppPort", 255, b, n); }
int QnSettings::GetAppIP(char* b, int n) { return ReadBounded("AppIP", 255, b, n); }
int QnSettings::GetVzPort(char* b, int n) { return ReadBounded("vzport", 255, b, n); }
int QnSettings::GetAltPorts(char* b, int n) { return ReadBounded("altports", 255, b, n); }
int QnSettings::GetLineSpeed(char* b, int n) { return ReadBounded("LineSpeed", 255, b, n); }
int QnSettings::GetFirewall(char* b, int n) { return ReadBounded("Firewall", 255, b, n); }
int QnSettings::GetPeerDownloadDir(char* b, int n) {
  return ReadBounded("PeerDownloadDir", 255, b, n);
}
// The two allow lists have the widest bound; a caller needs 1024 bytes to receive a full one, and
// a longer value is cut without notice.
int QnSettings::GetAllowHosts(char* b, int n) { return ReadBounded("AllowHosts", 1023, b, n); }
int QnSettings::GetAllowFiles(char* b, int n) { return ReadBounded("AllowFiles", 1023, b, n); }
int QnSettings::GetIEAgent(char* b, int n) { return ReadBounded("IEAgent", 255, b, n); }

void QnSettings::SetUserUID(const char* value) { WriteSetting("UserUID", value); }
void QnSettings::SetUserSID(const char* value) { WriteSetting("UserSID", value); }
