/*
 * Checks the settings object against real ini files, both what it reads and the exact bytes it
 * leaves behind. Each test writes a file, or starts with none, and then asks the shared instance.
 * No test sets a path itself, so the fixture has to see to it that the instance reads the file
 * that Path("qln.ini") names.
 */
#include "meeting/common/QnSettings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "meeting/common/tests/test_support.h"

namespace {

class QnSettingsTest : public MeetingTest {};

struct TextDeleter {
  // The texts come from new char[], so the default deleter of unique_ptr<char>, which uses plain
  // delete, would not match.
  void operator()(char* p) const { delete[] p; }
};
using Text = std::unique_ptr<char, TextDeleter>;

TEST_F(QnSettingsTest, ReadsWithoutRegardToCaseTrimmedWithDefaults) {
  // The same key stands in another section first, so a search that ignored sections would return
  // "wrong".
  WriteFile(Path("qln.ini"),
            "[Other]\r\nBrokerIP=wrong\r\n[quillon]\r\n  brokerip =  10.0.0.5  \r\n"
            "Blank=\" \"\r\nEmpty=\r\nLogLevel=4x\r\nName=abc\r\n");
  QnSettings* s = QnSettings::GetInstance();
  char buffer[64];
  EXPECT_EQ(8, s->GetSetting("BROKERIP", "d", buffer, sizeof buffer, false));
  EXPECT_STREQ("10.0.0.5", buffer);
  EXPECT_EQ(1, s->GetSetting("Missing", "dflt", buffer, 2, false));
  EXPECT_STREQ("d", buffer) << "bounded to size-1 and terminated";
  s->GetSetting("Missing", buffer, sizeof buffer);
  EXPECT_STREQ("0", buffer);

  Text missing(s->GetSetting("Missing"));
  ASSERT_TRUE(missing);
  EXPECT_STREQ("0", missing.get());
  EXPECT_FALSE(Text(s->GetSetting("Blank"))) << "a single blank reads as no value";
  EXPECT_FALSE(Text(s->GetSetting("Empty")));

  // The value is "4x": reading stops at the first character that is not a digit.
  EXPECT_EQ(4, s->GetIntSetting("LogLevel", 0, false));
  EXPECT_EQ(5, s->GetIntSetting("NoSuchKey", 5, false));
  EXPECT_EQ(0, s->GetIntSetting("Name", 7, false)) << "no leading digits";
}

TEST_F(QnSettingsTest, AccessorsKeepTheirBounds) {
  std::string long_ip(100, '1');
  WriteSettings({"BrokerIP=" + long_ip, "BrokerPort=" + std::string(40, '8'), "AppIP=0"});
  QnSettings* s = QnSettings::GetInstance();
  char buffer[256];
  // The buffer has room for all 100 characters, so the cut at 63 comes from the key's own limit.
  EXPECT_EQ(63, s->GetBrokerIP(buffer, sizeof buffer));
  EXPECT_EQ(long_ip.substr(0, 63), buffer);
  EXPECT_EQ(31, s->GetBrokerPort(buffer, sizeof buffer));
  EXPECT_EQ(3, s->GetBrokerIP(buffer, 4)) << "a smaller caller buffer wins";
  s->GetAppIP(buffer, sizeof buffer);
  EXPECT_STREQ("0", buffer);
  s->GetFirewall(buffer, sizeof buffer);
  EXPECT_STREQ("0", buffer);
}

TEST_F(QnSettingsTest, WritesKeepTheRestOfTheFile) {
  WriteFile(Path("qln.ini"),
            "; settings of the client\r\n[Quillon]\r\nBrokerIP=1.2.3.4\r\nUserSID=old\r\n\r\n"
            "[Other]\r\nUserSID=untouched\r\n");
  QnSettings* s = QnSettings::GetInstance();
  // The key is found despite its case, and the line keeps the file's spelling "UserSID". The new
  // "usehttp" goes after the section's last entry, before the blank line.
  EXPECT_EQ(0, s->WriteSetting("usersid", "new value"));
  s->SetUseHttp();
  EXPECT_EQ(1, s->GetUseHttp());
  EXPECT_EQ(
      "; settings of the client\r\n[Quillon]\r\nBrokerIP=1.2.3.4\r\nUserSID=new value\r\n"
      "usehttp=1\r\n\r\n[Other]\r\nUserSID=untouched\r\n",
      ReadFile(Path("qln.ini")));
}

TEST_F(QnSettingsTest, WriteCreatesFileAndSection) {
  QnSettings* s = QnSettings::GetInstance();
  char buffer[32];
  s->GetUserUID(buffer, sizeof buffer);
  EXPECT_STREQ("0", buffer) << "a missing file reads as defaults";
  s->SetUserUID("u-1");
  EXPECT_EQ("[Quillon]\r\nUserUID=u-1\r\n", ReadFile(Path("qln.ini")));
  s->GetUserUID(buffer, sizeof buffer);
  EXPECT_STREQ("u-1", buffer);
}

TEST_F(QnSettingsTest, ProxyOverrideIsAPositiveNumber) {
  struct Case {
    const char* line;
    bool override_set;
  } cases[] = {{"ProxyOverride=1", true}, {"ProxyOverride=0", false}, {"ProxyOverride=-3", false},
               {"ProxyOverride=yes", false}, {"Other=1", false}};
  // The file is rewritten under the same instance, which also shows that no earlier value is kept.
  for (const Case& c : cases) {
    WriteSettings({c.line});
    EXPECT_EQ(c.override_set, QnSettings::GetInstance()->IsProxyOverride()) << c.line;
  }
}

}  // namespace
