// What differs between the Deskbridge and Netprobe builds of the shared code.
// This file is built into one test program per build.
#include <gtest/gtest.h>

#include <string>

#include "meeting/common/QnBuildVariant.h"
#include "meeting/common/QnDevice.h"
#include "meeting/common/QnLog.h"
#include "meeting/common/QnNetUtil.h"
#include "meeting/common/QnJspResponse.h"
#include "meeting/common/QnRequest.h"
#include "meeting/common/QnTextStream.h"
#include "meeting/common/tests/net_support.h"
#include "meeting/common/tests/test_support.h"
#include "tests/peers/http_proxy.h"

namespace {

// Reads the library name at run time, so that one source holds the expectations of both builds and
// each program checks its own.
class VariantTest : public MeetingTest {
 protected:
  bool IsDeskbridge() const { return std::string(kQnBuildVariant.library) == "Deskbridge"; }
};

// The expected values are written out here on purpose: a changed build value fails this test until
// both places agree.
TEST_F(VariantTest, BuildValues) {
  if (IsDeskbridge()) {
    EXPECT_STREQ("3.8.3", kQnBuildVariant.user_agent_version);
    EXPECT_TRUE(kQnBuildVariant.direct_tls_without_https_proxy);
    EXPECT_FALSE(kQnBuildVariant.blank_line_without_creds);
  } else {
    EXPECT_STREQ("Netprobe", kQnBuildVariant.library);
    EXPECT_STREQ("3.6.0", kQnBuildVariant.user_agent_version);
    EXPECT_FALSE(kQnBuildVariant.direct_tls_without_https_proxy);
    EXPECT_TRUE(kQnBuildVariant.blank_line_without_creds);
  }
}

// The override leaves the server text alone and changes the answer whether to use it, so the two
// are checked separately.
TEST_F(VariantTest, ProxyOverrideTurnsTheBrowserProxyOffInDeskbridgeOnly) {
  WriteSettings({"ProxyOverride=1"});
  WriteRegistry(
      "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings]\r\n"
      "\"ProxyEnable\"=dword:00000001\r\n\"ProxyServer\"=\"proxy:8080\"\r\n");
  char server[256] = {};
  bool use_proxy = ReadIEProxySettings(server);
  EXPECT_STREQ("proxy:8080", server) << "copied in both builds";
  EXPECT_EQ(!IsDeskbridge(), use_proxy);
  // A device made under the same settings must come to the same answer as the function above.
  QnDevice device;
  EXPECT_EQ(!IsDeskbridge(), device.IsProxyEnabled());

  // This rewrites the settings file alone, so the registry's proxy is still there and both builds
  // must now use it. The null argument asks for the answer without the server text.
  WriteSettings({"ProxyOverride=0"});
  EXPECT_TRUE(ReadIEProxySettings(nullptr));
}

// One error makes one line in the error log, with code and details together, but two lines in
// Netprobe's main log, one for each value. In Deskbridge the expected list stays empty.
TEST_F(VariantTest, ErrorsAreCopiedToTheMainLogInNetprobeOnly) {
  WriteSettings({"LogLevel=3"});
  QnLog::GetInstance()->LogError("Bad reply", "500", "no body");
  EXPECT_EQ("Bad reply(ErrCode: 500 Details: no body)\r\n", ReadFile(Path("QnErrLog.log")));
  std::vector<std::string> expected;
  if (!IsDeskbridge()) expected = {"Bad reply: 500", "Bad reply: no body"};
  EXPECT_EQ(expected, MainLogTexts());
}

}  // namespace

