// The peers themselves: what they answer, what they record, TLS with the test
// CA, and tunnels through the scripted proxies to the echo host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "tests/support/testing_scratch.h"
#include "tests/peers/broker.h"
#include "tests/peers/clients.h"
#include "tests/peers/ds_proxy.h"
#include "tests/peers/echo_host.h"
#include "tests/peers/http_proxy.h"
#include "tests/peers/pki.h"
#include "tests/peers/socks_proxy.h"

namespace vmk_peers {
namespace {

// The broker gets one rule good for a single use and one given without a count, then three
// requests in turn. Each Exchange returns before the next begins, so the recorded requests can be
// checked by index.
TEST(Broker, AnswersScriptedRepliesAndRecordsRequests) {
  Broker broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  broker.answer("/omno/SharedDesktopStart.jsp", Reply::Broker("200", "shareddesktopsid=7&firewall=n"), 1);
  broker.answer("/omno/Raw.jsp", Reply::Raw("not a broker reply"));

  // The request ends its lines with a bare LF, while the one for Raw.jsp further down uses CR LF;
  // the broker has to take both.
  ExchangeResult start = Exchange(broker.port(),
                                  "GET /omno/SharedDesktopStart.jsp?userSID=u HTTP/1.0\nUser-Agent: VarzoOmno/3.8.3\n\n\n");
  // The search starts at the empty line that ends the HTTP head, so StatusCode has to be the very
  // first thing in the body.
  EXPECT_NE(start.reply.find("\r\n\r\nStatusCode=200\r\nStatusText=none\r\nVersion=1\r\n"
                             "Details=shareddesktopsid=7&firewall=n\r\n"),
            std::string::npos)
      << start.reply;
  // The one-shot rule is used up: the fallback answers.
  EXPECT_NE(Exchange(broker.port(), "GET /omno/SharedDesktopStart.jsp? HTTP/1.0\n\n").reply.find("Details=\r\n"),
            std::string::npos);
  // Equality rather than a search: a raw reply must arrive without a status line, header or broker
  // body put around it.
  EXPECT_EQ(Exchange(broker.port(), "GET /omno/Raw.jsp HTTP/1.0\r\n\r\n").reply, "not a broker reply");

  // Waiting for the count comes before the indexing, since got[0] on a shorter list would be
  // undefined.
  ASSERT_TRUE(broker.wait_for_requests(3));
  std::vector<Request> got = broker.requests();
  EXPECT_EQ(got[0].request_line, "GET /omno/SharedDesktopStart.jsp?userSID=u HTTP/1.0");
  EXPECT_EQ(got[0].target, "/omno/SharedDesktopStart.jsp?userSID=u");
  EXPECT_EQ(got[0].header("user-agent"), "VarzoOmno/3.8.3");
  // Three LFs were sent after the User-Agent value, but the head ends with the second one: the
  // first closes the header line, the second is the empty line, and the third is no part of the
  // request.
  EXPECT_EQ(got[0].head, "GET /omno/SharedDesktopStart.jsp?userSID=u HTTP/1.0\nUser-Agent: VarzoOmno/3.8.3\n\n");
}

// The upload is awkward in two ways: a header line holds a single space, and no closing delimiter
// follows the last part. Both must survive in the record byte for byte.
TEST(Broker, RecordsTheWholeMultipartUpload) {
  Broker broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  // Each delimiter is "--" plus the boundary from the Content-Type header, so 14 dashes here
  // against 12 there. With no delimiter after "log bytes", the second part is ended only by
  // Content-Length.
  std::string body =
      "--------------~!#~!#~!#~!#\r\nContent-Disposition: form-data; name=\"domainSID\"\r\n\r\n5\r\n"
      "--------------~!#~!#~!#~!#\r\nContent-Disposition: form-data; name=\"omnoFile\"; filename=\"a\"\r\n\r\n"
      "log bytes";
  // The line " " near the end is not empty, so the head runs on to the LF LF behind it. A reader
  // that took it for the empty line would start the body one byte early, with an LF, and lose the
  // final "s" of "log bytes" to the Content-Length count.
  std::string head = "POST /omno/PostLog.jsp HTTP/1.1\nUser-Agent: VarzoOmno/3.6.0\nHost: 127.0.0.1\nContent-Length: " +
                     std::to_string(body.size()) +
                     "\nContent-Type: multipart/form-data; boundary=------------~!#~!#~!#~!#\n"
                     "Connection: Keep-Alive\n \n\n";
  EXPECT_NE(Exchange(broker.port(), head + body).reply.find("StatusCode=200"), std::string::npos);
  ASSERT_TRUE(broker.wait_for_requests(1));
  Request got = broker.requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, body);
  EXPECT_EQ(got.raw(), head + body);
  // The line with the single space counts as a line of the head, as sent and untrimmed.
  EXPECT_EQ(got.lines.back(), " ");
  std::vector<FormPart> parts = got.form_parts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "domainSID");
  EXPECT_EQ(parts[0].content, "5");
  EXPECT_EQ(parts[1].name, "omnoFile");
  EXPECT_EQ(parts[1].content, "log bytes");
}

