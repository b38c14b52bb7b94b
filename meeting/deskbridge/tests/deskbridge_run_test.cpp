// Deskbridge end to end: the built library in its host program, each request
// from the client program (its own process, so that the hand-over's peer
// check is real), against the test broker, the login-module stand-ins, an
// echo host and scripted desktop-sharing proxies on loopback.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "meeting/deskbridge/tests/ds_run.h"
#include "tests/peers/clients.h"
#include "tests/peers/ds_proxy.h"
#include "tests/peers/echo_host.h"
#include "tests/peers/own_network.h"
#include "tests/peers/pki.h"
#include "tests/support/named_object_hooks.h"

namespace {

using vmk_peers::Reply;

const std::string kIds = kRunIdentifiers;

std::string Page(const std::string& page, const std::string& rest = "") {
  return "/omno/" + page + ".jsp?" + kIds + rest;
}

struct Case {
  std::vector<std::string> args;
  int status;
  std::string reply;
};

class DeskbridgeE2E : public DeskbridgeRunWithEcho {
 protected:
  // Each request of the table in turn, with its status and reply.
  void Expect(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      ClientResult r = Client(c.args);
      std::string shown = ::testing::PrintToString(c.args);
      ASSERT_TRUE(r.answered) << shown << "\n" << r.output;
      EXPECT_EQ(c.status, r.status) << shown;
      EXPECT_EQ(c.reply, r.reply) << shown;
    }
  }
  std::string HostPid() const { return std::to_string(host_.pid()); }
};

TEST_F(DeskbridgeE2E, RequestsThatNeedNeitherBrokerNorModule) {
  ASSERT_TRUE(StartHost()) << host_.Errors();
  std::string alias32(32, 'a');
  Expect({
      {{"--raw", "operation=login"}, 455, "Malformed Request.\n\n"},
      {{"--raw", "client=vzdesktop\n\n"}, 455, "Malformed Request.\n\n"},
      {{"operation=connectx"}, 455, "Unknown Request.\n\n"},
      {{"operation="}, 455, "Unknown Request.\n\n"},
      {{"operation=CheckDeviceInit"}, 404, "qnstatus=404\n\n"},
      {{"operation=shutdownvarzo"}, 200, "qnstatus=200\n\n"},
      {{"operation=stophosting"}, 500, "Disconnect did no recieve offset value!!!!\n\n"},
      // A slot that holds no socket: the error of its close.
      {{"operation=stophosting", "offset=0"}, 500, "closesocket failed due to error code 9\n\n"},
      {{"operation=disconnect", "offset=128"}, 500,
       "Disconnect did no recieve offset value!!!!\n\n"},
      {{"operation=disconnect", "offset=-1"}, 500,
       "Disconnect did no recieve offset value!!!!\n\n"},
      {{"operation=stophosting", "offset=3x"}, 500,
       "Disconnect did no recieve offset value!!!!\n\n"},
      {{"operation=connect", "alias=" + alias32}, 455, "Malformed Request.\n\n"},
      {{"--raw", "operation=host&shareddesktopname=a\tb&port=5900\n\n"}, 455,
       "Malformed Request.\n\n"},
  });
  // Nothing of these reached the broker.
  EXPECT_TRUE(BrokerTargets().empty());
  EXPECT_EQ(0, StopHost());
  EXPECT_NE(std::string::npos, host_.Output().find("stopped"));
}

