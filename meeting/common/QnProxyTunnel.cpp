// Routes through the browser's proxy: the HTTP CONNECT tunnel, the SOCKS5
// connect, and the report that tells the broker what proxy was found.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "meeting/common/QnBrokerPages.h"
#include "meeting/common/QnDevice.h"
#include "meeting/common/QnJspResponse.h"
#include "meeting/common/QnLog.h"
#include "meeting/common/QnMask.h"
#include "meeting/common/QnNetInternal.h"
#include "meeting/common/QnNetUtil.h"
#include "meeting/common/QnSettings.h"

namespace {

QnLog* Log() { return QnLog::GetInstance(); }
QnSettings* Settings() { return QnSettings::GetInstance(); }

const char kConnectForm[] = "CONNECT %s:%d HTTP/1.0\nUser-Agent: %s\nPragma: no-cache\n%s%s\n\n";
const char kCredsLabel[] = "Proxy-Authorization: Basic ";

// True when the setting reads exactly `value`.
bool SettingIs(const char* key, const char* value) {
  char text[256];
  Settings()->GetSetting(key, "0", text, sizeof text, false);
  return std::strcmp(text, value) == 0;
}

// "proxyRecorded" present with no value (empty or one blank).
bool ProxyRecordedUnset() {
  std::unique_ptr<char[]> text(Settings()->GetSetting("proxyRecorded"));
  return text == nullptr;
}

bool DeviceHasNoIdentifier() { return SettingIs("DeviceSID", "None"); }

void MarkRecorded() { Settings()->WriteSetting("proxyRecorded", "1"); }

// Reads a proxy's answer to CONNECT until the end of its head, within the
// buffer and within the bound of one exchange: the count, 0 when the proxy
// closed first, or -1 (also when the head did not end within the buffer,
// `overflow`, or the bound, `late`).
long ReadProxyAnswer(platform::Socket socket, char* buffer, size_t size, bool* timedOut,
                     bool* overflow, bool* late) {
  size_t total = 0;
  const uint32_t step = QnNetReceiveTimeoutMs();
  const QnNetDeadline deadline(QnNetExchangeTimeoutMs());
  buffer[0] = '\0';
  for (;;) {
    if (total + 1 >= size) {
      *overflow = true;
      return -1;
    }
    const uint32_t wait = deadline.WaitMs(step);
    if (wait == 0) {
      *timedOut = *late = true;
      return -1;
    }
    int error = 0;
    long n = platform::ReceiveSome(socket, buffer + total, size - 1 - total, wait, &error);
    if (n < 0) {
      *timedOut = platform::IsTimeoutError(error);
      *late = *timedOut && wait < step;  // the bound cut the wait short
      if (total == 0 || *late) return -1;
      break;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
    buffer[total] = '\0';
    if (std::strstr(buffer, "\r\n\r\n") != nullptr || std::strstr(buffer, "\n\n") != nullptr)
      break;
  }
  return static_cast<long>(total);
}

// The sizes of the SOCKS5 answers: the method choice and the user name and
// password status are two bytes; a connect reply is at least seven (a name
// of no characters as its address), and its first five tell its length.
constexpr int kSocksShortAnswer = 2;
constexpr int kSocksReplyLeast = 7;
constexpr int kSocksReplyHead = 5;
// The method choice that accepts none of the methods offered.
constexpr unsigned char kSocksNoMethod = 0xFF;

// Receives on until `buffer` holds `want` bytes of one answer (it holds
// `have`) or the answer's bound has passed: a proxy may send an answer in
// pieces. The count in the end; fewer than `want` when the proxy ended or
// stalled first, and a failed first receive (below 0) as it was.
int ReadAnswerRest(platform::Socket socket, unsigned char* buffer, int have, int want,
                   const QnNetDeadline& deadline) {
  const uint32_t step = QnNetReceiveTimeoutMs();
  while (have >= 0 && have < want) {
    const uint32_t wait = deadline.WaitMs(step);
    if (wait == 0) {
      Log()->Log("EstablishSocksConnect(): the answer took longer than its bound in ms: ",
                 static_cast<int>(QnNetExchangeTimeoutMs()), QnLog::kError);
      break;
    }
    int error = 0;
    long n = platform::ReceiveSome(socket, buffer + have, static_cast<size_t>(want - have), wait,
                                   &error);
    if (n < 0)
      QnNetLogReceiveError("SendRecvBuffer(): recv error, nRet", platform::IsTimeoutError(error));
    if (n <= 0) break;
    have += static_cast<int>(n);
  }
  return have;
}

// The whole length of a connect reply from its first five bytes, which its
// address type decides: 0 for a type that gives none.
int SocksReplyLength(const unsigned char* reply) {
  switch (reply[3]) {
    case 0x01:  // IPv4
      return 10;
    case 0x03:  // a name, after its length
      return 7 + reply[4];
    case 0x04:  // IPv6
      return 22;
    default:
      return 0;
  }
}

// Sends a SOCKS5 request, receives at most `first` bytes of its answer and
// reads on until it holds `want`, within the answer's bound: the count read
// (as SendRecvBuffer gives it).
int SocksExchange(platform::Socket& socket, unsigned char* buffer, int length, int first,
                  int want, const QnNetDeadline& deadline) {
  if (socket == platform::kNoSocket) return -1;
  int n = QnNetUtil::SendRecvBuffer(socket, buffer, length, first);
  return ReadAnswerRest(socket, buffer, n, want, deadline);
}

// The bound of one answer, from when its request goes out.
QnNetDeadline AnswerBound() { return QnNetDeadline(QnNetExchangeTimeoutMs()); }

}  // namespace

int QnNetUtil::CopyBytes(void* destination, const void* source, int count) {
  if (count <= 0) return 0;
  std::memmove(destination, source, static_cast<size_t>(count));
  return count;
}

int QnNetUtil::SendRecvBuffer(platform::Socket& socket, unsigned char* buffer, int length,
                              int size) {
  if (platform::SendAllWithin(socket, buffer, static_cast<size_t>(length),
                              QnNetReceiveTimeoutMs()) != 0) {
    Log()->Log("SendRecvBuffer(): error on send", QnLog::kError);
    platform::ResetSocket(socket);
    socket = platform::kNoSocket;
    return -1;
  }
  std::string shown = QnMaskSocksAuth(buffer, length);
  Log()->Log("SendRecvBuffer() sent", shown.c_str(), QnLog::kNormal);
  Log()->Log("SendRecvBuffer read", QnLog::kNormal);
  int error = 0;
  long n = platform::ReceiveSome(socket, buffer, static_cast<size_t>(size),
                                 QnNetReceiveTimeoutMs(), &error);
  if (n < 0) QnNetLogReceiveError("SendRecvBuffer(): recv error, nRet", platform::IsTimeoutError(error));
  return static_cast<int>(n);
}

bool QnNetUtil::EstablishProxyConnect(const char* host, uint16_t port, const char* credsBase64,
                                      platform::Socket& socket) {
  QnDevice* device = QnNetDevice();
  char buffer[kHandshakeBufferSize];
  if (QnNetHasLineBreak(host) || QnNetHasLineBreak(credsBase64)) {
    Log()->Log("EstablishProxyConnect(): a line break in the host or credentials", QnLog::kError);
    return false;
  }
  // The target (which may come from a broker's reply) is of any length:
  // snprintf gives the length the whole request would have had, and only a
  // request that fits is used.
  int length = std::snprintf(buffer, sizeof buffer, kConnectForm, host, port, QnNetAgent(),
                             credsBase64 != nullptr ? kCredsLabel : "",
                             credsBase64 != nullptr ? credsBase64 : "");
  if (length <= 0 || length >= static_cast<int>(sizeof buffer)) {
    Log()->Log("EstablishProxyConnect(): the request does not fit its buffer of ",
               kHandshakeBufferSize, QnLog::kError);
    return false;
  }
  // Without credentials the empty credentials line already ends the head;
  // the last line feed would go through the tunnel ahead of the target's
  // own bytes and break a TLS hand-shake, so it is not sent.
  if (credsBase64 == nullptr) buffer[--length] = '\0';
  if (platform::SendAllWithin(socket, buffer, static_cast<size_t>(length),
                              QnNetReceiveTimeoutMs()) != 0) {
    Log()->Log("ConnectRequest(): error on GET send", QnLog::kError);
    platform::ResetSocket(socket);
    socket = platform::kNoSocket;
    return false;
  }
  QnNetLogMasked("EstablishProxyConnect() sent", buffer, QnLog::kNormal);
  Log()->Log("EstablishProxyConnect read", QnLog::kNormal);

  bool timedOut = false, overflow = false, late = false;
  long n = ReadProxyAnswer(socket, buffer, sizeof buffer, &timedOut, &overflow, &late);
  if (overflow) {
    // The head goes on past the buffer: the rest of it would go through
    // the tunnel as the target's bytes. Looked at, but never a success.
    Log()->Log("EstablishProxyConnect(): the answer does not fit its buffer of ",
               kHandshakeBufferSize, QnLog::kError);
  } else if (n < 0) {
    buffer[0] = '\0';
    QnNetLogReceiveError("EstablishProxyConnect(): recv error, nRet", timedOut);
    if (late)
      Log()->Log("EstablishProxyConnect(): the answer took longer than its bound in ms: ",
                 static_cast<int>(QnNetExchangeTimeoutMs()), QnLog::kError);
  } else if (n == 0) {
    Log()->Log("EstablishProxyConnect(): recv returns 0, graceful closure", QnLog::kNormal);
  } else {
    Log()->Log("EstablishProxyConnect(): nRet: ", static_cast<int>(n), QnLog::kNormal);
    QnNetLogMasked("Buffer: ", buffer, QnLog::kNormal);
  }
  const char* answer = buffer;
  // Only the answer's head, up to its empty line, is the proxy's answer:
  // what may follow it in the same segment decides nothing.
  const size_t answerSize = std::strlen(answer);
  size_t headSize = QnNetHeadEnd(answer, answerSize);
  if (headSize == std::string::npos) headSize = answerSize;

  char* line = GetHeaderValue(answer, "Server");
  if (line == nullptr) line = GetHeaderValue(answer, "Via");
  if (line != nullptr && device != nullptr) device->SetProxyModel(line);
  delete[] line;

  bool ok = false;
  size_t refusedAt = 0;
  QnNetRefusal refusal = QnNetRefusal::kNone;
  if (!overflow && (QnNetFind(answer, headSize, "HTTP/1.0 200") != std::string::npos ||
                    QnNetFind(answer, headSize, "HTTP/1.1 200") != std::string::npos ||
                    QnNetFind(answer, headSize, "HTTP/1.0  200") != std::string::npos ||
                    QnNetFind(answer, headSize, "HTTP/1.1  200") != std::string::npos)) {
    ok = true;
    if (device != nullptr) device->SetProxyTunnelOk(true);
  } else {
    refusal = QnNetFindRefusal(answer, headSize, &refusedAt);
  }
  if (refusal == QnNetRefusal::kCredentials) {
    if (device != nullptr) device->SetProxyCredsNeeded(true);
    Log()->Log("!!!>>>EstablishProxyConnect(): Creds needed<<<!!!", QnLog::kNormal);
  } else if (refusal == QnNetRefusal::kForbidden) {
    Log()->Log("======!!!Forbidden Server!!!======>", host, QnLog::kNormal);
  } else if (refusal == QnNetRefusal::kProxyError) {
    Log()->Log("======!!!Proxy Error !!!======>", host, QnLog::kNormal);
  }
  // The status line recorded is the line that refused, from its answer on.
  if (refusal != QnNetRefusal::kNone) SetLastStatusLine(answer + refusedAt);

  // Until the broker has accepted one report; a success only while the
  // device has no identifier yet.
  if (!SettingIs("proxyRecorded", "1") && (!ok || DeviceHasNoIdentifier())) {
    const char* model = device != nullptr && device->GetProxyModel()[0] != '\0'
                            ? device->GetProxyModel()
                            : "http";
    std::string id = model;  // the report may run a request that changes the model
    if (RecordHttpProxy("util estbProxy", id.c_str(), answer, false)) MarkRecorded();
  }
  return ok;
}

bool QnNetUtil::EstablishSocksConnect(const char* host, uint16_t port, const char* /*creds*/,
                                      platform::Socket& socket) {
  QnDevice* device = QnNetDevice();
  uint32_t address = 0;
  if (!platform::ParseIpv4(host != nullptr ? host : "", &address)) {
    Log()->Log("in inaddr_none", QnLog::kNormal);
    int error = platform::ResolveIpv4(host != nullptr ? host : "", &address);
    if (error != 0) {
      Log()->Log("gethostbyname error: ", error, QnLog::kError);
      return false;
    }
  }
  const char* creds = device != nullptr ? device->GetProxyCreds() : nullptr;
  unsigned char buffer[kHandshakeBufferSize];

  // Greeting: one method, user name and password when there are
  // credentials, else none.
  buffer[0] = 0x05;
  buffer[1] = 0x01;
  buffer[2] = creds != nullptr ? 0x02 : 0x00;
  int n = SocksExchange(socket, buffer, 3, kSocksShortAnswer, kSocksShortAnswer, AnswerBound());
  if (n >= 2 && buffer[0] == 0x05 && buffer[1] == 0x02) {
    const char* colon = creds != nullptr ? std::strchr(creds, ':') : nullptr;
    if (colon == nullptr) {
      Log()->Log("EstablishSocksConnect: Creds null", QnLog::kNormal);
      return false;
    }
    size_t userLength = static_cast<size_t>(colon - creds);
    size_t passwordLength = std::strlen(colon + 1);
    if (userLength > 255 || passwordLength > 255) {
      Log()->Log("EstablishSocksConnect: user name or password longer than 255 bytes",
                 QnLog::kError);
      return false;
    }
    size_t at = 0;
    buffer[at++] = 0x01;
    buffer[at++] = static_cast<unsigned char>(userLength);
    std::memcpy(buffer + at, creds, userLength);
    at += userLength;
    buffer[at++] = static_cast<unsigned char>(passwordLength);
    std::memcpy(buffer + at, colon + 1, passwordLength);
    at += passwordLength;
    n = SocksExchange(socket, buffer, static_cast<int>(at), kSocksShortAnswer, kSocksShortAnswer,
                      AnswerBound());
    if (n >= 2 && buffer[0] == 0x01 && buffer[1] == 0x00) {
      Log()->Log("EstablishSocksConnect: authed username/password", QnLog::kNormal);
    } else {
      // The proxy refused the user name and password (or did not answer).
      Log()->Log("EstablishSocksConnect: username/password refused", QnLog::kNormal);
      if (device != nullptr) device->SetProxyCredsNeeded(true);
      RecordHttpProxy("util estbSocks", "socks", "creds needed", false);
      return false;
    }
  } else if (!(n >= 2 && buffer[0] == 0x05 && buffer[1] == 0x00)) {
    int first = n >= 1 ? static_cast<int>(static_cast<signed char>(buffer[0])) : n;
    Log()->Log("EstablishSocksConnect got nak from proxy on connect: ", first, QnLog::kNormal);
    // A proxy that takes no one without a user name and password answers
    // a greeting without them "no acceptable method": the device needs
    // credentials, which a later diagnostics query can give it.
    if (creds == nullptr && n >= 2 && buffer[0] == 0x05 && buffer[1] == kSocksNoMethod &&
        device != nullptr)
      device->SetProxyCredsNeeded(true);
    return false;
  }

  // Connect to the target's IPv4 address.
  buffer[0] = 0x05;
  buffer[1] = 0x01;
  buffer[2] = 0x00;
  buffer[3] = 0x01;
  buffer[4] = static_cast<unsigned char>(address >> 24);
  buffer[5] = static_cast<unsigned char>(address >> 16);
  buffer[6] = static_cast<unsigned char>(address >> 8);
  buffer[7] = static_cast<unsigned char>(address);
  buffer[8] = static_cast<unsigned char>(port >> 8);
  buffer[9] = static_cast<unsigned char>(port);
  // The reply is read whole, its length following from its address type,
  // so that none of it is left to be taken for the target's bytes; it
  // is never read past, since the target's bytes may follow at once. Its
  // first two bytes already tell a refusal.
  const QnNetDeadline bound = AnswerBound();
  n = SocksExchange(socket, buffer, 10, kSocksReplyLeast, kSocksShortAnswer, bound);
  bool whole = false;
  if (n >= 2 && buffer[0] == 0x05 && buffer[1] == 0x00) {
    n = ReadAnswerRest(socket, buffer, n, kSocksReplyHead, bound);
    const int length = n >= kSocksReplyHead ? SocksReplyLength(buffer) : 0;
    if (length > 0) n = ReadAnswerRest(socket, buffer, n, length, bound);
    whole = length > 0 && n == length;
  }
  if (whole) {
    Log()->Log("EstablishSocksConnect(): ack", QnLog::kNormal);
    if (device != nullptr) device->SetProxyTunnelOk(true);
    if (ProxyRecordedUnset() && DeviceHasNoIdentifier()) {
      bool needed = device != nullptr && device->IsProxyCredsNeeded();
      if (RecordHttpProxy("util estbSocks 2", "socks", needed ? "creds needed" : "OK", false))
        MarkRecorded();
    }
    return true;
  }
  Log()->Log("!!!>>>EstablishSocksConnect(): nak<<<!!!", QnLog::kNormal);
  std::string answer;
  if (n >= 2) {
    int reply = buffer[1];
    if (reply == 0) {
      Log()->Log("\tthe reply ends short of its length, or its address type gives none",
                 QnLog::kNormal);
    } else if (reply == 1) {
      Log()->Log("\tGSSAPI auth required", QnLog::kNormal);
    } else if (reply == 2) {
      Log()->Log("\tUsernamePassword auth required", QnLog::kNormal);
      if (device != nullptr) device->SetProxyCredsNeeded(true);
    } else {
      Log()->Log("\x07uth required response", reply, QnLog::kNormal);
    }
    // The answer's bytes as a text.
    for (int i = 0; i < n && buffer[i] != 0; ++i) answer += static_cast<char>(buffer[i]);
  }
  bool needed = device != nullptr && device->IsProxyCredsNeeded();
  RecordHttpProxy("util estbSocks", "socks", needed ? "creds needed" : answer.c_str(), false);
  return false;
}

bool RecordHttpProxy(const char* label, const char* proxyId, const char* returnCode, bool socks) {
  char deviceUID[256], securePort[32], brokerPort[32], brokerSID[256], vendorSID[256],
      domainSID[256], deviceSID[256], brokerIP[256];
  QnSettings* settings = Settings();
  settings->GetDeviceUID(deviceUID, sizeof deviceUID);
  settings->GetBrokerSecurePort(securePort, sizeof securePort);
  settings->GetBrokerPort(brokerPort, sizeof brokerPort);
  settings->GetSetting("BrokerSID", "0", brokerSID, sizeof brokerSID, false);
  settings->GetSetting("VendorSID", "0", vendorSID, sizeof vendorSID, false);
  settings->GetSetting("DomainSID", "0", domainSID, sizeof domainSID, false);
  settings->GetDeviceSID(deviceSID, sizeof deviceSID);
  settings->GetBrokerIP(brokerIP, sizeof brokerIP);

  std::string ipAddress = deviceUID;
  size_t dash = ipAddress.find('-');
  if (dash != std::string::npos) ipAddress.resize(dash);

  std::unique_ptr<char[]> id(QnNetUtil::URLEncode(proxyId));
  std::string code = returnCode != nullptr ? std::string(returnCode).substr(0, 32) : "";
  std::unique_ptr<char[]> encodedCode(returnCode != nullptr ? QnNetUtil::URLEncode(code.c_str())
                                                            : nullptr);
  std::unique_ptr<char[]> encodedLabel(QnNetUtil::URLEncode(label));
  if (id == nullptr || encodedLabel == nullptr || (returnCode != nullptr && encodedCode == nullptr)) {
    Log()->Log("RecordHttpProxy call failed:", -1, QnLog::kNormal);
    return false;
  }

  char query[QnNetUtil::kReportQuerySize];
  int length = std::snprintf(
      query, sizeof query,
      "%sdeviceUID=%s&domainSID=%s&vendorSID=%s&brokerSID=%s&port=%s&securePort=%s&ipAddress=%s"
      "&proxyID=%s&proxy_is_socks=%s",
      QnPagePath(QnPage::kRecordHttpProxy), deviceUID, domainSID, vendorSID, brokerSID,
      brokerPort, securePort, ipAddress.c_str(), id.get(), socks ? "Yes" : "No");
  // snprintf gives the length the whole text would have had.
  std::string text =
      length > 0 && length < static_cast<int>(sizeof query) ? std::string(query) : "";
  if (std::strcmp(deviceSID, "None") != 0) text += std::string("&deviceSID=") + deviceSID;
  text += "&retcode=";
  text += returnCode != nullptr ? encodedCode.get() : "OK";
  text += "&credType=";
  text += encodedLabel.get();
  if (length < 0 || length >= static_cast<int>(sizeof query) || text.size() >= sizeof query) {
    Log()->Log("RecordHttpProxy: the report does not fit its buffer of ",
               QnNetUtil::kReportQuerySize, QnLog::kNormal);
    return false;
  }

  QnNetUtil util;
  QnJspResponse reply;
  int result = util.GetUrlData(brokerIP, static_cast<uint16_t>(std::atoi(brokerPort)),
                               text.c_str(), &reply, false);
  if (result == 0 && reply.IsStatusOk())
    Log()->Log("RecordHttpProxy sent", QnLog::kNormal);
  else
    Log()->Log("RecordHttpProxy call failed:", result, QnLog::kNormal);
  return result == 0;
}