// The request forms of each build, byte for byte.
namespace {

using vmk_peers::Reply;

// Compares raw request bytes, because the builds differ in single blanks and line feeds that a
// parsed request would hide.
class VariantRequestTest : public NetTest {
 protected:
  bool IsDeskbridge() const { return std::string(kQnBuildVariant.library) == "Deskbridge"; }
  std::string Agent() const {
    return std::string("User-Agent: VarzoOmno/") + kQnBuildVariant.user_agent_version + "\n";
  }
  // What a request without proxy credentials ends with.
  std::string NoCredsEnd() const { return IsDeskbridge() ? "\n\n" : " \n\n"; }
  // Sends through the engine and gives the bytes that the peer received.
  std::string Sent(vmk_peers::PeerServer& peer, const char* path, bool upload = false,
                   tagREQUEST* request = nullptr) {
    // Both records are emptied first, so that the first request seen afterwards belongs to this
    // call, whichever peer receives it.
    broker_.clear_requests();
    peer.clear_requests();
    QnNetUtil util;
    QnTextStream stream;
    // The address is the broker's even when `peer` is the proxy; the device's proxy settings
    // decide who receives the bytes.
    util.OpenAndConnectRequest("127.0.0.1", broker_.port(), path, &stream, request, false,
                               QnNetUtil::kModeRead, upload);
    std::vector<vmk_peers::Request> seen = peer.requests();
    return seen.empty() ? "(nothing)" : seen[0].raw();
  }
};

// Goes from the direct request to the proxied one, the proxied one with credentials and the
// upload. The steps share one device, so each depends on the proxy state that the previous one
// left.
TEST_F(VariantRequestTest, RequestForms) {
  StartBroker(false);
  broker_.set_fallback(Reply::Broker("200"));
  vmk_peers::HttpProxy proxy;
  ASSERT_TRUE(proxy.start());
  // A proxy gets the absolute URL in the request line, where the broker gets the path alone.
  std::string absolute = "GET http://127.0.0.1:" + std::to_string(broker_.port());

  EXPECT_EQ("GET /a?b=1 HTTP/1.0\n" + Agent() + NoCredsEnd(), Sent(broker_, "/a?b=1"));
  EXPECT_EQ("GET /ds\n HTTP/1.0\n" + Agent() + NoCredsEnd(), Sent(broker_, "/ds\n"))
      << "a path's own line feed ends the request line";

  UseProxy(proxy.port(), false);
  EXPECT_EQ(absolute + "/a HTTP/1.0\n" + Agent() + "Pragma: no-cache\n" + NoCredsEnd(),
            Sent(proxy, "/a"));
  // With credentials the authorization line takes the place of that ending, and both builds send
  // the same bytes apart from the agent's version.
  UseProxy(proxy.port(), false, "ann:s3cret");
  EXPECT_EQ(absolute + "/a HTTP/1.0\n" + Agent() +
                "Pragma: no-cache\nProxy-Authorization: Basic YW5uOnMzY3JldA==\n\n",
            Sent(proxy, "/a"));

  // The upload's head, directly.
  Device().m_bProxyEnabled = false;
  // The request names this file by its bare name, which works because the test runs inside its own
  // folder.
  WriteFile(Path("one.log"), "12345");
  tagREQUEST* request = QnNewRequest(&Device());
  request->m_pUploadFile = "one.log";
  // The text after the '?' leaves the URL and opens the body: 3 bytes of "pre" and 5 of the file
  // make the length 8.
  EXPECT_EQ("POST /omno/PostLog.jsp HTTP/1.1\n" + Agent() +
                "Host: 127.0.0.1\nContent-Length: 8\n"
                "Content-Type: multipart/form-data; boundary=------------~!#~!#~!#~!#\n"
                "Connection: Keep-Alive\nCache-Control: no-cache\n" + NoCredsEnd() + "pre12345",
            Sent(broker_, "/omno/PostLog.jsp?pre", true, request));
  QnFreeRequest(request);
}

TEST_F(VariantRequestTest, OnlyDeskbridgeSendsTlsDirectlyWithoutAnHttpsProxyHost) {
  StartBroker(true);
  broker_.set_fallback(Reply::Broker("200"));
  vmk_peers::HttpProxy proxy;
  ASSERT_TRUE(proxy.start());
  UseProxy(proxy.port(), false);
  // UseProxy fills both hosts; clearing this one leaves a proxy that is enabled but has no host
  // for TLS.
  Device().m_szHttpsProxyHost[0] = '\0';
  QnNetUtil util;
  QnJspResponse reply;
  int result = util.GetUrlData("127.0.0.1", broker_.port(), "/omno/CheckConnection.jsp?", &reply, true);
  // Deskbridge reaches the broker itself, and its request line ends in "SSL/3.1" instead of
  // "HTTP/1.0".
  if (IsDeskbridge()) {
    EXPECT_EQ(0, result);
    ASSERT_EQ(1u, broker_.requests().size());
    EXPECT_EQ("GET /omno/CheckConnection.jsp? SSL/3.1\n" + Agent() + NoCredsEnd(),
              broker_.requests()[0].raw());
  } else {
    EXPECT_EQ(-1, result) << "Netprobe asks the empty HTTPS proxy host";
    EXPECT_TRUE(broker_.requests().empty());
  }
  // Neither build may fall back to the plain HTTP proxy for a TLS request.
  EXPECT_TRUE(proxy.requests().empty());
}

// Last: nothing clears the browser-agent flag.
TEST_F(VariantRequestTest, IEAgentSelectsTheBrowsersAgent) {
  StartBroker(false);
  broker_.set_fallback(Reply::Broker("200"));
  // Writing the settings releases the singletons, so the selection below reads the new key.
  WriteNetSettings({"IEAgent=1"});
  SelectUserAgent();
  EXPECT_EQ(std::string("GET / HTTP/1.0\nUser-Agent: Mozilla/4.0 (compatible; MSIE 5.5; Windows NT "
                        "5.0; Varzo)/") +
                kQnBuildVariant.user_agent_version + "\n" + NoCredsEnd(),
            Sent(broker_, "/"));
}

}  // namespace