TEST_F(DeskbridgeE2E, LoginsAreCountedAndOnlyTheLastLogoutCallsTheModule) {
  ASSERT_TRUE(StartHost()) << host_.Errors();
  const std::string welcome =
      "qnstatus=200&alias=guest&fullname=Guest&brokerstatus=200&login=guest&username=guest"
      "&domainip=127.0.0.1\n\n";
  Expect({
      {{"operation=login", "client=vzdesktop", "usehttp=1"}, 200, welcome},
      {{"operation=checkdeviceinit"}, 200, "qnstatus=200\n\n"},
      {{"operation=LOGIN", "client=vncviewer"}, 200, "status=200&info=AlreadyLoggedIn"},
      {{"operation=register"}, 200, "status=200&info=AlreadyLoggedIn"},
      {{"operation=logout", "client=vncviewer"}, 200, "qnstatus=200\n\n"},
      {{"operation=logout"}, 200, "qnstatus=200\n\n"},
      {{"operation=logout"}, 200, "qnstatus=200\n\n"},
      // One logout too many: the count stays at 0.
      {{"operation=logout"}, 200, "qnstatus=200\n\n"},
  });
  std::vector<std::string> queries;
  for (const std::string& line : ModuleTrace())
    if (line.rfind("query ", 0) == 0) queries.push_back(line);
  // The login goes with its pairs less the blank line, and the application;
  // the second login, the register and the logouts before the last only
  // count.
  ASSERT_EQ(3u, queries.size()) << ::testing::PrintToString(ModuleTrace());
  EXPECT_EQ("query QnLoginModule operation=login&client=vzdesktop&usehttp=1&appSID=7",
            queries[0]);
  EXPECT_NE(std::string::npos, ReadFile(Path("qln.ini")).find("usehttp=1"));
  EXPECT_EQ("query QnLoginModule action=O&appSID=7", queries[1]);
  EXPECT_EQ("query QnLoginModule action=O&appSID=7", queries[2]);
  // No count went below 0: the next login goes to the module again.
  Expect({{{"operation=login"}, 200, welcome}});
}

TEST_F(DeskbridgeE2E, ModuleRepliesBecomeStatusAndReply) {
  ASSERT_TRUE(StartHost()) << host_.Errors();
  Expect({
      // No "brokerstatus": status 0 and empty values, and no one logged in.
      {{"operation=login", "standinreply=qnstatus%3D200%26username%3Dx%0A%0A"}, 0,
       "qnstatus=&alias=x&fullname=&brokerstatus=&login=&username=x&domainip=\n\n"},
      {{"operation=login", "standinreply=brokerstatus%3D401%0A%0A"}, 401,
       "qnstatus=401&alias=&fullname=&brokerstatus=401&login=&username=&domainip=\n\n"},
      // A reply that would not fit the reply area is not cut.
      {{"operation=login", "standinreply=username%3D" + std::string(250, 'u') + "%0A%0A"}, 500,
       "qnstatus=500&origin=varzo&result=reply too long.\n\n"},
      {{"operation=checkdeviceinit"}, 404, "qnstatus=404\n\n"},
      // registerapp sets only the status: the earlier client's reply is gone.
      {{"operation=registerapp", "standinreply=qnstatus%3D201%0A%0A"}, 201, ""},
      // A register without "brokerstatus" takes "qnstatus".
      {{"operation=register",
        "standinreply=qnstatus%3D409%26alias%3Db%26loginstatus%3D2%26email%3De%40x%0A%0A"},
       409, "qnstatus=409&alias=b&fullname=&loginstatus=2&password=&password2=&email=e@x"},
      {{"operation=register",
        "standinreply=brokerstatus%3D200%26alias%3Db%26fullname%3DBee%26password%3Dp1"
        "%26password2%3Dp2%26useruid%3Duu9%26usersid%3D77%0A%0A"},
       200, "qnstatus=200&alias=b&fullname=Bee&loginstatus=&password=p1&password2=p2&email="},
      {{"operation=checkdeviceinit"}, 200, "qnstatus=200\n\n"},
  });
  // The registered user's identifiers went into the settings.
  std::string settings = ReadFile(Path("qln.ini"));
  EXPECT_NE(std::string::npos, settings.find("UserSID=77")) << settings;
  EXPECT_NE(std::string::npos, settings.find("UserUID=uu9")) << settings;
}

