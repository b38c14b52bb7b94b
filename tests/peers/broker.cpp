/*
 * Reads one request per connection, records it and answers it. Broker takes the reply from its
 * script, while HoldingBroker can first park a matching request on a condition variable. The
 * test's calls and serve share the needle, the count and the reply under one mutex.
 */
#include "tests/peers/broker.h"

#include <chrono>
#include <utility>

namespace vmk_peers {

Broker::Broker() { script_.set_fallback(Reply::Broker("200")); }

Broker::~Broker() { stop(); }

void Broker::serve(Connection& connection) {
  Request request;
  bool complete = connection.read_request(request);
  // Without a head nothing is recorded; a request cut short after its head is recorded but gets no
  // answer.
  if (request.head.empty()) return;
  record_request(request);
  if (!complete) return;
  Reply reply = script_.pick(request.request_line);
  if (connection.send(reply) && reply.then == Reply::Then::KeepOpen) connection.wait_for_end();
}

HoldingBroker::~HoldingBroker() {
  // Frees a held serve before stop, which would otherwise sit out its 30 seconds.
  Release();
  stop();
}

void HoldingBroker::SetReply(Reply reply) {
  std::lock_guard<std::mutex> lock(lock_);
  reply_ = std::move(reply);
}

void HoldingBroker::Hold(const std::string& needle) {
  std::lock_guard<std::mutex> lock(lock_);
  needle_ = needle;
  // Release leaves the count alone, so only this makes Holds false again.
  holding_ = 0;
}

bool HoldingBroker::Holds(int wait_ms) {
  std::unique_lock<std::mutex> lock(lock_);
  return changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return holding_ > 0; });
}

void HoldingBroker::Release() {
  std::lock_guard<std::mutex> lock(lock_);
  needle_.clear();
  changed_.notify_all();
}

void HoldingBroker::serve(Connection& connection) {
  Request request;
  bool complete = connection.read_request(request);
  if (request.head.empty()) return;
  record_request(request);
  Reply reply;
  {
    std::unique_lock<std::mutex> lock(lock_);
    if (!needle_.empty() && request.request_line.find(needle_) != std::string::npos) {
      ++holding_;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(30), [this] { return needle_.empty(); });
    }
    // Read after the wait, so a reply set during the hold is the one sent.
    reply = reply_;
  }
  if (complete) connection.send(reply);
}

}  // namespace vmk_peers
