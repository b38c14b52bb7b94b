/*
 * Sends back each block it reads and appends it to one record that all connections share.
 */
#include "tests/peers/echo_host.h"

namespace vmk_peers {

EchoHost::~EchoHost() { stop(); }

std::string EchoHost::received() const {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return received_;
}

void EchoHost::serve(Connection& connection) {
  std::string data;
  while (connection.read_some(data)) {
    record([&] { received_ += data; });
    if (!connection.write_all(data)) return;
    // read_some() appends, so uncleared bytes would go out twice.
    data.clear();
  }
}

}  // namespace vmk_peers
