/*
 * Tells a short binary probe from a text request by its first bytes and answers only the request.
 * A probe is recorded and the connection ends; a request goes through the script, whose fallback,
 * set in the constructor, is followed by an echo of the stream. The destructor stops the threads
 * while serve() and the members it uses still exist.
 */
#include "tests/peers/ds_proxy.h"

namespace vmk_peers {

namespace {

constexpr size_t kProbeSize = 12;

}  // namespace

DsProxy::DsProxy() {
  Reply success = Reply::Http("HTTP/1.0 200 OK", "200 OK\n");
  success.then = Reply::Then::Echo;
  script_.set_fallback(success);
}

DsProxy::~DsProxy() { stop(); }

std::vector<std::string> DsProxy::probes() const {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return probes_;
}

bool DsProxy::wait_for_probes(size_t n, int wait_ms) const {
  return wait_record([&] { return probes_.size() >= n; }, wait_ms);
}

void DsProxy::serve(Connection& connection) {
  std::string pending;
  // The probe carries zero bytes; a request never does.
  while (pending.find('\0') == std::string::npos && pending.find("\n\n") == std::string::npos &&
         pending.find("\n\r\n") == std::string::npos && pending.size() < kProbeSize) {
    if (!connection.read_some(pending)) break;
  }
  if (pending.find('\0') != std::string::npos) {
    connection.read_at_least(pending, kProbeSize);
    record([&] { probes_.push_back(pending); });
    return;
  }
  Request request;
  // The bytes already read to tell the two apart go back in as `pending`, or the start of the
  // request would be lost.
  bool complete = connection.read_request(request, pending);
  if (request.head.empty()) return;
  record_request(request);
  if (!complete) return;
  Reply reply = script_.pick(request.request_line);
  if (connection.send(reply) && reply.then == Reply::Then::Echo) connection.echo();
}

}  // namespace vmk_peers
