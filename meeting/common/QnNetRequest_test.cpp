// The request engine against the test broker: plain and TLS requests, the
// answers that end a read, the modes, the upload and the text helpers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "meeting/common/QnBrokerPages.h"
#include "meeting/common/QnJspResponse.h"
#include "meeting/common/QnNetUtil.h"
#include "meeting/common/QnRequest.h"
#include "meeting/common/QnTextStream.h"
#include "meeting/common/tests/net_support.h"
#include "platform/sockets.h"
#include "platform/tls.h"

namespace {

using vmk_peers::Reply;

// Runs QnNetUtil's requests against peers that the test scripts itself, and checks what each
// request leaves behind: its result, the text in the stream, the last status line, the device's
// credentials flag, the log and the bytes the peer received. Most tests walk a table of cases,
// with a new QnNetUtil for each case, because the last status line sits in one buffer shared by
// all objects. The broker, device and log outlive a case, so a test that counts requests or checks
// the credentials flag clears them first. The reply cases follow the states of
// QnNetUtil::ReadReply: opening bytes, head, body.
class NetRequestTest : public NetTest {
 protected:
  // A loopback listener that the test accepts on itself (or never does).
  static platform::Socket Listen(uint16_t* port) {
    // Port 0 lets the system choose a free port, which LocalPort then writes to `port`. The caller
    // owns the listener and closes it; when the port can't be read it is closed here, so that
    // callers need to check for kNoSocket only.
    platform::Socket listener = platform::OpenTcpListener(platform::kIpv4Loopback, 0, 4);
    if (listener != platform::kNoSocket && platform::LocalPort(listener, port) != 0) {
      platform::CloseSocket(listener);
      return platform::kNoSocket;
    }
    return listener;
  }
  // Uploads the named file ("%5FVz%5FLogs.log": every log) after the
  // request's path and preamble; what the broker received, or an empty
  // request when it received no single one.
  vmk_peers::Request Upload(const char* file, const std::string& path) {
    // Drops the requests of earlier uploads, so that the count of one and the index 0 below mean
    // this upload. A test may therefore call this more than once.
    broker_.clear_requests();
    tagREQUEST* request = QnNewRequest(&Device());
    request->m_pUploadFile = file;
    QnNetUtil util;
    QnTextStream stream;
    EXPECT_EQ(0, util.OpenAndConnectRequest("127.0.0.1", broker_.port(), path.c_str(), &stream,
                                            request, false, QnNetUtil::kModeRead, true));
    QnFreeRequest(request);
    // An EXPECT, as gtest's ASSERT macros return without a value and can't stand in a function
    // that returns one. The size is therefore tested again before the index is used.
    EXPECT_EQ(1u, broker_.requests().size());
    return broker_.requests().size() == 1 ? broker_.requests()[0] : vmk_peers::Request();
  }
  bool LogHas(const std::string& text) const {
    // Finds the text anywhere within a line. Nothing is cleared here, so a line logged by an
    // earlier case of the same test matches too.
    for (const std::string& line : MainLogTexts())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(NetRequestTest, GetUrlDataReadsABrokerReplyOverHttpAndHttps) {
  // A broker listens either plain or with TLS, so each pass starts its own. Stopping and clearing
  // it at the end keeps the count of one request true for the second pass.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    StartBroker(tls);
    broker_.answer("CheckConnection", Reply::Broker("200", "shareddesktopsid=7&firewall=n"));
    QnNetUtil util;
    QnJspResponse reply;
    ASSERT_EQ(0, util.GetUrlData("127.0.0.1", broker_.port(), QnPagePath(QnPage::kCheckConnection),
                                 &reply, tls));
    EXPECT_TRUE(reply.IsStatusOk());
    EXPECT_STREQ("7", reply.GetDetails("shareddesktopsid"));
    EXPECT_STREQ("n", reply.GetDetails("firewall"));
    ASSERT_EQ(1u, broker_.requests().size());
    EXPECT_EQ(tls, broker_.requests()[0].tls);
    // The request line is compared in full because its last word depends on the transport:
    // "HTTP/1.0" on a plain connection, "SSL/3.1" over TLS. The blank before it follows the "?"
    // that ends the page's path.
    EXPECT_EQ(std::string("GET /omno/CheckConnection.jsp? ") + (tls ? "SSL/3.1" : "HTTP/1.0"),
              broker_.requests()[0].request_line);
    // ReadReply calls SetLastStatusLine only for a head that refuses the request, so a 200 leaves
    // none recorded.
    EXPECT_EQ(nullptr, util.GetLastStatusLine());
    broker_.stop();
    broker_.clear_requests();
  }
}

TEST_F(NetRequestTest, HttpsIsRefusedUnlessTheCertificateIsTrustedAndNamesTheTarget) {
  struct Case {
    const char* what;
    const vmk_peers::ServerCert* cert;
    const char* host;
  } cases[] = {
      {"wrong name", &pki_->wrong_name(), "127.0.0.1"},
      {"untrusted CA", &pki_->untrusted(), "127.0.0.1"},
      {"self-signed", &pki_->self_signed(), "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a broker of its own, since the certificate is given with the options at the
    // start. The handshake must fail before the request is written, which the empty request list
    // below shows.
    vmk_peers::Broker broker;
    vmk_peers::ListenOptions options;
    options.tls = c.cert;
    ASSERT_TRUE(broker.start(options));
    QnNetUtil util;
    QnJspResponse reply;
    EXPECT_EQ(-1, util.GetUrlData(c.host, broker.port(), "/omno/CheckConnection.jsp?", &reply,
                                  true));
    EXPECT_TRUE(broker.requests().empty()) << "no request goes to an unchecked server";
    EXPECT_TRUE(LogHas("ConnectRequest() SSL_connect establisment fail"));
  }
}

// Some TLS servers just close after their reply, without close_notify: that
// ends the reply normally once the whole Content-Length is in; without one,
// nothing tells such an end from a cut, so the request fails.
TEST_F(NetRequestTest, AnHttpsEndWithoutCloseNotifyIsNormalOnlyAfterTheWholeContentLength) {
  const std::string body = vmk_peers::BrokerBody("200", "a=b");
  // In the first case ReadReply stops at the top of its loop once `received` reaches bodyEnd(), so
  // it never sees the close. The other two do see it: without a length, ClosedWithoutNotify itself
  // gives -1; with 900 announced, the body bytes counted are fewer than 900 and that gives -1,
  // whatever kind of close it was.
  struct Case {
    const char* what;
    Reply reply;
    int result;
  } cases[] = {
      {"whole Content-Length", Reply::Http("HTTP/1.0 200 OK", body), 0},
      {"no Content-Length", Reply::Raw("HTTP/1.0 200 OK\r\n\r\n" + body), -1},
      {"short of its Content-Length",
       Reply::Raw("HTTP/1.0 200 OK\r\nContent-Length: 900\r\n\r\n" + body), -1},
  };
  StartBroker(true);
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.reply.close_notify = false;
    broker_.answer("CheckConnection", c.reply, 1);
    QnNetUtil util;
    QnJspResponse reply;
    EXPECT_EQ(c.result, util.GetUrlData("127.0.0.1", broker_.port(), "/omno/CheckConnection.jsp?",
                                         &reply, true));
    // Both failing cases carry a body that says 200, and that body was already written to the
    // stream when the close came. The reply must still not read as OK: the result of the read
    // decides, not the text that arrived.
    EXPECT_EQ(c.result == 0, reply.IsStatusOk());
  }
  // Only the case without a Content-Length can log this line; the short one takes the branch
  // before it and logs its announced length instead.
  EXPECT_TRUE(LogHas("ConnectRequest(): the TLS connection ended without close_notify"));
}

// An HTTP/1.1 server keeps the connection open after its reply. The read
// ends as soon as the head and as many body bytes as its Content-Length
// gives are in (bytes past them are no part of the body); without a
// Content-Length only the peer's close ends a reply.
TEST_F(NetRequestTest, AReplyCompleteByItsContentLengthEndsTheReadOnAConnectionKeptOpen) {
  const std::string body = vmk_peers::BrokerBody("200", "a=b");
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n";
  auto keptOpen = [](Reply reply) {
    reply.then = Reply::Then::KeepOpen;
    return reply;
  };
  // In "bytes past the body" the surplus "StatusCode=500" is cut off where the head's rest is
  // shortened to the Content-Length, or is never read if it comes later. In "no Content-Length"
  // bodyEnd() stays at kNoLength, so the read goes on waiting on the open connection until it
  // times out; that case lasts as long as the receive timeout.
  struct Case {
    const char* what;
    bool tls;
    bool upload;
    Reply reply;
    int result;
  } cases[] = {
      {"GET", false, false, keptOpen(Reply::Raw(head + body)), 0},
      {"GET over TLS", true, false, keptOpen(Reply::Raw(head + body)), 0},
      {"upload", false, true, keptOpen(Reply::Raw(head + body)), 0},
      {"head and body apart", false, false, keptOpen(Reply::Split(head, body)), 0},
      {"bytes past the body", false, false, keptOpen(Reply::Raw(head + body + "StatusCode=500")), 0},
      {"no Content-Length", false, false, keptOpen(Reply::Raw("HTTP/1.1 200 OK\r\n\r\n" + body)),
       -1},
  };
  WriteFile(Path("up.log"), "uploaded bytes");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vmk_peers::Broker broker;
    vmk_peers::ListenOptions options;
    if (c.tls) options.tls = &pki_->server();
    ASSERT_TRUE(broker.start(options)) << broker.error();
    broker.set_fallback(c.reply);
    tagREQUEST* request = QnNewRequest(&Device());
    request->m_pUploadFile = "up.log";
    // For an upload, the text after the "?" is no query but the start of the body: "pre" followed
    // by the file's "uploaded bytes" arrives as "preuploaded bytes". The other cases name the same
    // file in the request but pass false for the upload, so it isn't sent.
    std::string path = c.upload ? std::string(QnPagePath(QnPage::kPostLog)) + "?pre" : "/keep";
    QnNetUtil util;
    QnTextStream stream;
    EXPECT_EQ(c.result, util.OpenAndConnectRequest("127.0.0.1", broker.port(), path.c_str(),
                                                   &stream, request, c.tls, QnNetUtil::kModeRead,
                                                   c.upload));
    // The request stays the test's own across the call, on success and on failure, and is freed
    // here once.
    QnFreeRequest(request);
    if (c.result == 0) {
      EXPECT_EQ(body, std::string(stream.GetText(), stream.GetLength()));
    }
    // The client returns without waiting for the broker to close the connection, so the test waits
    // until the request is recorded before it indexes the list.
    ASSERT_TRUE(broker.wait_for_requests(1));
    if (c.upload) {
      EXPECT_EQ("preuploaded bytes", broker.requests()[0].body);
    }
  }
  EXPECT_TRUE(LogHas("ConnectRequest(): the reply is complete by its Content-Length"));
}

// However a reply's head comes apart on its way, the reply is read as if it
// had come whole. The server keeps the connection open, so the read ends by
// the head's Content-Length alone.
TEST_F(NetRequestTest, AHeadThatArrivesInPiecesIsReadAsIfItCameWhole) {
  const std::string body = vmk_peers::BrokerBody("200", "a=b");
  const std::string whole = "HTTP/1.1 200 OK\r\nServer: pieces\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  for (bool tls : {false, true}) {
    StartBroker(tls);
    // A cut within "HTTP/1" leaves the read in its opening state until six bytes are in. A cut
    // within the final CR LF CR LF is bridged because headGrew searches again from three bytes
    // before the new ones, the most of that mark that can already be held.
    for (const vmk_peers::SplitReply& split : vmk_peers::HeadSplits(whole)) {
      SCOPED_TRACE(std::string(tls ? "TLS, " : "plain, ") + split.what);
      broker_.answer("CheckConnection", split.reply, 1);
      QnNetUtil util;
      QnJspResponse reply;
      EXPECT_EQ(0, util.GetUrlData("127.0.0.1", broker_.port(), "/omno/CheckConnection.jsp?",
                                   &reply, tls));
      EXPECT_STREQ("b", reply.GetDetails("a"));
      EXPECT_EQ(nullptr, util.GetLastStatusLine());
    }
    broker_.stop();
    broker_.clear_requests();
  }
}

