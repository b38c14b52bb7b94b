// The service object in the test process, for what the broker's one-line
// replies cannot carry: a proxy port list split at line feeds, a client
// that is the one asking but does not take the socket, and the user after a
// login module that gives no user object.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "meeting/common/QnDevice.h"
#include "meeting/common/QnLookupTable.h"
#include "meeting/common/tests/test_support.h"
#include "meeting/deskbridge/CDeskbridge.h"
#include "meeting/deskbridge/vzChannelLayout.h"
#include "platform/host_info.h"
#include "platform/socket_handover.h"
#include "platform/sockets.h"
#include "tests/support/testing_scratch.h"
#include "tests/peers/ds_proxy.h"
#include "tests/peers/echo_host.h"

namespace {

// Each test installs a local QnDevice, builds a CDeskbridge on it and calls the service directly,
// so status, reply and slots can be read from the object itself. The two hand-over tests write
// this process's id into the message block, which makes the test its own client; a second thread
// plays the receiving end while the connect call runs on the test's thread. The device is declared
// before the service, so it outlives it, and the global pointer to it is cleared before the test
// returns.
class ServiceTest : public MeetingTest {};

// The list becomes "0,<closed>\n<proxy>": the 0 gives no attempt, the closed port fails, and the
// port after the line feed connects.
TEST_F(ServiceTest, ProxyPortsSplitAtCommasAndLineFeedsAndZeroIsSkipped) {
  WriteSettings({"LogLevel=4", "UserSID=u1", "RecvTimeout=5"});
  vmk_peers::DsProxy proxy;
  ASSERT_TRUE(proxy.start());
  // Started and stopped only to get a port number on which nothing listens any more.
  vmk_peers::EchoHost gone;
  ASSERT_TRUE(gone.start());
  std::string closed = std::to_string(gone.port());
  gone.stop();

  QnDevice device;
  SetDeskbridgeDevice(&device);
  CDeskbridge service;
  ASSERT_TRUE(service.IsInitOk());
  // This process asks, and takes the socket itself.
  vzChannel::WriteUInt32(service.Block(), vzChannel::kProcessIdOffset,
                         static_cast<uint32_t>(platform::CurrentProcessId()));
  // Listening starts before the connect, so the hand-over finds its receiver whenever it comes.
  auto receiver = platform::SocketReceiver::Listen();
  ASSERT_TRUE(receiver);
  platform::Socket taken = platform::kNoSocket;
  std::thread taker([&] { taken = receiver->Receive(10000); });

  QnLookupTable request;
  std::string ports = "0," + closed + "\n" + std::to_string(proxy.port());
  bool connected = service.ConnectToDsProxies("127.0.0.1", ports.c_str(), CDeskbridge::kProxyJoin,
                                              &request, 9);
  // Joined before the first assertion: a failed ASSERT returns from the test, and destroying a
  // joinable thread would end the process. The join also makes `taken` safe to read.
  taker.join();
  ASSERT_TRUE(connected) << service.GetReply();
  ASSERT_NE(platform::kNoSocket, taken);
  EXPECT_EQ(200, service.GetStatus());
  // The socket number in the reply is the one the receiver got.
  EXPECT_EQ("qnstatus=200&origin=varzo&offset=0&result=success!&method=dsproxy&socket=" +
                std::to_string(taken),
            std::string(service.GetReply()));
  // One request in all; the 9 passed above arrives as shareddesktopSID, and u1 comes from the
  // settings.
  ASSERT_EQ(1u, proxy.requests().size());
  EXPECT_NE(std::string::npos,
            proxy.requests()[0].head.find("/VzDsProxy?operation=join&userSID=u1&shareddesktopSID=9\n"));

  std::string attempts;
  for (const std::string& line : MainLogTexts())
    if (line.find("Attempting to ConnectToDsProxy") != std::string::npos) attempts += line + "\n";
  EXPECT_EQ("Attempting to ConnectToDsProxy 127.0.0.1 on port " + closed +
                " Connection type=1\nAttempting to ConnectToDsProxy 127.0.0.1 on port " +
                std::to_string(proxy.port()) + " Connection type=1\n",
            attempts);
  platform::CloseSocket(taken);
  SetDeskbridgeDevice(nullptr);
  proxy.stop();
}

TEST_F(ServiceTest, AClientThatDoesNotTakeTheSocketGetsTheDuplicationReply) {
  WriteSettings({"LogLevel=4", "UserSID=u1", "RecvTimeout=5"});
  // Set before the hand-over path is asked for and bound below.
  vmk_testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir_);
  vmk_peers::EchoHost echo;
  ASSERT_TRUE(echo.start());
  vmk_peers::DsProxy proxy;
  ASSERT_TRUE(proxy.start());

