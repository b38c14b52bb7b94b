// Requests through the scripted HTTP and SOCKS5 proxies: absolute-URI GETs,
// CONNECT tunnels, SOCKS5 connects, the proxy model and the reports.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "meeting/common/QnJspResponse.h"
#include "meeting/common/QnNetUtil.h"
#include "meeting/common/QnSettings.h"
#include "meeting/common/QnTextStream.h"
#include "meeting/common/tests/net_support.h"
#include "tests/peers/http_proxy.h"
#include "tests/peers/socks_proxy.h"

namespace {

using vmk_peers::Reply;

// Fixture with two scripted brokers and two scripted proxies. The plain broker takes the plain
// requests and the reports, and the inherited one takes the HTTPS requests, so a test can count
// reports apart from the requests that caused them. A test scripts and starts the proxy it needs,
// points the device at it with UseProxy, sends a request, then compares what the proxy and brokers
// received.
class ProxyTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    StartBroker(true);
    // This fallback is what accepts a report: RecordHttpProxy gets result 0 from it, and its
    // caller may then set proxyRecorded to 1.
    plain_.set_fallback(Reply::Broker("200"));
    ASSERT_TRUE(plain_.start());
    broker_.set_fallback(Reply::Broker("200", "k=v"));
    // Comes last because it writes the ports of both brokers into the settings.
    UseSettings();
  }
  void TearDown() override {
    // Both proxies are stopped whichever the test used, so stop() has to cope with one that was
    // not started.
    http_.stop();
    socks_.stop();
    plain_.stop();
    NetTest::TearDown();
  }
  // The reports go to `plain_`, the HTTPS requests to `broker_`. A line of
  // `extra` replaces the line of the same key.
  void UseSettings(const std::vector<std::string>& extra = {}) {
    // DeviceSID "None" is the text DeviceHasNoIdentifier looks for, so with these defaults a
    // successful CONNECT is reported too. proxyRecorded is left out, which SettingIs reads as "0".
    std::vector<std::string> lines = {"BrokerIP=127.0.0.1",
                                      "BrokerPort=" + std::to_string(plain_.port()),
                                      "BrokerSecurePort=" + std::to_string(broker_.port()),
                                      "DeviceUID=00a0c9-loc",
                                      "DomainSID=d1",
                                      "VendorSID=v1",
                                      "BrokerSID=b1",
                                      "DeviceSID=None"};
    for (const std::string& line : extra) {
      // The key keeps its '=', so it matches a whole name and not just the start of a longer one.
      // An extra line must contain a '='; without it npos + 1 wraps to 0, the key is empty and
      // matches each line.
      std::string key = line.substr(0, line.find('=') + 1);
      bool replaced = false;
      for (std::string& old : lines)
        if (old.compare(0, key.size(), key) == 0) old = line, replaced = true;
      // A key that has no default, such as proxyRecorded, is added. "proxyRecorded=" adds it with
      // no value, which is a different state from leaving it out.
      if (!replaced) lines.push_back(line);
    }
    WriteNetSettings(lines);
  }
  int GetHttps(QnNetUtil& util) {
    QnJspResponse reply;
    int result = util.GetUrlData("127.0.0.1", broker_.port(), "/omno/CheckConnection.jsp?", &reply,
                                 true);
    // The detail is checked only on success, so tests that expect a failure can use this helper
    // too. It shows that the broker's body came through the proxy intact.
    if (result == 0) {
      EXPECT_STREQ("v", reply.GetDetails("k"));
    }
    return result;
  }
  int GetPlain(QnNetUtil& util, const char* path = "/omno/CheckConnection.jsp?") {
    QnJspResponse reply;
    return util.GetUrlData("127.0.0.1", plain_.port(), path, &reply, false);
  }
  // The reports that reached the broker, as their request targets.
  std::vector<std::string> Reports() const {
    std::vector<std::string> reports;
    // Filtered by page name because the plain requests of the tests arrive at the same broker.
    for (const vmk_peers::Request& r : plain_.requests())
      if (r.target.find("RecordHttpProxy.jsp") != std::string::npos) reports.push_back(r.target);
    return reports;
  }
  static std::string Encoded(const std::string& text) {
    // Expected texts built with this use the same encoder as the code under test, so they do not
    // check the encoding itself. The tests that spell out "%3A%20" do.
    std::unique_ptr<char[]> out(QnNetUtil::URLEncode(text.c_str()));
    return out.get();
  }
  // The report query with the settings of UseSettings.
  std::string Report(const std::string& proxyId, const std::string& retcode,
                     const std::string& label, const std::string& deviceSID = "") const {
    // Follows the order in which RecordHttpProxy builds its text: deviceSID comes after
    // proxy_is_socks and is left out when it is "None". ipAddress is the device UID up to its
    // dash, 00a0c9 from 00a0c9-loc. The caller passes retcode already cut to 32 characters.
    return "/omno/RecordHttpProxy.jsp?deviceUID=00a0c9-loc&domainSID=d1&vendorSID=v1&brokerSID=b1"
           "&port=" + std::to_string(plain_.port()) + "&securePort=" +
           std::to_string(broker_.port()) + "&ipAddress=00a0c9&proxyID=" + Encoded(proxyId) +
           "&proxy_is_socks=No" + (deviceSID.empty() ? "" : "&deviceSID=" + deviceSID) +
           "&retcode=" + Encoded(retcode) + "&credType=" + Encoded(label);
  }
  std::string Setting(const char* key) {
    char text[64];
    // The default "(missing)" tells a key that was not written from one holding "1".
    QnSettings::GetInstance()->GetSetting(key, "(missing)", text, sizeof text, false);
    return text;
  }

  vmk_peers::Broker plain_;
  vmk_peers::HttpProxy http_;
  vmk_peers::Socks5Proxy socks_;
};

