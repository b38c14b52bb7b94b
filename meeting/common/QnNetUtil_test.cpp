/*
 * Checks the members of QnNetUtil that find out about the machine, and Encode64. Fixed UUID and
 * adapter sources are put in through the testing hooks, so exact results can be compared; where a
 * test sets no source of its own, only the form of the result is checked. Several tests also read
 * back what the code wrote to the log.
 */
#include "meeting/common/QnNetUtil.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "meeting/common/tests/test_support.h"
#include "platform/adapters.h"
#include "platform/uuid.h"

namespace {

class QnNetUtilTest : public MeetingTest {};

// 12 lower-case hexadecimal digits, optionally followed by "-loc".
bool IsDeviceUid(const std::string& uid) {
  if (uid.size() != 12 && !(uid.size() == 16 && uid.compare(12, 4, "-loc") == 0)) return false;
  for (size_t i = 0; i < 12; ++i)
    if (!std::isdigit(static_cast<unsigned char>(uid[i])) && (uid[i] < 'a' || uid[i] > 'f'))
      return false;
  return true;
}

bool IsDotted(const std::string& ip) {
  unsigned a, b, c, d;
  char tail;
  return std::sscanf(ip.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4;
}

// The bytes run from 0xa0 to 0xaf. The last six, 0xaa to 0xaf, are the node, so the expected
// identifier is "aaabacadaeaf".
platform::UuidSource FixedUuid(platform::UuidStatus status) {
  return [status](platform::Uuid* uuid) {
    for (int i = 0; i < 16; ++i) uuid->bytes[i] = static_cast<uint8_t>(0xa0 + i);
    return status;
  };
}

TEST_F(QnNetUtilTest, DeviceUidIsTheNodeOfASequentialUuid) {
  WriteSettings({"LogLevel=3"});
  char uid[32] = "unchanged";
  platform::SetUuidSourceForTesting(FixedUuid(platform::UuidStatus::Ok));
  EXPECT_EQ(0, QnNetUtil::CreateDeviceUID(uid));
  EXPECT_STREQ("aaabacadaeaf", uid);
  platform::SetUuidSourceForTesting(FixedUuid(platform::UuidStatus::LocalOnly));
  EXPECT_EQ(0, QnNetUtil::CreateDeviceUID(uid));
  EXPECT_STREQ("aaabacadaeaf-loc", uid);
  // Resets the buffer, which still holds the identifier from the step before; otherwise the check
  // below could not show that the call left it alone.
  std::strcpy(uid, "unchanged");
  platform::SetUuidSourceForTesting(FixedUuid(platform::UuidStatus::NoAddress));
  EXPECT_EQ(0, QnNetUtil::CreateDeviceUID(uid));
  EXPECT_STREQ("unchanged", uid);
  // Joining with line feeds lets one search check that the banner stands directly above the
  // message.
  std::vector<std::string> texts = MainLogTexts();
  std::string all;
  for (const auto& t : texts) all += t + "\n";
  EXPECT_NE(std::string::npos, all.find("UID: RPC_S_UUID_LOCAL_ONLY\n"));
  EXPECT_NE(std::string::npos,
            all.find("!!!======================================================================!!!\n"
                     "UID: RPC_S_UUID_NO_ADDRESS\n"));
  EXPECT_NE(std::string::npos, all.find("windows major version "));
}

TEST_F(QnNetUtilTest, DeviceUidOfThisMachine) {
  char uid[32] = {};
  EXPECT_EQ(0, QnNetUtil::CreateDeviceUID(uid));
  EXPECT_TRUE(IsDeviceUid(uid)) << uid;
}

TEST_F(QnNetUtilTest, HasAdapterMacLooksForEachAdapterAddress) {
  WriteSettings({"LogLevel=3"});
  platform::SetAdapterSourceForTesting([](std::vector<platform::AdapterInfo>* list) {
    list->clear();
    // The addresses differ in length, and the first begins with a zero byte that must come out as
    // "00".
    list->push_back({"eth0", "wired", platform::kAdapterTypeEthernet, {0x00, 0x1a, 0x2b, 0xfe}});
    list->push_back({"wlan0", "radio", platform::kAdapterTypeWireless, {0xde, 0xad}});
    return 0;
  });
  EXPECT_TRUE(QnNetUtil::HasAdapterMac("uid 001a2bfe here"));
  EXPECT_TRUE(QnNetUtil::HasAdapterMac("dead"));
  EXPECT_FALSE(QnNetUtil::HasAdapterMac("001A2BFE")) << "lower-case digits";
  EXPECT_FALSE(QnNetUtil::HasAdapterMac("test"));
  std::string log = ReadFile(Path("QnDebug.log"));
  EXPECT_NE(std::string::npos, log.find("Not last adapter..."));
  EXPECT_NE(std::string::npos, log.find("address  : 001a2bfe"));
  EXPECT_NE(std::string::npos, log.find("type     : 71"));

  platform::SetAdapterSourceForTesting([](std::vector<platform::AdapterInfo>* list) {
    list->assign(1, platform::AdapterInfo{"ppp0", "dial-up", platform::kAdapterTypeOther, {}});
    return 0;
  });
  EXPECT_TRUE(QnNetUtil::HasAdapterMac("anything")) << "an empty address is in every text";

  // The source reports an error, so the result is false before the text is looked at.
  platform::SetAdapterSourceForTesting([](std::vector<platform::AdapterInfo>*) { return 5; });
  EXPECT_FALSE(QnNetUtil::HasAdapterMac(""));
  EXPECT_NE(std::string::npos, ReadFile(Path("QnDebug.log")).find("GetAdaptersInfo() error: 5"));
  platform::SetAdapterSourceForTesting([](std::vector<platform::AdapterInfo>*) {
    return platform::kAdapterListNotSupported;
  });
  EXPECT_FALSE(QnNetUtil::HasAdapterMac(""));
  std::vector<std::string> texts = MainLogTexts();
  EXPECT_EQ("GetAdaptersInfo() not supported", texts.back());
}

TEST_F(QnNetUtilTest, Encode64) {
  // The lengths 0, 1, 2, 3 and 6 cover both forms of padding, no padding and more than one group.
  struct Case {
    const char* data;
    const char* text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    char out[16];
    int needed = -1;
    ASSERT_EQ(0, QnNetUtil::Encode64(reinterpret_cast<const unsigned char*>(c.data),
                                     static_cast<int>(std::strlen(c.data)), out, sizeof out,
                                     &needed));
    EXPECT_STREQ(c.text, out);
    EXPECT_EQ(static_cast<int>(std::strlen(c.text)), needed);
  }
  // The '#' stands just behind the four bytes the encoder may use and shows whether it wrote a
  // terminator there.
  char exact[5] = "xxxx";
  exact[4] = '#';
  EXPECT_EQ(0, QnNetUtil::Encode64(reinterpret_cast<const unsigned char*>("abc"), 3, exact, 4,
                                   nullptr));
  EXPECT_EQ(0, std::memcmp(exact, "YWJj#", 5)) << "no room, no terminator";
  int needed = 0;
  // One byte too few: the call fails, yet still reports the 4 it needs.
  EXPECT_EQ(-2, QnNetUtil::Encode64(reinterpret_cast<const unsigned char*>("abc"), 3, exact, 3,
                                    &needed));
  EXPECT_EQ(4, needed);
}

// Whether the machine has an address is not known here, so both outcomes are accepted; a failure
// must leave the buffer as it was.
TEST_F(QnNetUtilTest, GetIpGivesADottedAddressOrAnError) {
  char ip[16] = "untouched";
  int result = QnNetUtil::GetIP(ip);
  if (result == 0) {
    EXPECT_TRUE(IsDotted(ip)) << ip;
  } else {
    EXPECT_STREQ("untouched", ip);
  }
}

}  // namespace
