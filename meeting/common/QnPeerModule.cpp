/*
 * Gives a request handler its tools: it splits a query into pairs, builds error pages and
 * redirects, sends bytes to the client, and decodes texts and looks into files. ParseString must
 * run first, since the getters and GetRedirectURL read the pairs it stores, which are still
 * URL-encoded. Device, domain and user are created on first use and belong to the object, while
 * the request is not deleted here. Error pages, redirects and decoded texts are new arrays that
 * the caller frees with delete[].
 */
#include "meeting/common/QnPeerModule.h"

#include <cstring>
#include <string>

#include "meeting/common/QnDevice.h"
#include "meeting/common/QnJspResponse.h"
#include "meeting/common/QnLog.h"
#include "meeting/common/QnLookupTable.h"
#include "meeting/common/QnMask.h"
#include "meeting/common/QnSettings.h"
#include "meeting/common/QnText.h"
#include "platform/file_status.h"
#include "platform/html_help.h"
#include "platform/library.h"
#include "platform/private_file.h"
#include "platform/sockets.h"

namespace {

QnLog* Log() { return QnLog::GetInstance(); }

void LogText(const char* prefix, const char* text, int level) {
  std::string line = std::string(prefix) + (text != nullptr ? text : "");
  Log()->Log(line.c_str(), level);
}

void LogNumber(const char* prefix, long long number, int level) {
  std::string line = std::string(prefix) + std::to_string(number);
  Log()->Log(line.c_str(), level);
}

// The status header of the error page.
const char kErrorStatusHeader[] = "qnstatus";

const char kRedirectFormat[] = "HTTP/1.0 302 Found\nLocation: %s?";

// Its address lies in this module, which tells the loader in whose folder to look for the library.
void SealboxAnchor() {}
typedef int (*DigestFileFn)(const char* path, char* out, int out_size);

// The query as the log may show it: a "&creds=" value is cut before its
// first ':' (the user name stays, the password and the rest of the query
// do not), then every secret is masked.
std::string QueryForLog(const char* query) {
  // "a=1&creds=bob:pw&x=2" becomes "a=1&creds=bob". Without a ':' the cut comes right after the
  // '=', so no part of the value shows.
  std::string text(query);
  static const char kCreds[] = "&creds=";
  size_t creds = text.find(kCreds);
  if (creds != std::string::npos) {
    size_t value = creds + sizeof kCreds - 1;
    size_t colon = text.find(':', value);
    text.resize(colon != std::string::npos ? colon : value);
  }
  return QnMaskSecrets(text.c_str());
}

// A reply as the log may show it: the values of "password" and "password2"
// turned into asterisks, then every secret masked.
std::string ReplyForLog(const char* reply) {
  std::string text(reply);
  size_t start = 0;
  size_t equals = std::string::npos;
  // Runs one step past the last character, with a zero in its place, so that a last pair without a
  // delimiter is handled too. One asterisk replaces one character, which keeps the positions
  // valid.
  for (size_t i = 0; i <= text.size(); ++i) {
    char c = i < text.size() ? text[i] : '\0';
    if (c == '=') {
      equals = i;
    } else if (c == '&' || c == '\n' || c == '\0') {
      if (equals != std::string::npos && equals >= start) {
        std::string key = text.substr(start, equals - start);
        if (key == "password" || key == "password2")
          for (size_t j = equals + 1; j < i; ++j) text[j] = '*';
      }
      start = i + 1;
      equals = std::string::npos;
    }
  }
  return QnMaskSecrets(text.c_str());
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool HasLineBreak(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

}  // namespace

QnPeerModule::QnPeerModule()
    : m_pKeys(),
      m_pValues(),
      m_nCount(0),
      m_pBrokerAddress(nullptr),
      m_pDevice(nullptr),
      m_pDomain(nullptr),
      m_pUser(nullptr),
      m_pRequest(nullptr),
      m_bDetailMissing(false) {}

QnPeerModule::~QnPeerModule() {
  delete m_pBrokerAddress;
  delete m_pDevice;
  delete m_pDomain;
  delete m_pUser;
  DeallocStrings();
}

// Frees all kMaxPairs slots, used or not, and sets them to null, so a second call does no harm.
// m_nCount stays as it is; a caller that keeps the object must set it to 0 before a getter runs.
void QnPeerModule::DeallocStrings() {
  for (int i = 0; i < kMaxPairs; ++i) {
    delete[] m_pKeys[i];
    delete[] m_pValues[i];
    m_pKeys[i] = nullptr;
    m_pValues[i] = nullptr;
  }
}

namespace {

char* NewPart(const char* from, size_t length) {
  char* text = new char[length + 1];
  std::memcpy(text, from, length);
  text[length] = '\0';
  return text;
}

}  // namespace

// Splits at '&' and, within a pair, at its last '=': "a=b=c" gives the key "a=b" and the value
// "c". Pairs beyond kMaxPairs are dropped. A null or empty query returns at once and leaves the
// pairs of the query before in place.
void QnPeerModule::ParseString(const char* query) {
  if (query == nullptr || *query == '\0') return;
  LogText("ParseString: ", QueryForLog(query).c_str(), QnLog::kNormal);
  DeallocStrings();
  m_nCount = 0;
  size_t start = 0;
  long equals = -1;
  for (size_t i = 0;; ++i) {
    char c = query[i];
    if (c == '=') {
      equals = static_cast<long>(i);
      continue;
    }
    if (c != '&' && c != '\0') continue;
    // An '=' counts only when it lies in the current pair. In "a=1&b" the second pair starts at 4
    // and the last '=' was at 1, so the key is "b" with an empty value.
    if (equals >= static_cast<long>(start)) {
      size_t e = static_cast<size_t>(equals);
      m_pKeys[m_nCount] = NewPart(query + start, e - start);
      m_pValues[m_nCount] = NewPart(query + e + 1, i - e - 1);
    } else {
      m_pKeys[m_nCount] = NewPart(query + start, i - start);
      m_pValues[m_nCount] = NewPart("", 0);
    }
    ++m_nCount;
    if (c == '\0' || m_nCount == kMaxPairs) break;
    start = i + 1;
  }
  Log()->Log("Done ParseString", QnLog::kNormal);
}

// The text still belongs to the object and is freed by the next ParseString with a non-empty
// query.
char* QnPeerModule::GetCgiKey(int index) {
  return index >= 0 && index < m_nCount ? m_pKeys[index] : nullptr;
}

char* QnPeerModule::GetCgiValue(int index) {
  return index >= 0 && index < m_nCount ? m_pValues[index] : nullptr;
}

char* QnPeerModule::GetCgiValue(const char* key) {
  if (key == nullptr) return nullptr;
  // With a repeated key the first pair wins.
  for (int i = 0; i < m_nCount; ++i)
    if (QnEqualNoCase(m_pKeys[i], key)) return m_pValues[i];
  return nullptr;
}

// Loads the configuration once, on the first call, and hands out the same object from then on; the
// destructor deletes it, so callers must not. GetDomain and GetUser work the same way.
QnDevice* QnPeerModule::GetDevice() {
  if (m_pDevice == nullptr) {
    m_pDevice = new QnDevice();
    m_pDevice->LoadConfiguration();
  }
  return m_pDevice;
}

QnDomain* QnPeerModule::GetDomain() {
  if (m_pDomain == nullptr) {
    m_pDomain = new QnDomain();
    m_pDomain->Load();
  }
  return m_pDomain;
}

QnUser* QnPeerModule::GetUser() {
  if (m_pUser == nullptr) {
    m_pUser = new QnUser();
    m_pUser->Load();
  }
  return m_pUser;
}

void QnPeerModule::ParseResponse(const char* text, QnLookupTable* table) {
  if (text == nullptr || *text == '\0') return;
  LogText("QnVzModule::ParseResponse: ", ReplyForLog(text).c_str(), QnLog::kNormal);
  if (table == nullptr) return;
  size_t start = 0;
  long equals = -1;
  int pairs = 0;
  // A pair goes into the table when its '&' or line feed is reached. A piece without '=' is stored
  // as a key with an empty value, and the loop ends after kMaxPairs pairs.
  for (size_t i = 0; text[i] != '\0' && pairs < kMaxPairs; ++i) {
    char c = text[i];
    if (c == '=') {
      equals = static_cast<long>(i);
      continue;
    }
    if (c != '&' && c != '\n') continue;
    std::string key, value;
    if (equals >= static_cast<long>(start)) {
      size_t e = static_cast<size_t>(equals);
      key.assign(text + start, e - start);
      value.assign(text + e + 1, i - e - 1);
    } else {
      key.assign(text + start, i - start);
    }
    table->Insert(key.c_str(), value.c_str());
    ++pairs;
    start = i + 1;
  }
}

// The HTTP status stays 200 and the code travels in the status header instead. A message too long
// for the page is cut.
char* QnPeerModule::GetCgiErrorReturn(const char* message, int code) {
  if (message == nullptr) message = "";
  Log()->Log("RegturnCgiError: ", message, QnLog::kNormal);
  char* page = new char[kErrorReturnSize];
  std::snprintf(page, kErrorReturnSize, "HTTP/1.0 200 OK\n%s: %d\n\n<html>%s</html>\n",
                kErrorStatusHeader, code, message);
  return page;
}

// Uses the query's "target" when it is usable, else the default. The result is never null: it is
// an empty text when there is no location or the redirect would not fit.
char* QnPeerModule::GetRedirectURL(const char* defaultTarget) {
  char* result = new char[kRedirectSize];
  result[0] = '\0';
  char* decoded = nullptr;
  const char* target = GetCgiValue("target");
  if (target != nullptr && *target != '\0') {
    // Decoding comes before the check for line breaks, because "%0D%0A" shows them only once
    // decoded.
    decoded = URLDecode(target, false);
    // A line break would let the target add headers of its own.
    if (HasLineBreak(decoded)) {
      delete[] decoded;
      decoded = nullptr;
    }
  }
  const char* location = decoded != nullptr ? decoded : defaultTarget;
  if (location != nullptr) {
    int n = std::snprintf(result, kRedirectSize, kRedirectFormat, location);
    // A cut redirect would send the browser elsewhere.
    if (n < 0 || n >= kRedirectSize) result[0] = '\0';
  }
  delete[] decoded;
  return result;
}

// m_bDetailMissing is set for a missing key and not cleared here, so one look after several calls
// tells whether a key was missing. A null reply does not set it.
char* QnPeerModule::GetJspDetails(QnJspResponse* reply, const char* key) {
  if (reply == nullptr) return nullptr;
  char* detail = reply->GetDetails(key);
  if (detail == nullptr) {
    Log()->Log("GetJspDetails - No Details for key: ", key, QnLog::kNormal);
    m_bDetailMissing = true;
  }
  return detail;
}

// The caller must size the output for the whole result and keep it apart from the text: "a-b" with
// "-" replaced by "+++" needs 6 bytes.
void QnPeerModule::Replace(const char* text, const char* search, const char* replacement,
                           char* output) {
  if (output == nullptr) return;
  output[0] = '\0';
  if (text == nullptr) return;
  if (replacement == nullptr) replacement = "";
  size_t searchLength = search != nullptr ? std::strlen(search) : 0;
  // strstr finds an empty search text at once without moving on, so the loop below would never
  // end.
  if (searchLength == 0) {
    std::strcpy(output, text);
    return;
  }
  size_t replacementLength = std::strlen(replacement);
  char* out = output;
  const char* p = text;
  for (;;) {
    const char* hit = std::strstr(p, search);
    if (hit == nullptr) {
      std::strcpy(out, p);
      return;
    }
    std::memcpy(out, p, static_cast<size_t>(hit - p));
    out += hit - p;
    std::memcpy(out, replacement, replacementLength);
    out += replacementLength;
    *out = '\0';
    p = hit + searchLength;
    if (*p == '\0') return;
  }
}

// Upper-cases the letters and shifts them by 13: 'a' becomes 'N' and 'n' becomes 'A', and a second
// pass gives the upper-case original. The result lies in one static buffer that the next call
// overwrites, so copy it before calling again.
char* QnPeerModule::RotString(const char* text) {
  static char buffer[kRotSize];
  QnCopyBounded(buffer, sizeof buffer, text);
  for (char* p = buffer; *p != '\0'; ++p) {
    char c = *p;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') c = static_cast<char>('A' + (c - 'A' + 13) % 26);
    *p = c;
  }
  return buffer;
}

char QnPeerModule::Esc2Char(char high, char low) {
  // The compare with 'A' is on signed characters: a byte of 0x80 and above
  // lies below 'A' and counts as character minus '0'.
  auto digit = [](char c) -> int {
    int s = static_cast<signed char>(c);
    // Clearing 0x20 folds lower case to upper, so "4a" and "4A" both give 4 * 16 + 10 = 74, the
    // letter 'J'.
    return s >= 'A' ? (s & ~0x20) - 'A' + 10 : s - '0';
  };
  return static_cast<char>(static_cast<unsigned>(digit(high) * 16 + digit(low)) & 0xFFu);
}

// Decodes in place. One character is written for each one or three read, so the writing never
// overtakes the reading. A '%' with fewer than two characters behind it is copied as it is.
void QnPeerModule::UnEsc(char* text) {
  if (text == nullptr) return;
  char* out = text;
  for (char* p = text; *p != '\0'; ++p) {
    if (*p == '+') {
      *out++ = ' ';
    } else if (*p == '%' && p[1] != '\0' && p[2] != '\0') {
      *out++ = Esc2Char(p[1], p[2]);
      p += 2;
    } else {
      *out++ = *p;
    }
  }
  *out = '\0';
}

char* QnPeerModule::URLDecode(const char* text, bool keepDelimiters) {
  if (text == nullptr) return nullptr;
  size_t length = std::strlen(text);
  char* output = new char[length + 1];
  char* out = output;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '+') {
      *out++ = ' ';
      continue;
    }
    if (c != '%') {
      *out++ = c;
      continue;
    }
    // The (at most two) characters after '%', never past the terminator.
    size_t available = length - i - 1;
    if (available > 2) available = 2;
    // On request an encoded '&' or '=' stays encoded, so that the decoded text can still be split
    // into pairs.
    if (keepDelimiters && available == 2 &&
        (std::strncmp(text + i + 1, "26", 2) == 0 || std::strncmp(text + i + 1, "3D", 2) == 0)) {
      std::memcpy(out, text + i, 3);
      out += 3;
      i += 2;
      continue;
    }
    // The escape's digits and character stay out of the log: the text may
    // be a password.
    Log()->Log("URLDecode decoding first 2 chars", QnLog::kVerbose);
    // Reads hexadecimal digits up to the first other character. "%41" gives 65, the letter 'A';
    // "%zz" and a lone '%' at the end give 0, which ends the text below.
    int value = 0;
    for (size_t j = 0; j < available && IsHexDigit(text[i + 1 + j]); ++j)
      value = value * 16 + HexValue(text[i + 1 + j]);
    Log()->Log("URLDecode hexstr=: ", QnLog::kVerbose);
    Log()->Log("URLDecode char from hexstr= ", QnLog::kVerbose);
    i += available;
    // A decoded zero ends the text.
    if (value == 0) break;
    *out++ = static_cast<char>(value);
  }
  *out = '\0';
  return output;
}