TEST_F(ProxyTest, PlainRequestsGoToTheHttpProxyWithTheAbsoluteUriAndCredentials) {
  http_.require_basic("ann", "s3cret");
  http_.set_identity("", "1.1 testproxy");
  ASSERT_TRUE(http_.start());
  UseProxy(http_.port(), false, "ann:s3cret");
  QnNetUtil util;
  ASSERT_EQ(0, GetPlain(util));
  std::vector<vmk_peers::Request> seen = http_.requests();
  ASSERT_GE(seen.size(), 1u);
  std::string prefix = "http://127.0.0.1:" + std::to_string(plain_.port());
  EXPECT_EQ("GET " + prefix + "/omno/CheckConnection.jsp? HTTP/1.0\nUser-Agent: VarzoOmno/3.6.0\n"
                "Pragma: no-cache\nProxy-Authorization: Basic YW5uOnMzY3JldA==\n\n",
            seen[0].raw());
  // The Via line of the reply became the proxy model and was reported, once.
  EXPECT_STREQ("Via: 1.1 testproxy\r", Device().GetProxyModel());
  // Two requests are due at the plain broker: the forwarded GET and the report it set off.
  ASSERT_TRUE(plain_.wait_for_requests(2));
  std::vector<std::string> reports = Reports();
  // The expected code below is 15 characters of status line, 2 of line end and 15 of the Via line,
  // which makes 32 and cuts "testproxy" to "testpr".
  ASSERT_EQ(1u, reports.size());
  // The return code is the reply chunk cut to 32 characters.
  EXPECT_EQ(Report("Via: 1.1 testproxy\r", "HTTP/1.0 200 OK\r\nVia: 1.1 testpr", "util conreq"),
            reports[0]);
  ASSERT_NE(std::string::npos, seen.back().raw().find("RecordHttpProxy.jsp"))
      << "the report goes through the proxy too";

  // A second request finds the model set and reports nothing more.
  ASSERT_EQ(0, GetPlain(util));
  // Nothing was cleared in between, so the 1 is still the report of the first request.
  EXPECT_EQ(1u, Reports().size());
}

TEST_F(ProxyTest, ALongTargetNameGoesWholeIntoTheAbsoluteUri) {
  // 208 characters, of which 200 are one label. DNS allows 63 in a label, so the name cannot be
  // looked up, and the mapping in the proxy supplies its address.
  std::string name = std::string(200, 'h') + ".example";
  http_.targets().map(name, "127.0.0.1");
  ASSERT_TRUE(http_.start());
  UseProxy(http_.port(), false);
  QnNetUtil util;
  QnJspResponse reply;
  EXPECT_EQ(0, util.GetUrlData(name.c_str(), plain_.port(), "/omno/CheckConnection.jsp?", &reply,
                               false));
  ASSERT_GE(http_.requests().size(), 1u);
  EXPECT_EQ("GET http://" + name + ":" + std::to_string(plain_.port()) +
                "/omno/CheckConnection.jsp? HTTP/1.0",
            http_.requests()[0].request_line);
}

