// The request engine of the network layer: the route, the hand-shake, the
// request forms, the send, and the broker request on top of it. The reply
// is read in QnNetReply.cpp, the upload's files are in QnNetUpload.cpp.
#include "meeting/common/QnNetUtil.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "meeting/common/QnBrokerPages.h"
#include "meeting/common/QnBuildVariant.h"
#include "meeting/common/QnDevice.h"
#include "meeting/common/QnJspResponse.h"
#include "meeting/common/QnLog.h"
#include "meeting/common/QnMask.h"
#include "meeting/common/QnNetInternal.h"
#include "meeting/common/QnPeerModule.h"
#include "meeting/common/QnRequest.h"
#include "meeting/common/QnTextStream.h"
#include "platform/tls.h"

namespace {

QnLog* Log() { return QnLog::GetInstance(); }

const char kPragma[] = "Pragma: no-cache\n";
const char kCredsLabel[] = "Proxy-Authorization: Basic ";
const char kCredsLabelNetprobe[] = "Proxy-Authorization: Basic";

const char kGetForm[] = "GET %s%s HTTP/1.0\nUser-Agent: %s/%s\n%s%s%s\n\n";
const char kGetTlsForm[] = "GET %s%s SSL/3.1\nUser-Agent: %s/%s\n%s%s%s\n\n";
const char kUploadForm[] =
    "POST %s%s HTTP/1.1\nUser-Agent: %s/%s\nHost: %s\nContent-Length: %d\n"
    "Content-Type: multipart/form-data; boundary=%s\nConnection: Keep-Alive\n"
    "Cache-Control: no-cache\n%s%s%s\n\n";

// Closes the request's socket. The connection of a failed exchange is
// reset at once: what a peer that does not read has not taken is dropped,
// rather than the close waiting out the linger for it.
void CloseSocket(platform::Socket& socket, bool shutdownFirst, bool abort = false) {
  if (socket == platform::kNoSocket) return;
  if (abort) {
    platform::ResetSocket(socket);
  } else {
    if (shutdownFirst) platform::ShutdownSocket(socket, platform::ShutdownMode::Send);
    platform::CloseSocket(socket);
  }
  socket = platform::kNoSocket;
}

// A request path may end in its own line feed (the desktop-sharing proxy's
// form); no other line break may reach the request line.
bool PathBreaksLine(const char* path, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (path[i] == '\r' || (path[i] == '\n' && i + 1 != length)) return true;
  return false;
}

}  // namespace

namespace {
// Why the last socket that this thread asked for could not be made: what the
// missing-socket line of a request shows.
thread_local int t_nSocketError = 0;
}  // namespace

