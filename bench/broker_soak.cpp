// A long run of the stand-in broker: COUNT connections one after the other,
// each the connection check, answered and ended, against the broker of
// process PID on PORT. At each tenth of the run, and after a few
// connections, it prints what /proc tells of the broker: its threads,
// memory maps, address space and resident memory, and the answers so far
// that were wrong. It reports only; nothing judges the figures.
//
//   vmk_bench_broker_soak PID PORT COUNT
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/ascii.h"
#include "platform/sockets.h"
#include "tests/peers/clients.h"
#include "tests/support/testing_program.h"

namespace {

void Print(pid_t pid, long done, long wrong) {
  using vmk_testing::ProcessStatus;
  std::printf("%12ld %8ld %8ld %12.1f %10.1f %8ld\n", done, ProcessStatus(pid, "Threads"),
              vmk_testing::ProcessMapCount(pid), ProcessStatus(pid, "VmSize") / 1024.0,
              ProcessStatus(pid, "VmRSS") / 1024.0, wrong);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  uint64_t pid = 0, count = 0;
  if (argc != 4 || !platform::ParseWholeNumber(argv[1], 1, 2147483647, &pid) ||
      !platform::ParsePort(argv[2], &port) ||
      !platform::ParseWholeNumber(argv[3], 1, 1000000000, &count)) {
    std::fprintf(stderr, "usage: vmk_bench_broker_soak PID PORT COUNT\n");
    return 2;
  }
  std::printf("%12s %8s %8s %12s %10s %8s\n", "connections", "threads", "maps", "VmSize MiB",
              "RSS MiB", "wrong");
  long wrong = 0;
  const long total = static_cast<long>(count);
  const long step = total >= 10 ? total / 10 : 1;
  for (long done = 0; done < total;) {
    vmk_peers::ExchangeResult page =
        vmk_peers::Exchange(port, "GET /omno/CheckConnection.jsp? HTTP/1.0\r\n\r\n");
    if (!page.ok || page.reply.find("\r\n\r\nStatusCode=200\r\n") == std::string::npos) ++wrong;
    ++done;
    if (done == 100 || done % step == 0 || done == total) Print(static_cast<pid_t>(pid), done, wrong);
  }
  return wrong == 0 ? 0 : 1;
}
