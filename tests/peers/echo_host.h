// An echo host for the tests of tunnels and handed-over sockets.
#pragma once
#include <string>

#include "tests/peers/peer_server.h"

namespace vmk_peers {

// Bytes in, the same bytes out; keeps what it received.
class EchoHost : public PeerServer {
 public:
  EchoHost() = default;
  ~EchoHost() override;
  std::string received() const;

 protected:
  void serve(Connection& connection) override;

 private:
  std::string received_;
};

}  // namespace vmk_peers