TEST_F(ProxyTest, AResinServerSetsNoModel) {
  // Both lines are given on purpose. A Via line alone would become the model and be reported, but
  // a Resin Server line keeps the Via line from being used as well.
  http_.set_identity("Resin/3.0", "1.1 other");
  ASSERT_TRUE(http_.start());
  UseProxy(http_.port(), false);
  QnNetUtil util;
  ASSERT_EQ(0, GetPlain(util));
  EXPECT_STREQ("", Device().GetProxyModel());
  EXPECT_TRUE(Reports().empty());
}

TEST_F(ProxyTest, AProxyThatWantsCredentialsFailsThePlainRequest) {
  http_.require_basic("ann", "s3cret");
  ASSERT_TRUE(http_.start());
  UseProxy(http_.port(), false, "ann:wrong");
  QnNetUtil util;
  EXPECT_EQ(-1, GetPlain(util));
  EXPECT_TRUE(Device().IsProxyCredsNeeded());
  // The status line is recorded without its line end, whereas a proxy model keeps its "\r".
  EXPECT_STREQ("HTTP/1.0 407 Proxy Authentication Required", util.GetLastStatusLine());
}

TEST_F(ProxyTest, HttpsGoesThroughACONNECTTunnelWithAndWithoutCredentials) {
  http_.set_identity("testproxy/2", "");
  ASSERT_TRUE(http_.start());
  // The round without credentials goes first because both rounds share one proxy, which demands
  // them from the second round on.
  for (bool creds : {false, true}) {
    SCOPED_TRACE(creds ? "with credentials" : "without credentials");
    if (creds) {
      http_.require_basic("ann", "s3cret");
      UseProxy(http_.port(), false, "ann:s3cret");
    } else {
      UseProxy(http_.port(), false);
    }
    http_.clear_requests();
    broker_.clear_requests();
    QnNetUtil util;
    ASSERT_EQ(0, GetHttps(util));
    ASSERT_GE(http_.requests().size(), 1u);
    std::string target = "127.0.0.1:" + std::to_string(broker_.port());
    EXPECT_EQ("CONNECT " + target + " HTTP/1.0\nUser-Agent: VarzoOmno\nPragma: no-cache\n" +
                  (creds ? "Proxy-Authorization: Basic YW5uOnMzY3JldA==\n\n" : "\n"),
              http_.requests()[0].head);
    ASSERT_EQ(1u, broker_.requests().size());
    const vmk_peers::Request got = broker_.requests()[0];
    EXPECT_TRUE(got.tls);
    // Inside the tunnel the request line still has the absolute URI, but ends in SSL/3.1 where a
    // plain request has HTTP/1.0.
    EXPECT_EQ("GET http://" + target + "/omno/CheckConnection.jsp? SSL/3.1", got.request_line);
    EXPECT_EQ(std::string::npos, got.raw().find("Proxy-Authorization"))
        << "the credentials are for the proxy only";
    // The model is the whole header line, with its name and the "\r" before the line feed. That is
    // why the reported proxyID ends in %0D.
    EXPECT_STREQ("Server: testproxy/2\r", Device().GetProxyModel());
  }
  // The first tunnel was reported; the broker accepted it, so no more.
  std::vector<std::string> reports = Reports();
  // In the first round proxyRecorded is missing and the device has no identifier, so the success
  // is reported and the key becomes "1". The second round finds "1" and stays silent.
  ASSERT_EQ(1u, reports.size());
  EXPECT_NE(std::string::npos, reports[0].find("&proxyID=Server%3A%20testproxy%2F2%0D"));
  EXPECT_NE(std::string::npos, reports[0].find("&credType=util%20estbProxy"));
  EXPECT_EQ("1", Setting("proxyRecorded"));
}

