// The reply reader of a plain read request: the request engine connects to
// a loopback listener of this process, sends its request, and reads what
// the listener's thread sends back, which is the input (a flag byte, a
// separator byte, then the reply in chunks split at the separator), one
// chunk at a time, before it stops sending. Flag bit 0 sends the request
// through an HTTP proxy (the same listener), whose Server or Via line
// becomes the proxy model and is reported (through the proxy again, which
// answers nothing); bit 1 reads the reply without a stream, which stops
// once the head is in. Checked, wherever the chunks split the reply: a
// reply without a status line goes to the stream whole; one that begins
// with the only status line loses exactly its head, ends with as many body
// bytes as its head's Content-Length gives, fails when it ends short of
// them, and fails when its Content-Length lines disagree; a refusal in the
// head (up to its empty line) fails the request and is the status line
// recorded, and one in the body or past the Content-Length changes nothing;
// through the proxy, the first line of the head that opens the reply is the
// proxy's status line.
#include <strings.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/net_peer.h"
#include "meeting/common/QnDevice.h"
#include "meeting/common/QnNetUtil.h"
#include "meeting/common/QnText.h"
#include "meeting/common/QnTextStream.h"

namespace {

QnDevice* g_device = nullptr;
platform::Socket g_listener = platform::kNoSocket;
uint16_t g_port = 0;

// The listener's side: the first connection gets the chunks, later ones
// (the report) nothing; each is left open until the request is over, so
// that no unread request turns into a reset.
void Serve(platform::Socket wake, platform::Socket client, const std::vector<std::string>& chunks,
           const std::atomic<bool>& stop) {
  std::vector<platform::Socket> open;
  for (;;) {
    const platform::Socket sockets[2] = {wake, g_listener};
    size_t ready = 0;
    if (platform::WaitReadable(sockets, 2, 5000, &ready) != 0 || ready == 0) break;
    platform::Socket conn = platform::AcceptSocket(g_listener, 0);
    if (conn == platform::kNoSocket) break;
    if (open.empty()) vmk_fuzz::SendPaced(conn, client, g_listener, chunks, stop);
    platform::ShutdownSocket(conn, platform::ShutdownMode::Send);
    open.push_back(conn);
  }
  for (platform::Socket conn : open) platform::CloseSocket(conn);
}

// What the head's Content-Length lines (name without regard to case, then
// digits, blanks and tabs around them) give: the value they agree on, -1
// for none (a line that holds anything else gives none), kDiffering when
// they disagree, and kTooLong when a value has more digits than the checks
// follow.
constexpr long long kDiffering = -2;
constexpr long long kTooLong = -3;
long long ContentLength(const std::string& head) {
  bool found = false;
  long long length = -1;
  size_t line = head.find('\n');
  while (line != std::string::npos) {
    ++line;
    const size_t end = head.find('\n', line);
    std::string text = head.substr(line, end == std::string::npos ? std::string::npos : end - line);
    line = end;
    if (text.size() < 15 || strncasecmp(text.c_str(), "Content-Length:", 15) != 0) continue;
    size_t at = text.find_first_not_of(" \t", 15);
    long long value = 0;
    size_t digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits)
      value = value * 10 + (text[at] - '0');
    if (digits > 12) return kTooLong;
    at = text.find_first_not_of(" \t\r", at == std::string::npos ? text.size() : at);
    if (digits == 0 || at != std::string::npos) value = -1;
    if (found && value != length) return kDiffering;
    found = true;
    length = value;
  }
  return length;
}

