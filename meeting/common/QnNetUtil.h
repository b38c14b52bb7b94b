// The network layer of the meeting modules: one request engine for HTTP and
// HTTPS requests, directly or through the browser's proxy (HTTP with an
// absolute URI, a CONNECT tunnel, or SOCKS5), the broker request on top of
// it, the log upload, the last status line and the text encoders; and the
// members that find out about the machine (working folder, address, device
// identifier, adapters).
//
// Process-wide state, one set per library, without locks: the device whose
// proxy settings every request uses, the browser-agent flag, the guard
// against nested SOCKS connects and the shared last-status-line buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "meeting/common/QnExport.h"
#include "platform/sockets.h"

class QnDevice;
class QnJspResponse;
class QnTextStream;
struct tagREQUEST;
namespace platform {
class TlsConnection;
}

class QN_EXPORT QnNetUtil {
 public:
  // What ConnectRequest does once connected.
  static constexpr int kModeRead = 0;          // send, read the reply into the stream
  static constexpr int kModeSendAndClose = 1;  // send, close without reading
  static constexpr int kModeProbe = 2;         // send the 12-byte probe, close

  static constexpr int kRequestBufferSize = 64000;
  static constexpr int kStatusLineSize = 128;
  static constexpr int kEncodedTextSize = 3000;
  static constexpr int kHandshakeBufferSize = 1024;
  static constexpr int kReportQuerySize = 512;
  static constexpr int kProbeSize = 12;
  // The most a reply (head and body) may bring; a larger one fails the
  // request. Broker replies and upload answers are far smaller.
  static constexpr size_t kReplySizeLimit = size_t(8) << 20;

  QnNetUtil();
  ~QnNetUtil();

  // Sends one request to host:port on `socket` (an unconnected TCP socket
  // of the caller's) and, in kModeRead, reads the reply body into `stream`;
  // without a stream only the status line is wanted, and the read stops
  // once the reply's head is in. Mode 0 goes through the device's proxy
  // when one is enabled; modes 1 and 2 always connect directly. With
  // `upload` the path is the request path, '?', then the multipart
  // preamble, and the file named (URL-encoded) by `request` follows the
  // preamble.
  //
  // The reply is judged by its head alone, however the head comes apart on
  // its way: a 407 (which also marks the device as needing proxy
  // credentials), 403 or 502 in it, up to its empty line, fails the request
  // and becomes the last status line, from that answer on; the same text in
  // the body or past the Content-Length is no answer.
  //
  // Every send waits at most "RecvTimeout" for the peer to take more, every
  // receive at most "RecvTimeout", and the whole reply (or a proxy's answer)
  // at most four times "RecvTimeout"; a reply holds at most kReplySizeLimit.
  //
  // Returns -1 on any failure (the socket is then closed, with a reset once
  // connected, and set to kNoSocket), a failed or timed-out send, a reply
  // beyond its bounds, a head whose Content-Length lines disagree and a
  // reply that ends short of its Content-Length (or, over TLS, without
  // close_notify and without a Content-Length) among them; in kModeRead 0
  // once the reply is complete: the body its Content-Length gives is in
  // (the peer may keep the connection open), or without one the peer closed
  // after its reply; in modes 1 and 2 the number of bytes sent. With `sendOnly` it returns 0 after sending and leaves the
  // connected socket open for the caller; a TLS connection then goes to
  // `tlsOut` (which must be given for a TLS send-only request).
  int ConnectRequest(const char* host, uint16_t port, const char* path, QnTextStream* stream,
                     tagREQUEST* request, bool tls, int mode, bool upload,
                     platform::Socket& socket, bool sendOnly,
                     std::unique_ptr<platform::TlsConnection>* tlsOut = nullptr);
  // ConnectRequest on a new TCP socket, without send-only.
  int OpenAndConnectRequest(const char* host, uint16_t port, const char* path,
                            QnTextStream* stream, tagREQUEST* request, bool tls, int mode,
                            bool upload);
  // A broker page: 0 when the reply parsed as a broker reply into `reply`,
  // 205 when the exchange ended normally but the body is no broker reply,
  // otherwise the request's own result (-1).
  int GetUrlData(const char* host, uint16_t port, const char* path, QnJspResponse* reply,
                 bool tls);

