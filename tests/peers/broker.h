// The broker's web service: answers every request with a scripted reply
// (by default a broker reply with status 200 and no details) and records it,
// the multipart log upload included. Plain HTTP, or HTTPS with a ServerCert.
#pragma once
#include <condition_variable>
#include <mutex>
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

// A broker that answers every request with one reply, but holds the requests
// whose request line contains a text until the test lets them go (at most
// 30 seconds): a service waits on it at a known point.
class HoldingBroker : public PeerServer {
 public:
  ~HoldingBroker() override;
  void SetReply(Reply reply);
  // Holds the requests that contain `needle` from now on.
  void Hold(const std::string& needle);
  // True once a held request waits.
  bool Holds(int wait_ms);
  // Lets the held requests go; none is held after it.
  void Release();

 protected:
  void serve(Connection& connection) override;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::string needle_;
  int holding_ = 0;
  Reply reply_ = Reply::Broker("200");
};

}  // namespace vmk_peers
