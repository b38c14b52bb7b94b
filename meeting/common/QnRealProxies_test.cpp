// The same requests through the real proxies from Debian: tinyproxy with
// Basic authorisation and microsocks with user name and password.
#include <gtest/gtest.h>

#include <string>

#include "meeting/common/QnJspResponse.h"
#include "meeting/common/QnNetUtil.h"
#include "meeting/common/QnTextStream.h"
#include "meeting/common/tests/net_support.h"
#include "tests/peers/real_proxies.h"

namespace {

using vmk_peers::Reply;

#define REQUIRE_PROGRAM(name) \
  if (!vmk_peers::ProgramInstalled(name)) GTEST_SKIP() << name " is not installed"

class RealProxyTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    StartBroker(true);
    broker_.set_fallback(Reply::Broker("200", "k=v"));
    ASSERT_TRUE(plain_.start());
    plain_.set_fallback(Reply::Broker("200", "k=plain"));
    // Reports go to the plain broker; the device has an identifier, so a
    // successful tunnel is not reported.
    WriteNetSettings({"BrokerIP=127.0.0.1", "BrokerPort=" + std::to_string(plain_.port()),
                      "DeviceSID=dev7"});
  }
  void TearDown() override {
    plain_.stop();
    NetTest::TearDown();
  }
  int Get(bool tls, std::string* detail) {
    QnNetUtil util;
    QnJspResponse reply;
    uint16_t port = tls ? broker_.port() : plain_.port();
    int result = util.GetUrlData("127.0.0.1", port, "/omno/CheckConnection.jsp?", &reply, tls);
    const char* k = reply.GetDetails("k");
    *detail = k != nullptr ? k : "";
    last_status_ = util.GetLastStatusLine() != nullptr ? util.GetLastStatusLine() : "";
    return result;
  }
  vmk_peers::Broker plain_;
  std::string last_status_;
};

TEST_F(RealProxyTest, Tinyproxy) {
  REQUIRE_PROGRAM("tinyproxy");
  vmk_peers::Tinyproxy proxy;
  ASSERT_TRUE(proxy.start(dir_, "tester", "s3cret")) << proxy.error();
  UseProxy(proxy.port(), false, "tester:s3cret");
  std::string detail;
  // HTTPS through its CONNECT tunnel; the request inside keeps its own
  // form (absolute URI, "SSL/3.1", bare line feeds).
  ASSERT_EQ(0, Get(true, &detail));
  EXPECT_EQ("v", detail);
  ASSERT_EQ(1u, broker_.requests().size());
  EXPECT_EQ("GET http://127.0.0.1:" + std::to_string(broker_.port()) +
                "/omno/CheckConnection.jsp? SSL/3.1",
            broker_.requests()[0].request_line);
  // A plain request with its bare line feeds is taken and forwarded too;
  // its reply names tinyproxy in a Via line, which becomes the model.
  ASSERT_EQ(0, Get(false, &detail));
  EXPECT_EQ("plain", detail);
  EXPECT_EQ(0u, std::string(Device().GetProxyModel()).find("Via: 1.0 tinyproxy"))
      << "model: [" << Device().GetProxyModel() << "]";

  // A wrong password: tinyproxy answers 401 (not 407), which fails the
  // tunnel without the credentials-needed flag or a status line.
  Device().m_szProxyCreds[0] = '\0';
  Device().SetProxyCreds("tester:wrong");
  Device().m_bProxyCredsNeeded = false;
  EXPECT_EQ(-1, Get(true, &detail));
  EXPECT_FALSE(Device().IsProxyCredsNeeded());
  EXPECT_EQ("", last_status_);
  EXPECT_EQ(1u, broker_.requests().size());
}

TEST_F(RealProxyTest, Microsocks) {
  REQUIRE_PROGRAM("microsocks");
  vmk_peers::Microsocks proxy;
  ASSERT_TRUE(proxy.start(dir_, "tester", "s3cret")) << proxy.error();
  UseProxy(proxy.port(), true, "tester:s3cret");
  std::string detail;
  ASSERT_EQ(0, Get(true, &detail));
  EXPECT_EQ("v", detail);
  ASSERT_EQ(0, Get(false, &detail));
  EXPECT_EQ("plain", detail);
  EXPECT_FALSE(Device().IsProxyCredsNeeded());

  Device().SetProxyCreds("tester:wrong");
  EXPECT_EQ(-1, Get(true, &detail));
  EXPECT_TRUE(Device().IsProxyCredsNeeded());
  EXPECT_EQ(1u, broker_.requests().size());
}

}  // namespace
