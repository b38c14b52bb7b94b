// A connection through a desktop-sharing proxy: the request, the proxy's
// answer and the hand-over; on port 443 over TLS, with a relayed pair.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "meeting/common/QnBrokerPages.h"
#include "meeting/common/QnLog.h"
#include "meeting/common/QnNetInternal.h"
#include "meeting/common/QnSettings.h"
#include "meeting/deskbridge/CDeskbridge.h"
#include "meeting/deskbridge/DeskbridgeText.h"
#include "meeting/deskbridge/DsTlsRelay.h"
#include "platform/sockets.h"
#include "platform/tls.h"

namespace {

QnLog* Log() { return QnLog::GetInstance(); }

constexpr uint16_t kTlsProxyPort = 443;
constexpr int kChunkSize = 255;
constexpr int kAnswerLimit = 1024;

const char kReadFailed[] = "qnstatus=421&origin=varzo&result=Failed on read from dsproxy.\n\n";

// One receive from the proxy, through TLS when there is a connection: the
// count, 0 at the proxy's end, -1 on an error or a time-out. It waits at most
// "RecvTimeout", and never past the bound of the whole answer.
long ReceiveFromProxy(platform::Socket socket, platform::TlsConnection* tls, char* buffer,
                      size_t size, const QnNetDeadline& deadline) {
  uint32_t wait = deadline.WaitMs(QnNetReceiveTimeoutMs());
  if (wait == 0) {
    Log()->Log("ConnectToDsProxy: the proxy's answer took longer than its bound",
               QnLog::kError);
    return -1;
  }
  if (tls == nullptr) {
    int error = 0;
    return platform::ReceiveSome(socket, buffer, size, wait, &error);
  }
  size_t count = 0;
  switch (tls->Read(buffer, size, &count, wait)) {
    case platform::TlsReadStatus::Data:
      return static_cast<long>(count);
    case platform::TlsReadStatus::Closed:
    case platform::TlsReadStatus::ClosedWithoutNotify:
      return 0;
    default:
      return -1;
  }
}

}  // namespace

