// A SOCKS5 proxy's answers, as the SOCKS connect reads them on a connected
// socket: the input (a flag byte, a separator byte, then the answers split
// at the separator: the method choice, the answer to the user name and
// password when asked for them, the connect reply) comes from the far end
// of a local packet pair, one chunk a packet, each sent once the one before
// has been read, and then that end stops sending. Each answer is read on
// until it is whole, so an answer may come in several chunks. Flag bit 0
// gives the device the credentials "u:p". A refusal is reported to a broker
// that refuses the connection. The outcome and the device's flags are
// checked against the answers.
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

// The chunks as the SOCKS connect receives them: each receive takes the next
// packet, at most as many of its bytes as it asks for (the rest of that
// packet is lost, as a packet socket loses it); once they run out, nothing.
struct Receiver {
  const std::vector<std::string>& packets;
  size_t next = 0;

  bool Receive(std::string& into, size_t ask) {
    if (next >= packets.size()) return false;
    into += packets[next++].substr(0, ask);
    return true;
  }
  // On until `into` holds `want` bytes.
  void Rest(std::string& into, size_t want) {
    while (into.size() < want && Receive(into, want - into.size())) {
    }
  }
  // An answer whose first receive asks for `first` bytes, read on to `want`.
  std::string Answer(size_t first, size_t want) {
    std::string answer;
    Receive(answer, first);
    Rest(answer, want);
    return answer;
  }
};

// The connect reply's whole length, which its address type gives; 0 for a
// type that gives none.
size_t ReplyLength(const std::string& reply) {
  switch (reply[3]) {
    case 0x01:
      return 10;
    case 0x03:
      return 7 + static_cast<unsigned char>(reply[4]);
    case 0x04:
      return 22;
    default:
      return 0;
  }
}

// What the answers lead to: the method choice and the user name and
// password status are two bytes, the connect reply is read whole (its
// first receive asks for seven bytes, the least a reply holds) once its
// first two bytes say it is a success.
Outcome Expected(const std::vector<std::string>& answers, bool creds) {
  Receiver in{answers};
  Outcome outcome;
  const std::string method = in.Answer(2, 2);
  if (Is(method, 0x05, 0x02)) {
    if (!creds) return outcome;
    if (!Is(in.Answer(2, 2), 0x01, 0x00)) {
      outcome.credsNeeded = true;
      return outcome;
    }
  } else if (!Is(method, 0x05, 0x00)) {
    // No acceptable method for a greeting without credentials: the proxy
    // wants a user name and password.
    outcome.credsNeeded = !creds && Is(method, 0x05, 0xFF);
    return outcome;
  }
  std::string reply = in.Answer(7, 2);
  if (Is(reply, 0x05, 0x00)) {
    in.Rest(reply, 5);
    const size_t length = reply.size() >= 5 ? ReplyLength(reply) : 0;
    if (length > 0) in.Rest(reply, length);
    outcome.ok = length > 0 && reply.size() == length;
  }
  outcome.credsNeeded = !outcome.ok && reply.size() >= 2 && reply[1] == 0x02;
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_device = vmk_fuzz::PrepareNetworkLayer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vmk_fuzz::PeerInput input = vmk_fuzz::ReadPeerInput(data, size, 8);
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
