// A SOCKS5 proxy's answers, as the SOCKS connect reads them on a connected
// socket: the input (a flag byte, a separator byte, then the answers split
// at the separator: the method choice, the answer to the user name and
// password when asked for them, the connect reply) comes from the far end
// of a local socket pair, each answer read before the next goes out, and
// then that end stops sending. Flag bit 0 gives the device the credentials
// "u:p". A refusal is reported to a broker that refuses the connection. The
// outcome and the device's flags are checked against the answers.
#include <string>

#include "fuzz/net_peer.h"
#include "meeting/common/QnDevice.h"
#include "meeting/common/QnNetUtil.h"

namespace {

QnDevice* g_device = nullptr;

struct Outcome {
  bool ok = false;
  bool credsNeeded = false;
};

bool Is(const std::string& answer, int first, int second) {
  return answer.size() >= 2 && static_cast<unsigned char>(answer[0]) == first &&
         static_cast<unsigned char>(answer[1]) == second;
}

// What the answers lead to: each step reads one answer (none once they
// run out).
Outcome Expected(const std::vector<std::string>& answers, bool creds) {
  size_t next = 0;
  auto answer = [&]() -> std::string { return next < answers.size() ? answers[next++] : ""; };
  Outcome outcome;
  const std::string method = answer();
  if (Is(method, 0x05, 0x02)) {
    if (!creds) return outcome;
    if (!Is(answer(), 0x01, 0x00)) {
      outcome.credsNeeded = true;
      return outcome;
    }
  } else if (!Is(method, 0x05, 0x00)) {
    return outcome;
  }
  const std::string reply = answer();
  outcome.ok = Is(reply, 0x05, 0x00);
  outcome.credsNeeded = !outcome.ok && reply.size() >= 2 && reply[1] == 0x02;
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_device = vmk_fuzz::PrepareNetworkLayer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vmk_fuzz::PeerInput input = vmk_fuzz::ReadPeerInput(data, size, 4);
  // One answer is read in one receive of at most the hand-shake buffer.
  for (std::string& answer : input.chunks)
    if (answer.size() > static_cast<size_t>(QnNetUtil::kHandshakeBufferSize))
      answer.resize(QnNetUtil::kHandshakeBufferSize);
  const bool creds = (input.flags & 1) != 0;
  vmk_fuzz::ResetProxyState(g_device);
  if (creds) g_device->SetProxyCreds("u:p");
  QnNetUtil util;
  bool ok = false;
  const bool kept = vmk_fuzz::WithChunkedPeer(input.chunks, [&](platform::Socket& socket) {
    ok = util.EstablishSocksConnect("127.0.0.1", 8080, nullptr, socket);
  });

  const Outcome expected = Expected(input.chunks, creds);
  if (ok != expected.ok || !kept) __builtin_trap();
  if (g_device->IsProxyCredsNeeded() != expected.credsNeeded ||
      g_device->m_bProxyTunnelOk != ok)
    __builtin_trap();
  return 0;
}