// Each case pairs a certificate with the name the client checks it against. The refused ones fail
// for one reason at a time: a name the certificate lacks, or right names with an issuer that is
// not the test CA.
TEST(Broker, SpeaksTlsWithTheTestCaAndItsCertificatesAreCheckedByName) {
  vmk_testing::ScratchFolder folder;
  TestPki pki(folder.path());
  ASSERT_TRUE(pki.ok()) << pki.error();
  struct Case {
    const ServerCert* cert;
    std::string name;
    bool accepted;
  } cases[] = {
      {&pki.server(), "127.0.0.1", true},    {&pki.server(), "localhost", true},
      {&pki.server(), "127.0.0.2", false},   {&pki.wrong_name(), "127.0.0.1", false},
      {&pki.untrusted(), "127.0.0.1", false}, {&pki.self_signed(), "localhost", false},
  };
  for (const Case& c : cases) {
    // A certificate is fixed when a broker starts, so every case needs a broker of its own; this
    // also makes requests()[0] the request of the current case.
    Broker broker;
    ListenOptions options;
    options.tls = c.cert;
    ASSERT_TRUE(broker.start(options)) << broker.error();
    TlsCheck check{pki.ca_file(), c.name};
    // The protocol word is SSL/3.1 instead of an HTTP version, and the broker is expected to
    // answer it like any other request.
    ExchangeResult r = Exchange(broker.port(), "GET /omno/CheckConnection.jsp? SSL/3.1\n\n\n", &check);
    EXPECT_EQ(r.ok, c.accepted) << c.cert->cert_file << " as " << c.name << ": " << r.error;
    if (c.accepted) {
      EXPECT_NE(r.reply.find("StatusCode=200"), std::string::npos);
      ASSERT_TRUE(broker.wait_for_requests(1));
      EXPECT_TRUE(broker.requests()[0].tls);
    }
  }
}

// Three attempts go through one proxy: no credentials, a wrong password and the right pair. Only
// the last may open a tunnel, and its bytes must reach the echo host unchanged.
TEST(HttpProxy, TunnelsConnectWithBasicAuthorisationToTheEchoHost) {
  EchoHost echo;
  HttpProxy proxy;
  ASSERT_TRUE(echo.start() && proxy.start());
  // The password holds a space, so the pair is only intact if it is encoded whole and never split
  // into words.
  proxy.require_basic("user", "pa ss");
  proxy.set_identity("TestProxy/1.0", "");

  std::string answer;
  EXPECT_EQ(HttpConnectTunnel(proxy.port(), "", echo.port(), &answer), -1);
  // 13 is the length of "HTTP/1.0 407 ", so the reason text after the code is left open.
  EXPECT_EQ(answer.compare(0, 13, "HTTP/1.0 407 "), 0) << answer;
  EXPECT_EQ(HttpConnectTunnel(proxy.port(), "user:wrong", echo.port(), &answer), -1);

  int fd = HttpConnectTunnel(proxy.port(), "user:pa ss", echo.port(), &answer);
  ASSERT_GE(fd, 0) << answer;
  // The second argument of set_identity was empty, and the exact comparison shows that no Via line
  // is sent for it.
  EXPECT_EQ(answer, "HTTP/1.0 200 Connection established\r\nServer: TestProxy/1.0\r\n\r\n");
  EXPECT_EQ(EchoRoundTrip(fd, "through the tunnel"), "through the tunnel");
  close(fd);
  EXPECT_EQ(echo.received(), "through the tunnel");
  // The two refused attempts are recorded as well, which puts the successful CONNECT at index 2.
  ASSERT_TRUE(proxy.wait_for_requests(3));
  Request last = proxy.requests()[2];
  EXPECT_EQ(last.request_line, "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.0");
  EXPECT_EQ(last.header("Proxy-Authorization"), "Basic " + Base64("user:pa ss"));
}