// A reply that ends before its first bytes could tell a head from a body, or
// whose head never reaches its empty line, is judged by what came.
TEST_F(NetRequestTest, AReplyInPiecesThatEndsEarlyIsJudgedByWhatCame) {
  const std::string body = vmk_peers::BrokerBody("200", "a=b");
  // "HTT" is shorter than the six bytes of "HTTP/1" and agrees with them, so it is still undecided
  // at the close and goes to the stream as body. "H" alone is undecided too, but "Hello" differs
  // at its second byte and becomes body at once. The 403 has a line end but no empty line, so it
  // isn't judged while it arrives; the close makes ReadReply judge it, and the read fails.
  struct Case {
    const char* what;
    Reply reply;
    int result;
    std::string stream;        // what reached the stream, on success
    const char* statusLine;    // null: none recorded
  } cases[] = {
      {"a head without Content-Length, cut after HTTP",
       Reply::Pieces("HTTP/1.0 200 OK\r\n\r\n" + body, {4}, 5), 0, body, nullptr},
      {"fewer bytes than it takes to tell", Reply::Pieces("HTT", {1, 2}, 5), 0, "HTT", nullptr},
      {"a body that is no head", Reply::Pieces("Hello", {1}, 5), 0, "Hello", nullptr},
      {"a refusal without its empty line", Reply::Pieces("HTTP/1.0 403 Forbidden\r\n", {10}, 5),
       -1, "", "HTTP/1.0 403 Forbidden"},
  };
  StartBroker(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    broker_.answer("pieces", c.reply, 1);
    QnNetUtil util;
    QnTextStream stream;
    EXPECT_EQ(c.result, util.OpenAndConnectRequest("127.0.0.1", broker_.port(), "/pieces",
                                                   &stream, nullptr, false, QnNetUtil::kModeRead,
                                                   false));
    if (c.result == 0) {
      EXPECT_EQ(c.stream, std::string(stream.GetText() != nullptr ? stream.GetText() : "",
                                      stream.GetLength()));
    }
    if (c.statusLine == nullptr)
      EXPECT_EQ(nullptr, util.GetLastStatusLine());
    else
      EXPECT_STREQ(c.statusLine, util.GetLastStatusLine());
  }
}

