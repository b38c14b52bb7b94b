// The small text operations of the network layer: the last status line, a
// header line by name, URL encoding and the searches the engine makes in
// requests and in the heads of replies.
#include <cstring>
#include <mutex>
#include <string>

#include "meeting/common/QnLog.h"
#include "meeting/common/QnNetInternal.h"
#include "meeting/common/QnNetUtil.h"
#include "meeting/common/QnText.h"

namespace {

// Shared by every QnNetUtil of the library; written under its lock, as two
// threads of a library may make requests at once.
char g_statusLine[QnNetUtil::kStatusLineSize];
std::mutex g_statusLineLock;

}  // namespace

QnNetUtil::QnNetUtil() : m_pLastStatusLine(nullptr) {}
QnNetUtil::~QnNetUtil() = default;

// Keeps only the first line of the text: "HTTP/1.0 200 OK\r\nServer: x" is stored as "HTTP/1.0 200
// OK". A carriage return is dropped only when a line feed follows it, null counts as empty, and a
// longer line is cut to leave room for the terminator.
void QnNetUtil::SetLastStatusLine(const char* text) {
  if (text == nullptr) text = "";
  size_t length = std::strlen(text);
  const char* feed = std::strchr(text, '\n');
  if (feed != nullptr) {
    length = static_cast<size_t>(feed - text);
    if (length > 0 && text[length - 1] == '\r') --length;
  }
  if (length > kStatusLineSize - 1) length = kStatusLineSize - 1;
  std::lock_guard<std::mutex> lock(g_statusLineLock);
  // The text may lie in g_statusLine itself, where m_pLastStatusLine points, so the copy must
  // allow overlap.
  std::memmove(g_statusLine, text, length);
  g_statusLine[length] = '\0';
  m_pLastStatusLine = g_statusLine;
}

// Returns the line from the name onward, "Server: x" rather than "x", with any carriage return
// before the line feed kept. The match is case-sensitive. The copy is made with new[], so the
// caller frees it with delete[]; null means no match.
char* GetHeaderValue(const char* text, const char* name) {
  if (text == nullptr || name == nullptr || name[0] == '\0') return nullptr;
  size_t n = std::strlen(name);
  for (const char* at = std::strstr(text, name); at != nullptr; at = std::strstr(at + 1, name)) {
    // After a match at[n] is at worst the terminator, so this read stays inside the text.
    if (at[n] != ':') continue;
    const char* end = std::strchr(at, '\n');
    size_t length = end != nullptr ? static_cast<size_t>(end - at) : std::strlen(at);
    char* line = new char[length + 1];
    std::memcpy(line, at, length);
    line[length] = '\0';
    return line;
  }
  return nullptr;
}

char QnNetUtil::HexDigit(unsigned char byte, char* low) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (low != nullptr) *low = kDigits[byte & 15];
  return kDigits[byte >> 4];
}

char* QnNetUtil::URLEncode(const char* text) {
  if (text == nullptr) text = "";
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    unsigned char c = *p;
    // Everything else is escaped, '/', '-' and '_' included: "a/b" becomes "a%2Fb".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.') {
      out += static_cast<char>(c);
    } else {
      char low;
      out += '%';
      out += HexDigit(c, &low);
      out += low;
    }
    // Stopping at equality keeps one byte for the terminator in a buffer of kEncodedTextSize.
    if (out.size() >= static_cast<size_t>(kEncodedTextSize)) {
      QnLog::GetInstance()->Log("QnNetUtil::URLEncode: the encoded text does not fit its buffer",
                                QnLog::kError);
      return nullptr;
    }
  }
  return QnNewText(out.c_str());
}

bool QnNetHasLineBreak(const char* text) {
  return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

// The data needs no terminator, but the needle does. An empty needle counts as not found.
size_t QnNetFind(const char* data, size_t length, const char* needle) {
  size_t n = std::strlen(needle);
  if (n == 0 || n > length) return std::string::npos;
  for (size_t i = 0; i + n <= length; ++i)
    if (std::memcmp(data + i, needle, n) == 0) return i;
  return std::string::npos;
}

// Returns the offset just past the blank line, where the body begins: 5 for "A\r\n\r\nB". Bare
// line feeds are accepted as well, and npos means that the head has not ended yet.
size_t QnNetHeadEnd(const char* data, size_t length) {
  for (size_t i = 0; i + 1 < length; ++i) {
    if (data[i] != '\n') continue;
    if (data[i + 1] == '\n') return i + 2;
    if (data[i + 1] == '\r' && i + 2 < length && data[i + 2] == '\n') return i + 3;
  }
  return std::string::npos;
}

// The table's order decides, not the position in the head: a 407 wins over an earlier 403. Without
// a match `at` is left untouched.
QnNetRefusal QnNetFindRefusal(const char* head, size_t length, size_t* at) {
  static const struct {
    const char* code;
    QnNetRefusal refusal;
  } kRefusals[] = {
      {"407", QnNetRefusal::kCredentials},
      {"403", QnNetRefusal::kForbidden},
      {"502", QnNetRefusal::kProxyError},
  };
  for (const auto& refusal : kRefusals) {
    // Either version; the first of them in the head.
    size_t found = std::string::npos;
    for (const char* version : {"HTTP/1.0 ", "HTTP/1.1 "}) {
      size_t where = QnNetFind(head, length, (std::string(version) + refusal.code).c_str());
      // npos is the largest size_t, so a version that is not found cannot replace one that is.
      if (where < found) found = where;
    }
    if (found == std::string::npos) continue;
    if (at != nullptr) *at = found;
    return refusal.refusal;
  }
  return QnNetRefusal::kNone;
}