TEST_F(DeskbridgeE2E, MissingLoginModuleAnswers500NamingIt) {
  // A program folder with the host and the library but no login modules.
  std::string bin = Path("bin");
  std::filesystem::create_directory(bin);
  for (const char* file : {"ds_host", "libDeskbridge.so", "libsealbox.so"})
    std::filesystem::copy_file(BinDir() + "/" + file, bin + "/" + file);
  ASSERT_TRUE(StartHost(bin)) << host_.Errors();
  Expect({
      {{"operation=login"}, 500,
       "qnstatus=500&origin=varzo&result=module QnLoginModule.dll not available.\n\n"},
      {{"operation=registerapp"}, 500,
       "qnstatus=500&origin=varzo&result=module QnVzModule.dll not available.\n\n"},
  });
}

TEST_F(DeskbridgeE2E, ConnectHandsOverAWorkingSocketAndTellsTheBroker) {
  broker_.answer("SharedDesktopHostRequest",
                 Reply::Broker("200", "directconnect=1&hostgateway=127.0.0.1&hostport=" +
                                          std::to_string(echo_.port()) +
                                          "&shareddesktopsid=42&shareddesktopname=desk"));
  ASSERT_TRUE(StartHost()) << host_.Errors();
  // The client holds its slot while it runs.
  Program holder;
  ClientResult r =
      StartHolder({"--exchange", "hello through the slot", "operation=connect", "alias=bob"}, &holder);
  ASSERT_TRUE(r.answered) << r.output;
  EXPECT_EQ(200, r.status);
  ASSERT_GE(r.socket, 0) << r.output;
  EXPECT_EQ("qnstatus=200&origin=varzo&offset=0&result=success!&processid=" + HostPid() +
                "&socket=" + std::to_string(r.socket) +
                "&shareddesktopname=desk&shareddesktopsid=42",
            r.reply);
  EXPECT_EQ(r.socket, r.array);
  EXPECT_EQ("hello through the slot", r.received);
  ASSERT_TRUE(broker_.wait_for_requests(2));
  EXPECT_EQ((std::vector<std::string>{Page("SharedDesktopHostRequest", "&alias=bob"),
                                      Page("SharedDesktopJoin",
                                           "&alias=bob&shareddesktopname=desk")}),
            BrokerTargets());

  Expect({{{"operation=disconnect", "offset=0", "alias=bob", "shareddesktopname=desk",
            "shareddesktopsid=42"},
           200, "success!\n\n"},
          {{"operation=disconnect", "offset=0"}, 500,
           "closesocket failed due to error code 9\n\n"}});
  ASSERT_TRUE(broker_.wait_for_requests(3));
  EXPECT_EQ(Page("SharedDesktopLeave", "&alias=bob&shareddesktopname=desk&shareddesktopsid=42"),
            BrokerTargets()[2]);
}

// The broker's reply to a connect may come with its head in pieces, on a
// connection that the broker keeps open: the connect goes on as if the
// reply had come whole.
TEST_F(DeskbridgeE2E, AConnectWhoseBrokerReplyHeadComesApartSucceeds) {
  const std::string body = vmk_peers::BrokerBody(
      "200", "directconnect=1&hostgateway=127.0.0.1&hostport=" + std::to_string(echo_.port()) +
                 "&shareddesktopsid=42&shareddesktopname=desk");
  const std::string whole = "HTTP/1.1 200 OK\r\nServer: pieces\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_TRUE(StartHost()) << host_.Errors();
  for (const vmk_peers::SplitReply& split : vmk_peers::HeadSplits(whole)) {
    SCOPED_TRACE(split.what);
    broker_.answer("SharedDesktopHostRequest", split.reply, 1);
    ClientResult r = Client({"--exchange", "ping", "operation=connect", "alias=bob"});
    ASSERT_TRUE(r.answered) << r.output;
    EXPECT_EQ(200, r.status) << r.reply;
    EXPECT_EQ(0u, r.reply.find("qnstatus=200&origin=varzo&offset=")) << r.reply;
    EXPECT_NE(std::string::npos, r.reply.find("&shareddesktopname=desk&shareddesktopsid=42"))
        << r.reply;
    EXPECT_EQ("ping", r.received);
  }
}