TEST_F(ProxyTest, ConnectAnswersDecideTheTunnel) {
  struct Case {
    const char* what;
    Reply answer;
    int result;
    bool credsNeeded;
    const char* statusLine;  // null: none recorded
    // The whole header line including its "\r", or empty when the answer has neither Server nor
    // Via. Server is looked for first.
    const char* model;
  } cases[] = {
      {"two blanks before 200", Reply::Raw("HTTP/1.1  200 Connection established\r\n\r\n"), 0,
       false, nullptr, ""},
      {"answer in two pieces",
       Reply::Split("HTTP/1.0 200 Connection established\r\n", "Via: 1.0 split\r\n\r\n"), 0,
       false, nullptr, "Via: 1.0 split\r"},
      {"407", Reply::Raw("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"), -1, true,
       "HTTP/1.1 407 Proxy Authentication Required", ""},
      {"403", Reply::Raw("HTTP/1.0 403 Forbidden\r\n\r\n"), -1, false, "HTTP/1.0 403 Forbidden", ""},
      {"502", Reply::Raw("HTTP/1.1 502 Bad Gateway\r\n\r\n"), -1, false, "HTTP/1.1 502 Bad Gateway",
       ""},
      {"404", Reply::Raw("HTTP/1.1 404 Not Found\r\nServer: s\r\n\r\n"), -1, false, nullptr,
       "Server: s\r"},
      {"closed at once", Reply::Raw(""), -1, false, nullptr, ""},
      // Only the answer's head decides: a 200 in the body of a refusal is
      // none of the proxy's answer.
      {"407 whose body names a 200",
       Reply::Raw("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 24\r\n\r\n"
                  "see HTTP/1.0 200 instead"),
       -1, true, "HTTP/1.1 407 Proxy Authentication Required", ""},
      {"404 whose body names a 403",
       Reply::Raw("HTTP/1.1 404 Not Found\r\nContent-Length: 22\r\n\r\nnot HTTP/1.0 403 at all"),
       -1, false, nullptr, ""},
  };
  ASSERT_TRUE(http_.start());
  UseProxy(http_.port(), false);
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The tunnel code only sets this flag to true and only replaces the model when it finds a
    // header line, so without the two resets a case would see what an earlier one left behind.
    Device().m_bProxyCredsNeeded = false;
    Device().m_szProxyModel[0] = '\0';
    // Set for each case alike, so that the cases differ only in the bytes of the answer.
    c.answer.then = Reply::Then::Tunnel;
    http_.answer("CONNECT", c.answer, 1);
    plain_.clear_requests();
    // Otherwise these tunnels would send reports, and a report is itself a request through the
    // proxy that can change the model checked below.
    UseSettings({"proxyRecorded=1"});
    QnNetUtil util;
    EXPECT_EQ(c.result, GetHttps(util));
    EXPECT_EQ(c.credsNeeded, Device().IsProxyCredsNeeded());
    // A 404 fails the tunnel but is not among the refusals QnNetFindRefusal names, so it records
    // no status line, just like a success or a closed connection.
    if (c.statusLine == nullptr)
      EXPECT_EQ(nullptr, util.GetLastStatusLine());
    else
      EXPECT_STREQ(c.statusLine, util.GetLastStatusLine());
    EXPECT_STREQ(c.model, Device().GetProxyModel());
    EXPECT_TRUE(Reports().empty()) << "proxyRecorded=1 stops the reports";
  }
}

// A reply whose head comes apart reads as if it had come whole also through
// a proxy: the HTTP proxy's own answer to a plain request, and the target's
// reply inside a CONNECT tunnel whose answer comes apart too. Both keep the
// connection open.
TEST_F(ProxyTest, AHeadThatArrivesInPiecesIsReadAsIfItCameWholeThroughAProxy) {
  const std::string body = vmk_peers::BrokerBody("200", "k=v");
  // The connection stays open after the reply, so Content-Length is what tells the reader where
  // the body ends.
  const std::string whole = "HTTP/1.1 200 OK\r\nVia: 1.1 pieces\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_TRUE(http_.start());
  UseProxy(http_.port(), false);
  for (const vmk_peers::SplitReply& split : vmk_peers::HeadSplits(whole)) {
    SCOPED_TRACE(split.what);
    http_.answer("GET http://", split.reply, 1);
    QnNetUtil plain;
    EXPECT_EQ(0, GetPlain(plain));
    // The first piece is just "HTTP", in which no status can be found, so ReadProxyAnswer has to
    // keep receiving until the empty line.
    Reply tunnel = Reply::Pieces("HTTP/1.0 200 Connection established\r\n\r\n", {4, 20}, 5);
    tunnel.then = Reply::Then::Tunnel;
    http_.answer("CONNECT", tunnel, 1);
    broker_.answer("CheckConnection", split.reply, 1);
    QnNetUtil secure;
    EXPECT_EQ(0, GetHttps(secure));
  }
}

