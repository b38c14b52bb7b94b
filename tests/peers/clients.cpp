/*
 * Drives servers and proxies on the loopback address over plain blocking sockets. The socket
 * readers share one loop, ReadWhile, and differ in when they have enough and how long they wait;
 * Exchange reads through OpenSSL instead when a TlsCheck is given. The two tunnel functions send a
 * proxy's opening messages and, on success, hand the open socket to the caller, who must close it.
 */
#include "tests/peers/clients.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "platform/posix/tls_socket_bio.h"
#include "platform/sockets.h"
#include "tests/peers/peer_server.h"

namespace vmk_peers {

uint16_t ClosedPort() {
  // Port 0 lets the system choose a free port, whose number is read before the listener is closed
  // again.
  platform::Socket listener = platform::OpenTcpListener(platform::kIpv4Loopback, 0, 1);
  uint16_t port = 0;
  if (listener != platform::kNoSocket) {
    if (platform::LocalPort(listener, &port) != 0) port = 0;
    platform::CloseSocket(listener);
  }
  return port;
}

bool SendText(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return, where SIGPIPE would end the test program.
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// The wait for more bytes once an answer has begun to arrive.
constexpr int kAnswerRestMs = 200;

// Reads into a text until `done` holds for it, the peer closes, or nothing
// comes within the wait (`first_wait_ms` for the first bytes).
std::string ReadWhile(int fd, const std::function<bool(const std::string&)>& done, int first_wait_ms,
                      int later_wait_ms) {
  std::string out;
  char buffer[16384];
  int wait = first_wait_ms;
  // The test sees the whole text so far, so a marker split over two reads is found. It also runs
  // before the first read: an empty echo returns without waiting.
  while (!done(out)) {
    pollfd p{fd, POLLIN, 0};
    // A timeout, an error and a closed peer all end the loop alike, and the caller gets what had
    // arrived by then.
    if (poll(&p, 1, wait) <= 0) break;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    wait = later_wait_ms;
  }
  return out;
}

// What one answer brings: the first bytes, then what follows within a short while.
std::string ReadAnswer(int fd) {
  // The condition never holds, so silence ends the read. A proxy keeps its tunnel open, and
  // waiting for it to close would cost the full peer wait at every step.
  return ReadWhile(fd, [](const std::string&) { return false; }, kPeerWaitMs, kAnswerRestMs);
}

std::string SslErrors() {
  std::string text;
  unsigned long e;
  // Each call removes the oldest error, so the loop empties the queue and lists the causes in
  // order.
  while ((e = ERR_get_error()) != 0) {
    char line[256];
    ERR_error_string_n(e, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

}  // namespace

std::string ReadAll(int fd) {
  return ReadWhile(fd, [](const std::string&) { return false; }, kPeerWaitMs, kPeerWaitMs);
}

std::string ReadAllAfter(int fd, int first_wait_ms) {
  return ReadWhile(fd, [](const std::string&) { return false; }, first_wait_ms, kPeerWaitMs);
}

std::string ReadUntil(int fd, const std::string& marker) {
  return ReadWhile(fd, [&](const std::string& s) { return s.find(marker) != std::string::npos; },
                   kPeerWaitMs, kPeerWaitMs);
}

std::string EchoRoundTrip(int fd, const std::string& text) {
  if (!SendText(fd, text)) return "";
  return ReadWhile(fd, [&](const std::string& s) { return s.size() >= text.size(); }, kPeerWaitMs,
                   kPeerWaitMs);
}

ExchangeResult Exchange(uint16_t port, const std::string& request, const TlsCheck* tls) {
  ExchangeResult result;
  int fd = ConnectLoopback(port);
  if (fd < 0) {
    result.error = "connect failed";
    return result;
  }
  if (!tls) {
    // Set on connecting alone: a failed send still leaves ok true, with an empty reply.
    result.ok = true;
    if (SendText(fd, request)) result.reply = ReadAll(fd);
    close(fd);
    return result;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  if (ctx) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Makes SSL_connect fail when the certificate doesn't lead to the given root or doesn't carry
    // the name set below.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx, tls->ca_file.c_str(), nullptr) == 1) ssl = SSL_new(ctx);
  }
  if (ssl) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, tls->name.c_str()) != 1) {
      ERR_clear_error();
      X509_VERIFY_PARAM_set1_host(param, tls->name.c_str(), 0);
      SSL_set_tlsext_host_name(ssl, tls->name.c_str());
    }
    if (platform::SetTlsSocket(ssl, fd) && SSL_connect(ssl) == 1) {
      result.ok = true;
      if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
        char buffer[16384];
        int n;
        while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) result.reply.append(buffer, static_cast<size_t>(n));
      }
    } else {
      result.error = "hand-shake failed: " + SslErrors();
    }
    SSL_free(ssl);
  } else {
    // Reached when the context, the root file or the SSL object failed; ssl is null in each case.
    result.error = "TLS set-up failed: " + SslErrors();
  }
  if (ctx) SSL_CTX_free(ctx);
  // The error queue belongs to the thread, and leftovers would show up in the next exchange's
  // error text.
  ERR_clear_error();
  close(fd);
  return result;
}