TEST_F(DeskbridgeE2E, AHandOverWhoseReplyDoesNotFitGivesItsSlotBack) {
  const std::string direct =
      "directconnect=1&hostgateway=127.0.0.1&hostport=" + std::to_string(echo_.port());
  broker_.answer("SharedDesktopHostRequest",
                 Reply::Broker("200", direct + "&shareddesktopname=" + std::string(440, 'n')), 1);
  broker_.answer("SharedDesktopStart",
                 Reply::Broker("200", "shareddesktopname=" + std::string(440, 'n')), 1);
  broker_.set_fallback(Reply::Broker("200", direct));
  ASSERT_TRUE(StartHost()) << host_.Errors();
  Expect({{{"operation=connect", "alias=bob"}, 500,
           "qnstatus=500&origin=varzo&result=reply too long.\n\n"},
          {{"operation=host", "port=0"}, 500,
           "qnstatus=500&origin=varzo&result=reply too long.\n\n"}});
  // Both slots came back, and no join was told for the failed connect.
  ClientResult r = Client({"--exchange", "ping", "operation=connect", "alias=bob"});
  EXPECT_NE(std::string::npos, r.reply.find("&offset=0&")) << r.reply;
  EXPECT_EQ("ping", r.received);
  ASSERT_TRUE(broker_.wait_for_requests(4));
  std::vector<std::string> targets = BrokerTargets();
  ASSERT_EQ(4u, targets.size()) << ::testing::PrintToString(targets);
  EXPECT_EQ(0u, targets[3].find("/omno/SharedDesktopJoin.jsp?")) << targets[3];
}