// A result of 0 stands for an empty file as well as for a null one or a failed status call.
long QnPeerModule::QnGetFileSize(std::FILE* file) {
  platform::FileStatus status;
  long size = 0;
  if (file != nullptr && platform::GetOpenFileStatus(file, &status) == 0)
    size = static_cast<long>(status.size);
  LogNumber("file size= ", size, QnLog::kNormal);
  return size;
}

long QnPeerModule::QnGetFileSize(const char* path) {
  // Taken from the open file, which only a regular file may be: a folder
  // has no length of bytes, and a FIFO is never waited on.
  uint64_t size = 0;
  if (path == nullptr || !platform::RegularFileSize(path, &size)) return 0;
  return static_cast<long>(size);
}

// Returns 0 or the error code; on an error the two outputs keep their values.
int QnPeerModule::QnGetFileModifyDateAndSize(const char* encodedPath, long* size, char* modified) {
  char* path = URLDecode(encodedPath != nullptr ? encodedPath : "", false);
  platform::FileStatus status;
  int error = platform::GetFileStatus(path, &status);
  if (error == 0) {
    if (size != nullptr) *size = static_cast<long>(status.size);
    if (modified != nullptr) std::sprintf(modified, "%ld", static_cast<long>(status.modified));
  } else {
    Log()->Log("Error getting modified date! Error is", error, QnLog::kNormal);
    Log()->Log("Path = ", path, QnLog::kNormal);
  }
  delete[] path;
  return error;
}

