// The stand-in broker as a walk-through, or a run that does not end, uses
// it: started as a person starts it, it answers the broker's pages and its
// echo desktop, and keeps nothing of a connection that has ended.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/sockets.h"
#include "tests/peers/clients.h"
#include "tests/peers/peer_server.h"
#include "tests/support/testing_program.h"
#include "tests/support/testing_scratch.h"
#include "tests/support/testing_wait.h"

namespace {

std::string BinFolder() {
  return std::filesystem::path(platform::OwnProgramPath()).parent_path().string();
}

// The port that follows `marker` on the console; 0 when there is none.
uint16_t PortAfter(const std::string& console, const std::string& marker) {
  size_t at = console.find(marker);
  if (at == std::string::npos) return 0;
  uint16_t port = 0;
  std::string digits;
  for (at += marker.size(); at < console.size() && isdigit(static_cast<unsigned char>(console[at]));
       ++at)
    digits += console[at];
  return platform::ParsePort(digits, &port) ? port : 0;
}

// Connections one after the other, each answered and ended: the broker's
// connection check, and a round trip to the echo desktop. The answers that
// were wrong.
int Connections(uint16_t broker, uint16_t desktop, int count) {
  int wrong = 0;
  for (int i = 0; i < count; ++i) {
    vmk_peers::ExchangeResult page =
        vmk_peers::Exchange(broker, "GET /omno/CheckConnection.jsp? HTTP/1.0\r\n\r\n");
    if (!page.ok || page.reply.find("\r\n\r\nStatusCode=200\r\n") == std::string::npos) ++wrong;
    int fd = vmk_peers::ConnectLoopback(desktop);
    if (fd < 0 || vmk_peers::EchoRoundTrip(fd, "desktop") != "desktop") ++wrong;
    if (fd >= 0) platform::CloseSocket(fd);
  }
  return wrong;
}

// The threads, the memory maps and the address space of the broker stay
// where they were after some connections, however many follow: a thread
// that is never joined keeps its stack (two maps and 8 MiB each), and a
// record of every request grows without end.
TEST(VmkBroker, KeepsNothingOfAConnectionThatHasEnded) {
  vmk_testing::ScratchFolder folder;
  vmk_testing::ProgramProcess broker(BinFolder() + "/vmk_broker", folder.path(), {});
  ASSERT_TRUE(broker.started());
  ASSERT_TRUE(broker.WaitForConsole("\n")) << broker.Console();
  const std::string console = broker.Console();
  const uint16_t port = PortAfter(console, "serving http://127.0.0.1:");
  const uint16_t desktop = PortAfter(console, "echoes on 127.0.0.1:");
  ASSERT_NE(0, port) << console;
  ASSERT_NE(0, desktop) << console;

  // Enough for the allocator's arenas and its cache of thread stacks to
  // have come to their size.
  ASSERT_EQ(0, Connections(port, desktop, 100));
  // The main thread and the two listeners'; the last connection's thread
  // may still be on its way out.
  vmk_testing::WaitUntil([&] { return broker.Status("Threads") <= 3; }, 5000);
  const long threads = broker.Status("Threads");
  const long maps = broker.MapCount();
  const long size_kb = broker.Status("VmSize");
  ASSERT_GT(maps, 0);
  ASSERT_GT(size_kb, 0);

  constexpr int kMore = 500;
  EXPECT_EQ(0, Connections(port, desktop, kMore));
  vmk_testing::WaitUntil([&] { return broker.Status("Threads") <= threads; }, 5000);
  EXPECT_LE(broker.Status("Threads"), threads);
  const long more_maps = broker.MapCount() - maps;
  const long more_kb = broker.Status("VmSize") - size_kb;
  std::printf("after %d more connections of each kind: %ld maps, %ld KiB more address space\n",
              kMore, more_maps, more_kb);
  // Slack for another arena of the allocator (64 MiB) or so; a stack kept
  // per connection is far more.
  EXPECT_LT(more_maps, 100);
  EXPECT_LT(more_kb, 256 * 1024);
  ASSERT_TRUE(broker.Running()) << broker.Ending();
  EXPECT_EQ(0, broker.Stop(SIGTERM));
}

}  // namespace
