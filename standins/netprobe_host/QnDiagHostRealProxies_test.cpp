// The host program behind the proxies that users have, Debian's tinyproxy,
// squid and microsocks, in the test program's own network namespace: a web
// server that the proxy cannot reach is not reached, and a SOCKS5 proxy that
// asks for a user name and password is passed with the credentials of a
// conntest query, which no log shows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/sockets.h"
#include "tests/peers/broker.h"
#include "tests/peers/clients.h"
#include "tests/peers/own_network.h"
#include "tests/peers/pki.h"
#include "tests/peers/real_proxies.h"
#include "tests/support/testing_program.h"
#include "tests/support/testing_scratch.h"

namespace {

// Free inside the test's own network namespace, as is port 80 of every
// loopback address.
constexpr uint16_t kHostPort = 8080;
// The host's "RecvTimeout": longer than squid takes to give up on a name.
constexpr int kRecvTimeoutS = 10;

#define REQUIRE_PROGRAM(name)                       \
  if (!vmk_peers::ProgramInstalled(name))           \
  GTEST_SKIP() << name " is not installed (scripts/setup.sh installs it)"

std::string BinFolder() {
  return std::filesystem::path(platform::OwnProgramPath()).parent_path().string();
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// QnDiagHost in a working folder of its own whose browser settings name
// `proxy_server` ("" for no proxy), with the broker at the given ports.
class ProxiedHost {
 public:
  ProxiedHost(const std::string& proxy_server, uint16_t broker_port, uint16_t secure_port,
              const std::string& ca_file = "")
      : prepared_(Prepare(folder_, proxy_server, broker_port, secure_port, ca_file)),
        registry_("REGISTRY_FILE", folder_.file("registry.reg")),
        process_(BinFolder() + "/QnDiagHost", folder_.path(), {std::to_string(kHostPort)}) {}

  // The host's page for the query ("" when none came within the bound of
  // a test, four times "RecvTimeout").
  std::string Ask(const std::string& query) {
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      fd = vmk_peers::ConnectLoopback(kHostPort);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (fd < 0) return "";
    std::string page;
    if (platform::SendAll(fd, "GET /?" + query + " HTTP/1.0\r\n\r\n") == 0)
      page = vmk_peers::ReadAllAfter(fd, 4 * kRecvTimeoutS * 1000);
    platform::CloseSocket(fd);
    return page;
  }
  // Everything the host wrote: its console and its logs.
  std::string Written() const {
    return process_.Console() + vmk_testing::ReadFileBytes(folder_.file("QnDebug.log")) +
           vmk_testing::ReadFileBytes(folder_.file("QnErrLog.log"));
  }

 private:
  static bool Prepare(const vmk_testing::ScratchFolder& folder, const std::string& proxy_server,
                      uint16_t broker_port, uint16_t secure_port, const std::string& ca_file) {
    std::filesystem::copy(BinFolder() + "/vclient", folder.file("vclient"));
    vmk_testing::WriteFileBytes(
        folder.file("qln.ini"),
        "[Quillon]\r\nLogLevel=4\r\nRecvTimeout=" + std::to_string(kRecvTimeoutS) +
            "\r\nDeviceSID=dev1\r\nBrokerIP=127.0.0.1\r\nBrokerPort=" +
            std::to_string(broker_port) + "\r\nBrokerSecurePort=" +
            std::to_string(secure_port) + "\r\nCAFile=" + ca_file + "\r\n");
    std::string registry = "Windows Registry Editor Version 5.00\r\n\r\n";
    if (!proxy_server.empty())
      registry +=
          "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
          "Settings]\r\n\"ProxyEnable\"=dword:00000001\r\n\"ProxyServer\"=\"" + proxy_server +
          "\"\r\n";
    vmk_testing::WriteFileBytes(folder.file("registry.reg"), registry);
    return true;
  }

  vmk_testing::ScratchFolder folder_;
  bool prepared_;
  vmk_testing::ScopedEnv registry_;
  vmk_testing::ProgramProcess process_;
};

// A result row of the page of one operation.
std::string Row(const std::string& operation, const std::string& value) {
  return "<tr><td>&" + operation + "=</td><td>" + value + "</td></tr>";
}
// The web-server row of the connectivity test's page.
std::string ServerRow(const std::string& server, const std::string& result) {
  return "<tr><td>Web server " + server + "</td><td>" + result + "</td></tr>";
}

// A part that a page holds for the query.
struct PageCase {
  const char* query;
  std::string part;
};

class QnDiagHostRealProxies : public ::testing::Test {
 protected:
  void SetUp() override {
    VMK_REQUIRE_OWN_NETWORK();
    ASSERT_TRUE(broker_.start()) << broker_.error();
    closed_ = vmk_peers::ClosedPort();
    ASSERT_NE(0, closed_);
    // The web server that the proxies reach: port 80 of 127.0.0.1. It
    // answers 404, as a server without the page asked for does.
    vmk_peers::ListenOptions at80;
    at80.port = 80;
    web_.set_fallback(vmk_peers::Reply::Http("HTTP/1.0 404 Not Found", "no such page"));
    ASSERT_TRUE(web_.start(at80)) << web_.error();
  }
  // Asks each query of the host and looks for its part; no page of these
  // says that connectivity is ok, as the secure broker is down.
  static void Check(ProxiedHost& host, const std::vector<PageCase>& cases) {
    for (const PageCase& c : cases) {
      SCOPED_TRACE(c.query);
      const std::string page = host.Ask(c.query);
      EXPECT_TRUE(Has(page, c.part)) << page;
      EXPECT_FALSE(Has(page, "Connectivity looks ok")) << page;
    }
  }

  // A server that answers, and the broker, are reached.
  const std::vector<PageCase> reached_ = {
      {"operation=conntest&server=127.0.0.1", ServerRow("127.0.0.1", "Successful")},
      {"operation=http&server=127.0.0.1", Row("http", "200")},
      {"operation=brkhttp", Row("brkhttp", "200")},
  };
  vmk_testing::ScratchFolder proxy_folder_;
  vmk_peers::Broker broker_, web_;
  uint16_t closed_ = 0;
};

// An HTTP proxy answers in the server's stead. Where it cannot reach the
// server (nothing listens at 127.0.0.2:80; a name under .invalid does not
// resolve) its answer is no server's: the test fails with the proxy's code,
// and the page shows the proxy's status line. A server that answers, 404
// included, is reached. The broker tests keep their results.
TEST_F(QnDiagHostRealProxies, AWebServerThatTinyproxyCannotReachIsNotReached) {
  REQUIRE_PROGRAM("tinyproxy");
  vmk_peers::Tinyproxy proxy;
  ASSERT_TRUE(proxy.start(proxy_folder_.path(), "", "")) << proxy.error();
  const std::string proxy_server = "127.0.0.1:" + std::to_string(proxy.port());
  {
    ProxiedHost host(proxy_server, broker_.port(), closed_);
    Check(host, {
                    {"operation=conntest&server=127.0.0.2",
                     ServerRow("127.0.0.2", "HTTP/1.0 500 Unable to connect")},
                    {"operation=http&server=127.0.0.2", Row("http", "500")},
                    {"operation=http&server=nosuch.invalid", Row("http", "500")},
                    {"operation=http&server=127.0.0.2&template=diagoutput.htx",
                     "<tr><td>http</td><td>HTTP/1.0 500 Unable to connect</td></tr>"},
                });
    Check(host, reached_);
  }
  // A broker that is down behind the proxy fails as before.
  ProxiedHost without_broker(proxy_server, closed_, closed_);
  Check(without_broker, {{"operation=brkhttp", Row("brkhttp", "-1")}});
}

// squid answers a refused connect 503, and a name that does not resolve 502.
TEST_F(QnDiagHostRealProxies, AWebServerThatSquidCannotReachIsNotReached) {
  REQUIRE_PROGRAM("squid");
  vmk_peers::Squid proxy;
  ASSERT_TRUE(proxy.start(proxy_folder_.path(), 1)) << proxy.error();
  ProxiedHost host("127.0.0.1:" + std::to_string(proxy.port()), broker_.port(), closed_);
  Check(host, {
                  {"operation=conntest&server=127.0.0.2",
                   ServerRow("127.0.0.2", "HTTP/1.1 503 Service Unavailable")},
                  {"operation=http&server=127.0.0.2", Row("http", "503")},
                  {"operation=http&server=nosuch.invalid", Row("http", "502")},
              });
  Check(host, reached_);
}

// Directly, and through a SOCKS5 proxy's tunnel, the answer is the server's
// own, whatever its status.
TEST_F(QnDiagHostRealProxies, AServerReachedDirectlyOrThroughSocksIsReachedWhateverItAnswers) {
  web_.set_fallback(vmk_peers::Reply::Http("HTTP/1.0 503 Service Unavailable", "busy"));
  {
    SCOPED_TRACE("directly");
    ProxiedHost host("", broker_.port(), closed_);
    Check(host, reached_);
  }
  REQUIRE_PROGRAM("microsocks");
  SCOPED_TRACE("through microsocks");
  vmk_peers::Microsocks proxy;
  ASSERT_TRUE(proxy.start(proxy_folder_.path(), "", "")) << proxy.error();
  ProxiedHost host("socks=127.0.0.1:" + std::to_string(proxy.port()), broker_.port(), closed_);
  Check(host, reached_);
}

// microsocks with a user name and password answers a greeting without them
// "no acceptable method": the device needs credentials, and a conntest query
// gives them. Wrong ones fail and are asked for again; the right ones pass
// every test, through the proxy, and stay for the later requests. Neither
// the password nor its Base64 form is written anywhere.
TEST_F(QnDiagHostRealProxies, ASocks5ProxyThatAsksForAPasswordIsPassedWithTheQuerysCredentials) {
  REQUIRE_PROGRAM("microsocks");
  vmk_testing::ScratchFolder pki_folder;
  vmk_peers::TestPki pki(pki_folder.path());
  ASSERT_TRUE(pki.ok()) << pki.error();
  vmk_peers::Broker secure;
  vmk_peers::ListenOptions tls;
  tls.tls = &pki.server();
  ASSERT_TRUE(secure.start(tls)) << secure.error();
  web_.set_fallback(vmk_peers::Reply::Http("HTTP/1.0 200 OK", "home"));
  vmk_peers::Microsocks proxy;
  ASSERT_TRUE(proxy.start(proxy_folder_.path(), "bob", "s3cret")) << proxy.error();
  ProxiedHost host("socks=127.0.0.1:" + std::to_string(proxy.port()), broker_.port(),
                   secure.port(), pki.ca_file());

  const std::string kNeeded = "<td>Proxy credentials</td><td>required but not submitted</td>";
  const struct {
    const char* query;
    bool passes;
  } steps[] = {
      {"operation=conntest&server=127.0.0.1", false},
      {"operation=conntest&server=127.0.0.1&creds=bob:wrong", false},
      {"operation=conntest&server=127.0.0.1&creds=bob:s3cret", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.query);
    const std::string page = host.Ask(step.query);
    if (step.passes) {
      EXPECT_TRUE(Has(page, "<td>Proxy credentials</td><td>submitted & OK</td>")) << page;
      EXPECT_TRUE(Has(page, ServerRow("127.0.0.1", "Successful"))) << page;
      EXPECT_TRUE(Has(page, "<td>Broker</td><td>Successful</td>")) << page;
      EXPECT_TRUE(Has(page, "<td>Broker, secure</td><td>Successful</td>")) << page;
      EXPECT_TRUE(Has(page, "Connectivity looks ok")) << page;
    } else {
      EXPECT_TRUE(Has(page, kNeeded)) << page;
      EXPECT_FALSE(Has(page, ServerRow("127.0.0.1", "Successful"))) << page;
      EXPECT_TRUE(Has(page, "<td>Broker</td><td>UnSuccessful</td>")) << page;
    }
  }
  EXPECT_EQ(1u, web_.requests().size());
  // The credentials stay for the host's later requests.
  EXPECT_TRUE(Has(host.Ask("operation=http&server=127.0.0.1"), Row("http", "200")));
  EXPECT_TRUE(Has(host.Ask("operation=brkhttps"), Row("brkhttps", "200")));
  EXPECT_EQ(2u, web_.requests().size());

  const std::string written = host.Written();
  EXPECT_TRUE(Has(written, "EstablishSocksConnect: authed username/password"));
  for (const char* secret : {"s3cret", "Ym9iOnMzY3JldA", "bob:wrong", "Ym9iOndyb25n"})
    EXPECT_FALSE(Has(written, secret)) << secret;
}

}  // namespace

int main(int argc, char** argv) { return vmk_peers::RunTestsInOwnNetwork(argc, argv); }
