// A long run of the stand-in broker: COUNT connections one after the other,
// each the connection check, answered and ended, against the broker of
// process PID on PORT. At each tenth of the run, and after a few
// connections, it prints what /proc tells of the broker: its threads,
// memory maps, address space and resident memory, and the answers so far
// that were wrong. It reports only; nothing judges the figures.
//
//   vmk_bench_broker_soak PID PORT COUNT
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/sockets.h"
#include "tests/peers/clients.h"

namespace {

long StatusField(const std::string& pid, const std::string& field) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string name;
  long value = -1;
  while (status >> name) {
    if (name == field + ":" && status >> value) return value;
    status.ignore(1 << 12, '\n');
  }
  return -1;
}

long MapCount(const std::string& pid) {
  std::ifstream maps("/proc/" + pid + "/maps");
  if (!maps) return -1;
  long count = 0;
  for (std::string line; std::getline(maps, line);) ++count;
  return count;
}

void Print(const std::string& pid, long done, long wrong) {
  std::printf("%12ld %8ld %8ld %12.1f %10.1f %8ld\n", done, StatusField(pid, "Threads"),
              MapCount(pid), StatusField(pid, "VmSize") / 1024.0, StatusField(pid, "VmRSS") / 1024.0,
              wrong);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  char* end = nullptr;
  const long count = argc == 4 ? std::strtol(argv[3], &end, 10) : 0;
  if (argc != 4 || std::atol(argv[1]) <= 0 || !platform::ParsePort(argv[2], &port) ||
      end == argv[3] || *end != '\0' || count <= 0) {
    std::fprintf(stderr, "usage: vmk_bench_broker_soak PID PORT COUNT\n");
    return 2;
  }
  const std::string pid = argv[1];
  std::printf("%12s %8s %8s %12s %10s %8s\n", "connections", "threads", "maps", "VmSize MiB",
              "RSS MiB", "wrong");
  long wrong = 0;
  const long step = count >= 10 ? count / 10 : 1;
  for (long done = 0; done < count;) {
    vmk_peers::ExchangeResult page =
        vmk_peers::Exchange(port, "GET /omno/CheckConnection.jsp? HTTP/1.0\r\n\r\n");
    if (!page.ok || page.reply.find("\r\n\r\nStatusCode=200\r\n") == std::string::npos) ++wrong;
    ++done;
    if (done == 100 || done % step == 0 || done == count) Print(pid, done, wrong);
  }
  return wrong == 0 ? 0 : 1;
}
