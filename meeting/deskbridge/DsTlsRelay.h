// The relay of a desktop-sharing proxy connection on port 443: the client
// holds one end of a local socket pair, and the relay carries the bytes
// between the other end and the TLS connection to the proxy, both ways,
// until either side ends.
#pragma once
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/sockets.h"

namespace platform {
class TlsConnection;
}

class DsTlsRelay {
 public:
  // Takes over the proxy's socket, its TLS connection and the relay's end of
  // the pair, and starts relaying at once.
  DsTlsRelay(platform::Socket proxySocket, std::unique_ptr<platform::TlsConnection> tls,
             platform::Socket localEnd);
  // Ends the relay (as a closed local end would) and joins its thread.
  ~DsTlsRelay();
  DsTlsRelay(const DsTlsRelay&) = delete;
  DsTlsRelay& operator=(const DsTlsRelay&) = delete;

  bool IsFinished() const { return m_bFinished; }

 private:
  void Relay();

  platform::Socket m_ProxySocket;
  std::unique_ptr<platform::TlsConnection> m_pTls;
  platform::Socket m_LocalEnd;
  std::atomic<bool> m_bFinished;
  std::thread m_Thread;
};

// The relays of one service; finished ones are collected as new ones come.
class DsTlsRelays {
 public:
  void Add(std::unique_ptr<DsTlsRelay> relay);
  // Ends every relay and joins its thread.
  void Clear() { m_Relays.clear(); }

 private:
  std::vector<std::unique_ptr<DsTlsRelay>> m_Relays;
};
