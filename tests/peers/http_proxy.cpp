/*
 * Takes one request per connection and settles it in a fixed order: credentials, then a scripted
 * answer, then CONNECT tunnelling, then forwarding of an absolute URI. Targets are reached through
 * the target map, which refuses addresses outside loopback. The credentials and identity are read
 * under mutex_, and each upstream socket is closed by the method that opened it.
 */
#include "tests/peers/http_proxy.h"

#include <unistd.h>

#include <cstdlib>

#include "tests/peers/clients.h"

namespace vmk_peers {

void SplitHostPort(const std::string& text, std::string& host, uint16_t& port) {
  // The last colon splits the text: "a.test:8080" gives "a.test" and 8080, while "a.test" or
  // "a.test:70000" leaves the port 0.
  size_t colon = text.rfind(':');
  host = text.substr(0, colon);
  port = 0;
  if (colon == std::string::npos) return;
  long value = std::strtol(text.c_str() + colon + 1, nullptr, 10);
  if (value > 0 && value < 65536) port = static_cast<uint16_t>(value);
}

HttpProxy::~HttpProxy() { stop(); }

void HttpProxy::require_basic(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  credentials_ = Base64(user + ":" + password);
}

void HttpProxy::set_identity(const std::string& server, const std::string& via) {
  std::lock_guard<std::mutex> lock(mutex_);
  server_ = server;
  via_ = via;
}

std::string HttpProxy::identity_lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string lines;
  if (!server_.empty()) lines += "Server: " + server_ + "\r\n";
  if (!via_.empty()) lines += "Via: " + via_ + "\r\n";
  return lines;
}

void HttpProxy::serve(Connection& connection) {
  Request request;
  bool complete = connection.read_request(request);
  if (request.head.empty()) return;
  record_request(request);
  if (!complete) return;
  std::string credentials;
  {
    // Copied in a scope of its own, because identity_lines() below takes the same non-recursive
    // mutex and would deadlock if it were still held.
    std::lock_guard<std::mutex> lock(mutex_);
    credentials = credentials_;
  }
  if (!credentials.empty() && request.header("Proxy-Authorization") != "Basic " + credentials) {
    connection.write_all("HTTP/1.0 407 Proxy Authentication Required\r\n" + identity_lines() +
                         "Proxy-Authenticate: Basic realm=\"test\"\r\n\r\n");
    return;
  }
  Reply scripted;
  if (script_.find(request.request_line, scripted)) {
    if (!connection.send(scripted)) return;
    if (scripted.then == Reply::Then::Echo) connection.echo();
    if (scripted.then == Reply::Then::KeepOpen) connection.wait_for_end();
    if (scripted.then != Reply::Then::Tunnel || request.method != "CONNECT") return;
    std::string host;
    uint16_t port;
    SplitHostPort(request.target, host, port);
    int target = targets_.connect(host, port);
    if (target < 0) return;
    // The body holds whatever arrived along with the CONNECT head, such as an early TLS hello; it
    // must reach the target first.
    connection.relay(target, request.body);
    close(target);
    return;
  }
  if (request.method == "CONNECT") {
    std::string host;
    uint16_t port;
    SplitHostPort(request.target, host, port);
    int target = targets_.connect(host, port);
    // Here the target is tried before anything is answered, so a failure can still be reported as
    // a 502.
    if (target < 0) {
      connection.write_all("HTTP/1.0 502 Bad Gateway\r\n" + identity_lines() + "\r\n");
      return;
    }
    if (connection.write_all("HTTP/1.0 200 Connection established\r\n" + identity_lines() + "\r\n"))
      connection.relay(target, request.body);
    close(target);
    return;
  }
  forward(connection, request);
}

void HttpProxy::forward(Connection& connection, const Request& request) {
  const std::string scheme = "http://";
  std::string host, path = "/";
  uint16_t port = 80;
  if (request.target.compare(0, scheme.size(), scheme) == 0) {
    size_t slash = request.target.find('/', scheme.size());
    std::string authority = request.target.substr(scheme.size(), slash == std::string::npos ? std::string::npos
                                                                                              : slash - scheme.size());
    if (slash != std::string::npos) path = request.target.substr(slash);
    // SplitHostPort() would set the port to 0 without a colon, so the default of 80 is kept by not
    // calling it.
    if (authority.find(':') == std::string::npos) {
      host = authority;
    } else {
      SplitHostPort(authority, host, port);
    }
  }
  int target = host.empty() ? -1 : targets_.connect(host, port);
  if (target < 0) {
    connection.write_all("HTTP/1.0 502 Bad Gateway\r\n" + identity_lines() + "\r\n");
    return;
  }
  // The request goes on in origin form: only the target of its first line changes.
  size_t after_target = request.head.find(request.target) + request.target.size();
  // Everything after the old target, from the space before the version on, is copied as it came,
  // headers included.
  std::string head = request.method + " " + path + request.head.substr(after_target);
  std::string reply;
  Connection upstream(target, nullptr);
  if (upstream.write_all(head + request.body)) {
    // The reply is gathered until the target closes or a read fails, so that the identity lines
    // can be put in before anything goes out.
    while (upstream.read_some(reply)) {
    }
  }
  std::string identity = identity_lines();
  size_t first_line = reply.find("\r\n");
  // The lines go right after the status line; a reply with no CR LF passes unchanged.
  if (!identity.empty() && first_line != std::string::npos) reply.insert(first_line + 2, identity);
  connection.write_all(reply);
  close(target);
}

}  // namespace vmk_peers
