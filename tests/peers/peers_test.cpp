// The peers themselves: what they answer, what they record, TLS with the test
// CA, and tunnels through the scripted proxies to the echo host.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/testing_scratch.h"
#include "tests/peers/broker.h"
#include "tests/peers/clients.h"
#include "tests/peers/pki.h"

namespace vmk_peers {
namespace {

TEST(Broker, AnswersScriptedRepliesAndRecordsRequests) {
  Broker broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  broker.answer("/omno/SharedDesktopStart.jsp", Reply::Broker("200", "shareddesktopsid=7&firewall=n"), 1);
  broker.answer("/omno/Raw.jsp", Reply::Raw("not a broker reply"));

  ExchangeResult start = Exchange(broker.port(),
                                  "GET /omno/SharedDesktopStart.jsp?userSID=u HTTP/1.0\nUser-Agent: VarzoOmno/3.8.3\n\n\n");
  EXPECT_NE(start.reply.find("\r\n\r\nStatusCode=200\r\nStatusText=none\r\nVersion=1\r\n"
                             "Details=shareddesktopsid=7&firewall=n\r\n"),
            std::string::npos)
      << start.reply;
  // The one-shot rule is used up: the fallback answers.
  EXPECT_NE(Exchange(broker.port(), "GET /omno/SharedDesktopStart.jsp? HTTP/1.0\n\n").reply.find("Details=\r\n"),
            std::string::npos);
  EXPECT_EQ(Exchange(broker.port(), "GET /omno/Raw.jsp HTTP/1.0\r\n\r\n").reply, "not a broker reply");

  ASSERT_TRUE(broker.wait_for_requests(3));
  std::vector<Request> got = broker.requests();
  EXPECT_EQ(got[0].request_line, "GET /omno/SharedDesktopStart.jsp?userSID=u HTTP/1.0");
  EXPECT_EQ(got[0].target, "/omno/SharedDesktopStart.jsp?userSID=u");
  EXPECT_EQ(got[0].header("user-agent"), "VarzoOmno/3.8.3");
  EXPECT_EQ(got[0].head, "GET /omno/SharedDesktopStart.jsp?userSID=u HTTP/1.0\nUser-Agent: VarzoOmno/3.8.3\n\n");
}

TEST(Broker, RecordsTheWholeMultipartUpload) {
  Broker broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  std::string body =
      "--------------~!#~!#~!#~!#\r\nContent-Disposition: form-data; name=\"domainSID\"\r\n\r\n5\r\n"
      "--------------~!#~!#~!#~!#\r\nContent-Disposition: form-data; name=\"omnoFile\"; filename=\"a\"\r\n\r\n"
      "log bytes";
  std::string head = "POST /omno/PostLog.jsp HTTP/1.1\nUser-Agent: VarzoOmno/3.6.0\nHost: 127.0.0.1\nContent-Length: " +
                     std::to_string(body.size()) + "\nConnection: Keep-Alive\n \n\n";
  EXPECT_NE(Exchange(broker.port(), head + body).reply.find("StatusCode=200"), std::string::npos);
  ASSERT_TRUE(broker.wait_for_requests(1));
  Request got = broker.requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, body);
  EXPECT_EQ(got.raw(), head + body);
  EXPECT_EQ(got.lines.back(), " ");
}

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
    Broker broker;
    ListenOptions options;
    options.tls = c.cert;
    ASSERT_TRUE(broker.start(options)) << broker.error();
    TlsCheck check{pki.ca_file(), c.name};
    ExchangeResult r = Exchange(broker.port(), "GET /omno/CheckConnection.jsp? SSL/3.1\n\n\n", &check);
    EXPECT_EQ(r.ok, c.accepted) << c.cert->cert_file << " as " << c.name << ": " << r.error;
    if (c.accepted) {
      EXPECT_NE(r.reply.find("StatusCode=200"), std::string::npos);
      ASSERT_TRUE(broker.wait_for_requests(1));
      EXPECT_TRUE(broker.requests()[0].tls);
    }
  }
}

}  // namespace
}  // namespace vmk_peers