// The trust store of "CAFile" is read when the setting first names it, not
// for every request, and read anew when the setting names another file.
TEST_F(NetRequestTest, TheCaFileIsReadOnceAndAgainWhenTheSettingChanges) {
  StartBroker(true);
  // A copy of the CA file in the test's own directory, so that the second step can delete it
  // without touching the one the other tests use.
  const std::string ca = Path("trusted.pem");
  WriteFile(ca, ReadFile(pki_->ca_file()));
  // The steps build on each other and can't be reordered. The second succeeds only if the store
  // read in the first is still held, as its file is gone. The third names a certificate that
  // didn't sign the broker's, so it fails only if the old store was really replaced. The fourth
  // shows that a failed step doesn't stick.
  struct Step {
    const char* what;
    std::string caFile;  // empty: leave the setting
    bool removeFirst;
    int result;
  } steps[] = {
      {"first request", ca, false, 0},
      {"the file gone, the setting the same", "", true, 0},
      {"another CA", pki_->self_signed().cert_file, false, -1},
      {"the test CA again", pki_->ca_file(), false, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.removeFirst) std::remove(ca.c_str());
    if (!step.caFile.empty()) WriteNetSettings({"CAFile=" + step.caFile});
    QnNetUtil util;
    QnJspResponse reply;
    EXPECT_EQ(step.result, util.GetUrlData("127.0.0.1", broker_.port(),
                                           "/omno/CheckConnection.jsp?", &reply, true));
  }
}

