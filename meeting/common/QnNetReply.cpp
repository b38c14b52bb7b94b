// The reading of a reply: chunk by chunk into the stream, within a bound of
// size and of time for the whole reply. The reply's first bytes are held
// until they tell whether a head ("HTTP/1") opens it, and that head until
// it ends, however it comes apart on its way; only the head, up to its
// empty line, is searched for the answers that refuse the request. A reply
// whose head gives a Content-Length ends with that many body bytes (the
// peer may keep the connection open) and fails when the peer ends it
// sooner; a head whose Content-Length lines disagree fails the reply.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "meeting/common/QnDevice.h"
#include "meeting/common/QnLog.h"
#include "meeting/common/QnNetInternal.h"
#include "meeting/common/QnNetUtil.h"
#include "meeting/common/QnText.h"
#include "meeting/common/QnTextStream.h"
#include "platform/tls.h"

namespace {

QnLog* Log() { return QnLog::GetInstance(); }

const uint64_t kNoLength = std::numeric_limits<uint64_t>::max();

// The value of one "Content-Length" line's value from `at` (digits only,
// blanks around them), or kNoLength. A value too large to count stays
// larger than any body.
uint64_t LengthValue(const std::string& head, size_t at) {
  at = head.find_first_not_of(" \t", at);
  uint64_t value = 0;
  size_t digits = 0;
  for (; at < head.size() && head[at] >= '0' && head[at] <= '9'; ++at, ++digits)
    value = value > kNoLength / 20 ? kNoLength / 2 : value * 10 + (head[at] - '0');
  at = head.find_first_not_of(" \t\r", at);
  return digits > 0 && (at == std::string::npos || head[at] == '\n') ? value : kNoLength;
}

// The length the head's "Content-Length" lines (name without regard to
// case) give the body, or kNoLength. Lines that give the same value count
// as one; `differing` tells lines that disagree, which make the head
// malformed.
uint64_t ContentLengthOf(const std::string& head, bool* differing) {
  static const char kName[] = "Content-Length";
  const size_t n = sizeof kName - 1;
  *differing = false;
  bool found = false;
  uint64_t length = kNoLength;
  for (size_t line = head.find('\n'); line != std::string::npos; line = head.find('\n', line)) {
    ++line;
    if (line + n >= head.size() || !QnEqualNoCase(head.data() + line, n, kName) ||
        head[line + n] != ':')
      continue;
    uint64_t value = LengthValue(head, line + n + 1);
    if (found && value != length) *differing = true;
    found = true;
    length = value;
  }
  return *differing ? kNoLength : length;
}

int ClampedInt(uint64_t value) {
  return value > static_cast<uint64_t>(std::numeric_limits<int>::max())
             ? std::numeric_limits<int>::max()
             : static_cast<int>(value);
}

const char kHttp[] = "HTTP/1";
const size_t kHttpSize = sizeof kHttp - 1;

// True once the reply's first bytes tell whether a head opens it: they are
// as many as "HTTP/1", or they already differ from it.
bool OpeningTells(const std::string& text) {
  return text.size() >= kHttpSize || std::memcmp(text.data(), kHttp, text.size()) != 0;
}

bool BeginsAsHead(const char* data, size_t size) {
  return size >= kHttpSize && std::memcmp(data, kHttp, kHttpSize) == 0;
}

}  // namespace