int QnNetUtil::ConnectRequest(const char* host, uint16_t port, const char* path,
                              QnTextStream* stream, tagREQUEST* request, bool tls, int mode,
                              bool upload, platform::Socket& socket, bool sendOnly,
                              std::unique_ptr<platform::TlsConnection>* tlsOut) {
  Log()->Log("ConnectRequest()", QnLog::kNormal);
  m_HttpProxyReplyLine.clear();
  if (host == nullptr || path == nullptr || (tls && sendOnly && tlsOut == nullptr)) {
    Log()->Log("ConnectRequest(): missing host, path or connection holder", QnLog::kError);
    CloseSocket(socket, false);
    return -1;
  }
  if (tlsOut != nullptr) tlsOut->reset();
  QnDevice* device = QnNetDevice();

  // The route: through the proxy only for a read, and in Deskbridge a TLS
  // request only when an HTTPS proxy host is set.
  bool viaProxy = device != nullptr && device->IsProxyEnabled() && mode == kModeRead;
  if (viaProxy && tls && kQnBuildVariant.direct_tls_without_https_proxy &&
      device->GetHttpsProxyHost()[0] == '\0')
    viaProxy = false;
  bool socks = viaProxy && device->IsSocksProxy();
  std::string connectHost = host;
  uint16_t connectPort = port;
  std::string prefix;
  const char* proxyCreds = nullptr;
  if (viaProxy) {
    connectHost = tls ? device->GetHttpsProxyHost() : device->GetHttpProxyHost();
    connectPort = static_cast<uint16_t>(tls ? device->GetHttpsProxyPort()
                                            : device->GetHttpProxyPort());
    prefix = std::string("http://") + host + ":" + std::to_string(port);
    if (!socks) proxyCreds = device->GetProxyCredsBase64();
  }
  // The credentials go to the proxy only: on a plain request it reads them;
  // inside a TLS tunnel the target would.
  const char* requestCreds = tls ? nullptr : proxyCreds;

  // No value may end a request line or header early.
  size_t pathLength = std::strlen(path);
  size_t checkedLength = pathLength;
  if (upload) {
    const char* mark = std::strchr(path, '?');
    if (mark != nullptr) checkedLength = static_cast<size_t>(mark - path);
  }
  if (mode != kModeProbe || upload) {
    if (QnNetHasLineBreak(host) || QnNetHasLineBreak(proxyCreds) ||
        PathBreaksLine(path, checkedLength)) {
      Log()->Log("ConnectRequest(): a line break in the host, path or credentials",
                 QnLog::kError);
      CloseSocket(socket, false);
      return -1;
    }
  }

  // The connect target.
  uint32_t address = 0;
  if (!platform::ParseIpv4(connectHost, &address)) {
    Log()->Log("ConnectRequest--in inaddr_none", QnLog::kNormal);
    std::string why;
    int error = platform::ResolveIpv4(connectHost, &address, &why);
    Log()->Log("ConnectRequest--done gethostbyname", QnLog::kNormal);
    if (error != 0) {
      Log()->Log("gethostbyname error: ", error, QnLog::kError);
      CloseSocket(socket, false);
      return -1;
    }
  }
  if (socket == platform::kNoSocket) {
    Log()->Log("ConnectRequest():", t_nSocketError, QnLog::kNormal);
    Log()->Log("ConnectRequest(): unable to get socket", QnLog::kError);
    return -1;
  }
  int lingerError = platform::SetLinger(socket, true, 30);
  if (lingerError != 0) Log()->Log("setsocketopt failed:", lingerError, QnLog::kError);
  Log()->Log("ConnectRequest--Calling Connect", QnLog::kNormal);
  uint32_t timeout = QnNetReceiveTimeoutMs();
  int connectError = platform::ConnectIpv4(socket, address, connectPort, timeout);
  if (connectError != 0) {
    Log()->Log("ConnectRequest(): connect error", QnLog::kError);
    Log()->Log("WSALastError", connectError, QnLog::kNormal);
    CloseSocket(socket, false);
    return -1;
  }

  int result = -1;
  std::unique_ptr<platform::TlsConnection> connection;
  std::vector<char> buffer(static_cast<size_t>(kRequestBufferSize));
  std::string lastChunk;
  // The reply's head, which may arrive in more than one chunk.
  std::string head;
  bool tunnelled = true;

  // The route to the target through the proxy.
  if (viaProxy) {
    if (tls) {
      if (socks) {
        tunnelled = EstablishSocksConnect(host, port, proxyCreds, socket);
        Log()->Log(tunnelled ? "EstablishSocksConnect succeeded" : "EstablishSocksConnect failed",
                   QnLog::kNormal);
      } else {
        tunnelled = EstablishProxyConnect(host, port, proxyCreds, socket);
        Log()->Log(tunnelled ? "EstablishProxyConnect succeeded" : "EstablishProxyConnect failed",
                   QnLog::kNormal);
      }
    } else if (socks) {
      if (QnNetSocksGuard()) {
        Log()->Log("Establishing Socks already - skipping connect", QnLog::kNormal);
        tunnelled = false;
      } else {
        QnNetSetSocksGuard(true);
        tunnelled = EstablishSocksConnect(host, port, proxyCreds, socket);
        QnNetSetSocksGuard(false);
        Log()->Log(tunnelled ? "EstablishSocksConnect succeeded" : "EstablishSocksConnect failed",
                   QnLog::kNormal);
      }
    }
  }

  bool ok = tunnelled && socket != platform::kNoSocket;
  bool handshakeBegan = ok && tls;
  if (ok && tls) {
    Log()->Log("ConnectRequest using SSL", QnLog::kNormal);
    Log()->Log("ConnectRequest--pfnSSL_set_fd Done", QnLog::kNormal);
    platform::TlsClientOptions options;
    options.target = host;
    options.ca_file = QnNetCaFile();
    options.timeout_ms = timeout;
    std::vector<std::string> errors;
    try {
      connection = platform::TlsConnection::Connect(socket, options, &errors);
    } catch (...) {
      Log()->Log("error in SSL_connect!  Reason: ", 0, QnLog::kNormal);
      ok = false;
    }
    if (ok && connection == nullptr) {
      Log()->Log("ConnectRequest() SSL_connect fail", QnLog::kNormal);
      Log()->Log("ConnectRequest() SSL_connect establisment fail", QnLog::kError);
      QnNetLogTlsErrors(nullptr, errors);
      ok = false;
    }
    if (ok) {
      Log()->Log("ConnectRequest--pfnSSL_connect Done", QnLog::kNormal);
      Log()->Log("ConnectRequest--After pfnSSL_connect if block", QnLog::kNormal);
    }
  }

  // The request.
  std::vector<QnNetLogFile> files;
  std::string fileName;
  int written = 0;
  size_t preambleLength = 0;
  const char* preamble = nullptr;
  if (ok) {
    const char* agent = QnNetAgent();
    const char* version = kQnBuildVariant.user_agent_version;
    const char* pragma = viaProxy ? kPragma : "";
    const char* label = requestCreds != nullptr ? kCredsLabel : "";
    const char* creds = requestCreds != nullptr ? requestCreds : "";
    std::string netprobeSlot;
    if (kQnBuildVariant.blank_line_without_creds) {
      // The label without its blank, then one blank, then the credentials.
      netprobeSlot = std::string(requestCreds != nullptr ? kCredsLabelNetprobe : "") + " " + creds;
      label = netprobeSlot.c_str();
      creds = "";
    }
    char* out = buffer.data();
    if (upload) {
      Log()->Log("ConnectRequest-- Formatting HTTP request for file upload.", QnLog::kNormal);
      const char* encoded = request != nullptr ? request->m_pUploadFile : nullptr;
      char* decoded = QnPeerModule::URLDecode(encoded != nullptr ? encoded : "", false);
      fileName = decoded != nullptr ? decoded : "";
      delete[] decoded;
      files = QnNetLogFilesOf(fileName.c_str());
      uint64_t total = QnNetTotalSize(files);
      int fileLength = total > 0x7FFFFFFFu ? -1 : static_cast<int>(total);
      const char* mark = std::strchr(path, '?');
      std::string requestPath(path, mark != nullptr ? static_cast<size_t>(mark - path) : pathLength);
      preamble = mark != nullptr ? mark + 1 : "";
      preambleLength = std::strlen(preamble);
      if (fileLength < 0 || preambleLength > 0x7FFFFFFFu - static_cast<size_t>(fileLength)) {
        Log()->Log("ConnectRequest-- upload length fails: ", fileLength, QnLog::kError);
        ok = false;
      } else {
        written = std::snprintf(out, kRequestBufferSize, kUploadForm, prefix.c_str(),
                                requestPath.c_str(), agent, version, host,
                                static_cast<int>(preambleLength) + fileLength, kQnUploadBoundary, pragma,
                                label, creds);
      }
    } else if (mode == kModeProbe) {
      Log()->Log("ConnectRequest-- Formatting direct vzprotocol proxytest request.",
                 QnLog::kNormal);
      std::memset(out, 0, kProbeSize);
      std::memcpy(out, path, 7);
      written = kProbeSize;
      std::string shown = QnMaskSocksAuth(reinterpret_cast<unsigned char*>(out), kProbeSize);
      Log()->Log("ConnectRequest-- Done Formatting direct vzprotocol proxytest: ", shown.c_str(),
                 QnLog::kNormal);
    } else if (tls) {
      Log()->Log("ConnectRequest--Formatting SSL HTTPS request.", QnLog::kNormal);
      written = std::snprintf(out, kRequestBufferSize, kGetTlsForm, prefix.c_str(), path, agent,
                              version, pragma, label, creds);
      Log()->Log("ConnectRequest-- Done Formatting SSL HTTPS request.", QnLog::kNormal);
    } else {
      Log()->Log("ConnectRequest-- Formatting HTTP request.", QnLog::kNormal);
      written = std::snprintf(out, kRequestBufferSize, kGetForm, prefix.c_str(), path, agent,
                              version, pragma, label, creds);
      Log()->Log("ConnectRequest-- Done Formatting HTTP request.", QnLog::kNormal);
    }
    if (ok && (written < 0 || written >= kRequestBufferSize)) {
      Log()->Log("ConnectRequest(): the request does not fit its buffer of ", kRequestBufferSize,
                 QnLog::kError);
      ok = false;
    }
  }

  // Send. Each send waits at most "RecvTimeout" for the peer to take more;
  // one that fails or times out fails the request, and the connection is
  // then reset rather than left to linger.
  long sent = 0;
  bool aborted = false;
  if (ok) {
    QnNetLink link{&socket, connection.get()};
    const char* text = buffer.data();
    // The request as the log shows it: an upload's files pass through the
    // same buffer afterwards.
    std::string sentText(text, static_cast<size_t>(written));
    bool timedOut = false;
    Log()->Log(tls ? "ConnectRequest-- Calling  pfnSSL_write" : "ConnectRequest-- Calling  send",
               QnLog::kNormal);
    ok = link.Send(text, static_cast<size_t>(written), &timedOut);
    if (ok) {
      sent = written;
      if (upload && !tls)
        Log()->Log(
            "ConnectRequest-- Done Formatting and sending HTTP request for file upload; ready to "
            "send data",
            QnLog::kNormal);
    } else {
      Log()->Log(upload ? "ConnectRequest-- Error on sending HTTP request for file upload"
                        : "ConnectRequest(): error on GET send",
                 QnLog::kError);
    }
    if (tls) Log()->Log("ConnectRequest-- Done Calling  pfnSSL_write", QnLog::kNormal);
    if (ok && upload) {
      if (!tls) Log()->Log("ConnectRequest-- Calling  send", QnLog::kNormal);
      ok = link.Send(preamble, preambleLength, &timedOut);
      if (ok) {
        sent += static_cast<long>(preambleLength);
        sent += QnNetSendFiles(buffer.data(), kRequestBufferSize, link, files, &ok);
        if (!ok) Log()->Log("ConnectRequest-- Error on sending the file for upload", QnLog::kError);
      } else {
        Log()->Log("ConnectRequest-- Error on sending HTTP data hdr for file upload", -1,
                   QnLog::kNormal);
      }
    }
    if (!ok) {
      aborted = true;
      if (tls) QnNetLogTlsErrors(connection.get(), {});
      if (timedOut)
        Log()->Log("ConnectRequest(): the peer took nothing within RecvTimeout", QnLog::kError);
    }
    if (ok && !tls) {
      if (mode == kModeProbe && !upload) {
        std::string shown =
            QnMaskSocksAuth(reinterpret_cast<const unsigned char*>(sentText.data()), kProbeSize);
        Log()->Log("ConnectRequest() sent", shown.c_str(), QnLog::kNormal);
      } else {
        QnNetLogMasked("ConnectRequest() sent", sentText.c_str(), QnLog::kNormal);
      }
      Log()->Log("ConnectRequest-- Done Calling  send", QnLog::kNormal);
    }
  }

  if (ok && sendOnly) {
    if (tlsOut != nullptr) *tlsOut = std::move(connection);
    return 0;
  }
  if (ok && mode != kModeRead) {
    result = static_cast<int>(sent);
    ok = false;  // nothing to read
  }

  if (ok) {
    std::string statusLine;
    result = ReadReply(socket, connection.get(), host, stream, buffer.data(), &lastChunk, &head,
                       &statusLine);
    // A plain request went to the HTTP proxy itself, whose answer stands
    // where the server's would.
    if (viaProxy && !socks && !tls) m_HttpProxyReplyLine = statusLine;
  }

  // The proxy's product, from the last reply chunk.
  if (viaProxy && !QnNetSocksGuard() && device != nullptr && device->GetProxyModel()[0] == '\0' &&
      !lastChunk.empty()) {
    // In the last chunk, else in the reply's head when that came apart.
    char* line = GetHeaderValue(lastChunk.c_str(), "Server");
    if (line == nullptr) line = GetHeaderValue(lastChunk.c_str(), "Via");
    if (line == nullptr) line = GetHeaderValue(head.c_str(), "Server");
    if (line == nullptr) line = GetHeaderValue(head.c_str(), "Via");
    if (line != nullptr && std::strstr(line, "Resin") == nullptr) {
      device->SetProxyModel(line);
      RecordHttpProxy("util conreq", line, lastChunk.c_str(), device->IsSocksProxy());
    }
    delete[] line;
  }

  Log()->Log("ConnectRequest --- Cleanup", QnLog::kNormal);
  // A failed exchange ends without waiting on the peer for anything more.
  if (result < 0) aborted = true;
  if (connection != nullptr && !aborted) connection->Shutdown();
  CloseSocket(socket, true, aborted);
  if (handshakeBegan) {
    Log()->Log("ConnectRequest --- SSL Cleanup", QnLog::kNormal);
    connection.reset();
  }
  Log()->Log("ConnectRequest --- Done Cleanup", QnLog::kNormal);
  return result;
}

int QnNetUtil::OpenAndConnectRequest(const char* host, uint16_t port, const char* path,
                                     QnTextStream* stream, tagREQUEST* request, bool tls,
                                     int mode, bool upload) {
  platform::Socket socket = platform::CreateTcpSocket(&t_nSocketError);
  return ConnectRequest(host, port, path, stream, request, tls, mode, upload, socket, false);
}

int QnNetUtil::GetUrlData(const char* host, uint16_t port, const char* path,
                          QnJspResponse* reply, bool tls) {
  QnTextStream stream;
  int result = OpenAndConnectRequest(host, port, path, &stream, nullptr, tls, kModeRead, false);
  Log()->Log("GetUrlData returned ", result, QnLog::kVerbose);
  if (result != 0) return result;
  if (reply == nullptr) return 0;
  return reply->BuildResponse(&stream) != 0 ? 205 : 0;
}
