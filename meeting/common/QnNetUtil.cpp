// The request engine of the network layer and its process-wide state.
#include "meeting/common/QnNetUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
#include "meeting/common/QnSettings.h"
#include "meeting/common/QnText.h"
#include "meeting/common/QnTextStream.h"
#include "platform/file_status.h"
#include "platform/tls.h"

namespace {

QnLog* Log() { return QnLog::GetInstance(); }

QnDevice* g_device = nullptr;
bool g_browserAgent = false;
bool g_socksGuard = false;
char g_statusLine[QnNetUtil::kStatusLineSize];

const char kAgent[] = "VarzoOmno";
const char kBrowserAgent[] = "Mozilla/4.0 (compatible; MSIE 5.5; Windows NT 5.0; Varzo)";
const char kPragma[] = "Pragma: no-cache\n";
const char kCredsLabel[] = "Proxy-Authorization: Basic ";
const char kCredsLabelNetprobe[] = "Proxy-Authorization: Basic";

const char kGetForm[] = "GET %s%s HTTP/1.0\nUser-Agent: %s/%s\n%s%s%s\n\n";
const char kGetTlsForm[] = "GET %s%s SSL/3.1\nUser-Agent: %s/%s\n%s%s%s\n\n";
const char kUploadForm[] =
    "POST %s%s HTTP/1.1\nUser-Agent: %s/%s\nHost: %s\nContent-Length: %d\n"
    "Content-Type: multipart/form-data; boundary=%s\nConnection: Keep-Alive\n"
    "Cache-Control: no-cache\n%s%s%s\n\n";

// The log files that "_Vz_Logs.log" stands for, in upload order.
const char* const kLogFiles[] = {"qln.ini", "vzmeeting.log", "QnVzDebug.log", "QnDebug.log",
                                 "QnDebuglog.bak"};
const char kSettingsFile[] = "qln.ini";

// One connection: plain socket, or TLS on it.
struct Link {
  platform::Socket* socket;
  platform::TlsConnection* tls;