  // The first line of the text (without its line end), at most 127
  // characters, into the buffer that every QnNetUtil of the library shares.
  void SetLastStatusLine(const char* text);
  // Null until this object recorded a status line.
  const char* GetLastStatusLine() const { return m_pLastStatusLine; }
  // The status line of the reply to this object's last request (the first
  // line of its head, without its line end, at most 127 characters) when
  // that request was a plain one to an HTTP proxy, with the absolute URI:
  // there the proxy answers in the server's stead, also when it could not
  // reach the server. Null after any other request, and when the reply
  // opened with no head. It records nothing in the last status line.
  const char* GetHttpProxyReplyLine() const {
    return m_HttpProxyReplyLine.empty() ? nullptr : m_HttpProxyReplyLine.c_str();
  }

  // The bytes that SendLogFiles sends for the file name: one file, or for
  // "_Vz_Logs.log" the log files of the working folder.
  static int GetLogFilesSize(const char* fileName);
  // Sends the file or files through the buffer; returns the bytes read.
  // A send that fails or makes no progress within "RecvTimeout" ends it.
  static int SendLogFiles(char* buffer, int size, platform::Socket socket, const char* fileName);

  // Keeps 'a'-'z', 'A'-'Z', '0'-'9' and '.'; every other byte becomes '%'
  // and two upper-case hexadecimal digits. A new text (delete[]); null when
  // the result would not fit kEncodedTextSize.
  static char* URLEncode(const char* text);
  // The high hexadecimal digit of the byte; the low one goes to `low`.
  static char HexDigit(unsigned char byte, char* low);
  // Standard Base64 with padding. 0, or -2 when `out` is too short; the
  // needed length goes to `outLength` (optional) in both cases.
  static int Encode64(const unsigned char* data, int length, char* out, int outSize,
                      int* outLength);

  // Tunnels on a socket connected to the proxy. True when the proxy
  // connected the target.
  bool EstablishProxyConnect(const char* host, uint16_t port, const char* credsBase64,
                             platform::Socket& socket);
  // `creds` is not used: the user name and password come from the device.
  bool EstablishSocksConnect(const char* host, uint16_t port, const char* creds,
                             platform::Socket& socket);
  // Copies count bytes; returns count (0 for a count of 0 or less).
  static int CopyBytes(void* destination, const void* source, int count);
  // Sends `length` bytes, then receives at most `size` into the same buffer
  // (each waiting at most "RecvTimeout"):
  // the receive result, or -1 when the send failed (the socket is then
  // closed with a reset and set to kNoSocket). The SOCKS5 connect reads on
  // from there until each answer is whole.
  static int SendRecvBuffer(platform::Socket& socket, unsigned char* buffer, int length, int size);

  // The members that find out about the machine.
  // 0 when the current folder holds "qln.ini" or could be made to; else -1.
  static int CheckWorkingDirectory();
  // The dotted IPv4 address into `ip` (at least 16 bytes); 0 or an error code.
  static int GetIP(char* ip);
  // 12 hexadecimal digits, "-loc" appended when only locally unique, into
  // `uid` (at least 17 bytes); unchanged on failure. Returns 0.
  static int CreateDeviceUID(char* uid);
  // True when the text holds the hexadecimal address of an adapter.
  static bool HasAdapterMac(const char* text);

 private:
  // `statusLine` receives the first line of the reply's own head ("" when
  // none opened the reply).
  int ReadReply(platform::Socket socket, platform::TlsConnection* tls, const char* host,
                QnTextStream* stream, char* buffer, std::string* lastChunk, std::string* head,
                std::string* statusLine);

  const char* m_pLastStatusLine;
  std::string m_HttpProxyReplyLine;
};

// The header line `name` ':' ... up to (not including) the next line feed,
// as a new text (delete[]); null when the name does not occur.
char* GetHeaderValue(const char* text, const char* name);

// Sets the browser-agent flag when the setting "IEAgent" is "1".
void SelectUserAgent();
// The device whose proxy state the network layer uses: the first non-null
// one ever given wins. Returns the device in force.
QnDevice* SetDevicePointer(QnDevice* device);

// Tells the broker which proxy was found and how the tunnel fared. True when
// the broker answered with a broker reply.
bool RecordHttpProxy(const char* label, const char* proxyId, const char* returnCode,
                               bool socks);

// The browser's proxy: true when it is enabled and to be used; the server
// text goes to `server` (256 bytes, optional).
QN_EXPORT bool ReadIEProxySettings(char* server);
