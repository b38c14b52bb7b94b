// A broker for the diagnostics host's benchmark: answers every request with
// a broker reply whose body is padded to the given size, then closes. Prints
// its port and serves until SIGTERM or SIGINT.
//
//   vmk_bench_broker BYTES
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/stop_signals.h"
#include "tests/peers/broker.h"

int main(int argc, char** argv) {
  long long bytes = argc > 1 ? std::atoll(argv[1]) : 0;
  if (argc != 2 || bytes < 0 || bytes > (1LL << 30)) {
    std::fprintf(stderr, "usage: vmk_bench_broker BYTES\n");
    return 2;
  }
  platform::HoldStopRequests();

  std::string body = vmk_peers::BrokerBody("200", "");
  if (static_cast<long long>(body.size()) < bytes) body.append(bytes - body.size(), 'p');
  vmk_peers::Broker broker;
  broker.set_fallback(vmk_peers::Reply::Http("HTTP/1.0 200 OK", body));
  if (!broker.start()) {
    std::fprintf(stderr, "vmk_bench_broker: %s\n", broker.error().c_str());
    return 1;
  }
  std::printf("%u\n", broker.port());
  std::fflush(stdout);
  platform::WaitForStop(-1);
  return 0;
}