  // 0 or more: bytes sent; -1 on failure.
  long Send(const char* data, size_t size) {
    if (tls != nullptr) return tls->WriteAll(data, size) ? static_cast<long>(size) : -1;
    size_t sent = 0;
    return platform::SendAll(*socket, data, size, &sent) == 0 ? static_cast<long>(size) : -1;
  }
};

void LogTlsErrors(const platform::TlsConnection* tls, const std::vector<std::string>& errors) {
  const std::vector<std::string>& texts = tls != nullptr ? tls->errors() : errors;
  for (const std::string& text : texts) Log()->Log("SSL_write error:", text.c_str(), QnLog::kNormal);
}

void CloseSocket(platform::Socket& socket, bool shutdownFirst) {
  if (socket == platform::kNoSocket) return;
  if (shutdownFirst) platform::ShutdownSocket(socket, platform::ShutdownMode::Send);
  platform::CloseSocket(socket);
  socket = platform::kNoSocket;
}

// A request path may end in its own line feed (the desktop-sharing proxy's
// form); no other line break may reach the request line.
bool PathBreaksLine(const char* path, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (path[i] == '\r' || (path[i] == '\n' && i + 1 != length)) return true;
  return false;
}

bool IsSettingsFile(const char* name) { return std::strcmp(name, kSettingsFile) == 0; }

// The bytes of a regular file (never a FIFO or device, which could block).
bool RegularFileSize(const char* path, uint64_t* size) {
  platform::FileStatus status;
  if (platform::GetFileStatus(path, &status) != 0 || !status.regular) return false;
  *size = status.size;
  return true;
}

// The settings file as uploaded: the value of "DeviceKey" replaced by as
// many '*', so that its size stays what GetLogFilesSize counted.
void MaskDeviceKey(std::string* text) {
  size_t line = 0;
  while (line < text->size()) {
    size_t end = text->find('\n', line);
    if (end == std::string::npos) end = text->size();
    size_t equals = text->find('=', line);
    if (equals != std::string::npos && equals < end) {
      size_t k0 = line, k1 = equals;
      while (k0 < k1 && ((*text)[k0] == ' ' || (*text)[k0] == '\t')) ++k0;
      while (k1 > k0 && ((*text)[k1 - 1] == ' ' || (*text)[k1 - 1] == '\t')) --k1;
      if (QnEqualNoCase(text->data() + k0, k1 - k0, "DeviceKey")) {
        for (size_t i = equals + 1; i < end; ++i)
          if ((*text)[i] != '\r') (*text)[i] = '*';
      }
    }
    line = end + 1;
  }
}

// A file to upload, with the size it had when the upload was measured: a
// log that grows meanwhile is sent only up to that size, so that the body
// keeps the length announced.
struct LogFile {
  const char* name;
  uint64_t size;
};

// The files that the name stands for and that exist as regular files.
std::vector<LogFile> LogFilesOf(const char* fileName) {
  std::vector<LogFile> files;
  if (fileName == nullptr) return files;
  uint64_t size = 0;
  if (std::strcmp(fileName, kQnAllLogsName) != 0) {
    if (RegularFileSize(fileName, &size)) files.push_back({fileName, size});
    return files;
  }
  for (const char* name : kLogFiles)
    if (RegularFileSize(name, &size)) files.push_back({name, size});
  return files;
}

uint64_t TotalSize(const std::vector<LogFile>& files) {
  uint64_t total = 0;
  for (const LogFile& file : files) total += file.size;
  return total;
}

// Sends one file through the buffer; returns the bytes read.
long SendOneFile(char* buffer, size_t size, Link& link, const LogFile& file) {
  std::FILE* in = std::fopen(file.name, "rb");
  if (in == nullptr) return 0;
  uint64_t left = file.size;
  if (IsSettingsFile(file.name)) {
    std::string text;
    size_t n;
    while (left > 0 && (n = std::fread(buffer, 1, std::min<uint64_t>(size, left), in)) > 0) {
      text.append(buffer, n);
      left -= n;
    }
    std::fclose(in);
    MaskDeviceKey(&text);
    for (size_t at = 0; at < text.size(); at += size) {
      size_t piece = std::min(text.size() - at, size);
      if (link.Send(text.data() + at, piece) < 0) break;
    }
    return static_cast<long>(text.size());
  }
  long total = 0;
  size_t n;
  while (left > 0 && (n = std::fread(buffer, 1, std::min<uint64_t>(size, left), in)) > 0) {
    total += static_cast<long>(n);
    left -= n;
    if (link.Send(buffer, n) < 0) break;
  }
  std::fclose(in);
  return total;
}

long SendFiles(char* buffer, int size, Link& link, const std::vector<LogFile>& files) {
  if (buffer == nullptr || size <= 0) return 0;
  long total = 0;
  for (const LogFile& file : files)
    total += SendOneFile(buffer, static_cast<size_t>(size), link, file);
  return total;
}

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

}  // namespace

// ---- Process-wide state -------------------------------------------------

QnDevice* QnNetDevice() { return g_device; }
const char* QnNetAgent() { return g_browserAgent ? kBrowserAgent : kAgent; }
bool QnNetSocksGuard() { return g_socksGuard; }
void QnNetSetSocksGuard(bool on) { g_socksGuard = on; }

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

