// The host program against hostile peers: a TLS broker that resets the
// connection in the middle of its reply, and servers whose replies never
// end. The host keeps serving, with SIGPIPE at its default, and its memory
// stays within the bound of a reply.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "meeting/common/QnNetUtil.h"
#include "platform/files.h"
#include "platform/sockets.h"
#include "tests/peers/broker.h"
#include "tests/peers/clients.h"
#include "tests/peers/hostile.h"
#include "tests/peers/own_network.h"
#include "tests/peers/pki.h"
#include "tests/support/testing_objects.h"
#include "tests/support/testing_program.h"
#include "tests/support/testing_scratch.h"
#include "tests/support/testing_terminal.h"
#include "tests/support/testing_wait.h"

namespace {

using vmk_peers::HostilePeer;

// Free inside the test's own network namespace.
constexpr uint16_t kHostPort = 8080;

std::string BinFolder() {
  return std::filesystem::path(platform::OwnProgramPath()).parent_path().string();
}

// A working folder for QnDiagHost: the templates, and "qln.ini" with the
// broker at the given ports and `settings` (lines of "qln.ini") besides.
bool PrepareFolder(const vmk_testing::ScratchFolder& folder, uint16_t brokerPort,
                   uint16_t securePort, const std::string& caFile, int recvTimeout,
                   const std::string& settings = "") {
  std::filesystem::copy(BinFolder() + "/vclient", folder.file("vclient"));
  vmk_testing::WriteFileBytes(
      folder.file("qln.ini"),
      "[Quillon]\r\nLogLevel=0\r\nRecvTimeout=" + std::to_string(recvTimeout) +
          "\r\nBrokerIP=127.0.0.1\r\nBrokerPort=" + std::to_string(brokerPort) +
          "\r\nBrokerSecurePort=" + std::to_string(securePort) + "\r\nCAFile=" + caFile +
          "\r\n" + settings);
  return true;
}

// QnDiagHost started in a working folder of its own (PrepareFolder).
class DiagHost {
 public:
  DiagHost(const vmk_testing::ScratchFolder& folder, uint16_t brokerPort, uint16_t securePort,
           const std::string& caFile, int recvTimeout = 1, const std::string& settings = "")
      : prepared_(PrepareFolder(folder, brokerPort, securePort, caFile, recvTimeout, settings)),
        registry_("REGISTRY_FILE", folder.file("registry.reg")),
        process_(BinFolder() + "/QnDiagHost", folder.path(), {std::to_string(kHostPort)}) {}
  bool Running() { return process_.Running(); }
  // How the host ended, once it did.
  std::string Ending() const { return process_.Ending(); }
  std::string Console() const { return process_.Console(); }
  // A value of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when unknown.
  long MemoryKb(const std::string& field) const { return process_.Status(field); }
  // Sends the request of the query on a connection of its own, once the
  // host listens: the connection, or -1.
  static int Send(const std::string& query) {
    return SendHead("GET /?" + query + " HTTP/1.0\r\n\r\n");
  }
  // Sends a request head as it is, as Send does.
  static int SendHead(const std::string& head) {
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      fd = vmk_peers::ConnectLoopback(kHostPort);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (fd >= 0 && platform::SendAll(fd, head) != 0) {
      platform::CloseSocket(fd);
      fd = -1;
    }
    return fd;
  }
  // The page the host answers the query with ("" when none).
  std::string Ask(const std::string& query) { return Answer(Send(query)); }
  // What the host answers on a connection of Send, which is closed then.
  static std::string Answer(int fd) {
    if (fd < 0) return "";
    std::string page = vmk_peers::ReadAll(fd);
    platform::CloseSocket(fd);
    return page;
  }
  void Signal(int signal) { process_.Signal(signal); }
  // Waits at most `seconds` for the host to end: its exit status, or -1 when
  // it did not exit within that time or a signal ended it.
  int Wait(int seconds) { return process_.Wait(seconds); }

