// A scripted HTTP proxy. Unscripted, it tunnels CONNECT to the target and
// forwards absolute-URI requests to it, both only to loopback targets (or
// names mapped onto them with targets()); with require_basic() it answers 407
// to a request without those credentials. Scripted answers (answer()) go out
// as given, odd forms and split sends included; Reply::Then::Tunnel relays to
// the CONNECT target after the answer.
#pragma once
#include <string>

#include "tests/peers/peer_server.h"

namespace vmk_peers {

class HttpProxy : public PeerServer {
 public:
  HttpProxy() = default;
  ~HttpProxy() override;

  void require_basic(const std::string& user, const std::string& password);
  // "Server" and "Via" header lines (empty: none) for the proxy's own answers
  // and for replies it forwards.
  void set_identity(const std::string& server, const std::string& via);
  void answer(const std::string& needle, Reply reply, int times = -1) {
    script_.add(needle, std::move(reply), times);
  }
  TargetMap& targets() { return targets_; }

 protected:
  void serve(Connection& connection) override;

 private:
  std::string identity_lines() const;
  void forward(Connection& connection, const Request& request);

  mutable std::mutex mutex_;
  std::string credentials_;  // Base64 of user:password; empty: none needed
  std::string server_, via_;
  ReplyScript script_;
  TargetMap targets_;
};

// Splits "host:port" (port 0 when missing or bad).
void SplitHostPort(const std::string& text, std::string& host, uint16_t& port);

}  // namespace vmk_peers