std::string Base64(const std::string& data) {
  // Four characters for every three bytes begun, plus the zero that EVP_EncodeBlock writes at the
  // end. Two bytes need 4 * (4 / 3) + 1 = 5; the call returns 4, and the resize drops the zero.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

int HttpConnectTunnel(uint16_t proxy_port, const std::string& user_pass, uint16_t target_port,
                      std::string* answer) {
  int fd = ConnectLoopback(proxy_port);
  if (fd < 0) return -1;
  std::string target = "127.0.0.1:" + std::to_string(target_port);
  std::string request = "CONNECT " + target + " HTTP/1.0\r\nHost: " + target + "\r\n";
  if (!user_pass.empty()) request += "Proxy-Authorization: Basic " + Base64(user_pass) + "\r\n";
  request += "\r\n";
  std::string reply = SendText(fd, request) ? ReadAnswer(fd) : "";
  // Stored before the status is judged, so a refusal can be read too. Bytes the target sends
  // straight after the proxy's answer may land here and not in the tunnel.
  if (answer) *answer = reply;
  // In "HTTP/1.0 200 OK" the space is at 8 and the status starts at 9, whichever HTTP version the
  // proxy names.
  size_t sp = reply.find(' ');
  if (reply.compare(0, 5, "HTTP/") != 0 || sp == std::string::npos ||
      reply.compare(reply.find_first_not_of(' ', sp), 3, "200") != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int Socks5Tunnel(uint16_t proxy_port, const std::string& user, const std::string& password,
                 uint16_t target_port, std::string* failure) {
  // Notes the step, closes the socket if there is one and gives -1, so each failing step leaves
  // with a single return.
  auto fail = [&](int fd, const std::string& why) {
    if (failure) *failure = why;
    if (fd >= 0) close(fd);
    return -1;
  };
  int fd = ConnectLoopback(proxy_port);
  if (fd < 0) return fail(-1, "proxy connect");
  // Only one method is offered, 0x00 for no login or 0x02 for user and password, so the proxy must
  // answer with that same byte.
  char method = user.empty() ? 0x00 : 0x02;
  std::string answer;
  if (!SendText(fd, std::string{0x05, 0x01, method}) || (answer = ReadAnswer(fd)).size() < 2 ||
      answer[0] != 0x05 || answer[1] != method)
    return fail(fd, "method");
  if (method == 0x02) {
    // Each length travels in a single byte, so neither the user name nor the password may be
    // longer than 255 bytes.
    std::string auth{0x01, static_cast<char>(user.size())};
    auth += user;
    auth += static_cast<char>(password.size());
    auth += password;
    if (!SendText(fd, auth) || (answer = ReadAnswer(fd)).size() < 2 || answer[1] != 0x00)
      return fail(fd, "auth");
  }
  // Version 5, connect, a reserved zero, address type IPv4, then 127.0.0.1. The braces build the
  // string byte by byte, so the zeros are kept.
  std::string connect_request{0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1};
  // The port goes high byte first: 8080 is sent as 0x1f, 0x90.
  connect_request += static_cast<char>(target_port >> 8);
  connect_request += static_cast<char>(target_port & 0xff);
  if (!SendText(fd, connect_request) || (answer = ReadAnswer(fd)).size() < 2)
    return fail(fd, "connect");
  // Going through unsigned char keeps codes from 128 up from printing as negative numbers.
  if (answer[1] != 0x00) return fail(fd, "connect " + std::to_string(static_cast<unsigned char>(answer[1])));
  return fd;
}

}  // namespace vmk_peers