  QnDevice device;
  SetDeskbridgeDevice(&device);
  CDeskbridge service;
  ASSERT_TRUE(service.IsInitOk());
  vzChannel::WriteUInt32(service.Block(), vzChannel::kProcessIdOffset,
                         static_cast<uint32_t>(platform::CurrentProcessId()));
  // This process listens where it takes sockets, so it passes as the client
  // that asked, but it closes every connection without taking the socket.
  const std::string path = platform::SocketHandoverPath(platform::CurrentProcessId());
  platform::Socket listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less leaves room for the ending zero, which the copy omits and the zeroed address
  // already holds.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size());
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, ::listen(listener, 4));

  // Three ways to obtain a socket, all ending in the same refused hand-over. The direct connect
  // words its error differently from the other two.
  struct Case {
    const char* kind;
    std::function<bool()> connect;
    std::string reply;
  } cases[] = {
      {"direct", [&] { return service.ConnectToVncHost("127.0.0.1", echo.port()); },
       "qnstatus=420&origin=varzo&result=fail&error=could not duplicate socket\n\n"},
      {"proxy",
       [&] {
         QnLookupTable request;
         return service.ConnectToDsProxy("127.0.0.1", proxy.port(), CDeskbridge::kProxyJoin,
                                         &request, 9);
       },
       "qnstatus=420&origin=varzo&result=failure to set duplicate socket!\n\n"},
      {"listen", [&] { return service.CreateHostSocket(0); },
       "qnstatus=420&origin=varzo&result=failure to set duplicate socket!\n\n"},
  };
  for (const Case& c : cases) {
    // The accept is bounded to ten seconds, so the join below returns even if the service never
    // connects.
    std::thread refuser([&] {
      platform::Socket taken = platform::AcceptSocket(listener, 10000);
      if (taken != platform::kNoSocket) platform::CloseSocket(taken);
    });
    bool connected = c.connect();
    // Ends this case's thread before the next starts, so each one accepts only its own case's
    // connection.
    refuser.join();
    EXPECT_FALSE(connected) << c.kind;
    EXPECT_EQ(420, service.GetStatus()) << c.kind;
    EXPECT_EQ(c.reply, std::string(service.GetReply())) << c.kind;
    // The slot came back.
    EXPECT_EQ(0, service.m_DsData.FindFreeSlot()) << c.kind;
  }
  platform::CloseSocket(listener);
  ::unlink(path.c_str());
  SetDeskbridgeDevice(nullptr);
  proxy.stop();
}

TEST_F(ServiceTest, ALoginModuleWithoutAUserLeavesTheUserOfTheSettings) {
  WriteSettings({"UserSID=55", "UserUID=uu5"});
  QnDevice device;
  SetDeskbridgeDevice(&device);
  for (const char* request : {"operation=login&standinnouser=1\n\n",
                              "operation=register&standinnouser=1\n\n"}) {
    // A new service for each request, so the user seen after the register can't be left over from
    // the login.
    CDeskbridge service;
    ASSERT_TRUE(service.IsInitOk());
    vzChannel::WriteText(service.Block(), vzChannel::kRequestOffset, vzChannel::kRequestSize,
                         request);
    service.ProcessMessage();
    ASSERT_EQ(200, service.GetStatus()) << request << service.GetReply();
    // Fatal, because the next lines read through the pointer.
    ASSERT_NE(nullptr, service.GetUser()) << request;
    EXPECT_STREQ("55", service.GetUser()->m_pUserSID) << request;
    EXPECT_STREQ("uu5", service.GetUser()->m_pUserUID) << request;
  }
  SetDeskbridgeDevice(nullptr);
}

}  // namespace