// The reply of a read request, chunk by chunk, into the stream; the read's
// result. `lastChunk` receives the last chunk, `head` the reply's head.
// Without a stream only the head is wanted: the read stops once it is in.
int QnNetUtil::ReadReply(platform::Socket socket, platform::TlsConnection* tls, const char* host,
                         QnTextStream* stream, char* buffer, std::string* lastChunk,
                         std::string* head, std::string* statusLine) {
  QnDevice* device = QnNetDevice();
  const uint32_t step = QnNetReceiveTimeoutMs();
  const uint32_t bound = QnNetExchangeTimeoutMs();
  const QnNetDeadline deadline(bound);
  int result = -1;
  // Where the reply stands: its first bytes, too few yet to tell a head
  // from a body; its own head, held until it ends; or its body.
  enum class Part { kOpening, kHead, kBody };
  Part part = Part::kOpening;
  bool judged = false;     // the reply's head has been searched for a refusal
  bool laterHead = false;  // a later chunk that began as a head holds it back
  uint64_t bodyFrom = 0;
  uint64_t contentLength = kNoLength;
  uint64_t received = 0;
  statusLine->clear();
  Log()->Log("Entering ConnectRequest read", QnLog::kNormal);
  const size_t room = static_cast<size_t>(kRequestBufferSize - 1);
  auto toStream = [&](const char* data, size_t size) {
    if (stream != nullptr && size > 0) stream->Write(data, size);
  };
  // Keeps the first line of the reply's head as the reply's status line,
  // then searches the head, up to its empty line (all of it while none has
  // come), for an answer that refuses the request. True when it holds one:
  // the read fails, and the line of that answer, from the answer on,
  // becomes the last status line.
  auto refused = [&] {
    judged = true;
    // As a status line is recorded: up to its line feed and the carriage
    // return before it, or all of it when no line feed has come.
    const size_t feed = head->find('\n');
    *statusLine = head->substr(0, feed);
    if (feed != std::string::npos && !statusLine->empty() && statusLine->back() == '\r')
      statusLine->pop_back();
    if (statusLine->size() > kStatusLineSize - 1) statusLine->resize(kStatusLineSize - 1);
    size_t end = QnNetHeadEnd(head->data(), head->size());
    size_t at = 0;
    QnNetRefusal refusal =
        QnNetFindRefusal(head->data(), end != std::string::npos ? end : head->size(), &at);
    if (refusal == QnNetRefusal::kNone) return false;
    if (refusal == QnNetRefusal::kCredentials) {
      Log()->Log("======!!!Credentials required for proxy!!!======", QnLog::kNormal);
      if (device != nullptr) device->SetProxyCredsNeeded(true);
    } else {
      Log()->Log(refusal == QnNetRefusal::kForbidden ? "======!!!Forbidden Server!!!======>"
                                                     : "======!!!Proxy Error !!!======>",
                 host, QnLog::kNormal);
    }
    SetLastStatusLine(head->c_str() + at);
    result = -1;
    return true;
  };
  // The reply's head grew by the last chunk (it held `held` bytes before).
  // It is judged once its empty line is in, and ends at its first CR LF CR
  // LF; the bytes after that are body. False when the read ends here.
  auto headGrew = [&](size_t held) {
    if (!judged && QnNetHeadEnd(head->data(), head->size()) != std::string::npos && refused())
      return false;
    size_t end = head->find("\r\n\r\n", held >= 3 ? held - 3 : 0);
    if (end == std::string::npos) {
      if (head->size() < static_cast<size_t>(kRequestBufferSize)) return true;
      // No end in sight: the text is taken as it comes.
      if (!judged && refused()) return false;
      part = Part::kBody;
      if (stream == nullptr) {
        result = 0;
        return false;
      }
      toStream(head->data(), head->size());
      return true;
    }
    part = Part::kBody;
    bodyFrom = end + 4;
    std::string rest = head->substr(end + 4);
    head->resize(end + 4);
    bool differing = false;
    contentLength = ContentLengthOf(*head, &differing);
    if (differing) {
      Log()->Log("ConnectRequest(): the reply's head gives differing Content-Length values",
                 QnLog::kError);
      return false;
    }
    // Bytes past the body's end are no part of the reply.
    if (contentLength != kNoLength && rest.size() > contentLength)
      rest.resize(static_cast<size_t>(contentLength));
    received = bodyFrom + rest.size();
    if (stream == nullptr) {
      result = 0;  // the head is in: nothing more is wanted
      return false;
    }
    toStream(rest.data(), rest.size());
    return true;
  };
  // Once the head has given the body's length, the reply is complete with
  // that many bytes after it: a server that keeps the connection open (as
  // HTTP/1.1 servers do) need not close it to end the reply.
  auto bodyEnd = [&] { return contentLength == kNoLength ? kNoLength : bodyFrom + contentLength; };
  for (;;) {
    if (received >= bodyEnd()) {
      if (laterHead) toStream(head->data(), head->size());
      Log()->Log("ConnectRequest(): the reply is complete by its Content-Length", QnLog::kNormal);
      result = 0;
      break;
    }
    char* chunk = buffer;
    long n = 0;
    bool failed = false, timedOut = false, closed = false, withoutNotify = false;
    const uint32_t wait = deadline.WaitMs(step);
    if (wait == 0) {
      failed = timedOut = true;
    } else if (tls != nullptr) {
      size_t count = 0;
      platform::TlsReadStatus status = tls->Read(chunk, room, &count, wait);
      if (status == platform::TlsReadStatus::Data) {
        n = static_cast<long>(count);
      } else if (status == platform::TlsReadStatus::Closed ||
                 status == platform::TlsReadStatus::ClosedWithoutNotify) {
        closed = true;
        withoutNotify = status == platform::TlsReadStatus::ClosedWithoutNotify;
      } else {
        failed = true;
        timedOut = status == platform::TlsReadStatus::TimedOut;
      }
    } else {
      int error = 0;
      n = platform::ReceiveSome(socket, chunk, room, wait, &error);
      if (n == 0) closed = true;
      if (n < 0) {
        failed = true;
        timedOut = platform::IsTimeoutError(error);
      }
    }
    if (failed) {
      QnNetLogReceiveError("ConnectRequest(): recv error, nRet", timedOut);
      // A wait cut short by the bound that then timed out is the bound's.
      if (timedOut && wait < step)
        Log()->Log("ConnectRequest(): the reply took longer than its bound in ms: ",
                   static_cast<int>(bound), QnLog::kError);
      if (tls != nullptr) QnNetLogTlsErrors(tls, {});
      // The head as far as it came still tells a refusal.
      if (part == Part::kHead && !judged) refused();
      result = -1;
      break;
    }
    if (closed) {
      Log()->Log("ConnectRequest(): recv returns 0, graceful closure", QnLog::kNormal);
      // What came is judged as it is: bytes too few to tell are body, and
      // a head without end is taken whole unless it refuses.
      if (part == Part::kHead && !judged && refused()) break;
      if (part != Part::kBody || laterHead) toStream(head->data(), head->size());
      if (part == Part::kOpening) head->clear();
      result = 0;
      if (contentLength != kNoLength && received - bodyFrom < contentLength) {
        Log()->Log("ConnectRequest(): the reply ended before its Content-Length of ",
                   ClampedInt(contentLength), QnLog::kError);
        result = -1;
      } else if (withoutNotify && contentLength == kNoLength) {
        // Without a length, only close_notify tells the end of a reply from
        // a connection cut by someone else.
        Log()->Log("ConnectRequest(): the TLS connection ended without close_notify", QnLog::kError);
        result = -1;
      }
      break;
    }
    // Bytes past the body's end are no part of the reply.
    if (received + static_cast<uint64_t>(n) > bodyEnd()) n = static_cast<long>(bodyEnd() - received);
    received += static_cast<uint64_t>(n);
    if (received > kReplySizeLimit) {
      Log()->Log("ConnectRequest(): the reply is larger than the bound of ",
                 static_cast<int>(kReplySizeLimit), QnLog::kError);
      result = -1;
      break;
    }
    chunk[n] = '\0';
    lastChunk->assign(chunk, static_cast<size_t>(n));
    QnNetLogMasked("ConnectRequest(): received szBuffer", chunk, QnLog::kNormal);
    Log()->Log("\tnRet: ", static_cast<int>(n), QnLog::kNormal);
    const size_t size = static_cast<size_t>(n);
    if (part == Part::kOpening) {
      head->append(chunk, size);
      if (!OpeningTells(*head)) continue;
      if (BeginsAsHead(head->data(), head->size())) {
        part = Part::kHead;
        if (!headGrew(0)) break;
        continue;
      }
      // No head opens the reply: what came is body.
      part = Part::kBody;
      std::string opening;
      opening.swap(*head);
      if (stream == nullptr) {
        result = 0;
        break;
      }
      toStream(opening.data(), opening.size());
      continue;
    }
    if (part == Part::kHead) {
      size_t held = head->size();
      head->append(chunk, size);
      if (!headGrew(held)) break;
      continue;
    }
    // The body. A later chunk that begins as a head loses that head too; it
    // is no answer of the server's and refuses nothing.
    if (BeginsAsHead(chunk, size)) {
      if (laterHead) toStream(head->data(), head->size());
      size_t end = QnNetFind(chunk, size, "\r\n\r\n");
      laterHead = end == std::string::npos;
      if (laterHead) {
        head->assign(chunk, size);
      } else {
        head->assign(chunk, end + 4);
        toStream(chunk + end + 4, size - end - 4);
      }
      continue;
    }
    if (laterHead) {
      // The rest of a head that began in an earlier chunk: its end may
      // straddle the two.
      size_t held = head->size();
      head->append(chunk, size);
      size_t end = head->find("\r\n\r\n", held >= 3 ? held - 3 : 0);
      if (end != std::string::npos) {
        laterHead = false;
        size_t from = end + 4 - held;
        head->resize(end + 4);
        toStream(chunk + from, size - from);
      } else if (head->size() >= static_cast<size_t>(kRequestBufferSize)) {
        laterHead = false;  // no end in sight: take the text as it comes
        toStream(head->data(), head->size());
      }
      continue;
    }
    toStream(chunk, size);
  }
  return result;
}
