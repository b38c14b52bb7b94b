#include "tests/peers/slow_peers.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace vmk_peers {

namespace {

// How long the check that the port is silent waits for a connection.
constexpr int kSilenceCheckMs = 300;

// True when a connection request to the port gets no answer within the wait.
bool StaysSilent(uint16_t port) {
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool silent = false;
  if (connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      errno == EINPROGRESS) {
    pollfd p{probe, POLLOUT, 0};
    silent = poll(&p, 1, kSilenceCheckMs) == 0;
  }
  close(probe);
  return silent;
}

}  // namespace

SilentPort::~SilentPort() {
  if (filler_ >= 0) close(filler_);
  if (listener_ >= 0) close(listener_);
}

bool SilentPort::start() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // A backlog of 0 holds one connection that nobody takes: the filler's.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 0) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error_ = std::string("listener: ") + std::strerror(errno);
    return false;
  }
  port_ = ntohs(addr.sin_port);
  filler_ = ConnectLoopback(port_);
  if (filler_ < 0) {
    error_ = std::string("filler: ") + std::strerror(errno);
    return false;
  }
  // The filler's last step may still be on its way into the queue; a probe
  // that got in before it fills the queue as well.
  bool silent = false;
  for (int attempt = 0; attempt < 3 && !silent; ++attempt) silent = StaysSilent(port_);
  if (!silent) {
    error_ = "the port still answers connection requests";
    return false;
  }
  return true;
}

TricklingRelay::~TricklingRelay() { stop(); }

void TricklingRelay::serve(Connection& connection) {
  int target = ConnectLoopback(target_);
  if (target < 0) return;
  char buffer[4096];
  for (;;) {
    pollfd p[2] = {{connection.fd(), POLLIN, 0}, {target, POLLIN, 0}};
    if (poll(p, 2, kPeerWaitMs) <= 0) break;
    if (p[0].revents != 0) {
      ssize_t n = recv(connection.fd(), buffer, sizeof buffer, 0);
      if (n <= 0 || send(target, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    if (p[1].revents != 0) {
      ssize_t n = recv(target, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      bool sent = true;
      for (ssize_t i = 0; i < n && sent; ++i) {
        sent = send(connection.fd(), buffer + i, 1, MSG_NOSIGNAL) == 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms_));
      }
      if (!sent) break;
    }
  }
  close(target);
}

}  // namespace vmk_peers