 private:
  bool prepared_;
  vmk_testing::ScopedEnv registry_;
  vmk_testing::ProgramProcess process_;
};

class QnDiagHostPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    VMK_REQUIRE_OWN_NETWORK();
    ASSERT_TRUE(pki_.ok()) << pki_.error();
  }
  void Start(HostilePeer& peer, bool tls, uint16_t port = 0) {
    vmk_peers::ListenOptions options;
    options.tls = tls ? &pki_.server() : nullptr;
    options.port = port;
    ASSERT_TRUE(peer.start(options)) << peer.error();
  }
  // The diagnostics page's row for the operation.
  static std::string Row(const std::string& operation, const std::string& value) {
    return "<tr><td>&" + operation + "=</td><td>" + value + "</td></tr>";
  }

  vmk_testing::ScratchFolder host_folder_, pki_folder_;
  vmk_peers::TestPki pki_{pki_folder_.path()};
};

TEST_F(QnDiagHostPeers, KeepsServingWhenATlsBrokerResetsMidReply) {
  HostilePeer broker(HostilePeer::Act::kResetMidReply,
                     "HTTP/1.0 200 OK\r\nContent-Length: 5000\r\n\r\n");
  Start(broker, true);
  DiagHost host(host_folder_, broker.port(), broker.port(), pki_.ca_file());
  std::string page = host.Ask("operation=brkhttps");
  EXPECT_NE(std::string::npos, page.find("<title>Diagnostic result</title>")) << page;
  ASSERT_TRUE(host.Running()) << host.Ending();
  EXPECT_EQ(1u, broker.requests().size());
  EXPECT_NE(std::string::npos, host.Ask("operation=proxyinfo").find("<title>Proxy settings"));
}

