/*
 * Splits a reply into pointers that lead into one private copy of its text. BuildResponse drops
 * the previous reply, copies the new text and walks it from '=' to '=', leaving what follows the
 * fourth one to ParseDetails. That method fills two parallel arrays in which a key and its value
 * share an index, and GetDetails searches them in order. Pointers handed out to callers dangle
 * once Reset frees the copy.
 */
#include "meeting/common/QnJspResponse.h"

#include <cstring>

#include "meeting/common/QnLog.h"
#include "meeting/common/QnNetUtil.h"
#include "meeting/common/QnText.h"
#include "meeting/common/QnTextStream.h"

namespace {

QnLog* Log() { return QnLog::GetInstance(); }

const char kReplyStart[] = "StatusCode";

}  // namespace

QnJspResponse::QnJspResponse()
    : m_pText(nullptr),
      m_pStatusCode(nullptr),
      m_pHeader2(nullptr),
      m_pHeader3(nullptr),
      m_pDetails(nullptr),
      m_nPairs(0),
      m_nDetailsLength(0),
      m_ppKeys(nullptr),
      m_ppValues(nullptr) {}

QnJspResponse::~QnJspResponse() {
  Log()->Log("QnJspResponse::~QnJspResponse", QnLog::kNormal);
  Reset();
}

// Only the text and the two arrays are owned. The other pointers lead into the text, so they are
// cleared and not deleted.
void QnJspResponse::Reset() {
  delete[] m_pText;
  delete[] m_ppKeys;
  delete[] m_ppValues;
  m_pText = m_pStatusCode = m_pHeader2 = m_pHeader3 = m_pDetails = nullptr;
  m_ppKeys = m_ppValues = nullptr;
  m_nPairs = m_nDetailsLength = 0;
}

int QnJspResponse::BuildResponse(const QnTextStream* stream) {
  Log()->Log("QnJspResponse::BuildResponse", QnLog::kNormal);
  const char* text = stream != nullptr ? stream->GetText() : nullptr;
  // This return comes before Reset, so a null stream or text leaves an earlier reply readable.
  if (text == nullptr) return -1;
  Reset();
  // The reply is copied once more: never beyond the bound of a reply.
  if (stream->GetLength() > QnNetUtil::kReplySizeLimit) {
    Log()->Log("QnJspResponse::BuildResponse: the reply is larger than the bound of ",
               static_cast<int>(QnNetUtil::kReplySizeLimit), QnLog::kError);
    return -1;
  }
  m_pText = QnNewText(text);
  if (std::strncmp(m_pText, kReplyStart, sizeof kReplyStart - 1) != 0) {
    Log()->Log("Non QN response. Error", QnLog::kNormal);
    return -1;
  }
  // The scan runs over the whole copy: the terminators written on the way
  // do not end it.
  const size_t length = std::strlen(m_pText);
  char** const parts[] = {&m_pStatusCode, &m_pHeader2, &m_pHeader3};
  int found = 0;
  size_t i = 0;
  // In "StatusCode=200\r\nV=1" the first '=' is at 10, so the scan resumes at 13 and meets the
  // next one at 17.
  while (i < length && found < 4) {
    if (m_pText[i] != '=') {
      ++i;
      continue;
    }
    char* value = m_pText + i + 1;
    if (found < 3) {
      *parts[found] = value;
      char* end = std::strchr(value, '\r');
      if (end != nullptr) *end = '\0';
    } else {
      m_pDetails = value;
      ParseDetails();
    }
    ++found;
    // The two characters after a '=' are not examined.
    i += 3;
  }
  Log()->Log("Done BuildResponse", QnLog::kVerbose);
  return 0;
}

void QnJspResponse::ParseDetails() {
  Log()->Log("QnJspResponse::ParseDetails", QnLog::kNormal);
  // The split overwrites the separators, so a second pass would see just the first key. Existing
  // arrays mean that the work is done.
  if (m_ppKeys != nullptr) {
    Log()->Log("done ParseDetails", QnLog::kNormal);
    return;
  }
  m_nPairs = 0;
  if (m_pDetails == nullptr || *m_pDetails == '\0') return;

  int length = 0;
  int pairs = 0;
  // A leading '=' is not counted because the splitting loop starts one character later; both loops
  // must agree on this.
  for (const char* p = m_pDetails; *p != '\0' && *p != '\r'; ++p, ++length)
    if (*p == '=' && p != m_pDetails) ++pairs;
  m_nDetailsLength = length;
  m_nPairs = pairs;
  if (pairs == 0) return;

  m_ppKeys = new char*[pairs]();
  m_ppValues = new char*[pairs]();
  int key = 0;
  m_ppKeys[0] = m_pDetails;
  // Lets '\r' open a new key while the '\n' right after it does not.
  bool sawValue = false;
  for (char* p = m_pDetails + 1; *p != '\0'; ++p) {
    char c = *p;
    if (c == '=') {
      *p = '\0';
      m_ppValues[key] = p + 1;
      sawValue = true;
    } else if (c == '&') {
      *p = '\0';
      // The arrays hold one slot per counted '='. "a=1&flag&b=2" has two, so "a" and "flag" fill
      // them and the second '&' ends the split before "b".
      if (key + 1 >= pairs) break;
      m_ppKeys[++key] = p + 1;
    } else if (c == '\r' || c == '\n') {
      *p = '\0';
      if (sawValue) {
        sawValue = false;
        if (key + 1 >= pairs) break;
        m_ppKeys[++key] = p + 1;
      }
    }
  }
  Log()->Log("done ParseDetails", QnLog::kNormal);
}

char* QnJspResponse::GetDetails(const char* key) {
  Log()->Log("GetDetails: ", key, QnLog::kNormal);
  if (key == nullptr) return nullptr;
  if (m_ppKeys == nullptr) ParseDetails();
  if (m_ppKeys == nullptr) return nullptr;
  for (int i = 0; i < m_nPairs; ++i)
    if (m_ppKeys[i] != nullptr && std::strcmp(m_ppKeys[i], key) == 0) return m_ppValues[i];
  return nullptr;
}

bool QnJspResponse::IsStatusOk() const {
  return m_pStatusCode != nullptr && std::strcmp(m_pStatusCode, "200") == 0;
}
