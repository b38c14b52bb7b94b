// Peers that keep a client waiting: a port that never answers a connection
// request, and a relay that passes its target's bytes on one at a time.
#pragma once
#include <stdint.h>

#include "tests/peers/peer_server.h"

namespace vmk_peers {

// A loopback port whose listener never accepts and whose queue is full, so
// that the system drops every further connection request without a word: a
// connect to it waits until the connecting side gives up.
class SilentPort {
 public:
  SilentPort() = default;
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  // False when the port could not be made silent (then error() says why).
  bool start();
  uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
  std::string error_;
};

// Relays each connection to 127.0.0.1:target: what the client sends goes on
// at once, what the target sends comes back one byte at a time with a pause
// after each.
class TricklingRelay : public PeerServer {
 public:
  TricklingRelay(uint16_t target, int pause_ms) : target_(target), pause_ms_(pause_ms) {}
  ~TricklingRelay() override;

 protected:
  void serve(Connection& connection) override;

 private:
  uint16_t target_;
  int pause_ms_;
};

}  // namespace vmk_peers