TEST_F(DeskbridgeE2E, ConnectFollowsTheBrokersRoute) {
  vmk_peers::DsProxy proxy;
  ASSERT_TRUE(proxy.start());
  std::string echo = std::to_string(echo_.port());
  std::string closed = std::to_string(vmk_peers::ClosedPort());
  struct Route {
    std::string details;
    int status;
    std::string reply_start;
  } routes[] = {
      // landetect set: the host's own address; "0": the gateway.
      {"directconnect=1&landetect=1&hostip=127.0.0.1&hostgateway=10.255.255.1&hostport=" + echo,
       200, "qnstatus=200&origin=varzo&offset=0&result=success!&processid="},
      {"directconnect=1&landetect=0&hostip=10.255.255.1&hostgateway=127.0.0.1&hostport=" + echo,
       200, "qnstatus=200&origin=varzo&offset=0&result=success!&processid="},
      {"service=reflectorport&reflectorip=127.0.0.1&reflectorport=" + echo, 200,
       "qnstatus=200&origin=varzo&offset=0&result=success!&processid="},
      {"directconnect=1&hostgateway=127.0.0.1&hostport=" + closed, 421,
       "qnstatus=421&origin=varzo&result=Unable to connect.\n\n"},
      {"directconnect=1&hostgateway=no.such.host.invalid&hostport=" + echo, 421,
       "qnstatus=421&origin=varzo&result=gethostbyname failed for no.such.host.invalid.\n\n"},
      // Through the proxies of the list that "service" names; "0" is skipped
      // and a port that refuses moves on to the next.
      {"service=vzports&reflectorip=127.0.0.1&vzports=0," + closed + "," +
           std::to_string(proxy.port()) + "&shareddesktopsid=42",
       200, "qnstatus=200&origin=varzo&offset=0&result=success!&method=dsproxy&socket="},
      {"reflectorip=127.0.0.1&proxymgrports=" + std::to_string(proxy.port()), 200,
       "qnstatus=200&origin=varzo&offset=0&result=success!&method=dsproxy&socket="},
      // No port to try at all.
      {"reflectorip=127.0.0.1", 421, "qnstatus=421&origin=varzo&result=Unable to connect.\n\n"},
      {"reflectorip=127.0.0.1&proxymgrports=0", 421,
       "qnstatus=421&origin=varzo&result=Unable to connect.\n\n"},
  };
  // Each route is one broker answer, in order.
  for (const Route& route : routes)
    broker_.answer("SharedDesktopHostRequest", Reply::Broker("200", route.details), 1);
  broker_.answer("SharedDesktopHostRequest", Reply::Broker("404"), 1);
  broker_.answer("SharedDesktopHostRequest", Reply::Raw("HTTP/1.0 200 OK\r\n\r\nnot a broker"), 1);
  ASSERT_TRUE(StartHost()) << host_.Errors();
  for (const Route& route : routes) {
    // The client holds a slot that it got while it runs.
    Program holder;
    ClientResult r = StartHolder({"--exchange", "ping", "operation=connect", "alias=bob"}, &holder);
    ASSERT_TRUE(r.answered) << route.details << "\n" << r.output;
    EXPECT_EQ(route.status, r.status) << route.details;
    EXPECT_EQ(route.reply_start, r.reply.substr(0, route.reply_start.size())) << route.details;
    if (route.status == 200) {
      EXPECT_EQ("ping", r.received) << route.details;
      // Every slot goes back, so that the next route gets slot 0 again.
      ClientResult closed_slot = Client({"operation=disconnect", "offset=0"});
      EXPECT_EQ(200, closed_slot.status);
      holder.Stop(SIGKILL, 10000);
    } else {
      EXPECT_EQ(-1, r.socket) << route.details;
    }
  }
  Expect({{{"operation=connect", "alias=bob"}, 404, "origin=broker&qnstatus=404\n\n"},
          {{"operation=connect", "alias=bob"}, 500, "origin=broker&qnstatus=500\n\n"}});
  // The proxy was asked to join with the user and the desktop.
  std::vector<vmk_peers::Request> asked = proxy.requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_NE(std::string::npos,
            asked[0].head.find("/VzDsProxy?operation=join&userSID=0&shareddesktopSID=42\n"))
      << asked[0].head;
  proxy.stop();
}

TEST_F(DeskbridgeE2E, ProxyAnswersThatEndTheConnection) {
  vmk_peers::DsProxy proxy;
  ASSERT_TRUE(proxy.start());
  proxy.answer("VzDsProxy", Reply::Http("HTTP/1.0 200 OK", "403"), 1);
  proxy.answer("VzDsProxy", Reply::Raw(""), 1);
  proxy.answer("VzDsProxy", Reply::Raw(std::string(1024, 'x')), 1);
  proxy.answer("VzDsProxy", Reply::Http("HTTP/1.0 200 OK", "503 busy&qnstatus=200\r\nx"), 1);
  broker_.set_fallback(Reply::Broker(
      "200", "reflectorip=127.0.0.1&proxymgrports=" + std::to_string(proxy.port())));
  ASSERT_TRUE(StartHost()) << host_.Errors();
  Expect({
      {{"operation=connect", "alias=bob"}, 403,
       "qnstatus=403&origin=dsproxy&dsproxy returned failure 403.\n\n"},
      {{"operation=connect", "alias=bob"}, 0,
       "qnstatus=&origin=dsproxy&dsproxy returned failure .\n\n"},
      {{"operation=connect", "alias=bob"}, 421,
       "qnstatus=421&origin=varzo&result=Failed on read from dsproxy.\n\n"},
      // The proxy's text cannot add pairs or lines to the reply.
      {{"operation=connect", "alias=bob"}, 503,
       "qnstatus=503 busy qnstatus=200  x&origin=dsproxy&dsproxy returned failure 503 busy "
       "qnstatus=200  x.\n\n"},
  });
  // Every failure gave its slot back.
  ClientResult r = Client({"--exchange", "after", "operation=connect", "alias=bob"});
  EXPECT_EQ(200, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.reply.find("&offset=0&")) << r.reply;
  EXPECT_EQ("after", r.received);
  proxy.stop();
}