bool QnNetHasLineBreak(const char* text) {
  return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

size_t QnNetFind(const char* data, size_t length, const char* needle) {
  size_t n = std::strlen(needle);
  if (n == 0 || n > length) return std::string::npos;
  for (size_t i = 0; i + n <= length; ++i)
    if (std::memcmp(data + i, needle, n) == 0) return i;
  return std::string::npos;
}

QnDevice* SetDevicePointer(QnDevice* device) {
  if (g_device == nullptr) g_device = device;
  return g_device != nullptr ? g_device : device;
}

void SelectUserAgent() {
  char agent[16] = {};
  QnSettings::GetInstance()->GetIEAgent(agent, sizeof agent);
  if (std::strcmp(agent, "1") == 0) g_browserAgent = true;
}

// ---- Small operations ---------------------------------------------------

QnNetUtil::QnNetUtil() : m_pLastStatusLine(nullptr) {}
QnNetUtil::~QnNetUtil() = default;

void QnNetUtil::SetLastStatusLine(const char* text) {
  if (text == nullptr) text = "";
  size_t length = std::strlen(text);
  const char* feed = std::strchr(text, '\n');
  if (feed != nullptr) {
    length = static_cast<size_t>(feed - text);
    if (length > 0 && text[length - 1] == '\r') --length;
  }
  if (length > kStatusLineSize - 1) length = kStatusLineSize - 1;
  std::memmove(g_statusLine, text, length);
  g_statusLine[length] = '\0';
  m_pLastStatusLine = g_statusLine;
}

char* GetHeaderValue(const char* text, const char* name) {
  if (text == nullptr || name == nullptr || name[0] == '\0') return nullptr;
  size_t n = std::strlen(name);
  for (const char* at = std::strstr(text, name); at != nullptr; at = std::strstr(at + 1, name)) {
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
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.') {
      out += static_cast<char>(c);
    } else {
      char low;
      out += '%';
      out += HexDigit(c, &low);
      out += low;
    }
    if (out.size() >= static_cast<size_t>(kEncodedTextSize)) {
      Log()->Log("QnNetUtil::URLEncode: the encoded text does not fit its buffer", QnLog::kError);
      return nullptr;
    }
  }
  return QnNewText(out.c_str());
}

int QnNetUtil::GetLogFilesSize(const char* fileName) {
  uint64_t total = TotalSize(LogFilesOf(fileName));
  // A body length must fit the Content-Length of the request.
  if (total > 0x7FFFFFFFu) return -1;
  return static_cast<int>(total);
}

int QnNetUtil::SendLogFiles(char* buffer, int size, platform::Socket socket,
                            const char* fileName) {
  Link link{&socket, nullptr};
  return static_cast<int>(SendFiles(buffer, size, link, LogFilesOf(fileName)));
}

// ---- The request engine -------------------------------------------------