TEST_F(ProxyTest, AFailedTunnelIsReportedUntilOneReportIsAccepted) {
  // Given without a count, so that the tunnel is refused in each of the three attempts.
  http_.answer("CONNECT", Reply::Raw("HTTP/1.0 403 Forbidden\r\nVia: 1.1 gate\r\n\r\n"));
  ASSERT_TRUE(http_.start());
  UseProxy(http_.port(), false);
  // With an identifier a successful tunnel would not be reported; a failed one is reported either
  // way.
  UseSettings({"DeviceSID=dev7"});
  // The broker is down at first: the report is tried again next time.
  plain_.stop();
  QnNetUtil util;
  EXPECT_EQ(-1, GetHttps(util));
  // RecordHttpProxy returned false, so MarkRecorded was not called and the next failure reports
  // again.
  EXPECT_EQ("(missing)", Setting("proxyRecorded"));
  ASSERT_TRUE(plain_.start());
  // Written again after the restart so that the settings name the port the broker has now.
  UseSettings({"DeviceSID=dev7"});
  EXPECT_EQ(-1, GetHttps(util));
  EXPECT_EQ(-1, GetHttps(util));
  std::vector<std::string> reports = Reports();
  // Of the two attempts after the restart the first is reported and sets proxyRecorded, and the
  // second finds it set. The code expected below is again 32 characters: 22 of status line, 2 of
  // line end and 8 of "Via: 1.1".
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(Report("Via: 1.1 gate\r", "HTTP/1.0 403 Forbidden\r\nVia: 1.1", "util estbProxy",
                   "dev7"),
            reports[0]);
  // No hand-shake began, so there was no TLS to clean up.
  for (const std::string& line : MainLogTexts())
    EXPECT_NE("ConnectRequest --- SSL Cleanup", line);
}

