// Deskbridge's connections under real use, end to end: hosts that never
// answer, proxies that trickle their answer, a port hosted again after a
// viewer session, and broker ports that no connection can use.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "meeting/deskbridge/tests/ds_run.h"
#include "tests/peers/clients.h"
#include "tests/peers/ds_proxy.h"
#include "tests/peers/echo_host.h"
#include "tests/peers/own_network.h"
#include "tests/peers/pki.h"
#include "tests/peers/slow_peers.h"

namespace {

using vmk_peers::Reply;
using Clock = std::chrono::steady_clock;

const char kUnableToConnect[] = "qnstatus=421&origin=varzo&result=Unable to connect.\n\n";
const char kProxyUnreachable[] = "qnstatus=421&origin=dsproxy&unable to connect to ds proxy.\n\n";
const char kProxyReadFailed[] =
    "qnstatus=421&origin=varzo&result=Failed on read from dsproxy.\n\n";

// How much longer than its bound a request may take on a loaded machine.
constexpr long kSlackMs = 2000;

long MillisecondsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A proxy answer of one byte at a time, for eight seconds.
Reply Trickle() {
  Reply reply;
  reply.chunks.assign(80, "x");
  return reply;
}

std::string Direct(uint16_t port) {
  return "directconnect=1&hostgateway=127.0.0.1&hostport=" + std::to_string(port);
}

class DeskbridgeConnections : public DeskbridgeRunWithEcho {
 protected:
  // A connect request that the service gives up with 421 and the reply,
  // within the bound (milliseconds) and a margin.
  void ExpectGivenUp(const char* reply, long bound_ms, const std::string& what) {
    Clock::time_point start = Clock::now();
    ClientResult r = Client({"operation=connect", "alias=bob"});
    long ms = MillisecondsSince(start);
    ASSERT_TRUE(r.answered) << what << "\n" << r.output;
    EXPECT_EQ(421, r.status) << what;
    EXPECT_EQ(reply, r.reply) << what;
    EXPECT_LT(ms, bound_ms + kSlackMs) << what;
  }
  // The service serves again, and the slots of the failures came back.
  void ExpectSlotZeroServesAgain() {
    broker_.answer("SharedDesktopHostRequest", Reply::Broker("200", Direct(echo_.port())), 1);
    ClientResult r = Client({"--exchange", "ping", "operation=connect", "alias=bob"});
    EXPECT_EQ(200, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.reply.find("&offset=0&")) << r.reply;
    EXPECT_EQ("ping", r.received);
  }
};

TEST_F(DeskbridgeConnections, AConnectToASilentHostGivesUpAfterRecvTimeout) {
  vmk_peers::SilentPort silent;
  ASSERT_TRUE(silent.start()) << silent.error();
  const std::string port = std::to_string(silent.port());
  const std::string routes[] = {
      Direct(silent.port()),
      "service=reflectorport&reflectorip=127.0.0.1&reflectorport=" + port,
  };
  for (const std::string& route : routes)
    broker_.answer("SharedDesktopHostRequest", Reply::Broker("200", route), 1);
  WriteRunSettings({"RecvTimeout=1"});
  ASSERT_TRUE(StartHost()) << host_.Errors();
  for (const std::string& route : routes) ExpectGivenUp(kUnableToConnect, 1000, route);
  ExpectSlotZeroServesAgain();
}

TEST_F(DeskbridgeConnections, StoppingTheHostDuringASilentConnectEndsWithinRecvTimeout) {
  vmk_peers::SilentPort silent;
  ASSERT_TRUE(silent.start()) << silent.error();
  broker_.set_fallback(Reply::Broker("200", Direct(silent.port())));
  WriteRunSettings({"RecvTimeout=2"});
  ASSERT_TRUE(StartHost()) << host_.Errors();
  Program client;
  ASSERT_TRUE(StartClient({"operation=connect", "alias=bob"}, &client));
  // The broker has answered: the service is connecting now.
  ASSERT_TRUE(broker_.wait_for_requests(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Clock::time_point start = Clock::now();
  EXPECT_EQ(0, host_.Stop(SIGTERM, 20000)) << host_.Errors();
  EXPECT_LE(MillisecondsSince(start), 2000 + 1000);
}

TEST_F(DeskbridgeConnections, ATricklingProxyIsGivenUpAfterTheExchangeBound) {
  vmk_peers::DsProxy proxy;
  ASSERT_TRUE(proxy.start());
  proxy.answer("VzDsProxy", Trickle(), 1);
  broker_.answer("SharedDesktopHostRequest",
                 Reply::Broker("200", "reflectorip=127.0.0.1&proxymgrports=" +
                                          std::to_string(proxy.port())),
                 1);
  WriteRunSettings({"RecvTimeout=1"});
  ASSERT_TRUE(StartHost()) << host_.Errors();
  // Four times "RecvTimeout" for the whole answer.
  ExpectGivenUp(kProxyReadFailed, 4000, "plain");
  ExpectSlotZeroServesAgain();
  proxy.stop();
}

TEST_F(DeskbridgeConnections, AProxyOnPort443KeepsToTheBoundsOverTls) {
  VMK_REQUIRE_OWN_NETWORK();
  vmk_peers::TestPki pki(dir_);
  ASSERT_TRUE(pki.ok()) << pki.error();
  WriteRunSettings({"RecvTimeout=1", "CAFile=" + pki.ca_file()});
  broker_.set_fallback(Reply::Broker("200", "reflectorip=127.0.0.1&proxymgrports=443"));
  ASSERT_TRUE(StartHost()) << host_.Errors();
  vmk_peers::ListenOptions on443;
  on443.port = 443;
  on443.tls = &pki.server();
  {
    // The answer after the hand-shake comes one byte at a time.
    vmk_peers::DsProxy proxy;
    ASSERT_TRUE(proxy.start(on443)) << proxy.error();
    proxy.answer("VzDsProxy", Trickle(), 1);
    ExpectGivenUp(kProxyReadFailed, 4000, "answer");
    proxy.stop();
  }
  {
    // The hand-shake itself comes one byte at a time.
    vmk_peers::DsProxy proxy;
    vmk_peers::ListenOptions anyPort;
    anyPort.tls = &pki.server();
    ASSERT_TRUE(proxy.start(anyPort)) << proxy.error();
    vmk_peers::TricklingRelay relay(proxy.port(), 20);
    vmk_peers::ListenOptions plain443;
    plain443.port = 443;
    ASSERT_TRUE(relay.start(plain443)) << relay.error();
    ExpectGivenUp(kProxyUnreachable, 4000, "hand-shake");
    relay.stop();
    proxy.stop();
  }
}

TEST_F(DeskbridgeConnections, APortIsHostedAgainAfterAViewerSessionAndStopHosting) {
  // A port the kernel gave and took back: free for the hosting.
  uint16_t port = 0;
  {
    vmk_peers::EchoHost probe;
    ASSERT_TRUE(probe.start());
    port = probe.port();
    probe.stop();
  }
  const std::string hostPort = "port=" + std::to_string(port);
  broker_.set_fallback(Reply::Broker("200", "shareddesktopsid=7&shareddesktopname=mine"));
  ASSERT_TRUE(StartHost()) << host_.Errors();
  // The clients hold their slots while they run.
  Program client;
  ASSERT_TRUE(StartClient({"--hold", "--timeout", "60000", "--accept", "--exchange", "frame",
                           "operation=host", hostPort},
                          &client));
  int viewer = ConnectViewer(port);
  ASSERT_GE(viewer, 0);
  EXPECT_EQ("frame", vmk_peers::EchoRoundTrip(viewer, "frame").substr(0, 5));
  // The client ends the session first; then the viewer.
  ClientResult hosted = AwaitHolding(&client);
  ASSERT_EQ(200, hosted.status) << "exit " << hosted.exit_code << ": " << hosted.output
                                << client.Errors();
  EXPECT_EQ("", vmk_peers::ReadAll(viewer));
  close(viewer);

  ClientResult stopped = Client({"operation=stophosting", "offset=0"});
  EXPECT_EQ(200, stopped.status) << stopped.output;
  Program second;
  ClientResult again = StartHolder({"operation=host", hostPort}, &second);
  EXPECT_EQ(200, again.status) << again.output;
  EXPECT_EQ(0u,
            again.reply.find("qnstatus=200&origin=varzo&offset=0&result=success!&method=listen"))
      << again.reply;
  // A port that another program listens on stays refused, and its slot
  // comes back.
  ClientResult held = Client({"operation=host", "port=" + std::to_string(echo_.port())});
  EXPECT_EQ(423, held.status) << held.output;
  EXPECT_EQ("qnstatus=423&origin=varzo&result=Unable to bind socket.\n\n", held.reply);
  ClientResult next = Client({"operation=host", "port=0"});
  EXPECT_NE(std::string::npos, next.reply.find("&offset=1&")) << next.reply;
}

TEST_F(DeskbridgeConnections, BrokerPortsOutsideTheRangeAreConnectionsThatCannotBeMade) {
  vmk_peers::DsProxy proxy;
  ASSERT_TRUE(proxy.start());
  // Numbers that read as a working port once cut to 32 bits.
  const std::string echoWrapped = std::to_string((1ull << 32) + echo_.port());
  const std::string proxyWrapped = std::to_string((1ull << 32) + proxy.port());
  struct Route {
    const char* operation;
    std::string details;
    const char* reply;
  } routes[] = {
      {"connect", "directconnect=1&hostgateway=127.0.0.1&hostport=70000", kUnableToConnect},
      {"connect", "directconnect=1&hostgateway=127.0.0.1&hostport=" + echoWrapped,
       kUnableToConnect},
      {"connect", "service=reflectorport&reflectorip=127.0.0.1&reflectorport=-1",
       kUnableToConnect},
      {"connect", "service=reflectorport&reflectorip=127.0.0.1&reflectorport=" + echoWrapped,
       kUnableToConnect},
      {"connect", "reflectorip=127.0.0.1&proxymgrports=70000", kProxyUnreachable},
      {"connect", "reflectorip=127.0.0.1&proxymgrports=" + proxyWrapped, kProxyUnreachable},
      {"connect", "service=vzports&reflectorip=127.0.0.1&vzports=-5", kProxyUnreachable},
      {"host", "firewall=n&reflectorip=127.0.0.1&proxymgrports=65536", kProxyUnreachable},
  };
  for (const Route& route : routes) {
    const char* page = std::string(route.operation) == "host" ? "SharedDesktopStart"
                                                              : "SharedDesktopHostRequest";
    broker_.answer(page, Reply::Broker("200", route.details), 1);
  }
  ASSERT_TRUE(StartHost()) << host_.Errors();
  for (const Route& route : routes) {
    ClientResult r = Client({std::string("operation=") + route.operation, "alias=bob", "port=0"});
    ASSERT_TRUE(r.answered) << route.details << "\n" << r.output;
    EXPECT_EQ(421, r.status) << route.details;
    EXPECT_EQ(route.reply, r.reply) << route.details;
  }
  // Nothing reached the proxy.
  EXPECT_TRUE(proxy.requests().empty());
  ExpectSlotZeroServesAgain();
  proxy.stop();
}

}  // namespace

// The proxy on port 443 needs a network of the test's own; the whole
// program runs in it.
int main(int argc, char** argv) { return vmk_peers::RunTestsInOwnNetwork(argc, argv); }