// The replies include odd forms, such as two spaces before the status code and a status line sent
// in two chunks. The proxy must pass them on without repairing them or adding headers of its own.
TEST(HttpProxy, SendsScriptedAnswersAsGiven) {
  struct Case {
    Reply reply;
    std::string expected;
  } cases[] = {
      {Reply::Raw("HTTP/1.0 403 Forbidden\r\n\r\n"), "HTTP/1.0 403 Forbidden\r\n\r\n"},
      {Reply::Raw("HTTP/1.1 502 Bad Gateway\r\nVia: 1.1 cache\r\n\r\n"), "HTTP/1.1 502 Bad Gateway\r\nVia: 1.1 cache\r\n\r\n"},
      {Reply::Raw("HTTP/1.1  200 OK\r\n\r\n"), "HTTP/1.1  200 OK\r\n\r\n"},
      {Reply::Split("HTTP/1.1 407 Proxy", " Authentication Required\r\n\r\n"),
       "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"},
  };
  for (const Case& c : cases) {
    HttpProxy proxy;
    ASSERT_TRUE(proxy.start());
    // The rule matches on text within the request line, so "CONNECT " catches the request whatever
    // its target; the reply is scripted and does not depend on reaching 10.0.0.1.
    proxy.answer("CONNECT ", c.reply);
    EXPECT_EQ(Exchange(proxy.port(), "CONNECT 10.0.0.1:443 HTTP/1.0\nUser-Agent: VarzoOmno\n\n\n").reply, c.expected);
  }
}

TEST(HttpProxy, ForwardsAbsoluteUriRequestsInOriginForm) {
  Broker broker;
  HttpProxy proxy;
  ASSERT_TRUE(broker.start() && proxy.start());
  proxy.set_identity("", "1.1 testproxy");
  // A proxy peer connects only to loopback addresses and mapped names; without this entry the
  // request for broker.test would be turned down.
  proxy.targets().map("broker.test", "127.0.0.1");
  std::string target = "http://broker.test:" + std::to_string(broker.port());
  ExchangeResult r = Exchange(proxy.port(), "GET " + target + "/omno/CheckConnection.jsp? HTTP/1.0\nPragma: no-cache\n\n\n");
  // rfind with position 0 can only match at the very start, so this is a prefix test: Via has to
  // follow directly after the status line.
  EXPECT_EQ(r.reply.rfind("HTTP/1.0 200 OK\r\nVia: 1.1 testproxy\r\n", 0), 0u) << r.reply;
  EXPECT_NE(r.reply.find("StatusCode=200"), std::string::npos);
  ASSERT_TRUE(broker.wait_for_requests(1));
  EXPECT_EQ(broker.requests()[0].head, "GET /omno/CheckConnection.jsp? HTTP/1.0\nPragma: no-cache\n\n");
  EXPECT_EQ(proxy.requests()[0].target, target + "/omno/CheckConnection.jsp?");
  // A target that is not on this machine is never contacted.
  EXPECT_EQ(Exchange(proxy.port(), "GET http://192.0.2.1/ HTTP/1.0\n\n").reply.compare(0, 12, "HTTP/1.0 502"), 0);
}

// Each case scripts one step of the SOCKS5 exchange and names the failure the client should
// report: "method", "auth", or "connect" with the reply code, so 0x04 gives "connect 4".
TEST(Socks5Proxy, EachStepAnswersAsScripted) {
  struct Case {
    const char* name;
    std::function<void(Socks5Proxy&)> script;
    std::string user, password;
    std::string failure;  // empty: the tunnel reaches the echo host
  } cases[] = {
      {"no authentication", [](Socks5Proxy&) {}, "", "", ""},
      {"user and password", [](Socks5Proxy& p) { p.require_userpass("u", "p"); }, "u", "p", ""},
      {"wrong password", [](Socks5Proxy& p) { p.require_userpass("u", "p"); }, "u", "x", "auth"},
      {"method not offered", [](Socks5Proxy& p) { p.require_userpass("u", "p"); }, "", "", "method"},
      {"method refused", [](Socks5Proxy& p) { p.set_method_answer({0x05, static_cast<char>(0xFF)}); }, "", "", "method"},
      {"connect refused", [](Socks5Proxy& p) { p.set_connect_reply(0x02); }, "", "", "connect 2"},
      {"host unreachable", [](Socks5Proxy& p) { p.set_connect_reply(0x04); }, "", "", "connect 4"},
  };
  for (const Case& c : cases) {
    EchoHost echo;
    Socks5Proxy proxy;
    ASSERT_TRUE(echo.start() && proxy.start());
    // The script has to run before the client connects, because the proxy uses its settings from
    // the first answer on.
    c.script(proxy);
    std::string failure;
    int fd = Socks5Tunnel(proxy.port(), c.user, c.password, echo.port(), &failure);
    EXPECT_EQ(failure, c.failure) << c.name;
    if (c.failure.empty()) {
      ASSERT_GE(fd, 0) << c.name;
      EXPECT_EQ(EchoRoundTrip(fd, "socks bytes"), "socks bytes") << c.name;
      close(fd);
    }
    ASSERT_TRUE(proxy.wait_for_sessions(1)) << c.name;
    SocksSession s = proxy.sessions()[0];
    // The greeting is version 5, a count of one, and the one method offered: 0 for no
    // authentication, 2 for user and password. The braces build the string from single bytes, so a
    // zero at the end is kept.
    EXPECT_EQ(s.greeting, (std::string{0x05, 0x01, c.user.empty() ? '\0' : '\2'})) << c.name;
    EXPECT_EQ(s.user, c.user) << c.name;
    EXPECT_EQ(s.password, c.password) << c.name;
    // The target is sent only after method and authentication have succeeded. Host and port are
    // therefore compared for a working tunnel or a refused connect, but not for "method" and
    // "auth".
    if (c.failure.empty() || c.failure.compare(0, 7, "connect") == 0) {
      EXPECT_EQ(s.host, "127.0.0.1") << c.name;
      EXPECT_EQ(s.port, echo.port()) << c.name;
    }
  }
}

