// What the parts of the network layer share inside the library: the
// process-wide state, the agent, the time-outs, the masked log, the
// connection a request sends on and the files of an upload.
#pragma once
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sockets.h"

class QnDevice;
namespace platform {
class TlsConnection;
}

// The device of SetDevicePointer, or null.
QnDevice* QnNetDevice();
// "VarzoOmno", or the browser's agent once SelectUserAgent set the flag.
const char* QnNetAgent();
// The SOCKS guard: set while a plain request of the calling thread is
// inside its SOCKS connect.
bool QnNetSocksGuard();
void QnNetSetSocksGuard(bool on);
// Every receive waits at most the setting "RecvTimeout" (seconds, default 30).
uint32_t QnNetReceiveTimeoutMs();
// A whole exchange with a peer (a reply's head and body, a proxy's answer, a
// hand-shake) takes at most four times "RecvTimeout", so that a peer that
// trickles its bytes cannot hold a request for ever.
uint32_t QnNetExchangeTimeoutMs();

// The time left of one exchange's bound.
class QnNetDeadline {
 public:
  explicit QnNetDeadline(uint32_t total_ms)
      : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(total_ms)) {}
  // What one wait may take now: the smaller of `step_ms` and what is left;
  // 0 once the bound has passed.
  uint32_t WaitMs(uint32_t step_ms) const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end_ - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return 0;
    return left < static_cast<long long>(step_ms) ? static_cast<uint32_t>(left) : step_ms;
  }
  bool Passed() const { return std::chrono::steady_clock::now() >= end_; }

 private:
  std::chrono::steady_clock::time_point end_;
};

// The CA file of the setting "CAFile"; empty for the system's trust store.
std::string QnNetCaFile();

// Logs the label with the text through the shared masking routine.
void QnNetLogMasked(const char* label, const char* text, int level);
// Logs a failed receive: the label with -1 (level 1) and, for a time-out,
// its own line.
void QnNetLogReceiveError(const char* label, bool timedOut);

// True when the text holds a carriage return or line feed (which would end
// a request line or header early).
bool QnNetHasLineBreak(const char* text);
// The position of `needle` in the first `length` bytes of `data`, or npos.
size_t QnNetFind(const char* data, size_t length, const char* needle);

// Where the head at the start of `data` ends: just past its first empty
// line (a line feed followed by a line feed, or by CR LF); npos while no
// empty line has come.
size_t QnNetHeadEnd(const char* data, size_t length);

// The answers of a server or proxy that refuse a request.
enum class QnNetRefusal { kNone, kCredentials, kForbidden, kProxyError };
// The refusal that the first `length` bytes of a head hold: "HTTP/1.0 407"
// or "HTTP/1.1 407" before 403 before 502. `at` (optional) receives where
// the first text of that code stands: the status line to record begins
// there, so that it reads back as the refusal's own code.
QnNetRefusal QnNetFindRefusal(const char* head, size_t length, size_t* at = nullptr);

// Logs the library's error texts of the connection, or `errors` when there
// is no connection (a failed hand-shake).
void QnNetLogTlsErrors(const platform::TlsConnection* tls, const std::vector<std::string>& errors);

// The connection a request sends on: the socket, or TLS on it.
struct QnNetLink {
  platform::Socket* socket;
  platform::TlsConnection* tls;

  // True when every byte went out. Each wait for the peer to take more
  // lasts at most "RecvTimeout"; `timedOut` (optional) tells a peer that
  // stopped taking them from one that failed.
  bool Send(const char* data, size_t size, bool* timedOut = nullptr);
};

// A file of an upload, with the size it had when the upload was measured: a
// log that grows meanwhile is sent only up to that size, so that the body
// keeps the length announced.
struct QnNetLogFile {
  const char* name;
  uint64_t size;
};
// The files that the upload name stands for and that exist as regular files.
std::vector<QnNetLogFile> QnNetLogFilesOf(const char* fileName);
uint64_t QnNetTotalSize(const std::vector<QnNetLogFile>& files);
// Sends the files piece by piece through the buffer; the bytes read.
// `sent` (optional) becomes false when a send failed, which ends the upload.
long QnNetSendFiles(char* buffer, int size, QnNetLink& link, const std::vector<QnNetLogFile>& files,
                    bool* sent = nullptr);