// The reply of a read request, chunk by chunk, into the stream; the read's
// result. `lastChunk` receives the last chunk, `head` the reply's head.
int QnNetUtil::ReadReply(platform::Socket socket, platform::TlsConnection* tls, const char* host,
                         QnTextStream* stream, char* buffer, std::string* lastChunk,
                         std::string* head) {
  QnDevice* device = QnNetDevice();
  uint32_t timeout = QnNetReceiveTimeoutMs();
  int result = -1;
  bool inHead = false;  // the head goes on in the next chunk
  Log()->Log("Entering ConnectRequest read", QnLog::kNormal);
  const size_t room = static_cast<size_t>(kRequestBufferSize - 1);
  // A head held back that turns out to have no end is text like any other:
  // it goes to the stream whole.
  auto releaseHead = [&] {
    if (inHead && stream != nullptr) stream->Write(head->data(), head->size());
    inHead = false;
  };
  for (;;) {
    char* chunk = buffer;
    long n = 0;
    bool failed = false, timedOut = false, closed = false;
    if (tls != nullptr) {
      size_t count = 0;
      platform::TlsReadStatus status = tls->Read(chunk, room, &count);
      if (status == platform::TlsReadStatus::Data) {
        n = static_cast<long>(count);
      } else if (status == platform::TlsReadStatus::Closed ||
                 status == platform::TlsReadStatus::ClosedWithoutNotify) {
        closed = true;  // a server that just closes after its reply ends normally
      } else {
        failed = true;
        timedOut = status == platform::TlsReadStatus::TimedOut;
      }
    } else {
      int error = 0;
      n = platform::ReceiveSome(socket, chunk, room, timeout, &error);
      if (n == 0) closed = true;
      if (n < 0) {
        failed = true;
        timedOut = platform::IsTimeoutError(error);
      }
    }
    if (failed) {
      QnNetLogReceiveError("ConnectRequest(): recv error, nRet", timedOut);
      if (tls != nullptr) LogTlsErrors(tls, {});
      result = -1;
      break;
    }
    if (closed) {
      releaseHead();
      Log()->Log("ConnectRequest(): recv returns 0, graceful closure", QnLog::kNormal);
      result = 0;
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
        size_t before = head->size();
        head->append(chunk, static_cast<size_t>(n));
        size_t end = head->find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        if (end != std::string::npos) {
          inHead = false;
          from = end + 4 - before;
          head->resize(end + 4);
        } else if (head->size() < static_cast<size_t>(kRequestBufferSize)) {
          continue;
        } else {
          releaseHead();  // no end in sight: take the text as it comes
          continue;
        }
      }
      if (stream != nullptr) stream->Write(chunk + from, static_cast<size_t>(n) - from);
      continue;
    }
    releaseHead();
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
    size_t from = body == std::string::npos ? 0 : body + 4;
    if (body == std::string::npos) {
      // The head may go on in the next chunk: held back until its end shows.
      head->assign(chunk, static_cast<size_t>(n));
      inHead = true;
      continue;
    }
    head->assign(chunk, body + 4);
    if (stream != nullptr) stream->Write(chunk + from, static_cast<size_t>(n) - from);
  }
  return result;
}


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
      LogTlsErrors(nullptr, errors);
      ok = false;
    }
    if (ok) {
      Log()->Log("ConnectRequest--pfnSSL_connect Done", QnLog::kNormal);
      Log()->Log("ConnectRequest--After pfnSSL_connect if block", QnLog::kNormal);
    }
  }

  // The request.
  std::vector<LogFile> files;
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
      files = LogFilesOf(fileName.c_str());
      uint64_t total = TotalSize(files);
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

  // Send.
  long sent = 0;
  if (ok) {
    Link link{&socket, connection.get()};
    const char* text = buffer.data();
    // The request as the log shows it: an upload's files pass through the
    // same buffer afterwards.
    std::string sentText(text, static_cast<size_t>(written));
    if (tls) {
      Log()->Log("ConnectRequest-- Calling  pfnSSL_write", QnLog::kNormal);
      sent = link.Send(text, static_cast<size_t>(written));
      if (sent < 0) {
        LogTlsErrors(connection.get(), {});
        sent = 0;
      }
      Log()->Log("ConnectRequest-- Done Calling  pfnSSL_write", QnLog::kNormal);
    } else {
      Log()->Log("ConnectRequest-- Calling  send", QnLog::kNormal);
      sent = link.Send(text, static_cast<size_t>(written));
      if (sent < 0) {
        Log()->Log(upload ? "ConnectRequest-- Error on sending HTTP request for file upload"
                          : "ConnectRequest(): error on GET send",
                   QnLog::kError);
        ok = false;
      } else if (upload) {
        Log()->Log(
            "ConnectRequest-- Done Formatting and sending HTTP request for file upload; ready to "
            "send data",
            QnLog::kNormal);
      }
    }
    if (ok && upload) {
      if (!tls) Log()->Log("ConnectRequest-- Calling  send", QnLog::kNormal);
      if (link.Send(preamble, preambleLength) < 0)
        Log()->Log("ConnectRequest-- Error on sending HTTP data hdr for file upload", -1,
                   QnLog::kNormal);
      else
        sent += static_cast<long>(preambleLength);
      sent += SendFiles(buffer.data(), kRequestBufferSize, link, files);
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

  if (ok)
    result = ReadReply(socket, connection.get(), host, stream, buffer.data(), &lastChunk, &head);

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
  if (connection != nullptr) connection->Shutdown();
  CloseSocket(socket, true);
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