TEST_F(NetRequestTest, RefusingAnswersFailWithTheirStatusLine) {
  struct Case {
    std::string status;
    bool credsNeeded;
    const char* logged;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required", true,
       "======!!!Credentials required for proxy!!!======"},
      {"HTTP/1.0 403 Forbidden", false, "======!!!Forbidden Server!!!======>"},
      {"HTTP/1.1 502 Bad Gateway", false, "======!!!Proxy Error !!!======>"},
  };
  StartBroker(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // ReadReply only ever sets this flag to true, so without the reset the 407 case would carry
    // over into the 403 and 502 cases.
    Device().m_bProxyCredsNeeded = false;
    // The body reports status 200 to the broker's parser, so the -1 below can come from the HTTP
    // head alone.
    broker_.answer("refuse", Reply::Http(c.status, vmk_peers::BrokerBody("200", "")), 1);
    QnNetUtil util;
    QnJspResponse reply;
    EXPECT_EQ(-1, util.GetUrlData("127.0.0.1", broker_.port(), "/refuse", &reply, false));
    // An ASSERT, because the next line compares a std::string with this pointer, which must not be
    // null.
    ASSERT_NE(nullptr, util.GetLastStatusLine());
    EXPECT_EQ(c.status, util.GetLastStatusLine());
    EXPECT_EQ(c.credsNeeded, Device().IsProxyCredsNeeded());
    EXPECT_TRUE(LogHas(c.logged));
  }
  // Any other status records nothing and leaves the last line in place.
  QnNetUtil util;
  // Puts a line in place first, so that an unchanged value afterwards shows that the 404 wrote
  // nothing. The CR LF at its end is dropped when it is stored.
  util.SetLastStatusLine("HTTP/1.0 403 Forbidden\r\n");
  broker_.answer("missing", Reply::Http("HTTP/1.1 404 Not Found", "gone"));
  QnTextStream stream;
  EXPECT_EQ(0, util.OpenAndConnectRequest("127.0.0.1", broker_.port(), "/missing", &stream,
                                          nullptr, false, QnNetUtil::kModeRead, false));
  EXPECT_STREQ("gone", stream.GetText());
  EXPECT_STREQ("HTTP/1.0 403 Forbidden", util.GetLastStatusLine());
}

// Only the reply's head, up to its empty line, can refuse: text in the body
// or past the Content-Length is no answer of the server's. A refusal records
// the line it stands on.
TEST_F(NetRequestTest, ARefusalIsReadFromTheReplysHeadAlone) {
  const std::string body = vmk_peers::BrokerBody("200", "note=HTTP/1.0 403 Forbidden");
  const std::string ok = vmk_peers::BrokerBody("200", "a=b");
  const std::string length = "Content-Length: " + std::to_string(ok.size()) + "\r\n";
  // Keeps the connection open after the reply, so that a refusing head has to end the read by
  // itself, without a close from the peer to help.
  auto keptOpen = [](Reply reply) {
    reply.then = Reply::Then::KeepOpen;
    return reply;
  };
  // The head is searched once, up to its empty line, before the bytes after it are passed on; that
  // is why a 403, 407 or 502 further on changes nothing. What is recorded starts at the refusal's
  // offset in the head: in "a 403 on a header line" the status line takes 17 bytes and "X-Why: "
  // takes 7, so it starts at 24 and runs to the line feed, without the CR.
  struct Case {
    const char* what;
    Reply reply;
    int result;
    bool credsNeeded;
    const char* statusLine;  // null: none recorded
  } cases[] = {
      {"a 403 in the body", Reply::Http("HTTP/1.0 200 OK", body), 0, false, nullptr},
      {"a 407 past the Content-Length, in the same segment",
       Reply::Raw("HTTP/1.0 200 OK\r\n" + length + "\r\n" + ok +
                  "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"),
       0, false, nullptr},
      {"a 502 in the body of a reply without length",
       Reply::Raw("HTTP/1.0 200 OK\r\n\r\n" + ok + "HTTP/1.1 502 Bad Gateway\r\n"), 0, false,
       nullptr},
      {"a 403 head byte by byte",
       keptOpen(Reply::BytesThenRest("HTTP/1.0 403 Forbidden\r\nServer: s\r\n\r\n" + ok, 40, 5)),
       -1, false, "HTTP/1.0 403 Forbidden"},
      {"a 407 head cut after HTTP",
       keptOpen(Reply::Pieces("HTTP/1.1 407 Proxy Authentication Required\r\n" + length +
                                  "\r\n" + ok, {4}, 5)),
       -1, true, "HTTP/1.1 407 Proxy Authentication Required"},
      {"a 502 head cut inside its status line",
       keptOpen(Reply::Pieces("HTTP/1.1 502 Bad Gateway\r\n\r\n", {10}, 5)), -1, false,
       "HTTP/1.1 502 Bad Gateway"},
      // The line is recorded from the refusal on, so that it reads back as
      // the refusal's code and never as the 200 before it.
      {"a 403 on a header line",
       Reply::Raw("HTTP/1.0 200 OK\r\nX-Why: HTTP/1.0 403 Forbidden\r\n" + length + "\r\n" + ok),
       -1, false, "HTTP/1.0 403 Forbidden"},
      {"a 403 after a 200 on the status line",
       Reply::Raw("HTTP/1.0 200 OK HTTP/1.1 403\r\n" + length + "\r\n" + ok), -1, false,
       "HTTP/1.1 403"},
  };
  StartBroker(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Device().m_bProxyCredsNeeded = false;
    broker_.answer("CheckConnection", c.reply, 1);
    QnNetUtil util;
    QnJspResponse reply;
    EXPECT_EQ(c.result, util.GetUrlData("127.0.0.1", broker_.port(), "/omno/CheckConnection.jsp?",
                                        &reply, false));
    if (c.result == 0) {
      EXPECT_TRUE(reply.IsStatusOk());
    }
    EXPECT_EQ(c.credsNeeded, Device().IsProxyCredsNeeded());
    if (c.statusLine == nullptr)
      EXPECT_EQ(nullptr, util.GetLastStatusLine());
    else
      EXPECT_STREQ(c.statusLine, util.GetLastStatusLine());
  }
}