bool CDeskbridge::ConnectToDsProxy(const char* host, int port, int type,
                                   const QnLookupTable* request, int sharedDesktopId) {
  Log()->Log(DbFormat("Attempting to ConnectToDsProxy %s on port %d Connection type=%d", host,
                      port, type)
                 .c_str(),
             QnLog::kNormal);
  QnNetUtil net;
  SetDevicePointer(DeskbridgeDevice());
  int slot = 0;
  if (!TakeSlot(&slot)) {
    Log()->Log("CDeskbridge::ConnectToDsProxy could not acquire socket.", QnLog::kNormal);
    Answer(422, "qnstatus=422&origin=varzo&result=Unable to Acquire Socket.\n\n");
    return false;
  }
  Log()->Log("ConnectToDSProxy acquiredSocket ", slot, QnLog::kNormal);
  int error = 0;
  m_Sockets[slot] = platform::CreateTcpSocket(&error);
  if (m_Sockets[slot] == platform::kNoSocket) {
    Log()->Log("Error creating socket in CDeskbridge::ConnectToDsProxy", QnLog::kNormal);
    Answer(422, "qnstatus=422&origin=varzo&result=Unable to create socket.\n\n");
    FailSlot(slot);
    return false;
  }
  char userSid[256];
  QnSettings::GetInstance()->GetUserSID(userSid, sizeof userSid);
  const char* threshold = request ? request->GetValue("threshold") : "";
  const char* password = request ? request->GetValue("password") : "";
  if (DbHasControlCharacter(userSid) || DbHasControlCharacter(threshold) ||
      DbHasControlCharacter(password) || DbHasControlCharacter(host)) {
    Answer(455, "Malformed Request.\n\n");
    FailSlot(slot);
    return false;
  }
  std::string path = type == kProxyHost
                         ? DbFormat(QnPagePath(QnPage::kDsProxyHost), sharedDesktopId, userSid,
                                    threshold, password)
                         : DbFormat(QnPagePath(QnPage::kDsProxyJoin), userSid, sharedDesktopId);
  Log()->Log(DbFormat("ConnectRequest for ConnectToDsProxy: %s:%d", host, port).c_str(),
             QnLog::kNormal);
  const bool tls = port == kTlsProxyPort;
  std::unique_ptr<platform::TlsConnection> connection;
  // A port from the broker that no connection can use is a proxy that
  // cannot be reached.
  if (port < 1 || port > 65535 ||
      net.ConnectRequest(host, static_cast<uint16_t>(port), path.c_str(), nullptr, nullptr, tls,
                         QnNetUtil::kModeRead, false, m_Sockets[slot], true,
                         tls ? &connection : nullptr) == -1) {
    Answer(421, "qnstatus=421&origin=dsproxy&unable to connect to ds proxy.\n\n");
    Log()->Log("ConnectToDsProxy-- Error Could not connect to dsproxy", QnLog::kNormal);
    FailSlot(slot);
    return false;
  }

  // A proxy that trickles its answer holds the service no longer than this.
  const QnNetDeadline deadline(QnNetExchangeTimeoutMs());
  int total = 0;
  std::string answer;
  for (;;) {
    char chunk[kChunkSize + 1];
    long n = ReceiveFromProxy(m_Sockets[slot], connection.get(), chunk, kChunkSize, deadline);
    if (n < 0) {
      Answer(421, kReadFailed);
      Log()->Log("ConnectToDsProxy-- Error on reading HTTP response for dsproxy connection",
                 static_cast<int>(n), QnLog::kNormal);
      FailSlot(slot);
      return false;
    }
    if (n == 0) break;
    chunk[n] = '\0';
    total += static_cast<int>(n);
    const char* body = nullptr;
    if (std::strncmp(chunk, "HTTP/1", 6) == 0) {
      const char* blank = std::strstr(chunk, "\r\n\r\n");
      if (blank) body = blank + 4;
    }
    if (total >= kAnswerLimit) {
      Answer(421, kReadFailed);
      Log()->Log("ConnectToDsProxy-- Error on reading HTTP response for dsproxy connection",
                 total, QnLog::kNormal);
      FailSlot(slot);
      return false;
    }
    std::string text = body ? body : chunk;
    if (text.size() > static_cast<size_t>(kAnswerLimit - total))
      text.resize(static_cast<size_t>(kAnswerLimit - total));
    answer = text;
    if (body) break;
    QnNetLogMasked("ConnectToDsProxy: received szBuffer", answer.c_str(), QnLog::kNormal);
  }
  if (answer.compare(0, 3, "200") != 0) {
    // The proxy's text goes into a reply of pairs: it must not add pairs or
    // lines of its own.
    std::string shown = DbNeutralizeReplyValue(answer);
    Answer(DbIntValue(answer.c_str()),
           DbFormat("qnstatus=%s&origin=dsproxy&dsproxy returned failure %s.\n\n", shown.c_str(),
                    shown.c_str()));
    QnNetLogMasked("ConnectToDsProxy-- Error Response from dsproxy", answer.c_str(),
                   QnLog::kNormal);
    FailSlot(slot);
    return false;
  }
  if (!tls) return HandOver(slot, HandOverKind::Proxy);

  // Over TLS the client gets one end of a local pair; the service relays
  // between the other end and the TLS connection.
  platform::Socket clientEnd = platform::kNoSocket, relayEnd = platform::kNoSocket;
  if (platform::CreateSocketPair(&clientEnd, &relayEnd) != 0) {
    Log()->Log("Error creating socket in CDeskbridge::ConnectToDsProxy", QnLog::kNormal);
    Answer(422, "qnstatus=422&origin=varzo&result=Unable to create socket.\n\n");
    FailSlot(slot);
    return false;
  }
  platform::Socket proxySocket = m_Sockets[slot];
  m_Sockets[slot] = clientEnd;
  if (!HandOver(slot, HandOverKind::Proxy)) {
    platform::CloseSocket(relayEnd);
    platform::CloseSocket(proxySocket);
    return false;
  }
  m_Relays.Add(std::make_unique<DsTlsRelay>(proxySocket, std::move(connection), relayEnd));
  return true;
}
