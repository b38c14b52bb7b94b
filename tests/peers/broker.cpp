#include "tests/peers/broker.h"

namespace vmk_peers {

Broker::Broker() { script_.set_fallback(Reply::Broker("200")); }

Broker::~Broker() { stop(); }

void Broker::serve(Connection& connection) {
  Request request;
  bool complete = connection.read_request(request);
  if (request.head.empty()) return;
  record_request(request);
  if (!complete) return;
  Reply reply = script_.pick(request.request_line);
  if (connection.send(reply) && reply.then == Reply::Then::KeepOpen) connection.wait_for_end();
}

}  // namespace vmk_peers