TEST_F(NetRequestTest, ABodyThatIsNoBrokerReplyGives205) {
  StartBroker(false);
  broker_.answer("/", Reply::Http("HTTP/1.0 200 OK", "<html>hello</html>"));
  QnNetUtil util;
  QnJspResponse reply;
  // The read itself succeeds, as the head refuses nothing. 205 tells the caller that a reply came
  // but holds no broker status, as distinct from the -1 of a failed exchange.
  EXPECT_EQ(205, util.GetUrlData("127.0.0.1", broker_.port(), "/", &reply, false));
  EXPECT_FALSE(reply.IsStatusOk());
}

TEST_F(NetRequestTest, OnlyTheBodyReachesTheStreamAndEveryHttpChunkLosesItsHead) {
  // In "end of head straddling" 26 bytes are held when the second piece comes. The search starts
  // at 26 - 3 = 23 and finds CR LF CR LF right there, so the head is 27 bytes long and "body" is
  // all that reaches the stream. "HTTP/1.0 200 OK\n\n" never gives that mark, so the text is held
  // until the close, or until it fills kRequestBufferSize, and is then written out whole.
  struct Case {
    const char* what;
    std::string first, second;
    std::string expected;
  } cases[] = {
      {"head, then body", "HTTP/1.0 200 OK\r\n\r\nfirst ", "second", "first second"},
      // A later chunk that happens to begin with "HTTP/1" is a head chunk too.
      {"a second chunk that looks like a head",
       "HTTP/1.0 200 OK\r\nServer: t\r\n\r\nStatusCode=200\r\n", "HTTP/1 oddity\r\n\r\nrest",
       "StatusCode=200\r\nrest"},
      // A head that arrives in two pieces (as real proxies send it) stays
      // out of the body, also when its end straddles the two.
      {"head in two pieces", "HTTP/1.0 200 OK\r\n", "Via: 1.0 p\r\n\r\nbody", "body"},
      {"end of head straddling", "HTTP/1.0 200 OK\r\nVia: x\r\n\r", "\nbody", "body"},
      // A head chunk without an empty CR LF line is taken whole, also when
      // what follows it never ends a head.
      {"no end of head", "HTTP/1.0 200 OK\n\n", "body", "HTTP/1.0 200 OK\n\nbody"},
      {"no end of head within the buffer", "HTTP/1.0 200 OK\n", std::string(70000, 'b'),
       "HTTP/1.0 200 OK\n" + std::string(70000, 'b')},
  };
  StartBroker(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    broker_.answer("chunks", Reply::Split(c.first, c.second), 1);
    QnNetUtil util;
    QnTextStream stream;
    EXPECT_EQ(0, util.OpenAndConnectRequest("127.0.0.1", broker_.port(), "/chunks", &stream,
                                            nullptr, false, QnNetUtil::kModeRead, false));
    const char* text = stream.GetText();
    // A std::string can't be compared with a null pointer, so a stream without text is shown by a
    // word that no case expects.
    EXPECT_EQ(c.expected, text != nullptr ? text : "(nothing)");
  }
}

TEST_F(NetRequestTest, AReplyThatNeverComesIsAReceiveTimeOut) {
  // The peer never answers, so the test lasts as long as this timeout; a small value keeps it
  // short.
  WriteNetSettings({"RecvTimeout=1"});
  uint16_t port = 0;
  platform::Socket listener = Listen(&port);
  ASSERT_NE(platform::kNoSocket, listener);
  QnNetUtil util;
  QnJspResponse reply;
  // The kernel completes the connection; nobody ever answers.
  EXPECT_EQ(-1, util.GetUrlData("127.0.0.1", port, "/", &reply, false));
  EXPECT_TRUE(LogHas("ConnectRequest(): recv error, nRet-1"));
  EXPECT_TRUE(LogHas("timed out"));
  platform::CloseSocket(listener);
}

