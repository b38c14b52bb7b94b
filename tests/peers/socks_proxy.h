// A scripted SOCKS5 proxy: the method step (00 or 02), the user name and
// password step, the connect request (IPv4 or a name), then relaying to a
// loopback target. Each step's answer can be scripted to fail, and every
// answer can come whole, split in two sends, or trickled a byte at a time.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "tests/peers/peer_server.h"

namespace vmk_peers {

// What one client sent, step by step (a step not reached stays empty).
struct SocksSession {
  std::string greeting;         // version, method count, methods
  std::string auth;             // the whole user name/password message
  std::string user, password;
  std::string connect_request;  // the whole connect request
  std::string host;             // its target: dotted address or name
  uint16_t port = 0;
};

class Socks5Proxy : public PeerServer {
 public:
  Socks5Proxy() = default;
  ~Socks5Proxy() override;

  // Selects method 02 and checks these; a wrong pair gets 01 01 and the end.
  // Without it method 00 is selected (FF when the client does not offer it).
  void require_userpass(const std::string& user, const std::string& password);
  // Bytes sent for the greeting instead (e.g. {5, 0xFF}); the exchange goes on
  // only when they select 00 or 02.
  void set_method_answer(const std::string& bytes);
  // Bytes sent for the user name/password step instead; the exchange goes on.
  void set_auth_answer(const std::string& bytes);
  // A reply code other than 0 answers the connect request with it and ends.
  void set_connect_reply(uint8_t code);
  // The bytes of a successful connect reply instead of 05 00 00 01 and an
  // IPv4 address and port (e.g. one with a name or an IPv6 address).
  void set_connect_answer(const std::string& bytes);

  // How each answer goes out: whole in one send; its first two bytes, a
  // pause, then the rest; or one byte per send with a pause after each.
  enum class Pacing { kWhole, kSplit, kTrickle };
  void set_pacing(Pacing pacing, int pause_ms = 100);

  std::vector<SocksSession> sessions() const;
  bool wait_for_sessions(size_t n, int wait_ms = kPeerWaitMs) const;
  TargetMap& targets() { return targets_; }

 protected:
  void serve(Connection& connection) override;

 private:
  mutable std::mutex mutex_;
  std::string user_, password_;
  bool check_ = false;
  std::string method_answer_, auth_answer_;
  uint8_t connect_reply_ = 0;
  std::string connect_answer_;
  Pacing pacing_ = Pacing::kWhole;
  int pause_ms_ = 100;
  std::vector<SocksSession> sessions_;
  TargetMap targets_;
};

}  // namespace vmk_peers
