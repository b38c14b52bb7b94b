// The broker's web service: answers every request with a scripted reply
// (by default a broker reply with status 200 and no details) and records it,
// the multipart log upload included. Plain HTTP, or HTTPS with a ServerCert.
#pragma once
#include <string>

#include "tests/peers/peer_server.h"

namespace vmk_peers {

class Broker : public PeerServer {
 public:
  Broker();
  ~Broker() override;

  // Requests whose request line contains `needle` get `reply` (`times`
  // times; -1 for ever). Earlier rules win.
  void answer(const std::string& needle, Reply reply, int times = -1) {
    script_.add(needle, std::move(reply), times);
  }
  void set_fallback(Reply reply) { script_.set_fallback(std::move(reply)); }

 protected:
  void serve(Connection& connection) override;

 private:
  ReplyScript script_;
};

}  // namespace vmk_peers
