/*
 * Plays the server's end of a connection inside the fuzzing process and works out what the client
 * should have made of it. PrepareNetworkLayer comes first, as it sets up the folder, the settings
 * and the one device that later inputs share. For each input, ReadPeerInput cuts the bytes into
 * chunks, and WithChunkedPeer sends them from a second thread through SendPaced while the code
 * under test reads on the calling thread. StatusLineOf, HeadOf and RefusalIn then derive the
 * expected results from the text alone.
 */
#include "fuzz/net_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "meeting/common/QnDevice.h"
#include "meeting/common/QnNetUtil.h"

namespace vmk_fuzz {

PeerInput ReadPeerInput(const uint8_t* data, size_t size, size_t maxChunks) {
  PeerInput input;
  if (size == 0) return input;
  input.flags = data[0];
  if (size < 2) return input;
  const char separator = static_cast<char>(data[1]);
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  size_t begin = 0;
  while (begin < text.size()) {
    // The last allowed chunk takes the rest unsplit, so it may begin with a separator: with ','
    // and maxChunks 2, "a,,b" gives "a" and ",b".
    size_t end = input.chunks.size() + 1 < maxChunks ? text.find(separator, begin)
                                                     : std::string::npos;
    if (end == std::string::npos) end = text.size();
    if (end > begin) input.chunks.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return input;
}

namespace {

// Polls with a zero time-out. The code left in result lets the caller tell a time-out, which means
// nothing is unread, from a real error.
bool Readable(platform::Socket socket, int* result) {
  size_t ready = 0;
  *result = platform::WaitReadable(&socket, 1, 0, &ready);
  return *result == 0;
}

// Until the client has read everything sent to it; false when told to stop
// first.
bool WaitDrained(platform::Socket client, platform::Socket other,
                 const std::atomic<bool>& stop) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    if (stop.load()) return false;
    int result = 0;
    if (!Readable(client, &result)) return platform::IsTimeoutError(result);
    if (other != platform::kNoSocket && Readable(other, &result)) return false;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
}

}  // namespace

bool CreateChunkedPair(platform::Socket* ours, platform::Socket* theirs) {
  // A stream pair may hand two sends to one receive when the second arrives
  // while the first is still being copied out; a packet pair never does.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
  *ours = fds[0];
  *theirs = fds[1];
  return true;
}

bool SendPaced(platform::Socket conn, platform::Socket client, platform::Socket other,
               const std::vector<std::string>& chunks, const std::atomic<bool>& stop) {
  for (const std::string& chunk : chunks) {
    if (!WaitDrained(client, other, stop)) return false;
    if (platform::SendAll(conn, chunk) != 0) return false;
  }
  return true;
}

bool PrepareMeetingFolder(const std::vector<std::string>& lines) {
  if (!EnterScratch()) return false;
  // Kept open for the whole process, so that no other socket takes its port.
  static platform::Socket refusing = platform::kNoSocket;
  // Asked for anew on each call, since the socket outlives the call but its port number is not
  // kept.
  uint16_t port = 0;
  if (refusing == platform::kNoSocket) {
    refusing = platform::CreateTcpSocket();
    if (refusing == platform::kNoSocket ||
        platform::BindIpv4(refusing, platform::kIpv4Loopback, 0) != 0)
      return false;
  }
  if (platform::LocalPort(refusing, &port) != 0) return false;
  std::string text = "[Quillon]\r\nLogLevel=0\r\nRecvTimeout=1\r\nproxyRecorded=1\r\n";
  text += "BrokerIP=127.0.0.1\r\nBrokerPort=" + std::to_string(port) +
          "\r\nBrokerSecurePort=" + std::to_string(port) + "\r\n";
  // These lines follow the "[Quillon]" header, so they belong to that section unless one of them
  // opens another.
  for (const std::string& line : lines) text += line + "\r\n";
  return WriteFile(Scratch() + "/qln.ini", text);
}

QnDevice* PrepareNetworkLayer() {
  SilenceReports();
  if (!PrepareMeetingFolder()) __builtin_trap();
  QnDevice* device = new QnDevice();
  SetDevicePointer(device);
  return device;
}

// The device outlives each input, so without this a 407 answered to one input would still show in
// the checks of the next.
void ResetProxyState(QnDevice* device) {
  device->m_bProxyEnabled = false;
  device->m_bSocksProxy = false;
  device->m_bProxyCredsNeeded = false;
  device->m_bProxyTunnelOk = false;
  device->m_szProxyModel[0] = '\0';
  device->m_szHttpProxyHost[0] = '\0';
  device->m_nHttpProxyPort = 0;
  device->m_szProxyCreds[0] = '\0';
  device->m_szProxyCredsBase64[0] = '\0';
}

bool WithChunkedPeer(const std::vector<std::string>& chunks,
                     const std::function<void(platform::Socket&)>& call) {
  platform::Socket ours = platform::kNoSocket, theirs = platform::kNoSocket;
  if (!CreateChunkedPair(&ours, &theirs)) __builtin_trap();  // out of descriptors
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    SendPaced(theirs, ours, platform::kNoSocket, chunks, stop);
    // Lets the client meet the end of the stream after the last chunk instead of waiting for more.
    platform::ShutdownSocket(theirs, platform::ShutdownMode::Send);
  });
  // The call gets a copy by reference, so a change it makes shows in the comparison at the end
  // while ours still names the descriptor to close.
  platform::Socket socket = ours;
  call(socket);
  // Set before the join, so that a peer still waiting for the client to read gives up at once
  // rather than after its two seconds. The sockets are closed only after the join, because the
  // peer thread uses both.
  stop = true;
  peer.join();
  platform::CloseSocket(ours);
  platform::CloseSocket(theirs);
  return socket == ours;
}

std::string StatusLineOf(const std::string& text) {
  // Building from c_str() drops everything from the first NUL on.
  std::string line(text.c_str());
  const size_t end = line.find('\n');
  if (end != std::string::npos) {
    line.resize(end);
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return line.substr(0, QnNetUtil::kStatusLineSize - 1);
}

std::string HeadOf(const std::string& text) {
  const size_t a = text.find("\n\n");
  const size_t b = text.find("\n\r\n");
  // npos is tested before adding, since npos + 2 would wrap round to 1. As npos is also the
  // largest value, min picks the earlier empty line: "A\n\nB" has a = 1 and end = 3, which keeps
  // "A\n\n".
  const size_t end = std::min(a == std::string::npos ? std::string::npos : a + 2,
                              b == std::string::npos ? std::string::npos : b + 3);
  return end == std::string::npos ? text : text.substr(0, end);
}

// The order of the codes outranks their position: a head with a 403 at 0 and a 407 further on
// gives the place of the 407. When none is found, code is left untouched, so callers should pass
// it in empty.
size_t RefusalIn(const std::string& head, std::string* code) {
  for (const char* digits : {"407", "403", "502"}) {
    size_t at = std::min(head.find(std::string("HTTP/1.0 ") + digits),
                         head.find(std::string("HTTP/1.1 ") + digits));
    if (at == std::string::npos) continue;
    if (code != nullptr) *code = digits;
    return at;
  }
  return std::string::npos;
}

}  // namespace vmk_fuzz