TEST_F(DeskbridgeE2E, HostListensOnTheRequestedPortUntilStopHosting) {
  uint16_t port = vmk_peers::ClosedPort();
  // The hosting, a second one on the same port and one on a port that
  // another program holds.
  broker_.answer("SharedDesktopStart",
                 Reply::Broker("200", "shareddesktopsid=7&shareddesktopname=mine"), 3);
  ASSERT_TRUE(StartHost()) << host_.Errors();
  // The client holds its slot while it runs.
  Program client;
  ASSERT_TRUE(StartClient({"--hold", "--timeout", "60000", "--accept", "--exchange", "frame",
                           "operation=host", "shareddesktopname=mine",
                           "port=" + std::to_string(port)},
                          &client));
  // A viewer connects to the handed-over listening socket.
  int viewer = ConnectViewer(port);
  ASSERT_GE(viewer, 0);
  EXPECT_EQ("frame", vmk_peers::EchoRoundTrip(viewer, "frame").substr(0, 5));
  close(viewer);
  ClientResult r = AwaitHolding(&client);
  ASSERT_TRUE(r.answered) << r.output << client.Errors();
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("qnstatus=200&origin=varzo&offset=0&result=success!&method=listen&socket=" +
                std::to_string(r.socket) + "\n\n&shareddesktopsid=7&shareddesktopname=mine",
            r.reply);
  EXPECT_EQ(r.socket, r.array);
  EXPECT_EQ((std::vector<std::string>{
                Page("SharedDesktopStart", "&shareddesktopname=mine&port=" + std::to_string(port))}),
            BrokerTargets());

  // The service still holds the port: a second host on it is refused and
  // gives its slot back.
  Expect({{{"operation=host", "port=" + std::to_string(port)}, 423,
           "qnstatus=423&origin=varzo&result=Unable to bind socket.\n\n"},
          {{"operation=host", "port=" + std::to_string(echo_.port())}, 423,
           "qnstatus=423&origin=varzo&result=Unable to bind socket.\n\n"},
          {{"operation=stophosting", "offset=1"}, 500,
           "closesocket failed due to error code 9\n\n"},
          {{"operation=stophosting", "offset=0"}, 200, "success!\n\n"},
          {{"operation=stophosting", "offset=0"}, 500,
           "closesocket failed due to error code 9\n\n"}});

  broker_.answer("SharedDesktopStart", Reply::Broker("403"), 1);
  broker_.answer("SharedDesktopStart", Reply::Raw("HTTP/1.0 200 OK\r\n\r\nno broker here"), 1);
  Expect({{{"operation=host", "port=1"}, 403, "qnstatus=403&origin=broker\n\n"},
          {{"operation=host", "port=1"}, 450, "qnstatus=450&origin=broker\n\n"}});
}