// The broker test reads a whole reply, up to the bound; the reachability
// test needs the status line only and reads no further than the head.
TEST_F(QnDiagHostPeers, MemoryStaysWithinTheBoundWhileAPeerSendsAReplyWithoutEnd) {
  struct Case {
    const char* query;
    uint16_t port;  // the reachability test asks port 80
    std::string row;
  } cases[] = {
      {"operation=brkhttp", 0, Row("brkhttp", "-1")},
      {"operation=http&server=127.0.0.1", 80, Row("http", "200")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HostilePeer peer(HostilePeer::Act::kEndlessBody, "HTTP/1.0 200 OK\r\n\r\nStatusCode=200\r\n");
    peer.set_limit(32 * QnNetUtil::kReplySizeLimit);
    Start(peer, false, c.port);
    vmk_testing::ScratchFolder folder;
    DiagHost host(folder, peer.port(), peer.port(), pki_.ca_file());
    // The module is loaded and run once before the host's memory is taken.
    ASSERT_NE(std::string::npos, host.Ask("operation=displayhelp").find("troubleshoot.chm"));
    long before = host.MemoryKb("VmRSS");
    ASSERT_GT(before, 0);
    std::string page = host.Ask(c.query);
    EXPECT_NE(std::string::npos, page.find(c.row)) << page;
    ASSERT_TRUE(host.Running()) << host.Ending();
    long grown = host.MemoryKb("VmHWM") - before;
    std::printf("%s: %ld KiB before, %ld KiB more at the peak\n", c.query, before, grown);
    // A text that grows by doubling (and a sanitizer's quarantine of what
    // it frees) takes a few times the bound; a reply without a bound takes
    // all that the peer sends, and twice that for its copy.
    EXPECT_LT(grown * 1024, static_cast<long>(12 * QnNetUtil::kReplySizeLimit));
    EXPECT_LT(peer.sent(), 3 * QnNetUtil::kReplySizeLimit);
  }
}

// HTTP/1.1 servers keep the connection open after a complete reply: the
// broker test and the upload pass all the same.
TEST_F(QnDiagHostPeers, ABrokerThatKeepsTheConnectionOpenAfterItsReplyPasses) {
  vmk_peers::Broker broker;
  vmk_peers::Reply reply = vmk_peers::Reply::Broker("200");
  reply.then = vmk_peers::Reply::Then::KeepOpen;
  broker.set_fallback(reply);
  ASSERT_TRUE(broker.start()) << broker.error();
  DiagHost host(host_folder_, broker.port(), broker.port(), pki_.ca_file());
  vmk_testing::WriteFileBytes(host_folder_.file("vzmeeting.log"), "meeting log\n");
  std::string page = host.Ask("operation=brkhttp");
  EXPECT_NE(std::string::npos, page.find(Row("brkhttp", "200"))) << page;
  page = host.Ask("operation=postfile&filename=vzmeeting.log");
  EXPECT_NE(std::string::npos, page.find(Row("postfile", "200"))) << page;
}

// The upload fits the sockets' buffers, and its reply never comes: the page
// tells the failure within the exchange's bound of four times "RecvTimeout".
TEST_F(QnDiagHostPeers, AnUploadToABrokerThatNeverReadsFailsWithinItsBound) {
  HostilePeer broker(HostilePeer::Act::kNeverRead);
  Start(broker, false);
  DiagHost host(host_folder_, broker.port(), broker.port(), pki_.ca_file());
  vmk_testing::WriteFileBytes(host_folder_.file("vzmeeting.log"), std::string(1u << 20, 'u'));
  auto start = std::chrono::steady_clock::now();
  std::string page = host.Ask("operation=postfile&filename=vzmeeting.log");
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(std::string::npos, page.find(Row("postfile", "-1"))) << page;
  // Slack for a loaded machine.
  EXPECT_LT(took.count(), 4 * 1 + 3);
  ASSERT_TRUE(host.Running()) << host.Ending();
}

// The broker's reply with its head in pieces, on a connection the broker
// keeps open: both broker tests read it as if it had come whole, and a
// refusing head that comes apart gives its own code.
TEST_F(QnDiagHostPeers, ABrokerReplyWhoseHeadComesApartGivesTheBrokerTestsTheirResult) {
  const std::string body = vmk_peers::BrokerBody("200", "");
  const std::string whole = "HTTP/1.1 200 OK\r\nServer: pieces\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  vmk_peers::Broker plain, secure;
  ASSERT_TRUE(plain.start()) << plain.error();
  vmk_peers::ListenOptions options;
  options.tls = &pki_.server();
  ASSERT_TRUE(secure.start(options)) << secure.error();
  DiagHost host(host_folder_, plain.port(), secure.port(), pki_.ca_file());
  for (const vmk_peers::SplitReply& split : vmk_peers::HeadSplits(whole)) {
    SCOPED_TRACE(split.what);
    plain.answer("CheckConnection", split.reply, 1);
    secure.answer("CheckConnection", split.reply, 1);
    std::string page = host.Ask("operation=brkhttp");
    EXPECT_NE(std::string::npos, page.find(Row("brkhttp", "200"))) << page;
    page = host.Ask("operation=brkhttps");
    EXPECT_NE(std::string::npos, page.find(Row("brkhttps", "200"))) << page;
  }
  struct Refusal {
    std::string head;
    const char* code;
  } refusals[] = {
      {"HTTP/1.0 403 Forbidden\r\nServer: s\r\n\r\n", "403"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "407"},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", "502"},
      // A refusal after a 200 on the status line is still a failure.
      {"HTTP/1.0 200 OK HTTP/1.1 403\r\n\r\n", "403"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.code);
    vmk_peers::Reply reply = vmk_peers::Reply::BytesThenRest(refusal.head, refusal.head.size(), 5);
    reply.then = vmk_peers::Reply::Then::KeepOpen;
    plain.answer("CheckConnection", reply, 1);
    std::string page = host.Ask("operation=brkhttp");
    EXPECT_NE(std::string::npos, page.find(Row("brkhttp", refusal.code))) << page;
  }
  ASSERT_TRUE(host.Running()) << host.Ending();
}

// Text that only looks like a refusal, in the body of the broker's 200 or
// past its Content-Length, fails nothing and asks for no credentials; and
// no failure shows as success: the secure broker, where nothing listens, is
// never "Successful", so the broker's connectivity is not "ok".
TEST_F(QnDiagHostPeers, RefusalTextOutsideTheBrokersHeadIsNoFailureAndNoFailureShowsAsSuccess) {
  const std::string ok = vmk_peers::BrokerBody("200", "");
  struct Case {
    const char* what;
    vmk_peers::Reply reply;
  } cases[] = {
      {"a 403 in the body",
       vmk_peers::Reply::Http("HTTP/1.0 200 OK",
                              vmk_peers::BrokerBody("200", "note=HTTP/1.0 403 Forbidden"))},
      {"a 407 past the Content-Length",
       vmk_peers::Reply::Raw("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(ok.size()) +
                             "\r\n\r\n" + ok +
                             "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")},
  };
  const uint16_t closed = vmk_peers::ClosedPort();
  ASSERT_NE(0, closed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vmk_peers::Broker broker;
    broker.answer("CheckConnection", c.reply);
    ASSERT_TRUE(broker.start()) << broker.error();
    vmk_testing::ScratchFolder folder;
    DiagHost host(folder, broker.port(), closed, pki_.ca_file());
    std::string page = host.Ask("operation=brkhttp");
    EXPECT_NE(std::string::npos, page.find(Row("brkhttp", "200"))) << page;
    // Nothing listens on port 80 of the test's own network: the web server
    // test fails too.
    page = host.Ask("operation=conntest&server=127.0.0.1");
    EXPECT_EQ(std::string::npos, page.find("Connectivity looks ok")) << page;
    EXPECT_NE(std::string::npos, page.find("<td>Broker</td><td>Successful</td>")) << page;
    EXPECT_NE(std::string::npos, page.find("<td>Broker, secure</td><td>UnSuccessful</td>")) << page;
    EXPECT_NE(std::string::npos, page.find("<td>Proxy credentials</td><td>not required</td>"))
        << page;
    page = host.Ask("operation=brkhttps");
    EXPECT_NE(std::string::npos, page.find(Row("brkhttps", "-1"))) << page;
  }
}

// Twelve broker tests in one request.
std::string TwelveBrokerTests() {
  std::string list = "brkhttp";
  for (int i = 1; i < 12; ++i) list += ",brkhttp";
  return "operation=" + list;
}

// Pages wait their turn behind the page that runs. The pages of clients
// that hung up meanwhile are dropped unrun, so that a page asked after them
// runs as soon as the running one is done.
TEST_F(QnDiagHostPeers, PagesOfClientsThatHungUpBeforeTheirTurnAreNotRun) {
  vmk_peers::HoldingBroker broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  broker.Hold("CheckConnection");
  DiagHost host(host_folder_, broker.port(), broker.port(), pki_.ca_file(), 30);
  // The running page waits on the broker.
  int running = host.Send("operation=brkhttp");
  ASSERT_GE(running, 0);
  ASSERT_TRUE(broker.Holds(10000));
  for (int i = 0; i < 3; ++i) {
    int gone = host.Send(TwelveBrokerTests());
    ASSERT_GE(gone, 0);
    platform::CloseSocket(gone);
  }
  int honest = host.Send("operation=brkhttp");
  ASSERT_GE(honest, 0);
  broker.Release();
  EXPECT_NE(std::string::npos, DiagHost::Answer(running).find(Row("brkhttp", "200")));
  std::string page = DiagHost::Answer(honest);
  EXPECT_NE(std::string::npos, page.find(Row("brkhttp", "200"))) << page;
  // The broker saw the running page's test and the honest one's, no more.
  EXPECT_EQ(2u, broker.requests().size());
  ASSERT_TRUE(host.Running()) << host.Ending();
}

// SIGTERM, SIGINT and SIGHUP end the host once the running page is done;
// the pages that wait their turn are not run, and their clients get a 503
// page. A request head still to come is not waited for (here "RecvTimeout"
// is far longer than the wait for the end).
TEST_F(QnDiagHostPeers, AStopEndsTheHostAfterTheRunningPage) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    vmk_peers::HoldingBroker broker;
    ASSERT_TRUE(broker.start()) << broker.error();
    broker.Hold("CheckConnection");
    vmk_testing::ScratchFolder folder;
    DiagHost host(folder, broker.port(), broker.port(), pki_.ca_file(), 120);
    int running = host.Send("operation=brkhttp");
    ASSERT_GE(running, 0);
    ASSERT_TRUE(broker.Holds(10000));
    int waiting[] = {host.Send(TwelveBrokerTests()), host.Send("operation=brkhttp")};
    for (int fd : waiting) ASSERT_GE(fd, 0);
    int partial = vmk_peers::ConnectLoopback(kHostPort);
    ASSERT_GE(partial, 0);
    ASSERT_EQ(0, platform::SendAll(partial, std::string("GET /?operation=brkhttp HTTP/1.0\r\n")));
    host.Signal(signal);
    // Each waiting client is told at once, while the running page still
    // waits on the broker (or, when the host had not read its request yet,
    // its connection is closed unanswered).
    for (int fd : waiting) {
      std::string answer = DiagHost::Answer(fd);
      if (!answer.empty()) {
        EXPECT_EQ(0u, answer.find("HTTP/1.0 503 Service Unavailable\r\n")) << answer;
      }
      EXPECT_EQ(std::string::npos, answer.find("Diagnostic result")) << answer;
    }
    broker.Release();
    EXPECT_NE(std::string::npos, DiagHost::Answer(running).find(Row("brkhttp", "200")));
    EXPECT_EQ(0, host.Wait(60));
    EXPECT_EQ(1u, broker.requests().size());
    EXPECT_EQ("", vmk_peers::ReadAll(partial));
    platform::CloseSocket(partial);
  }
}

