// An HTTP proxy's answer to CONNECT, as the tunnel call reads it on a
// connected socket: the input (a flag byte, a separator byte, then the
// answer in chunks split at the separator) comes from the far end of a
// socket pair, one chunk at a time, and then that end stops sending. Flag
// bit 0 sends credentials with the request; bit 1 takes the first chunk as
// the target host (of any length and bytes, as a broker's reply may give
// it), else the target is 127.0.0.1. A target that would not fit the
// request buffer, or that holds a line break, fails before anything is
// sent; otherwise the outcome, the status line, the credentials flag and
// the proxy model are checked against what the answer's first bytes (up to
// the end of its head, at most 1023; a head that goes on is never a
// success) say: the outcome and the status line by the head alone, up to
// its empty line, whatever follows it in the same chunk.
#include <cstring>
#include <string>

#include "fuzz/net_peer.h"
#include "meeting/common/QnDevice.h"
#include "meeting/common/QnNetUtil.h"

namespace {

QnDevice* g_device = nullptr;

// The bytes the tunnel call reads: chunk by chunk until the head ends or
// the buffer of 1024 bytes (with its terminator) is full, as a text;
// `overflow` when the buffer filled before the head ended.
std::string AnswerRead(const std::vector<std::string>& chunks, bool* overflow) {
  const size_t room = QnNetUtil::kHandshakeBufferSize - 1;
  std::string buffer;
  *overflow = false;
  for (const std::string& chunk : chunks) {
    buffer.append(chunk, 0, room - buffer.size());
    const char* text = buffer.c_str();
    if (std::strstr(text, "\r\n\r\n") || std::strstr(text, "\n\n")) break;
    if (buffer.size() >= room) {
      *overflow = true;
      break;
    }
  }
  return std::string(buffer.c_str());
}

// The CONNECT request fits its buffer with its terminator.
bool RequestFits(const std::string& host, bool creds) {
  const std::string request = "CONNECT " + host + ":443 HTTP/1.0\nUser-Agent: VarzoOmno\n" +
                              "Pragma: no-cache\n" +
                              (creds ? "Proxy-Authorization: Basic dTpw" : "") + "\n\n";
  return request.size() < static_cast<size_t>(QnNetUtil::kHandshakeBufferSize);
}

bool HasAny(const std::string& text, std::initializer_list<const char*> needles) {
  for (const char* needle : needles)
    if (std::strstr(text.c_str(), needle) != nullptr) return true;
  return false;
}

std::string ModelOf(const std::string& answer) {
  char* line = GetHeaderValue(answer.c_str(), "Server");
  if (line == nullptr) line = GetHeaderValue(answer.c_str(), "Via");
  if (line == nullptr) return "";
  std::string model(line);
  delete[] line;
  return model.substr(0, sizeof g_device->m_szProxyModel - 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_device = vmk_fuzz::PrepareNetworkLayer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return 0;
  const vmk_fuzz::PeerInput input = vmk_fuzz::ReadPeerInput(data, size, 16);
  const bool creds = (input.flags & 1) != 0;
  const bool hostGiven = (input.flags & 2) != 0 && !input.chunks.empty();
  // A zero byte ends the host as the text it is.
  const std::string host = hostGiven ? std::string(input.chunks[0].c_str()) : "127.0.0.1";
  const std::vector<std::string> answers(input.chunks.begin() + (hostGiven ? 1 : 0),
                                         input.chunks.end());
  vmk_fuzz::ResetProxyState(g_device);
  QnNetUtil util;
  bool ok = false;
  const bool kept = vmk_fuzz::WithChunkedPeer(answers, [&](platform::Socket& socket) {
    ok = util.EstablishProxyConnect(host.c_str(), 443, creds ? "dTpw" : nullptr, socket);
  });

  if (host.find_first_of("\r\n") != std::string::npos || !RequestFits(host, creds)) {
    // Refused before anything was written or sent: nothing was read either.
    if (ok || !kept || g_device->IsProxyCredsNeeded() || g_device->m_bProxyTunnelOk ||
        util.GetLastStatusLine() != nullptr || g_device->GetProxyModel()[0] != '\0')
      __builtin_trap();
    return 0;
  }
  bool overflow = false;
  const std::string answer = AnswerRead(answers, &overflow);
  const std::string head = vmk_fuzz::HeadOf(answer);
  const bool expectOk =
      !overflow && HasAny(head, {"HTTP/1.0 200", "HTTP/1.1 200", "HTTP/1.0  200", "HTTP/1.1  200"});
  std::string code;
  const size_t refusal = expectOk ? std::string::npos : vmk_fuzz::RefusalIn(head, &code);
  const bool credsNeeded = code == "407";
  if (ok != expectOk || !kept) __builtin_trap();
  if (g_device->IsProxyCredsNeeded() != credsNeeded || g_device->m_bProxyTunnelOk != ok)
    __builtin_trap();
  const char* status = util.GetLastStatusLine();
  if ((status != nullptr) != (refusal != std::string::npos)) __builtin_trap();
  if (status != nullptr && vmk_fuzz::StatusLineOf(answer.substr(refusal)) != status)
    __builtin_trap();
  if (ModelOf(answer) != g_device->GetProxyModel()) __builtin_trap();
  return 0;
}
