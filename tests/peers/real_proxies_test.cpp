// One tunnel through each real proxy to the echo host, and a wrong password
// refused by each.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/testing_scratch.h"
#include "tests/peers/clients.h"
#include "tests/peers/echo_host.h"
#include "tests/peers/real_proxies.h"

namespace vmk_peers {
namespace {

// GTEST_SKIP returns from the function it stands in, so this has to be used in the test body
// itself and before anything starts the program. `name` must be a string literal, since it is
// joined to the literal after it.
#define REQUIRE_PROGRAM(name) \
  if (!ProgramInstalled(name)) GTEST_SKIP() << name " is not installed (scripts/setup.sh installs it)"

TEST(RealProxies, TinyproxyTunnelsConnectWithBasicAuthorisation) {
  REQUIRE_PROGRAM("tinyproxy");
  // Locals go in reverse order: the proxy is stopped first, then the echo host goes, and last the
  // folder with the proxy's configuration and log.
  vmk_testing::ScratchFolder folder;
  EchoHost echo;
  Tinyproxy proxy;
  ASSERT_TRUE(echo.start());
  ASSERT_TRUE(proxy.start(folder.path(), "tester", "s3cret")) << proxy.error();

  std::string answer;
  int fd = HttpConnectTunnel(proxy.port(), "tester:s3cret", echo.port(), &answer);
  ASSERT_GE(fd, 0) << answer;
  EXPECT_EQ(EchoRoundTrip(fd, "via tinyproxy"), "via tinyproxy");
  close(fd);

  // tinyproxy refuses a CONNECT with wrong credentials with 401, not 407.
  EXPECT_EQ(HttpConnectTunnel(proxy.port(), "tester:wrong", echo.port(), &answer), -1);
  // rfind with position 0 matches at the start of the answer alone, so a 401 further on does not
  // count.
  EXPECT_TRUE(answer.rfind("HTTP/1.0 401 ", 0) == 0 || answer.rfind("HTTP/1.0 407 ", 0) == 0) << answer;
  // The record still holds just the first tunnel's bytes: nothing reached the echo host through
  // the refused one.
  EXPECT_EQ(echo.received(), "via tinyproxy");
}

TEST(RealProxies, MicrosocksConnectsWithUserNameAndPassword) {
  REQUIRE_PROGRAM("microsocks");
  vmk_testing::ScratchFolder folder;
  EchoHost echo;
  Microsocks proxy;
  ASSERT_TRUE(echo.start());
  ASSERT_TRUE(proxy.start(folder.path(), "tester", "s3cret")) << proxy.error();

  std::string failure;
  int fd = Socks5Tunnel(proxy.port(), "tester", "s3cret", echo.port(), &failure);
  ASSERT_GE(fd, 0) << failure;
  EXPECT_EQ(EchoRoundTrip(fd, "via microsocks"), "via microsocks");
  close(fd);

  EXPECT_EQ(Socks5Tunnel(proxy.port(), "tester", "wrong", echo.port(), &failure), -1);
  // The -1 alone would also fit a proxy that could not be reached.
  EXPECT_EQ(failure, "auth");
}

}  // namespace
}  // namespace vmk_peers
