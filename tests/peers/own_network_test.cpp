// Peers on the fixed ports 80 and 443, inside the test program's own network
// namespace.
#include <gtest/gtest.h>

#include "tests/support/testing_scratch.h"
#include "tests/peers/broker.h"
#include "tests/peers/clients.h"
#include "tests/peers/ds_proxy.h"
#include "tests/peers/own_network.h"
#include "tests/peers/pki.h"

namespace vmk_peers {
namespace {

TEST(OwnNetwork, PeersListenOnTheFixedPorts) {
  // Has to come first: outside the namespace ports 80 and 443 may be taken, or need rights the
  // process lacks.
  VMK_REQUIRE_OWN_NETWORK();
  vmk_testing::ScratchFolder folder;
  TestPki pki(folder.path());
  ASSERT_TRUE(pki.ok()) << pki.error();
  Broker broker;
  DsProxy proxy;
  ListenOptions on80, on443;
  on80.port = 80;
  on443.port = 443;
  on443.tls = &pki.server();
  ASSERT_TRUE(broker.start(on80)) << broker.error();
  ASSERT_TRUE(proxy.start(on443)) << proxy.error();
  // Rules may be added while the proxy is serving, because ReplyScript takes its lock for each
  // change and lookup.
  proxy.answer("/testproxy", Reply::Http("HTTP/1.0 200 OK", "200 OK\n"));

  EXPECT_NE(Exchange(80, "GET /omno/CheckConnection.jsp? HTTP/1.0\n\n\n").reply.find("StatusCode=200"),
            std::string::npos);
  TlsCheck check{pki.ca_file(), "127.0.0.1"};
  // The text has no zero byte, so the proxy takes it as a request, not a probe.
  ExchangeResult r = Exchange(443, "GET /testproxy HTTP/1.0\n\n", &check);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_NE(r.reply.find("200 OK\n"), std::string::npos);
}

}  // namespace
}  // namespace vmk_peers

// Nothing should start a thread before this call, since fork() copies only the calling thread.
int main(int argc, char** argv) { return vmk_peers::RunTestsInOwnNetwork(argc, argv); }
