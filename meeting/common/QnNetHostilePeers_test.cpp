// The request engine against peers that misbehave: a reset in the middle of
// a TLS reply, replies without end, replies a byte at a time, bodies shorter
// than they say, a server that never reads an upload, and a proxy target too
// long for the CONNECT request. Each ends the request, within its bounds,
// with a failure, and raises no signal in the process.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "meeting/common/QnBrokerPages.h"
#include "meeting/common/QnJspResponse.h"
#include "meeting/common/QnNetUtil.h"
#include "meeting/common/QnRequest.h"
#include "meeting/common/QnTextStream.h"
#include "meeting/common/tests/net_support.h"
#include "tests/peers/hostile.h"
#include "tests/peers/http_proxy.h"
#include "tests/support/testing_child.h"

namespace {

using vmk_peers::HostilePeer;
using vmk_peers::Reply;
using Clock = std::chrono::steady_clock;

class NetHostilePeerTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    // A whole exchange may take four times this. No proxy report follows a
    // failed tunnel (it would go through the same proxy).
    WriteNetSettings({"RecvTimeout=1", "proxyRecorded=1"});
  }
  void Start(vmk_peers::PeerServer& peer, bool tls) {
    vmk_peers::ListenOptions options;
    if (tls) options.tls = &pki_->server();
    ASSERT_TRUE(peer.start(options)) << peer.error();
  }
  bool LogHas(const std::string& text) const {
    for (const std::string& line : MainLogTexts())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  static double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

// The signal's default is what a host program has; the peers keep it too.
// The child process runs the peer itself: a process is forked before any
// thread of its own starts.
TEST_F(NetHostilePeerTest, ATlsPeerThatResetsMidReplyRaisesNoSignal) {
  struct sigaction action;
  ASSERT_EQ(0, sigaction(SIGPIPE, nullptr, &action));
  ASSERT_EQ(SIG_DFL, action.sa_handler) << "the test process keeps SIGPIPE's default";
  int status = vmk_testing::RunInChild([&] {
    HostilePeer peer(HostilePeer::Act::kResetMidReply,
                     "HTTP/1.0 200 OK\r\nContent-Length: 5000\r\n\r\n");
    vmk_peers::ListenOptions options;
    options.tls = &pki_->server();
    if (!peer.start(options)) return 2;
    QnNetUtil util;
    QnJspResponse reply;
    int result = util.GetUrlData("127.0.0.1", peer.port(), "/omno/CheckConnection.jsp?", &reply,
                                 true);
    return result == -1 && peer.requests().size() == 1 ? 0 : 1;
  });
  EXPECT_EQ(0, status) << "255: the request raised a signal";
}

// The reader keeps at most the bound, and stops reading there.
TEST_F(NetHostilePeerTest, AReplyWithoutEndFailsAtTheSizeBound) {
  struct Case {
    const char* what;
    bool tls;
    std::string head;
  } cases[] = {
      {"endless body", false, "HTTP/1.0 200 OK\r\n\r\nStatusCode=200\r\n"},
      {"endless body over TLS", true, "HTTP/1.0 200 OK\r\n\r\n"},
      {"head without end", false, "HTTP/1.0 200 OK\r\nX-Endless: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostilePeer peer(HostilePeer::Act::kEndlessBody, c.head);
    peer.set_limit(8 * QnNetUtil::kReplySizeLimit);
    Start(peer, c.tls);
    QnNetUtil util;
    QnTextStream stream;
    EXPECT_EQ(-1, util.OpenAndConnectRequest("127.0.0.1", peer.port(), "/big", &stream, nullptr,
                                             c.tls, QnNetUtil::kModeRead, false));
    EXPECT_LE(stream.GetLength(), QnNetUtil::kReplySizeLimit);
    // What the peer got out is the bound and what the sockets' buffers held.
    EXPECT_LT(peer.sent(), 3 * QnNetUtil::kReplySizeLimit);
    EXPECT_TRUE(LogHas("ConnectRequest(): the reply is larger than the bound of "));
  }
}

// A request that gives no stream needs the status line only: it stops once
// the head is in, whatever follows.
TEST_F(NetHostilePeerTest, ARequestWithoutStreamStopsReadingAfterTheHead) {
  HostilePeer peer(HostilePeer::Act::kEndlessBody, "HTTP/1.1 200 OK\r\nServer: t\r\n\r\n");
  peer.set_limit(8 * QnNetUtil::kReplySizeLimit);
  Start(peer, false);
  QnNetUtil util;
  EXPECT_EQ(0, util.OpenAndConnectRequest("127.0.0.1", peer.port(), "/.", nullptr, nullptr, false,
                                          QnNetUtil::kModeRead, false));
  EXPECT_LT(peer.sent(), QnNetUtil::kReplySizeLimit);
}

// Every receive comes well within "RecvTimeout"; the whole exchange still
// ends at four times it.
TEST_F(NetHostilePeerTest, APeerThatTricklesItsReplyHoldsTheRequestNoLongerThanTheBound) {
  struct Case {
    const char* what;
    bool tls;
    bool viaProxy;  // the trickle is the proxy's answer to CONNECT
    std::string head;
  } cases[] = {
      {"plain reply", false, false, "HTTP/1.0 200 OK\r\n\r\n"},
      {"TLS reply", true, false, "HTTP/1.0 200 OK\r\n\r\n"},
      {"head", false, false, "HTTP/1.0 200 OK\r\nX: "},
      {"CONNECT answer", false, true, "HTTP/1.0 200 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostilePeer peer(HostilePeer::Act::kTrickle, c.head);
    Start(peer, c.tls);
    if (c.viaProxy) UseProxy(peer.port(), false);
    QnNetUtil util;
    QnTextStream stream;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(-1, util.OpenAndConnectRequest("127.0.0.1", peer.port(), "/slow", &stream, nullptr,
                                             c.tls || c.viaProxy, QnNetUtil::kModeRead, false));
    EXPECT_LT(SecondsSince(start), 4 + 2);
    EXPECT_TRUE(LogHas(c.viaProxy ? "EstablishProxyConnect(): the answer took longer than "
                                  : "ConnectRequest(): the reply took longer than "));
    Device().m_bProxyEnabled = false;
  }
}

TEST_F(NetHostilePeerTest, ABodyShorterThanItsContentLengthFails) {
  const std::string body = vmk_peers::BrokerBody("200", "a=b");
  StartBroker(false);
  broker_.answer("short", Reply::Raw("HTTP/1.0 200 OK\r\nContent-Length: " +
                                     std::to_string(body.size() + 1) + "\r\n\r\n" + body));
  broker_.answer("split", Reply::Split("HTTP/1.0 200 OK\r\ncontent-length: 2000\r\n",
                                       "\r\n" + body));
  for (const char* path : {"/short", "/split"}) {
    SCOPED_TRACE(path);
    QnNetUtil util;
    QnJspResponse reply;
    EXPECT_EQ(-1, util.GetUrlData("127.0.0.1", broker_.port(), path, &reply, false));
    EXPECT_FALSE(reply.IsStatusOk());
    EXPECT_TRUE(LogHas("ConnectRequest(): the reply ended before its Content-Length of "));
  }
}

// A head that gives its body two different lengths is malformed: which of
// them holds cannot be told. The same length given twice is one length.
TEST_F(NetHostilePeerTest, DifferingContentLengthValuesFailTheRequest) {
  const std::string body = vmk_peers::BrokerBody("200", "a=b");
  const std::string length = std::to_string(body.size());
  struct Case {
    const char* what;
    std::string lines;
    int result;
  } cases[] = {
      // First, so that the log holds no refusal yet.
      {"the body's twice", "Content-Length: " + length + "\r\nContent-Length:  0" + length + "\r\n",
       0},
      {"10, then the body's", "Content-Length: 10\r\nContent-Length: " + length + "\r\n", -1},
      {"the body's, then 10", "Content-Length: " + length + "\r\ncontent-length: 10\r\n", -1},
      {"the body's and a word", "Content-Length: " + length + "\r\nContent-Length: ten\r\n", -1},
  };
  StartBroker(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    broker_.answer("CheckConnection", Reply::Raw("HTTP/1.0 200 OK\r\n" + c.lines + "\r\n" + body),
                   1);
    QnNetUtil util;
    QnJspResponse reply;
    EXPECT_EQ(c.result, util.GetUrlData("127.0.0.1", broker_.port(), "/omno/CheckConnection.jsp?",
                                        &reply, false));
    EXPECT_EQ(c.result == 0, reply.IsStatusOk());
    EXPECT_EQ(c.result != 0,
              LogHas("ConnectRequest(): the reply's head gives differing Content-Length values"));
  }
}

// An upload to a server that never reads fails within its bound: a large
// one once a send makes no progress for "RecvTimeout"; one that fits the
// sockets' buffers goes out whole, and then its reply never comes. Either
// way the failed exchange closes at once, dropping what the server did not
// take, rather than waiting out the linger of 30 s for it.
TEST_F(NetHostilePeerTest, AnUploadToAServerThatNeverReadsFailsWithinItsBound) {
  struct Case {
    size_t size;
    const char* log;  // how it failed
  } cases[] = {
      {32u << 20, "ConnectRequest-- Error on sending the file for upload"},
      {1u << 20, "ConnectRequest(): recv error, nRet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    HostilePeer peer(HostilePeer::Act::kNeverRead);
    Start(peer, false);
    WriteFile(Path("up.log"), std::string(c.size, 'u'));
    tagREQUEST* request = QnNewRequest(&Device());
    request->m_pUploadFile = "up.log";
    QnNetUtil util;
    QnTextStream stream;
    std::string path = std::string(QnPagePath(QnPage::kPostLog)) + "?preamble";
    Clock::time_point start = Clock::now();
    EXPECT_EQ(-1, util.OpenAndConnectRequest("127.0.0.1", peer.port(), path.c_str(), &stream,
                                             request, false, QnNetUtil::kModeRead, true));
    // The bound of the exchange, four times "RecvTimeout", and some slack
    // for a loaded machine.
    EXPECT_LT(SecondsSince(start), 4 + 2);
    QnFreeRequest(request);
    EXPECT_TRUE(LogHas(c.log));
  }
}

// The target goes into the CONNECT request of 1024 bytes; one that does not
// fit fails the request before anything is written or sent.
TEST_F(NetHostilePeerTest, AProxyTargetTooLongForTheConnectRequestFailsBeforeItIsSent) {
  vmk_peers::HttpProxy proxy;
  Start(proxy, false);
  UseProxy(proxy.port(), false);
  // "CONNECT h:443 HTTP/1.0\nUser-Agent: VarzoOmno\nPragma: no-cache\n\n\n"
  // and its terminator without the host.
  const size_t frame = std::string("CONNECT :443 HTTP/1.0\nUser-Agent: VarzoOmno\nPragma: no-cache\n"
                                   "\n\n")
                           .size() + 1;
  const size_t fits = QnNetUtil::kHandshakeBufferSize - frame;
  struct Case {
    size_t length;
    bool sent;
  } cases[] = {{fits, true}, {fits + 1, false}, {50000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    proxy.clear_requests();
    const std::string host(c.length, 'h');
    QnNetUtil util;
    QnTextStream stream;
    EXPECT_EQ(-1, util.OpenAndConnectRequest(host.c_str(), 443, "/", &stream, nullptr, true,
                                             QnNetUtil::kModeRead, false));
    if (c.sent) {
      ASSERT_TRUE(proxy.wait_for_requests(1));
      EXPECT_EQ("CONNECT " + host + ":443 HTTP/1.0", proxy.requests()[0].request_line);
    } else {
      EXPECT_TRUE(proxy.requests().empty());
      EXPECT_TRUE(LogHas("EstablishProxyConnect(): the request does not fit its buffer"));
    }
  }
}

// A proxy's answer is read into the handshake buffer of 1024 bytes; a head
// that goes on past it would leave its rest in the tunnel, so it never
// counts as a success.
TEST_F(NetHostilePeerTest, AConnectAnswerWhoseHeadDoesNotFitItsBufferFails) {
  const std::string status = "HTTP/1.0 200 Connection established\r\nX: ";
  const size_t room = QnNetUtil::kHandshakeBufferSize - 1;
  struct Case {
    size_t length;  // of the whole answer
    bool ok;
  } cases[] = {{room, true}, {room + 1, false}, {4 * room, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    vmk_peers::HttpProxy proxy;
    proxy.answer("CONNECT", Reply::Raw(status + std::string(c.length - status.size() - 4, 'a') +
                                       "\r\n\r\n"));
    Start(proxy, false);
    platform::Socket socket = platform::CreateTcpSocket();
    ASSERT_EQ(0, platform::ConnectIpv4(socket, platform::kIpv4Loopback, proxy.port(), 2000));
    QnNetUtil util;
    EXPECT_EQ(c.ok, util.EstablishProxyConnect("127.0.0.1", 443, nullptr, socket));
    EXPECT_EQ(!c.ok, LogHas("EstablishProxyConnect(): the answer does not fit its buffer of "));
    platform::CloseSocket(socket);
  }
}

}  // namespace