TEST_F(DeskbridgeE2E, HostBehindAFirewallGoesThroughTheProxy) {
  vmk_peers::DsProxy proxy;
  ASSERT_TRUE(proxy.start());
  broker_.answer("SharedDesktopStart",
                 Reply::Broker("200", "firewall=n&reflectorip=127.0.0.1&proxymgrports=" +
                                          std::to_string(proxy.port()) +
                                          "&shareddesktopsid=7&shareddesktopname=mine"));
  ASSERT_TRUE(StartHost()) << host_.Errors();
  ClientResult r = Client({"--exchange", "stream", "operation=host", "shareddesktopname=mine",
                           "port=5900", "threshold=5", "password=s3cret"});
  ASSERT_TRUE(r.answered) << r.output;
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("qnstatus=200&origin=varzo&offset=0&result=success!&method=dsproxy&socket=" +
                std::to_string(r.socket) + "&shareddesktopsid=7&shareddesktopname=mine",
            r.reply);
  EXPECT_EQ("stream", r.received);
  std::vector<vmk_peers::Request> asked = proxy.requests();
  ASSERT_EQ(1u, asked.size());
  EXPECT_NE(std::string::npos,
            asked[0].head.find(
                "/VzDsProxy?operation=host&shareddesktopSID=7&userSID=0&threshold=5&tok=s3cret\n"))
      << asked[0].head;
  // The hosting password never reaches the log.
  EXPECT_EQ(std::string::npos, ReadFile(Path("QnDebug.log")).find("s3cret"));
  proxy.stop();
}

TEST_F(DeskbridgeE2E, SlotsRunOutAfter128AndComeBackOneByOne) {
  broker_.set_fallback(Reply::Broker("200", "directconnect=1&hostgateway=127.0.0.1&hostport=" +
                                                std::to_string(echo_.port())));
  ASSERT_TRUE(StartHost()) << host_.Errors();
  // 128 clients that hold their slots while they run.
  std::vector<std::unique_ptr<Program>> holders;
  for (int i = 0; i < 128; ++i) {
    holders.push_back(std::make_unique<Program>());
    ClientResult r = StartHolder({"operation=connect", "alias=bob"}, holders.back().get());
    ASSERT_EQ(200, r.status) << i << "\n" << r.output;
    ASSERT_NE(std::string::npos, r.reply.find("&offset=" + std::to_string(i) + "&")) << r.reply;
  }
  Expect({{{"operation=connect", "alias=bob"}, 422,
           "qnstatus=422&origin=varzo&result=Unable to acquire socket.\n\n"},
          {{"operation=stophosting", "offset=5"}, 200, "success!\n\n"}});
  ClientResult r = Client({"operation=connect", "alias=bob"});
  EXPECT_NE(std::string::npos, r.reply.find("&offset=5&")) << r.reply;
}

TEST_F(DeskbridgeE2E, TheSocketGoesOnlyToTheProcessThatAsked) {
  broker_.set_fallback(Reply::Broker("200", "directconnect=1&hostgateway=127.0.0.1&hostport=" +
                                                std::to_string(echo_.port())));
  ASSERT_TRUE(StartHost()) << host_.Errors();
  const std::string refused =
      "qnstatus=420&origin=varzo&result=OpenProcess failed w/ last error=1!\n\n";
  // The request names another process (this test program); the client
  // answers where that process would, and is refused.
  std::string me = std::to_string(getpid());
  Expect({{{"--pid", me, "--impersonate", "operation=connect", "alias=bob"}, 420, refused},
          // A process that takes no sockets at all.
          {{"--pid", "1", "operation=connect", "alias=bob"}, 420, refused}});
  // The slot came back each time.
  ClientResult r = Client({"operation=connect", "alias=bob"});
  EXPECT_NE(std::string::npos, r.reply.find("&offset=0&")) << r.reply;
}

TEST_F(DeskbridgeE2E, ChannelObjectsOfAnotherUserAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make an object of another user";
  std::string object = platform::test_hooks::ObjectFile("ds_Server_Msg_Send");
  ASSERT_FALSE(object.empty());
  {
    std::ofstream out(object);
  }
  ASSERT_EQ(0, chown(object.c_str(), 65534, 65534));
  ASSERT_EQ(0, chmod(object.c_str(), 0600));
  EXPECT_FALSE(StartHost());
  EXPECT_EQ(1, host_.Wait(10000));
  EXPECT_NE(std::string::npos, host_.Errors().find("the listener did not start"));
  std::vector<std::string> errors = Lines(Path("QnErrLog.log"));
  ASSERT_EQ(1u, errors.size()) << ::testing::PrintToString(errors);
  EXPECT_NE(std::string::npos, errors[0].find("ds_Server_Msg_Send")) << errors[0];
  std::remove(object.c_str());
}