namespace {

void FormatLocal(std::time_t time, const char* format, char* output) {
  output[0] = '\0';
  std::tm* parts = std::localtime(&time);
  if (parts == nullptr) return;
  // localtime returns a shared structure that a later call overwrites, hence the copy.
  std::tm local = *parts;
  // strftime returns 0 when the text does not fit and leaves the buffer undefined, so it is
  // emptied.
  if (std::strftime(output, QnPeerModule::kDateSize, format, &local) == 0) output[0] = '\0';
}

}  // namespace

// A time of 0 or less gives an empty text, whereas FormatTime has no such rule.
void QnPeerModule::FormatDate(std::time_t time, char* output) {
  if (output == nullptr) return;
  output[0] = '\0';
  if (time > 0) FormatLocal(time, "%m.%d.%y", output);
}

void QnPeerModule::FormatTime(std::time_t time, char* output) {
  if (output == nullptr) return;
  FormatLocal(time, "%Y-%m-%d %H:%M:%S", output);
}

int QnPeerModule::SendBuffer(const char* bytes, int length) {
  int socket = m_pRequest != nullptr ? m_pRequest->m_nClientSocket : platform::kNoSocket;
  return SendBuffer(bytes, length, socket);
}

// Returns 1 for success and 0 for failure, unlike the error code of platform::SendAll. The length
// is checked first, so having nothing to send is a success even with a null pointer or no socket.
int QnPeerModule::SendBuffer(const char* bytes, int length, int socket) {
  LogNumber("Want to send: ", length, QnLog::kVerbose);
  if (length <= 0) return 1;
  if (bytes == nullptr) return 0;
  size_t sent = 0;
  int error = platform::SendAll(socket, bytes, static_cast<size_t>(length), &sent);
  if (error != 0) {
    LogNumber("SendFile SOCKET_ERROR: ", error, QnLog::kNormal);
    return 0;
  }
  LogNumber("Sent: ", static_cast<long long>(sent), QnLog::kVerbose);
  return 1;
}