TEST_F(ProxyTest, Socks5WithAndWithoutUserNameAndPassword) {
  struct Case {
    const char* what;
    std::string creds;
    // Version 5, one method offered, and the method: 00 for none, 02 for user name and password.
    // The texts are built with explicit lengths because a zero byte would end them early.
    std::string greeting;
    // The user name and password message: 01, then each text after its length, so "u:p" takes 5
    // bytes. Empty when the proxy chose method 00.
    std::string auth;
  } cases[] = {
      {"method 00", "", std::string("\x05\x01\x00", 3), ""},
      {"method 02", "u:p", std::string("\x05\x01\x02", 3), std::string("\x01\x01u\x01p", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vmk_peers::Socks5Proxy socks;
    if (!c.creds.empty()) socks.require_userpass("u", "p");
    ASSERT_TRUE(socks.start());
    UseProxy(socks.port(), true, c.creds);
    // The plain request goes first, so sessions[0] below is a connect to the plain broker's port.
    for (bool tls : {false, true}) {
      QnNetUtil util;
      EXPECT_EQ(0, tls ? GetHttps(util) : GetPlain(util)) << tls;
    }
    std::vector<vmk_peers::SocksSession> sessions = socks.sessions();
    ASSERT_GE(sessions.size(), 2u);
    EXPECT_EQ(c.greeting, sessions[0].greeting);
    EXPECT_EQ(c.auth, sessions[0].auth);
    uint16_t port = plain_.port();
    // The connect request ends in the IPv4 address and the port, high byte first: port 8080 would
    // be 1F 90.
    EXPECT_EQ(std::string("\x05\x01\x00\x01\x7F\x00\x00\x01", 8) +
                  static_cast<char>(port >> 8) + static_cast<char>(port & 0xFF),
              sessions[0].connect_request);
    EXPECT_FALSE(Device().IsProxyCredsNeeded());
  }
}

// A proxy may send an answer in pieces. Each answer (the method choice, the
// user name and password status, the connect reply) is read to its whole
// length, the connect reply's following from its address type, so that
// nothing of it is left for the target's reply and no piece is taken for a
// refusal.
TEST_F(ProxyTest, Socks5AnswersThatArriveInPiecesAreReadWhole) {
  using Pacing = vmk_peers::Socks5Proxy::Pacing;
  // 10 bytes: a head of 4, an address of 4 and a port of 2.
  const std::string v4(std::string("\x05\x00\x00\x01\x7F\x00\x00\x01\x00\x00", 10));
  // 16 bytes, as SocksReplyLength computes it: 7 plus the name's length byte, 9 for "localhost".
  const std::string name(std::string("\x05\x00\x00\x03\x09localhost\x01\xBB", 16));
  // 22 bytes: a head of 4, an address of 16 and a port of 2.
  const std::string v6 = std::string("\x05\x00\x00\x04", 4) + std::string(16, '\0') + "\x01\xBB";
  // The second byte says success, but SocksReplyLength gives 0 for type 07. The end of the reply
  // is then unknown, so the connect has to fail.
  const std::string unknown = std::string("\x05\x00\x00\x07", 4) + std::string(6, '\0');
  struct Case {
    const char* what;
    Pacing pacing;
    std::string creds;
    std::string connectAnswer;
    bool ok;
  } cases[] = {
      {"split 2 + 8", Pacing::kSplit, "", v4, true},
      {"split, with user and password", Pacing::kSplit, "u:p", v4, true},
      {"a byte at a time", Pacing::kTrickle, "u:p", v4, true},
      {"a name as the bound address", Pacing::kSplit, "", name, true},
      {"an IPv6 bound address", Pacing::kTrickle, "", v6, true},
      {"an unknown address type", Pacing::kWhole, "", unknown, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vmk_peers::Socks5Proxy socks;
    if (!c.creds.empty()) socks.require_userpass("u", "p");
    socks.set_pacing(c.pacing, 20);
    socks.set_connect_answer(c.connectAnswer);
    ASSERT_TRUE(socks.start());
    // Cleared so that a case without credentials does not greet with method 02 on account of the
    // case before it.
    Device().m_szProxyCreds[0] = '\0';
    UseProxy(socks.port(), true, c.creds);
    for (bool tls : {false, true}) {
      SCOPED_TRACE(tls ? "https" : "http");
      QnNetUtil util;
      EXPECT_EQ(c.ok ? 0 : -1, tls ? GetHttps(util) : GetPlain(util));
    }
    EXPECT_FALSE(Device().IsProxyCredsNeeded());
  }
}

TEST_F(ProxyTest, Socks5Refusals) {
  struct Case {
    const char* what;
    std::string creds;
    // Empty leaves the proxy to answer by itself, which is how "u:wrong" gets refused.
    std::string methodAnswer, authAnswer;
    uint8_t connectReply;
    // A method answer of FF sets the flag only when the greeting offered no credentials; with
    // credentials the refusal may have another cause. Connect reply 02 sets it, reply 05 does not.
    bool credsNeeded;
    // Whether the failure calls RecordHttpProxy. Refused methods do not; a refused password or
    // connect does, without looking at proxyRecorded. As no report gets past this proxy, the test
    // reads it from the number of sessions.
    bool reported;
  } cases[] = {
      // No acceptable method for a greeting without credentials: the proxy
      // wants a user name and password.
      {"method FF", "", std::string("\x05\xFF", 2), "", 0, true, false},
      {"method FF with credentials", "u:p", std::string("\x05\xFF", 2), "", 0, false, false},
      {"password refused", "u:wrong", "", "", 0, true, true},
      {"auth answer 01 05", "u:p", "", std::string("\x01\x05", 2), 0, true, true},
      {"connect reply 02", "", "", "", 2, true, true},
      {"connect reply 05", "", "", "", 5, false, true},
      {"method 02 without credentials", "", std::string("\x05\x02", 2), "", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vmk_peers::Socks5Proxy socks;
    if (!c.creds.empty()) socks.require_userpass("u", "p");
    if (!c.methodAnswer.empty()) socks.set_method_answer(c.methodAnswer);
    if (!c.authAnswer.empty()) socks.set_auth_answer(c.authAnswer);
    if (c.connectReply != 0) socks.set_connect_reply(c.connectReply);
    ASSERT_TRUE(socks.start());
    Device().m_bProxyCredsNeeded = false;
    Device().m_szProxyCreds[0] = '\0';
    UseProxy(socks.port(), true, c.creds);
    plain_.clear_requests();
    QnNetUtil util;
    // TLS, so that the report (a plain request through the same proxy) is
    // not stopped by the SOCKS guard.
    EXPECT_EQ(-1, GetHttps(util));
    EXPECT_EQ(c.credsNeeded, Device().IsProxyCredsNeeded());
    EXPECT_TRUE(broker_.requests().empty());
    // A report goes through the same proxy, which refuses it alike; the
    // report of that failure is stopped by the SOCKS guard once connected.
    size_t sessions = c.reported ? 3u : 1u;
    // The three sessions are the request's own, the one of its report, and the one of the report
    // about that report's failure.
    socks.wait_for_sessions(sessions);
    EXPECT_EQ(sessions, socks.sessions().size());
    EXPECT_TRUE(Reports().empty());
  }
}

// The tunnel on its own, with the proxy off for the report, so that the
// report goes straight to the broker and its return code shows.
TEST_F(ProxyTest, SocksReportsCarryTheOutcome) {
  struct Case {
    uint8_t connectReply;
    std::vector<std::string> settings;
    bool ok;
    // Reply 02 sets the credentials flag, which turns the code into "creds needed". Otherwise the
    // code is the answer's bytes up to the first zero: 05 05 00 gives two characters.
    std::string retcode, label;  // empty label: no report
  } cases[] = {
      {2, {}, false, "creds needed", "util estbSocks"},
      {5, {}, false, std::string("\x05\x05", 2), "util estbSocks"},
      {0, {"proxyRecorded="}, true, "OK", "util estbSocks 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    vmk_peers::Socks5Proxy socks;
    if (c.connectReply != 0) socks.set_connect_reply(c.connectReply);
    ASSERT_TRUE(socks.start());
    // The case with reply 02 sets this flag; left on, it would make the next case report "creds
    // needed" instead of the answer's bytes.
    Device().m_bProxyCredsNeeded = false;
    UseSettings(c.settings);
    plain_.clear_requests();
    platform::Socket socket = platform::CreateTcpSocket();
    ASSERT_EQ(0, platform::ConnectIpv4(socket, platform::kIpv4Loopback, socks.port(), 2000));
    QnNetUtil util;
    // The null credentials have no effect, since the method takes them from the device.
    EXPECT_EQ(c.ok, util.EstablishSocksConnect("127.0.0.1", plain_.port(), nullptr, socket));
    // EstablishSocksConnect leaves the socket open both on success and on a refusal, so closing it
    // falls to the caller.
    platform::CloseSocket(socket);
    std::vector<std::string> reports = Reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(Report("socks", c.retcode, c.label), reports[0]);
  }
}

TEST_F(ProxyTest, ASocksReportDuringAPlainSocksConnectFailsAtOnce) {
  socks_.set_connect_reply(5);
  ASSERT_TRUE(socks_.start());
  UseProxy(socks_.port(), true);
  QnNetUtil util;
  EXPECT_EQ(-1, GetPlain(util));
  EXPECT_TRUE(Reports().empty());
  bool skipped = false;
  for (const std::string& line : MainLogTexts())
    if (line == "Establishing Socks already - skipping connect") skipped = true;
  EXPECT_TRUE(skipped);
  // The report reached the proxy but went no further than its connection.
  socks_.wait_for_sessions(2);
  std::vector<vmk_peers::SocksSession> sessions = socks_.sessions();
  // One session fewer than for an HTTPS request: here the outer connect is itself a plain one, so
  // the guard already stops the first report.
  ASSERT_EQ(2u, sessions.size());
  EXPECT_EQ("", sessions[1].greeting) << "no nested SOCKS connect";
}

// The rule differs from CONNECT, which reports until the value is "1" and so also when the key is
// missing. A SOCKS success needs the key present with no value, and a device without an
// identifier.
TEST_F(ProxyTest, ASuccessfulSocksConnectIsReportedOnlyWhileProxyRecordedHasNoValue) {
  ASSERT_TRUE(socks_.start());
  UseProxy(socks_.port(), true);
  struct Case {
    std::vector<std::string> settings;
    size_t reports;
  } cases[] = {
      {{}, 0},                                    // missing: reads "0"
      {{"proxyRecorded=1"}, 0},
      {{"proxyRecorded=", "DeviceSID=dev7"}, 0},  // the device has an identifier
      {{"proxyRecorded="}, 1},
  };
  for (const Case& c : cases) {
    UseSettings(c.settings);
    plain_.clear_requests();
    QnNetUtil util;
    EXPECT_EQ(0, GetHttps(util));
    std::vector<std::string> reports = Reports();
    ASSERT_EQ(c.reports, reports.size());
    if (c.reports == 1) {
      EXPECT_NE(std::string::npos, reports[0].find("&retcode=OK&credType=util%20estbSocks%202"));
      // Written by MarkRecorded once the broker has accepted the report, which ends the reports of
      // later successes.
      EXPECT_EQ("1", Setting("proxyRecorded"));
    }
  }
}

TEST_F(ProxyTest, CredentialsAndTokensNeverReachTheLog) {
  http_.require_basic("proxyuser", "proxypass");
  ASSERT_TRUE(http_.start());
  vmk_peers::Socks5Proxy socks;
  socks.require_userpass("sockuser", "sockpass");
  ASSERT_TRUE(socks.start());
  UseProxy(http_.port(), false, "proxyuser:proxypass");
  // The CONNECT and the plain request carry the credentials in this form, so it has to be masked
  // as well as the password.
  std::string base64 = Device().GetProxyCredsBase64();
  QnNetUtil util;
  EXPECT_EQ(0, GetPlain(util, "/VzDsProxy?operation=host&shareddesktopSID=1&userSID=u&tok=hush"));
  EXPECT_EQ(0, GetHttps(util));
  // Drops the HTTP proxy's credentials before the device is pointed at the SOCKS proxy.
  Device().m_szProxyCreds[0] = '\0';
  UseProxy(socks.port(), true, "sockuser:sockpass");
  EXPECT_EQ(0, GetPlain(util));
  EXPECT_EQ(0, GetHttps(util));
  std::string log = ReadFile(Path("QnDebug.log"));
  ASSERT_NE(std::string::npos, log.find("ConnectRequest() sent")) << "the requests were logged";
  // The SOCKS user name is in the list because that message carries name and password as plain
  // bytes, which SendRecvBuffer logs only after masking.
  for (const std::string& secret : {base64, std::string("hush"), std::string("proxypass"),
                                    std::string("sockuser"), std::string("sockpass")})
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
}

TEST_F(ProxyTest, RecordHttpProxyQuery) {
  // A UID without a dash is used whole as ipAddress.
  UseSettings({"DeviceUID=nodash", "DeviceSID=dev7"});
  // A null return code is sent as "OK", and the last argument only chooses Yes or No for
  // proxy_is_socks.
  EXPECT_TRUE(RecordHttpProxy("diag", "Via: x", nullptr, true));
  ASSERT_EQ(1u, plain_.requests().size());
  EXPECT_EQ("/omno/RecordHttpProxy.jsp?deviceUID=nodash&domainSID=d1&vendorSID=v1&brokerSID=b1&port=" +
                std::to_string(plain_.port()) + "&securePort=" + std::to_string(broker_.port()) +
                "&ipAddress=nodash&proxyID=Via%3A%20x&proxy_is_socks=Yes&deviceSID=dev7"
                "&retcode=OK&credType=diag",
            plain_.requests()[0].target);
  // Any broker reply counts, whatever its status; no answer does not.
  plain_.answer("RecordHttpProxy", Reply::Broker("500"), 1);
  // The result follows GetUrlData alone; the reply's status only decides which line is logged.
  EXPECT_TRUE(RecordHttpProxy("diag", "m", "x", false));
  // A good HTTP status is not enough: a body that is no broker reply makes GetUrlData fail.
  plain_.answer("RecordHttpProxy", Reply::Http("HTTP/1.0 200 OK", "no broker"), 1);
  EXPECT_FALSE(RecordHttpProxy("diag", "m", "x", false));
  // A report that does not fit its 512 bytes is not sent.
  plain_.clear_requests();
  // Each blank is encoded as %20, so 200 of them take 600 characters and exceed the buffer on
  // their own.
  EXPECT_FALSE(RecordHttpProxy("diag", std::string(200, ' ').c_str(), nullptr, false));
  EXPECT_TRUE(plain_.requests().empty());
}

}  // namespace