// The host's page is "/", asked for with GET, with a query or without one,
// also in the absolute form that a proxy passes on. Anything else is
// answered by the host alone and runs nothing: a browser's "/favicon.ico"
// beside each page, HEAD (whose answer is a head alone) and OPTIONS.
TEST_F(QnDiagHostPeers, OnlyAGetOfThePageRunsTheModule) {
  vmk_peers::Broker broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  DiagHost host(host_folder_, broker.port(), broker.port(), pki_.ca_file());
  const std::string kNotFound = "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n";
  const std::string kNotAllowed = "HTTP/1.0 405 Method Not Allowed\r\nAllow: GET\r\n";
  const std::string kBad = "HTTP/1.0 400 Bad Request\r\n";
  const struct {
    const char* head;
    std::string answer_begins;
    std::string part;  // in the answer; "" for none
  } refused[] = {
      {"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", kNotFound,
       "<p>The host has no page &quot;/favicon.ico&quot;; its page is &quot;/&quot;.</p>"},
      {"GET /index.html?operation=brkhttp HTTP/1.0\r\n\r\n", kNotFound, "/index.html"},
      {"GET //?operation=brkhttp HTTP/1.0\r\n\r\n", kNotFound, "&quot;//&quot;"},
      {"GET http://127.0.0.1:8080/x?operation=brkhttp HTTP/1.1\r\n\r\n", kNotFound,
       "&quot;/x&quot;"},
      {"GET /%1b[2J\x01 HTTP/1.0\r\n\r\n", kNotFound, "&quot;/%1b[2J%01&quot;"},
      {"HEAD / HTTP/1.1\r\n\r\n", kNotAllowed, ""},
      {"OPTIONS * HTTP/1.1\r\n\r\n", kNotAllowed,
       "<p>The host answers GET requests only, not &quot;OPTIONS&quot;.</p>"},
      {"POST /?operation=brkhttp HTTP/1.0\r\nContent-Length: 0\r\n\r\n", kNotAllowed, "POST"},
      {"get / HTTP/1.0\r\n\r\n", kNotAllowed, "&quot;get&quot;"},
      {"GET /\r\n\r\n", kBad, "not of the form"},
      {"GET  / HTTP/1.0\r\n\r\n", kBad, "not of the form"},
      {"hello\r\n\r\n", kBad, "not of the form"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.head);
    const std::string answer = DiagHost::Answer(host.SendHead(c.head));
    EXPECT_EQ(0u, answer.find(c.answer_begins)) << answer;
    if (!c.part.empty()) {
      EXPECT_NE(std::string::npos, answer.find(c.part)) << answer;
    }
    const size_t body = answer.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, body) << answer;
    if (std::string(c.head).compare(0, 5, "HEAD ") == 0) {
      EXPECT_EQ(body + 4, answer.size()) << "a head alone:\n" << answer;
    } else {
      EXPECT_NE(std::string::npos, answer.find("\r\nContent-Length: " +
                                               std::to_string(answer.size() - body - 4) + "\r\n"))
          << answer;
    }
  }
  EXPECT_EQ(0u, broker.requests().size()) << "the module ran for " << broker.requests()[0].request_line;

  const char* pages[] = {
      "GET /?operation=brkhttp HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n",
      "GET http://127.0.0.1:8080/?operation=brkhttp HTTP/1.1\r\n\r\n",
      "GET HTTP://127.0.0.1:8080?operation=brkhttp HTTP/1.0\r\n\r\n",
  };
  for (const char* head : pages) {
    SCOPED_TRACE(head);
    const std::string page = DiagHost::Answer(host.SendHead(head));
    EXPECT_NE(std::string::npos, page.find(Row("brkhttp", "200"))) << page;
  }
  EXPECT_EQ(3u, broker.requests().size());
  // Without a query the page is the whole connectivity test, which asks the
  // broker too.
  const std::string page = DiagHost::Answer(host.SendHead("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_NE(std::string::npos, page.find("<td>Broker</td><td>Successful</td>")) << page;
  ASSERT_TRUE(host.Running()) << host.Ending();
}

using vmk_testing::SharedObjectsNamed;

// A page that waits on a peer that never answers keeps the host no longer
// than 5 s after the first stop request, and a second request ends it at
// once; the host ends by the signal. The page that waits its turn gets 503
// at the first request, the running page's client a 503 page when the host
// ends, and no named object is left behind.
TEST_F(QnDiagHostPeers, AStopEndsTheHostWithin5sWhateverThePageWaitsOnAndASecondAtOnce) {
  const struct {
    int first, second;  // 0: no second request
  } cases[] = {{SIGINT, 0}, {SIGINT, SIGINT}, {SIGHUP, SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ", then " + std::to_string(c.second));
    HostilePeer silent(HostilePeer::Act::kNeverRead);
    Start(silent, false);
    const std::string prefix = "diagend" + std::to_string(getpid()) + "s" +
                               std::to_string(c.first) + "." + std::to_string(c.second) + "-";
    vmk_testing::ScopedEnv objects("VMK_OBJECT_PREFIX", prefix);
    vmk_testing::ScratchFolder folder;
    // "RecvTimeout" at its default: the broker test would wait for minutes.
    DiagHost host(folder, silent.port(), silent.port(), pki_.ca_file(), 30);
    int running = host.Send("operation=brkhttp");
    ASSERT_GE(running, 0);
    ASSERT_TRUE(vmk_testing::WaitUntil([&] { return silent.accepted() >= 1; }, 10000));
    int waiting = host.Send("operation=brkhttp");
    ASSERT_GE(waiting, 0);
    // Time for the host to read the waiting request; had it not, the
    // connection is closed unanswered.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(SharedObjectsNamed(prefix).empty()) << "the host holds its log mutex";

    const auto stopped = std::chrono::steady_clock::now();
    host.Signal(c.first);
    std::string answer = DiagHost::Answer(waiting);
    if (!answer.empty()) {
      EXPECT_EQ(0u, answer.find("HTTP/1.0 503 Service Unavailable\r\n")) << answer;
    }
    EXPECT_TRUE(host.Running()) << "the running page may finish";
    if (c.second != 0) host.Signal(c.second);
    EXPECT_EQ(-1, host.Wait(20));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    const int ended_by = c.second != 0 ? c.second : c.first;
    EXPECT_EQ("killed by signal " + std::to_string(ended_by), host.Ending());
    if (c.second != 0) {
      EXPECT_LT(took, 3.0);
    } else {
      EXPECT_GT(took, 4.0);
      EXPECT_LT(took, 5 + 5.0);  // slack for a loaded machine
    }
    answer = DiagHost::Answer(running);
    EXPECT_EQ(0u, answer.find("HTTP/1.0 503 Service Unavailable\r\n")) << answer;
    EXPECT_NE(std::string::npos, answer.find("<p>The host stopped before the page was made.</p>"))
        << answer;
    EXPECT_EQ(SharedObjectsNamed(prefix), std::vector<std::string>{});
    EXPECT_NE(std::string::npos,
              host.Console().find("QnDiagHost: stopped at once, before every request was answered\n"))
        << host.Console();
  }
}

// The host started in the foreground of an interactive shell whose
// terminal window is closed: the hang-up comes as more than one SIGHUP
// (the shell passes its own on, and the terminal's group gets one as the
// shell ends), and it is one stop request. The host ends as after one
// Ctrl-C, with status 0 and no named object left; a page that runs
// meanwhile, whose broker answers 3 s after the close, still gets its
// result. What the host writes on the gone terminal ends nothing.
TEST_F(QnDiagHostPeers, AClosedTerminalIsOneStop) {
  for (bool page_running : {false, true}) {
    SCOPED_TRACE(page_running ? "a page running" : "idle");
    vmk_peers::HoldingBroker broker;
    ASSERT_TRUE(broker.start()) << broker.error();
    broker.Hold("CheckConnection");
    const std::string prefix =
        "diagterm" + std::to_string(getpid()) + (page_running ? "page-" : "idle-");
    vmk_testing::ScopedEnv objects("VMK_OBJECT_PREFIX", prefix);
    vmk_testing::ScratchFolder folder;
    PrepareFolder(folder, broker.port(), broker.port(), pki_.ca_file(), 30);
    vmk_testing::ScopedEnv registry("REGISTRY_FILE", folder.file("registry.reg"));
    vmk_testing::ShellWindow window(folder.path());
    ASSERT_TRUE(window.started());
    ASSERT_TRUE(window.RunJob({BinFolder() + "/QnDiagHost", std::to_string(kHostPort)}));
    ASSERT_TRUE(window.WaitShown("QnDiagHost: serving http://127.0.0.1:8080/")) << window.shown();
    int running = -1;
    if (page_running) {
      running = DiagHost::Send("operation=brkhttp");
      ASSERT_GE(running, 0);
      ASSERT_TRUE(broker.Holds(10000));
    }

    window.Close();
    if (page_running) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      broker.Release();
      const std::string page = DiagHost::Answer(running);
      EXPECT_NE(std::string::npos, page.find(Row("brkhttp", "200"))) << page;
    }
    EXPECT_EQ(0, window.JobStatus(20000));
    EXPECT_EQ(SharedObjectsNamed(prefix), std::vector<std::string>{});
  }
}