void QnPeerModule::MakeContentEntry(const char* name, const char* value) {
  if (name == nullptr) return;
  QnSettings* settings = QnSettings::GetInstance();
  char list[kContentVersionsSize];
  // A list that reads "0" counts as empty. From there the names "a" and "b" make it "a" and then
  // "a,b".
  settings->GetSetting("ContentVersions", "0", list, sizeof list, false);
  // A name goes into the list whole or not at all: a cut one would list a
  // name that was never recorded and hide every later one that begins so.
  bool empty = std::strcmp(list, "0") == 0;
  if (empty || std::strstr(list, name) == nullptr) {
    std::string grown = empty ? std::string(name) : std::string(list) + "," + name;
    if (grown.size() < sizeof list)
      QnCopyBounded(list, sizeof list, grown.c_str());
    else
      Log()->Log("MakeContentEntry - no room in ContentVersions for", name, QnLog::kNormal);
  }
  settings->WriteSetting("ContentVersions", list);
  settings->WriteSetting(name, value != nullptr ? value : "");
}

// Loads the library for each call and returns -1 when it or its function cannot be found;
// otherwise the result is the library's own.
int QnPeerModule::PerformDigestOnFile(const char* path, char* output, int size) {
  std::string problem;
  platform::LibraryHandle library = platform::LoadLibraryBesideModule(
      "sealbox.dll", reinterpret_cast<const void*>(&SealboxAnchor), &problem);
  auto digest = reinterpret_cast<DigestFileFn>(
      library != nullptr ? platform::GetLibrarySymbol(library, "DigestFile") : nullptr);
  if (digest == nullptr) {
    if (library != nullptr) problem = "sealbox.dll has no DigestFile";
    LogText("PerformDigestOnFile: ", problem.c_str(), QnLog::kNormal);
    platform::FreeLibrary(library);
    return -1;
  }
  // Must come before FreeLibrary, which may unload the code that digest points to.
  int result = digest(path, output, size);
  platform::FreeLibrary(library);
  return result;
}

void QnPeerModule::LaunchHelp(const char* helpFile, const char* topic) {
  if (helpFile == nullptr || topic == nullptr) return;
  char location[kHelpTextSize];
  // The format adds the '/' between help file and topic, so the topic is passed without one.
  std::snprintf(location, sizeof location, "mk:@MSITStore:%s::/%s", helpFile, topic);
  platform::ShowHelpTopic(location);
}
