// Small clients with which tests drive the peers and the real proxies.
#pragma once
#include <stdint.h>

#include <string>

namespace vmk_peers {

struct TlsCheck {
  std::string ca_file;  // the only trusted root
  std::string name;     // the host name or IPv4 address the certificate must name
};

struct ExchangeResult {
  bool ok = false;    // connected (and the TLS hand-shake passed)
  std::string reply;  // everything read until the peer closed
  std::string error;
};

// Sends `request` to 127.0.0.1:port (over TLS when `tls` is given) and reads
// until the peer closes or goes quiet.
ExchangeResult Exchange(uint16_t port, const std::string& request, const TlsCheck* tls = nullptr);

// Reads from `fd` until the peer closes or goes quiet.
std::string ReadAll(int fd);
// The same for an answer whose first bytes may take up to `first_wait_ms`
// (one that waits on a slow peer itself).
std::string ReadAllAfter(int fd, int first_wait_ms);
bool SendText(int fd, const std::string& text);
// Reads until what arrived holds `marker`, or the peer closes or goes quiet.
std::string ReadUntil(int fd, const std::string& marker);
// Sends `text` and reads back as many bytes; what came back.
std::string EchoRoundTrip(int fd, const std::string& text);

// A CONNECT tunnel through an HTTP proxy on 127.0.0.1:proxy_port to
// 127.0.0.1:target_port; `user_pass` ("user:pass") goes along as Basic
// authorisation unless empty. The proxy's answer goes into `answer`; the
// tunnel's socket on success (status 200), else -1.
int HttpConnectTunnel(uint16_t proxy_port, const std::string& user_pass, uint16_t target_port,
                      std::string* answer);

// A SOCKS5 connect through 127.0.0.1:proxy_port to 127.0.0.1:target_port,
// with the user name/password method when `user` is not empty. `failure`
// tells the step that failed ("method", "auth", "connect <code>"); the
// connected socket on success, else -1.
int Socks5Tunnel(uint16_t proxy_port, const std::string& user, const std::string& password,
                 uint16_t target_port, std::string* failure);

// A loopback port on which nothing listens (0 when none could be had).
uint16_t ClosedPort();

// Base64 of `data` (standard alphabet, '=' padding).
std::string Base64(const std::string& data);

}  // namespace vmk_peers
