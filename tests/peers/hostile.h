// A server that misbehaves the way a broken or hostile peer does, for the
// tests that a client survives it and keeps to its bounds: it resets the
// connection in the middle of its reply, sends a body without end, trickles
// its reply a byte at a time, or never reads what it is sent. Plain, or TLS
// with a ServerCert.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "tests/peers/peer_server.h"

namespace vmk_peers {

class HostilePeer : public PeerServer {
 public:
  enum class Act {
    // Reads the request, sends `head` and a piece of the body it announces,
    // then resets the connection (no close_notify, no orderly end).
    kResetMidReply,
    // Reads the request, sends `head`, then body bytes until the client
    // goes away or `limit` bytes have gone out.
    kEndlessBody,
    // Reads the request, then sends `head` and after it filler bytes, one
    // byte every `pause_ms`, until the client goes away (at most 30 s).
    kTrickle,
    // Takes the connection and never reads from it; lets it go when the
    // client does, or after 30 s.
    kNeverRead,
  };

  explicit HostilePeer(Act act, std::string head = "HTTP/1.0 200 OK\r\n\r\n");
  ~HostilePeer() override;

  void set_pause_ms(int pause_ms) { pause_ms_ = pause_ms; }
  void set_limit(uint64_t bytes) { limit_ = bytes; }
  // The bytes sent on all connections so far.
  uint64_t sent() const { return sent_; }

 protected:
  void serve(Connection& connection) override;

 private:
  bool Send(Connection& connection, const std::string& bytes);

  const Act act_;
  const std::string head_;
  std::atomic<int> pause_ms_{250};
  std::atomic<uint64_t> limit_{uint64_t(1) << 30};
  std::atomic<uint64_t> sent_{0};
};

}  // namespace vmk_peers