TEST(DsProxy, AnswersRequestsTakesProbesAndEchoesAfterSuccess) {
  vmk_testing::ScratchFolder folder;
  TestPki pki(folder.path());
  ASSERT_TRUE(pki.ok()) << pki.error();
  DsProxy proxy;
  ASSERT_TRUE(proxy.start());
  proxy.answer("operation=host", Reply::Http("HTTP/1.0 200 OK", "401 bad token\n"));

  int fd = ConnectLoopback(proxy.port());
  ASSERT_GE(fd, 0);
  // An LF stands before " HTTP/1.0", so the request line ends after the sid and the version
  // becomes the first of the following lines, leading space included.
  std::string join = "GET /VzDsProxy?operation=join&userSID=u1&shareddesktopSID=7\n HTTP/1.0\nUser-Agent: VarzoOmno/3.8.3\n\n\n";
  ASSERT_TRUE(SendText(fd, join));
  // The reply has to be read to its end first; bytes left over from it would otherwise be taken
  // for the echo.
  std::string answer = ReadUntil(fd, "\r\n\r\n200 OK\n");
  EXPECT_NE(answer.find("\r\n\r\n200 OK\n"), std::string::npos) << answer;
  EXPECT_EQ(EchoRoundTrip(fd, "desktop stream"), "desktop stream");
  close(fd);

  EXPECT_NE(Exchange(proxy.port(), "GET /VzDsProxy?operation=host&tok=x\n HTTP/1.0\n\n").reply.find("\r\n\r\n401 bad token\n"),
            std::string::npos);
  // The length is given because the probe holds zero bytes: 7 characters and 5 zeros make 12.
  // Built from the literal alone, the string would stop after "/testpr".
  Exchange(proxy.port(), std::string("/testpr\0\0\0\0\0", 12));
  ASSERT_TRUE(proxy.wait_for_probes(1));
  EXPECT_EQ(proxy.probes()[0], std::string("/testpr\0\0\0\0\0", 12));
  ASSERT_TRUE(proxy.wait_for_requests(2));
  EXPECT_EQ(proxy.requests()[0].request_line, "GET /VzDsProxy?operation=join&userSID=u1&shareddesktopSID=7");
  EXPECT_EQ(proxy.requests()[0].lines[0], " HTTP/1.0");

  DsProxy secure;
  ListenOptions options;
  options.tls = &pki.server();
  ASSERT_TRUE(secure.start(options)) << secure.error();
  // This path also starts with "/testpr", the text of the probe above, yet as a full HTTP request
  // over TLS it must land in requests() and get the scripted answer.
  secure.answer("/testproxy", Reply::Http("HTTP/1.0 200 OK", "200 OK\n"));
  TlsCheck check{pki.ca_file(), "127.0.0.1"};
  ExchangeResult r = Exchange(secure.port(), "GET /testproxy HTTP/1.0\n\n", &check);
  EXPECT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(secure.wait_for_requests(1));
  EXPECT_EQ(secure.requests()[0].target, "/testproxy");
}

}  // namespace
}  // namespace vmk_peers