TEST_F(DeskbridgeE2E, ProxyOnPort443IsRelayedOverTls) {
  VMK_REQUIRE_OWN_NETWORK();
  vmk_peers::TestPki pki(dir_);
  ASSERT_TRUE(pki.ok()) << pki.error();
  vmk_peers::DsProxy proxy;
  vmk_peers::ListenOptions options;
  options.port = 443;
  options.tls = &pki.server();
  ASSERT_TRUE(proxy.start(options)) << proxy.error();
  WriteRunSettings({"CAFile=" + pki.ca_file()});
  broker_.set_fallback(Reply::Broker("200", "reflectorip=127.0.0.1&proxymgrports=443"));
  ASSERT_TRUE(StartHost()) << host_.Errors();
  std::string big(20000, 'z');
  // Clients that hold their slots while they run.
  Program holders[2];
  int round = 0;
  for (const std::string& stream : {std::string("over tls"), big}) {
    ClientResult r =
        StartHolder({"--exchange", stream, "operation=connect", "alias=bob"}, &holders[round++]);
    ASSERT_EQ(200, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.reply.find("&method=dsproxy&socket=")) << r.reply;
    EXPECT_EQ(stream, r.received);
  }
  std::vector<vmk_peers::Request> asked = proxy.requests();
  ASSERT_EQ(2u, asked.size());
  EXPECT_TRUE(asked[0].tls);
  // Closing the slot ends its relay.
  Expect({{{"operation=stophosting", "offset=0"}, 200, "success!\n\n"}});
  EXPECT_EQ(0, StopHost());
  proxy.stop();
}

// The desktop-sharing walk-through of the README, with the stand-in broker
// started as there: a connect reaches the broker's echo desktop, and a
// disconnect, hosting and its end succeed.
TEST_F(DeskbridgeE2E, TheWalkThroughSucceedsWithTheStandInBroker) {
  VMK_REQUIRE_OWN_NETWORK();
  Program broker;
  ASSERT_TRUE(broker.Start("vmk_broker", {"8081"}, Path("vmk_broker")));
  for (int waited_ms = 0; waited_ms < 5000 && broker.Output().empty(); waited_ms += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(std::string::npos, broker.Output().find("vmk_broker: serving http://127.0.0.1:8081/"))
      << broker.Output() << broker.Errors();
  WriteRunSettingsFor(8081);
  ASSERT_TRUE(StartHost()) << host_.Errors();
  // The connecting client holds its slot while it runs, as in the walk-through.
  Program holder;
  ClientResult r = StartHolder({"--exchange", "hello", "operation=connect", "alias=bob"}, &holder);
  ASSERT_EQ(200, r.status) << r.output;
  EXPECT_EQ(0u, r.reply.find("qnstatus=200&origin=varzo&offset=0&result=success!&processid="))
      << r.reply;
  EXPECT_NE(std::string::npos, r.reply.find("&shareddesktopname=desktop&shareddesktopsid=1"))
      << r.reply;
  EXPECT_EQ("hello", r.received);
  Expect({{{"operation=disconnect", "offset=0", "alias=bob"}, 200, "success!\n\n"}});
  r = Client({"operation=host", "shareddesktopname=mine", "port=5900"});
  ASSERT_EQ(200, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.reply.find("&method=listen&")) << r.reply;
  Expect({{{"operation=stophosting", "offset=0"}, 200, "success!\n\n"}});
  EXPECT_EQ(0, StopHost());
  EXPECT_EQ(0, broker.Stop(SIGTERM, 5000));
}

}  // namespace

// The proxy on port 443 needs a network of the test's own; the whole
// program runs in it.
int main(int argc, char** argv) { return vmk_peers::RunTestsInOwnNetwork(argc, argv); }
