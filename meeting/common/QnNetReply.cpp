// The reading of a reply: chunk by chunk into the stream, each chunk that
// begins "HTTP/1" taken as a head (its refusals end the read, the rest loses
// its head), within a bound of size and of time for the whole reply. A
// reply whose head gives a Content-Length ends with that many body bytes
// (the peer may keep the connection open) and fails when the peer ends it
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

// Which of the three answers that end a read the chunk holds, if any.
enum class Refusal { kNone, kCredentials, kForbidden, kProxyError };

Refusal FindRefusal(const char* chunk) {
  if (std::strstr(chunk, "HTTP/1.0 407") || std::strstr(chunk, "HTTP/1.1 407"))
    return Refusal::kCredentials;
  if (std::strstr(chunk, "HTTP/1.0 403") || std::strstr(chunk, "HTTP/1.1 403"))
    return Refusal::kForbidden;
  if (std::strstr(chunk, "HTTP/1.0 502") || std::strstr(chunk, "HTTP/1.1 502"))
    return Refusal::kProxyError;
  return Refusal::kNone;
}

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

}  // namespace

// The reply of a read request, chunk by chunk, into the stream; the read's
// result. `lastChunk` receives the last chunk, `head` the reply's head.
// Without a stream only the head is wanted: the read stops once it is in.
int QnNetUtil::ReadReply(platform::Socket socket, platform::TlsConnection* tls, const char* host,
                         QnTextStream* stream, char* buffer, std::string* lastChunk,
                         std::string* head) {
  QnDevice* device = QnNetDevice();
  const uint32_t step = QnNetReceiveTimeoutMs();
  const uint32_t bound = QnNetExchangeTimeoutMs();
  const QnNetDeadline deadline(bound);
  int result = -1;
  bool inHead = false;  // the head goes on in the next chunk
  // The head that opens the reply: whether it is still being read, where
  // the body after it begins, and the length it gives the body.
  bool replyHeadOpen = false;
  uint64_t bodyFrom = 0;
  uint64_t contentLength = kNoLength;
  uint64_t received = 0;
  Log()->Log("Entering ConnectRequest read", QnLog::kNormal);
  const size_t room = static_cast<size_t>(kRequestBufferSize - 1);
  // A head held back that turns out to have no end is text like any other:
  // it goes to the stream whole.
  auto releaseHead = [&] {
    if (inHead && stream != nullptr) stream->Write(head->data(), head->size());
    inHead = false;
    replyHeadOpen = false;
  };
  // The reply's own head (when it is the one being read) ended `at` bytes
  // into the reply; false when that head is malformed.
  auto headEnded = [&](uint64_t at) {
    if (!replyHeadOpen) return true;
    replyHeadOpen = false;
    bodyFrom = at;
    bool differing = false;
    contentLength = ContentLengthOf(*head, &differing);
    if (differing)
      Log()->Log("ConnectRequest(): the reply's head gives differing Content-Length values",
                 QnLog::kError);
    return !differing;
  };
  // Once the head has given the body's length, the reply is complete with
  // that many bytes after it: a server that keeps the connection open (as
  // HTTP/1.1 servers do) need not close it to end the reply.
  auto bodyEnd = [&] { return contentLength == kNoLength ? kNoLength : bodyFrom + contentLength; };
  for (;;) {
    if (received >= bodyEnd()) {
      releaseHead();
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
      result = -1;
      break;
    }
    if (closed) {
      releaseHead();
      Log()->Log("ConnectRequest(): recv returns 0, graceful closure", QnLog::kNormal);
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
    const uint64_t before = received;
    // Bytes past the body's end are no part of the reply.
    auto cutAtBodyEnd = [&](uint64_t start) {
      if (start + static_cast<uint64_t>(n) > bodyEnd()) n = static_cast<long>(bodyEnd() - start);
      received = start + static_cast<uint64_t>(n);
    };
    cutAtBodyEnd(before);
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
    if (std::strncmp(chunk, "HTTP/1", 6) != 0) {
      size_t from = 0;
      if (inHead) {
        // The rest of a head that began in an earlier chunk: its end may
        // straddle the two.
        size_t held = head->size();
        head->append(chunk, static_cast<size_t>(n));
        size_t end = head->find("\r\n\r\n", held >= 3 ? held - 3 : 0);
        if (end != std::string::npos) {
          inHead = false;
          from = end + 4 - held;
          head->resize(end + 4);
          if (!headEnded(before + from)) break;
          cutAtBodyEnd(before);
        } else if (head->size() < static_cast<size_t>(kRequestBufferSize)) {
          continue;
        } else {
          releaseHead();  // no end in sight: take the text as it comes
          continue;
        }
      }
      if (stream != nullptr) {
        stream->Write(chunk + from, static_cast<size_t>(n) - from);
      } else {
        result = 0;  // the head is in (or there is none): nothing more is wanted
        break;
      }
      continue;
    }
    releaseHead();
    // Only the head at the reply's very beginning is the reply's own.
    replyHeadOpen = before == 0;
    Refusal refusal = FindRefusal(chunk);
    if (refusal == Refusal::kCredentials) {
      Log()->Log("======!!!Credentials required for proxy!!!======", QnLog::kNormal);
      if (device != nullptr) device->SetProxyCredsNeeded(true);
      SetLastStatusLine(chunk);
      result = -1;
      break;
    }
    if (refusal == Refusal::kForbidden || refusal == Refusal::kProxyError) {
      Log()->Log(refusal == Refusal::kForbidden ? "======!!!Forbidden Server!!!======>"
                                                : "======!!!Proxy Error !!!======>",
                 host, QnLog::kNormal);
      SetLastStatusLine(chunk);
      result = -1;
      break;
    }
    size_t body = QnNetFind(chunk, static_cast<size_t>(n), "\r\n\r\n");
    if (body == std::string::npos) {
      // The head may go on in the next chunk: held back until its end shows.
      head->assign(chunk, static_cast<size_t>(n));
      inHead = true;
      continue;
    }
    head->assign(chunk, body + 4);
    if (!headEnded(before + body + 4)) break;
    cutAtBodyEnd(before);
    if (stream == nullptr) {
      result = 0;
      break;
    }
    stream->Write(chunk + body + 4, static_cast<size_t>(n) - body - 4);
  }
  return result;
}