void Check(const vmk_fuzz::PeerInput& input, int result, const QnTextStream* stream,
           const QnNetUtil& util, bool viaProxy) {
  std::string all;
  for (const std::string& chunk : input.chunks) all += chunk;
  const std::string text =
      stream != nullptr && stream->GetText() != nullptr
          ? std::string(stream->GetText(), stream->GetLength())
          : "";
  if (result != 0 && result != -1) __builtin_trap();
  if (stream != nullptr && text.size() > all.size()) __builtin_trap();
  const char* model = g_device->GetProxyModel();
  if (!viaProxy && model[0] != '\0') __builtin_trap();
  if (model[0] != '\0' && ((std::strncmp(model, "Server:", 7) != 0 &&
                            std::strncmp(model, "Via:", 4) != 0) ||
                           std::strstr(model, "Resin") != nullptr))
    __builtin_trap();

  const size_t status = all.find("HTTP/1");
  // A request to the HTTP proxy keeps its reply's status line, the first
  // line of the head that opens the reply; no other request keeps one.
  const char* proxyLine = util.GetHttpProxyReplyLine();
  if (viaProxy && status == 0) {
    if (proxyLine == nullptr || vmk_fuzz::StatusLineOf(all) != proxyLine) __builtin_trap();
  } else if (proxyLine != nullptr) {
    __builtin_trap();
  }
  if (status == std::string::npos) {
    // No status line anywhere: all of it is body.
    if (result != 0 || (stream != nullptr && text != all)) __builtin_trap();
    return;
  }
  if (status != 0 || all.find("HTTP/1", 1) != std::string::npos) return;
  // The head refuses: the read fails, and the status line is the refusal's.
  std::string code;
  const size_t refusal = vmk_fuzz::RefusalIn(vmk_fuzz::HeadOf(all), &code);
  if (refusal != std::string::npos) {
    if (result != -1 || util.GetLastStatusLine() == nullptr ||
        vmk_fuzz::StatusLineOf(all.substr(refusal)) != util.GetLastStatusLine())
      __builtin_trap();
    if ((code == "407") != g_device->IsProxyCredsNeeded()) __builtin_trap();
    return;
  }
  if (util.GetLastStatusLine() != nullptr || g_device->IsProxyCredsNeeded()) __builtin_trap();
  if (all.size() >= static_cast<size_t>(QnNetUtil::kRequestBufferSize) - 1) return;
  // The only status line opens the reply: its head, up to the first blank
  // line, is left out (all of it is kept when the head never ends).
  const size_t end = all.find("\r\n\r\n");
  const std::string body = end == std::string::npos ? all : all.substr(end + 4);
  const long long length = end == std::string::npos ? -1 : ContentLength(all.substr(0, end + 4));
  if (length == kTooLong) return;
  // A head whose lengths disagree fails the reply before any of it is kept.
  if (length == kDiffering) {
    if (result != -1 || !text.empty()) __builtin_trap();
    return;
  }
  // Read to its end (with a stream), a reply shorter than its head says
  // fails, and its body still went to the stream; one that has the length
  // ends there, and what follows is no part of it.
  const bool cut = stream != nullptr && length >= 0 && static_cast<long long>(body.size()) < length;
  const std::string kept =
      length >= 0 && !cut ? body.substr(0, static_cast<size_t>(length)) : body;
  if (result != (cut ? -1 : 0) || (stream != nullptr && text != kept)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_device = vmk_fuzz::PrepareNetworkLayer();
  g_listener = platform::OpenTcpListener(platform::kIpv4Loopback, 0, 8);
  if (g_listener == platform::kNoSocket || platform::LocalPort(g_listener, &g_port) != 0)
    __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return 0;
  const vmk_fuzz::PeerInput input = vmk_fuzz::ReadPeerInput(data, size, 16);
  const bool viaProxy = (input.flags & 1) != 0;
  const bool withStream = (input.flags & 2) == 0;
  vmk_fuzz::ResetProxyState(g_device);
  g_device->m_bProxyEnabled = viaProxy;
  QnCopyBounded(g_device->m_szHttpProxyHost, sizeof g_device->m_szHttpProxyHost, "127.0.0.1");
  g_device->m_nHttpProxyPort = g_port;

  platform::Socket wakeOurs = platform::kNoSocket, wakeTheirs = platform::kNoSocket;
  if (platform::CreateSocketPair(&wakeOurs, &wakeTheirs) != 0) return 0;
  platform::Socket socket = platform::CreateTcpSocket();
  if (socket == platform::kNoSocket) {
    platform::CloseSocket(wakeOurs);
    platform::CloseSocket(wakeTheirs);
    return 0;
  }
  std::atomic<bool> stop{false};
  std::thread server(Serve, wakeTheirs, socket, std::cref(input.chunks), std::cref(stop));
  QnNetUtil util;
  QnTextStream stream;
  // Through the proxy the target is never reached: the proxy answers.
  const uint16_t port = viaProxy ? 80 : g_port;
  const int result = util.ConnectRequest("127.0.0.1", port, "/omno/CheckConnection.jsp?",
                                         withStream ? &stream : nullptr, nullptr, false,
                                         QnNetUtil::kModeRead, false, socket, false);
  stop = true;
  platform::SendAll(wakeOurs, "x", 1);
  server.join();
  platform::CloseSocket(wakeOurs);
  platform::CloseSocket(wakeTheirs);
  if (socket != platform::kNoSocket) __builtin_trap();

  Check(input, result, withStream ? &stream : nullptr, util, viaProxy);
  return 0;
}