// A client that takes its page too slowly for the host to pass it all on
// before the forced end gets a reset, not an end that would make the part
// it has look like the whole page.
TEST_F(QnDiagHostPeers, AClientInTheMiddleOfItsPageAtTheForcedEndGetsAReset) {
  const uint16_t closed = vmk_peers::ClosedPort();
  ASSERT_NE(0, closed);
  DiagHost host(host_folder_, closed, closed, pki_.ca_file(), 30);
  // A page far larger than what the sockets between the module and the
  // client hold.
  constexpr size_t kPageBytes = 32u << 20;
  std::string line(254, 'p');
  line += '\n';
  std::string big;
  while (big.size() < kPageBytes) big += line;
  vmk_testing::WriteFileBytes(host_folder_.file("vclient/big.htx"), big);
  // A client that never reads, with a small receive buffer.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kHostPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  for (int attempt = 0; attempt < 100 && !connected; ++attempt) {
    connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(connected);
  // Nothing listens on port 80 of the test's own network: the test fails at
  // once and the page follows.
  ASSERT_EQ(0, platform::SendAll(fd, std::string("GET /?operation=http&server=127.0.0.1"
                                                 "&template=big.htx HTTP/1.0\r\n\r\n")));
  size_t ready = 0;
  ASSERT_EQ(0, platform::WaitReadable(&fd, 1, 10000, &ready)) << "the page has begun";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  host.Signal(SIGINT);
  EXPECT_EQ(-1, host.Wait(20));
  EXPECT_EQ("killed by signal " + std::to_string(SIGINT), host.Ending());
  size_t received = 0;
  char buffer[65536];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) received += static_cast<size_t>(n);
  const int error = errno;
  EXPECT_EQ(-1, n) << "a clean end after " << received << " bytes";
  EXPECT_EQ(ECONNRESET, error);
  EXPECT_LT(received, kPageBytes);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) { return vmk_peers::RunTestsInOwnNetwork(argc, argv); }