TEST_F(NetRequestTest, ModesOneAndTwoSendAndCloseWithoutReading) {
  int error = 0;
  uint16_t port = 0;
  platform::Socket listener = Listen(&port);
  ASSERT_NE(platform::kNoSocket, listener);
  // A proxy in the settings changes nothing for these modes.
  UseProxy(1, false, "u:p");
  // In probe mode the path argument points to twelve raw bytes, not to text. The second byte is
  // already zero, so neither the engine nor the expected string may take the length from a
  // terminator; the latter is built with an explicit 12.
  const unsigned char probe[12] = {0x0C, 0, 0, 2, 0, 2, 0, 0, 0, 0, 0, 0};
  struct Case {
    int mode;
    const char* path;
    std::string expected;
  } cases[] = {
      {QnNetUtil::kModeProbe, reinterpret_cast<const char*>(probe),
       std::string("\x0C\0\0\x02\0\x02\0\0\0\0\0\0", 12)},
      {QnNetUtil::kModeSendAndClose, "/testproxy",
       "GET /testproxy HTTP/1.0\nUser-Agent: VarzoOmno/3.6.0\n \n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    QnNetUtil util;
    int sent = util.OpenAndConnectRequest("127.0.0.1", port, c.path, nullptr, nullptr, false,
                                          c.mode, false);
    // In these modes the result is the number of bytes sent, where a read request gives 0 on
    // success.
    EXPECT_EQ(static_cast<int>(c.expected.size()), sent);
    // The engine has already sent and closed by now. The kernel completed the connection on the
    // listener and kept the bytes, so accepting afterwards loses nothing, and one thread is enough
    // for both sides.
    platform::Socket peer = platform::AcceptSocket(listener, 2000);
    ASSERT_NE(platform::kNoSocket, peer);
    std::string got;
    char buffer[256];
    long n;
    // ReceiveSome gives 0 for an orderly close and a negative value for an error or a timeout.
    // Ending on exactly 0 therefore shows that the sender closed the connection.
    while ((n = platform::ReceiveSome(peer, buffer, sizeof buffer, 2000, &error)) > 0)
      got.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(0, n) << "closed by the sender";
    EXPECT_EQ(c.expected, got);
    platform::CloseSocket(peer);
  }
  platform::CloseSocket(listener);
}

TEST_F(NetRequestTest, SendOnlyLeavesTheConnectionToTheCaller) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    StartBroker(tls);
    broker_.answer("VzDsProxy", Reply::Raw("HTTP/1.0 200 OK\r\n\r\n200 OK"));
    char path[256];
    // This page's path is a printf format that takes the user's id as a string and the desktop's
    // id as a number.
    std::snprintf(path, sizeof path, QnPagePath(QnPage::kDsProxyJoin), "u1", 42);
    QnNetUtil util;
    platform::Socket socket = platform::CreateTcpSocket();
    std::unique_ptr<platform::TlsConnection> connection;
    // The `true` before `&connection` asks for sending alone. On success the socket stays open
    // and, over TLS, `connection` receives the session; both then belong to the caller. Nothing of
    // the answer has been read yet, so the loop below gets it from the first byte of its head.
    ASSERT_EQ(0, util.ConnectRequest("127.0.0.1", broker_.port(), path, nullptr, nullptr, tls,
                                     QnNetUtil::kModeRead, false, socket, true, &connection));
    ASSERT_NE(platform::kNoSocket, socket);
    EXPECT_EQ(tls, connection != nullptr);
    std::string answer;
    char buffer[256];
    for (;;) {
      size_t count = 0;
      long n = 0;
      if (connection) {
        // Over TLS a close, a timeout and an error all become 0 here and end the loop. The
        // comparison of the whole answer afterwards tells whether it ended too early.
        n = connection->Read(buffer, sizeof buffer, &count) == platform::TlsReadStatus::Data
                ? static_cast<long>(count)
                : 0;
      } else {
        int error = 0;
        n = platform::ReceiveSome(socket, buffer, sizeof buffer, 2000, &error);
      }
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ("HTTP/1.0 200 OK\r\n\r\n200 OK", answer);
    ASSERT_EQ(1u, broker_.requests().size());
    EXPECT_EQ("GET /VzDsProxy?operation=join&userSID=u1&shareddesktopSID=42",
              broker_.requests()[0].request_line);
    EXPECT_EQ(tls ? " SSL/3.1" : " HTTP/1.0", broker_.requests()[0].lines[0])
        << "the path's line feed ends the request line";
    // The TLS session runs over the socket, so it is released before the socket is closed.
    connection.reset();
    platform::CloseSocket(socket);
    broker_.stop();
    broker_.clear_requests();
  }
}

