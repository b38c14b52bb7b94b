// The service object in the test process, for what a request leaves behind
// in the service and its device: a login the client was told had failed,
// and the close of a slot that holds no socket.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "meeting/common/QnDevice.h"
#include "meeting/common/tests/test_support.h"
#include "meeting/deskbridge/CDeskbridge.h"
#include "meeting/deskbridge/vzChannelLayout.h"
#include "tests/support/testing_scratch.h"

namespace {

constexpr int kDesktopSharingApp = 7;
const char kTooLong[] = "qnstatus=500&origin=varzo&result=reply too long.\n\n";

class ServiceStateTest : public MeetingTest {
 protected:
  void Request(CDeskbridge* service, const std::string& text) {
    vzChannel::WriteText(service->Block(), vzChannel::kRequestOffset, vzChannel::kRequestSize,
                         text.c_str());
    service->ProcessMessage();
  }
  std::vector<std::string> Queries() const {
    std::vector<std::string> queries;
    for (const std::string& line : Lines(Path("modules.trace")))
      if (line.rfind("query ", 0) == 0) queries.push_back(line);
    return queries;
  }
};

TEST_F(ServiceStateTest, ALoginToldItFailedLeavesNoSessionBehind) {
  WriteSettings({"LogLevel=4", "UserSID=0", "UserUID=uu5", "regAppSIDs=7"});
  vmk_testing::ScopedEnv trace("QN_MODULE_TRACE", Path("modules.trace"));
  // A successful login or registration whose reply does not fit.
  const std::string longName(300, 'u');
  struct Case {
    const char* module;
    std::string request;
    std::string reply;
  } cases[] = {
      {"QnLoginModule", "operation=login&client=vncviewer\n\n",
       "brokerstatus=200&username=" + longName + "&usersid=99\n\n"},
      {"QnVzModule", "operation=register\n\n",
       "brokerstatus=200&alias=" + longName + "&fullname=" + longName + "&usersid=99\n\n"},
  };
  for (const Case& c : cases) {
    std::remove(Path("modules.trace").c_str());
    QnDevice device;
    device.LoadRegAppSIDs();
    // The state a logout left.
    device.SetAppState(kDesktopSharingApp, 2);
    SetDeskbridgeDevice(&device);
    CDeskbridge service;
    ASSERT_TRUE(service.IsInitOk());
    const std::string replyFile = Path(std::string(c.module) + ".reply");
    WriteFile(replyFile, c.reply);
    Request(&service, c.request);
    std::remove(replyFile.c_str());
    EXPECT_EQ(500, service.GetStatus()) << c.module;
    EXPECT_EQ(kTooLong, std::string(service.GetReply())) << c.module;

    // Nothing of the login stayed: counts, application state, user, device.
    EXPECT_EQ(0, service.GetLoginCount(0)) << c.module;
    EXPECT_EQ(0, service.GetLoginCount(1)) << c.module;
    EXPECT_EQ(2, device.GetAppState(kDesktopSharingApp)) << c.module;
    EXPECT_EQ(nullptr, service.GetUser()) << c.module;
    EXPECT_FALSE(device.IsDeviceInitialized()) << c.module;
    EXPECT_EQ(std::string::npos, ReadFile(Path("qln.ini")).find("UserSID=99")) << c.module;
    // The module that made the session was told to end it.
    std::vector<std::string> queries = Queries();
    ASSERT_EQ(2u, queries.size()) << ::testing::PrintToString(queries);
    EXPECT_EQ("query QnLoginModule action=O&appSID=7", queries[1]) << c.module;

    // The next login goes to the module again.
    Request(&service, "operation=login\n\n");
    EXPECT_EQ(200, service.GetStatus()) << c.module;
    EXPECT_EQ(0u, std::string(service.GetReply()).find("qnstatus=200&alias=guest&"))
        << c.module << ": " << service.GetReply();
    EXPECT_EQ(3u, Queries().size()) << c.module;
    SetDeskbridgeDevice(nullptr);
  }
}

TEST_F(ServiceStateTest, ClosingASlotThatHoldsNoSocketAnswersTheClosingError) {
  WriteSettings({"LogLevel=4"});
  QnDevice device;
  SetDeskbridgeDevice(&device);
  CDeskbridge service;
  ASSERT_TRUE(service.IsInitOk());
  struct Case {
    int slot;
    const char* request;
  } cases[] = {{3, "operation=stophosting&offset=3\n\n"},
               {127, "operation=disconnect&offset=127&alias=bob\n\n"}};
  for (const Case& c : cases) {
    const int slot = c.slot;
    const char* request = c.request;
    // A number left in the socket array of the free slot.
    vzChannel::WriteInt32(service.m_DsData.m_pSocket, 4 * static_cast<size_t>(slot), 77);
    Request(&service, request);
    EXPECT_EQ(500, service.GetStatus()) << request;
    EXPECT_EQ("closesocket failed due to error code 9\n\n", std::string(service.GetReply()))
        << request;
    EXPECT_EQ(-1, vzChannel::ReadInt32(service.m_DsData.m_pSocket, 4 * static_cast<size_t>(slot)))
        << request;
    EXPECT_FALSE(service.m_DsData.IsInUse(slot)) << request;
  }
  EXPECT_EQ(0, service.m_DsData.FindFreeSlot());
  SetDeskbridgeDevice(nullptr);
}

}  // namespace
