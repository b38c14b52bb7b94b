// A scripted desktop-sharing proxy: answers the "/VzDsProxy?operation=..."
// and "/testproxy" requests (unscripted: "HTTP/1.0 200 OK" with a body "200",
// then it echoes the stream that follows), and takes the 12-byte probe
// without answering. Over TLS when started with a certificate.
#pragma once
#include <string>
#include <vector>

#include "tests/peers/peer_server.h"

namespace vmk_peers {

class DsProxy : public PeerServer {
 public:
  DsProxy();
  ~DsProxy() override;

  void answer(const std::string& needle, Reply reply, int times = -1) {
    script_.add(needle, std::move(reply), times);
  }
  void set_fallback(Reply reply) { script_.set_fallback(std::move(reply)); }
  // The 12-byte probes received (requests() holds the HTTP requests).
  std::vector<std::string> probes() const;
  bool wait_for_probes(size_t n, int wait_ms = kPeerWaitMs) const;

 protected:
  void serve(Connection& connection) override;

 private:
  ReplyScript script_;
  std::vector<std::string> probes_;
};

}  // namespace vmk_peers
