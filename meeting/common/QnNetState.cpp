// The process-wide state of the network layer (one set per library, without
// locks), the settings every request reads, the log helpers its parts share
// and the connection a request sends on.
#include <cstring>
#include <string>
#include <vector>

#include "meeting/common/QnLog.h"
#include "meeting/common/QnMask.h"
#include "meeting/common/QnNetInternal.h"
#include "meeting/common/QnNetUtil.h"
#include "meeting/common/QnSettings.h"
#include "platform/tls.h"

namespace {

QnLog* Log() { return QnLog::GetInstance(); }

QnDevice* g_device = nullptr;
bool g_browserAgent = false;
// A guard against a request inside the SOCKS connect of the same thread's
// request: per thread, so that a request of another thread (the service's
// notices) neither sees nor clears it.
thread_local bool t_socksGuard = false;

const char kAgent[] = "VarzoOmno";
const char kBrowserAgent[] = "Mozilla/4.0 (compatible; MSIE 5.5; Windows NT 5.0; Varzo)";

}  // namespace

QnDevice* QnNetDevice() { return g_device; }
const char* QnNetAgent() { return g_browserAgent ? kBrowserAgent : kAgent; }
bool QnNetSocksGuard() { return t_socksGuard; }
void QnNetSetSocksGuard(bool on) { t_socksGuard = on; }

QnDevice* SetDevicePointer(QnDevice* device) {
  if (g_device == nullptr) g_device = device;
  return g_device != nullptr ? g_device : device;
}

void SelectUserAgent() {
  char agent[16] = {};
  QnSettings::GetInstance()->GetIEAgent(agent, sizeof agent);
  if (std::strcmp(agent, "1") == 0) g_browserAgent = true;
}

uint32_t QnNetReceiveTimeoutMs() {
  int seconds = QnSettings::GetInstance()->GetIntSetting("RecvTimeout", 30, false);
  if (seconds <= 0) seconds = 30;
  if (seconds > 3600) seconds = 3600;
  return static_cast<uint32_t>(seconds) * 1000u;
}

uint32_t QnNetExchangeTimeoutMs() { return QnNetReceiveTimeoutMs() * 4u; }

std::string QnNetCaFile() {
  char path[1024];
  QnSettings::GetInstance()->GetSetting("CAFile", "", path, sizeof path, false);
  return path;
}

void QnNetLogMasked(const char* label, const char* text, int level) {
  std::string masked = QnMaskSecrets(text);
  Log()->Log(label, masked.c_str(), level);
}

void QnNetLogReceiveError(const char* label, bool timedOut) {
  Log()->Log(label, -1, QnLog::kError);
  if (timedOut) Log()->Log(label, "timed out (RecvTimeout)", QnLog::kError);
}

void QnNetLogTlsErrors(const platform::TlsConnection* tls, const std::vector<std::string>& errors) {
  const std::vector<std::string>& texts = tls != nullptr ? tls->errors() : errors;
  for (const std::string& text : texts) Log()->Log("SSL_write error:", text.c_str(), QnLog::kNormal);
}

bool QnNetLink::Send(const char* data, size_t size, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  // A TLS connection waits as long for each bit of progress: its time-out
  // is "RecvTimeout" too.
  if (tls != nullptr) return tls->WriteAll(data, size);
  int error = platform::SendAllWithin(*socket, data, size, QnNetReceiveTimeoutMs());
  if (error != 0 && timedOut != nullptr) *timedOut = platform::IsTimeoutError(error);
  return error == 0;
}