TEST_F(NetRequestTest, LineBreaksInValuesAndOversizedRequestsFailBeforeAnythingIsSent) {
  StartBroker(false);
  // One byte longer than the request buffer by itself, before the method and the headers are
  // counted.
  std::string huge = "/" + std::string(QnNetUtil::kRequestBufferSize, 'a');
  // A single line feed at the very end of a path is allowed, as the pages of the desktop proxy end
  // with one. In the two path cases a break stands before the end, where it would start a header
  // line of its own.
  struct Case {
    const char* what;
    std::string host;
    std::string path;
  } cases[] = {
      {"host", "127.0.0.1\r\nX: y", "/"},
      {"path", "127.0.0.1", "/a?b=1\r\nX-Injected: 1\n"},
      {"bare line feed inside the path", "127.0.0.1", "/a\nX: 1"},
      {"request too long", "127.0.0.1", huge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QnNetUtil util;
    QnJspResponse reply;
    // The socket is passed by reference. When the request fails the engine closes it and sets it
    // to kNoSocket, so the test must not close it again.
    platform::Socket socket = platform::CreateTcpSocket();
    EXPECT_EQ(-1, util.ConnectRequest(c.host.c_str(), broker_.port(), c.path.c_str(), nullptr,
                                      nullptr, false, QnNetUtil::kModeRead, false, socket, false));
    EXPECT_EQ(platform::kNoSocket, socket) << "closed once, by the engine";
  }
  EXPECT_TRUE(broker_.requests().empty());
}

TEST_F(NetRequestTest, TheUploadSendsTheLogFilesWithAnExactLengthAndNoDeviceKey) {
  StartBroker(false);
  broker_.answer("PostLog", Reply::Broker("200"));
  // The settings file is one of the uploaded files; the log stays still.
  WriteSettings({"DeviceKey=s3cr3t-key", "DomainSID=d1", "LogLevel=0"});
  std::string ini = ReadFile(Path("qln.ini"));
  WriteFile(Path("QnDebug.log"), "line one\r\nline two\r\n");
  WriteFile(Path("QnDebuglog.bak"), "old\r\n");
  std::string preamble = std::string("--") + kQnUploadBoundary +
                         "\r\nContent-Disposition: form-data; name=\"domainSID\"\r\n\r\nd1\r\n";
  std::string path = std::string(QnPagePath(QnPage::kPostLog)) + "?" + preamble;
  const vmk_peers::Request got = Upload("%5FVz%5FLogs.log", path);
  std::string maskedIni = ini;
  size_t key = maskedIni.find("s3cr3t-key");
  ASSERT_NE(std::string::npos, key);
  // "s3cr3t-key" has 10 characters and is replaced by 10 asterisks. The mask must keep the length,
  // because the Content-Length is announced from the size of the files.
  maskedIni.replace(key, 10, std::string(10, '*'));
  // The order is part of what is checked: the text from the path, the settings file, the current
  // log, then the older log, with nothing between the files.
  std::string body = preamble + maskedIni + "line one\r\nline two\r\nold\r\n";
  EXPECT_EQ("POST /omno/PostLog.jsp HTTP/1.1", got.request_line);
  EXPECT_EQ(std::to_string(body.size()), got.header("Content-Length"));
  EXPECT_EQ(body, got.body);
  EXPECT_EQ(std::string::npos, got.raw().find("s3cr3t"));
  EXPECT_EQ(std::string("multipart/form-data; boundary=") + kQnUploadBoundary,
            got.header("Content-Type"));

  // The main log grows while it is being uploaded (the request logs itself):
  // it goes up as long as it was when the length was announced.
  WriteNetSettings();
  const vmk_peers::Request grown = Upload("QnDebug.log", path);
  EXPECT_EQ(std::to_string(grown.body.size()), grown.header("Content-Length"));
  EXPECT_EQ(0u, grown.body.find(preamble + "line one\r\nline two\r\n"));
  // The file on disk is now longer than the part that went up, which shows that the log did grow
  // after its length was taken. Without this check the test would also pass on a log that stood
  // still.
  EXPECT_LT(grown.body.size(), preamble.size() + ReadFile(Path("QnDebug.log")).size());
}

// A file larger than the buffer goes up piece by piece through the buffer
// that held the request; the log shows the request, never the file's bytes.
TEST_F(NetRequestTest, AnUploadLargerThanTheBufferGoesUpWholeAndOnlyItsHeadIsLogged) {
  StartBroker(false);
  broker_.answer("PostLog", Reply::Broker("200"));
  // Two full buffers and 3003 bytes more, so the file needs at least three pieces, the last one
  // not full. "END" marks the tail, so that a piece lost or cut at the end shows.
  std::string file = std::string(2 * QnNetUtil::kRequestBufferSize + 3000, 'x') + "END";
  WriteFile(Path("big.log"), file);
  std::string path = std::string(QnPagePath(QnPage::kPostLog)) + "?pre";
  EXPECT_EQ("pre" + file, Upload("big.log", path).body);
  EXPECT_TRUE(LogHas("ConnectRequest() sent: POST /omno/PostLog.jsp HTTP/1.1"));
  EXPECT_FALSE(LogHas("xxxxxxxx"));
}

TEST_F(NetRequestTest, LogFilesSize) {
  WriteFile(Path("qln.ini"), std::string(100, 'i'));
  WriteFile(Path("QnDebug.log"), std::string(5000, 'd'));
  // The name that stands for every log gives the sum of the files: 100 + 5000. The older log also
  // belongs to that set but isn't written here, and it adds nothing.
  EXPECT_EQ(5100, QnNetUtil::GetLogFilesSize(kQnAllLogsName));
  EXPECT_EQ(5000, QnNetUtil::GetLogFilesSize("QnDebug.log"));
  EXPECT_EQ(0, QnNetUtil::GetLogFilesSize("vzmeeting.log"));
}

TEST_F(NetRequestTest, LastStatusLine) {
  struct Case {
    const char* text;
    std::string expected;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nVia: x\r\n", "HTTP/1.1 407 Proxy Authentication Required"},
      {"HTTP/1.0 403 Forbidden\nServer: y", "HTTP/1.0 403 Forbidden"},
      {"HTTP/1.0 403 Forbiddenx\n", "HTTP/1.0 403 Forbiddenx"},  // only a CR is dropped
      {"no line end", "no line end"},
      {"", ""},
  };
  for (const Case& c : cases) {
    QnNetUtil util;
    util.SetLastStatusLine(c.text);
    // An empty text is recorded as an empty string, not as null; null means that no line has been
    // recorded.
    EXPECT_EQ(c.expected, util.GetLastStatusLine());
  }
  QnNetUtil a, b;
  // The loop above recorded lines in the same shared buffer, so this expects a new QnNetUtil to
  // begin without one.
  EXPECT_EQ(nullptr, b.GetLastStatusLine());
  a.SetLastStatusLine(std::string(300, 'x').c_str());
  // The buffer holds 127 characters and the terminator; a longer line is cut, not refused.
  EXPECT_EQ(std::string(127, 'x'), a.GetLastStatusLine());
  b.SetLastStatusLine("HTTP/1.0 502 Bad Gateway");
  EXPECT_STREQ("HTTP/1.0 502 Bad Gateway", a.GetLastStatusLine()) << "one buffer for all";
}

TEST_F(NetRequestTest, HeaderValueIsTheWholeLine) {
  const char* reply = "HTTP/1.0 200 OK\r\nVia: 1.1 squid\r\nServer: Resin/3\r\nX: Server\r\n";
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"Via", "Via: 1.1 squid\r"},
      {"Server", "Server: Resin/3\r"},
      {"server", nullptr},  // case-sensitive
      {"Proxy-Agent", nullptr},
  };
  for (const Case& c : cases) {
    // The result is an array that the caller owns and releases with delete[]. It holds the line
    // from its name on and keeps the CR, as only the line feed ends it.
    std::unique_ptr<char[]> line(GetHeaderValue(reply, c.name));
    if (c.expected == nullptr) {
      EXPECT_EQ(nullptr, line.get()) << c.name;
    } else {
      ASSERT_NE(nullptr, line.get()) << c.name;
      EXPECT_STREQ(c.expected, line.get());
    }
  }
  // A last line without a line feed runs to the end of the text.
  std::unique_ptr<char[]> last(GetHeaderValue("Via: end", "Via"));
  EXPECT_STREQ("Via: end", last.get());
}

