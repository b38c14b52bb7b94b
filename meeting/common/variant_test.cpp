// What differs between the Deskbridge and Netprobe builds of the shared code.
// This file is built into one test program per build.
#include <gtest/gtest.h>

#include <string>

#include "meeting/common/QnBuildVariant.h"
#include "meeting/common/QnDevice.h"
#include "meeting/common/QnLog.h"
#include "meeting/common/QnNetUtil.h"
#include "meeting/common/tests/test_support.h"

namespace {

class VariantTest : public MeetingTest {
 protected:
  bool IsDeskbridge() const { return std::string(kQnBuildVariant.library) == "Deskbridge"; }
};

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

TEST_F(VariantTest, ProxyOverrideTurnsTheBrowserProxyOffInDeskbridgeOnly) {
  WriteSettings({"ProxyOverride=1"});
  WriteRegistry(
      "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings]\r\n"
      "\"ProxyEnable\"=dword:00000001\r\n\"ProxyServer\"=\"proxy:8080\"\r\n");
  char server[256] = {};
  bool use_proxy = ReadIEProxySettings(server);
  EXPECT_STREQ("proxy:8080", server) << "copied in both builds";
  EXPECT_EQ(!IsDeskbridge(), use_proxy);
  QnDevice device;
  EXPECT_EQ(!IsDeskbridge(), device.IsProxyEnabled());

  WriteSettings({"ProxyOverride=0"});
  EXPECT_TRUE(ReadIEProxySettings(nullptr));
}

TEST_F(VariantTest, ErrorsAreCopiedToTheMainLogInNetprobeOnly) {
  WriteSettings({"LogLevel=3"});
  QnLog::GetInstance()->LogError("Bad reply", "500", "no body");
  EXPECT_EQ("Bad reply(ErrCode: 500 Details: no body)\r\n", ReadFile(Path("QnErrLog.log")));
  std::vector<std::string> expected;
  if (!IsDeskbridge()) expected = {"Bad reply: 500", "Bad reply: no body"};
  EXPECT_EQ(expected, MainLogTexts());
}

}  // namespace
