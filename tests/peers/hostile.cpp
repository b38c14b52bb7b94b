/*
 * Plays one chosen kind of bad behaviour on each connection. Unless the peer never reads, serve()
 * first takes and records a request, then sends through Send(), which adds to one byte count for
 * all connections. The sending loops end when a write fails or at their limit of time or bytes.
 */
#include "tests/peers/hostile.h"

#include <poll.h>

#include <chrono>
#include <thread>

namespace vmk_peers {

namespace {

// How long a trickle or a silent connection lasts at most.
constexpr auto kLongest = std::chrono::seconds(30);

}  // namespace

HostilePeer::HostilePeer(Act act, std::string head) : act_(act), head_(std::move(head)) {}

HostilePeer::~HostilePeer() { stop(); }

bool HostilePeer::Send(Connection& connection, const std::string& bytes) {
  if (!connection.write_all(bytes)) return false;
  sent_ += bytes.size();
  return true;
}

void HostilePeer::serve(Connection& connection) {
  if (act_ == Act::kNeverRead) {
    // Wakes only when the client ends the connection (or the peer stops).
    pollfd p{connection.fd(), POLLRDHUP, 0};
    poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kLongest).count()));
    return;
  }
  Request request;
  if (!connection.read_request(request)) return;
  record_request(request);
  switch (act_) {
    case Act::kResetMidReply:
      // The pause lets the client take the bytes before the reset, which could discard them
      // unread; reset() itself only arms it for the close.
      if (Send(connection, head_ + std::string(100, 'b')))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      connection.reset();
      return;
    case Act::kEndlessBody: {
      if (!Send(connection, head_)) return;
      const std::string block(64 * 1024, 'e');
      // The count is checked before each block: on a first connection with a limit of 100000 and a
      // 19-byte head it runs 19, 65555, 131091 and stops.
      while (sent_ < limit_ && Send(connection, block)) {
      }
      return;
    }
    case Act::kTrickle: {
      const auto end = std::chrono::steady_clock::now() + kLongest;
      std::string text = head_;
      for (size_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
        if (!Send(connection, std::string(1, i < text.size() ? text[i] : 't'))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms_));
      }
      return;
    }
    case Act::kNeverRead:
      return;
  }
}

}  // namespace vmk_peers