TEST_F(NetRequestTest, UrlEncodeKeepsLettersDigitsAndPoints) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"a b", "a%20b"},
      {"\xE9t\xE9", "%E9t%E9"},
      {"v1.2-x_y", "v1.2%2Dx%5Fy"},
      {"Via: 1.1 proxy\r", "Via%3A%201.1%20proxy%0D"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The caller owns the array. Every other byte becomes "%" and two upper-case hex digits, "-"
    // and "_" included, which is how "_Vz_Logs.log" turns into the "%5FVz%5FLogs.log" of the
    // upload test.
    std::unique_ptr<char[]> out(QnNetUtil::URLEncode(c.text));
    ASSERT_NE(nullptr, out.get());
    EXPECT_STREQ(c.expected, out.get());
  }
  char low = 0;
  // The high digit is returned and the low one is written through the pointer: 0xE9 gives 'E' and
  // '9'.
  EXPECT_EQ('E', QnNetUtil::HexDigit(0xE9, &low));
  EXPECT_EQ('9', low);
  // 999 blanks need 2997 characters and the terminator; 1000 do not fit.
  EXPECT_NE(nullptr, std::unique_ptr<char[]>(QnNetUtil::URLEncode(std::string(999, ' ').c_str())));
  // 1000 blanks would need 3001 characters with the terminator. The answer is null rather than a
  // shortened text, so callers have to check for it.
  EXPECT_EQ(nullptr, std::unique_ptr<char[]>(QnNetUtil::URLEncode(std::string(1000, ' ').c_str())));
}

TEST_F(NetRequestTest, TheFirstDevicePointerWins) {
  QnDevice& first = Device();
  QnDevice other;
  // The call returns the device in force, which the fixture has already set. `other` lives only as
  // long as this test, so it must not take that place; a null pointer doesn't clear it either.
  EXPECT_EQ(&first, SetDevicePointer(&other));
  EXPECT_EQ(&first, SetDevicePointer(nullptr));
}

TEST_F(NetRequestTest, BrokerPagesAreOneTable) {
  // kDsProxyTest has to stay the last page of the enum, and the table needs one entry for each
  // value in the enum's order, because the loop below uses the index as the page.
  ASSERT_EQ(static_cast<int>(QnPage::kDsProxyTest) + 1, kQnPageCount);
  for (int i = 0; i < kQnPageCount; ++i) {
    EXPECT_EQ(i, static_cast<int>(kQnPages[i].page));
    // Compares the pointers, not the texts: QnPagePath has to return the table's own entry.
    EXPECT_EQ(kQnPages[i].path, QnPagePath(kQnPages[i].page));
  }
  EXPECT_STREQ("/omno/SharedDesktopHostRequest.jsp?", QnPagePath(QnPage::kSharedDesktopHostRequest));
  EXPECT_STREQ("/omno/PostLog.jsp", QnPagePath(QnPage::kPostLog));
  EXPECT_STREQ("/VzDsProxy?operation=status\n", QnPagePath(QnPage::kDsProxyStatus));
}

}  // namespace
