#include "platform/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

TEST(Uuid, TimeBasedAndShownInLowerCase) {
  platform::Uuid a, b;
  platform::UuidStatus status = platform::CreateSequentialUuid(&a);
  ASSERT_NE(platform::UuidStatus::NoAddress, status);
  ASSERT_NE(platform::UuidStatus::NoAddress, platform::CreateSequentialUuid(&b));
  std::string text = platform::UuidToString(a);
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-"
                                                "[0-9a-f]{12}")))
      << text;
  EXPECT_NE(text, platform::UuidToString(b));
  EXPECT_EQ(text.substr(24), platform::UuidToString(b).substr(24)) << "same node";
}

TEST(Uuid, TestSourceReplacesTheRealOne) {
  platform::SetUuidSourceForTesting([](platform::Uuid* uuid) {
    for (int i = 0; i < 16; ++i) uuid->bytes[i] = static_cast<uint8_t>(i * 17);
    return platform::UuidStatus::LocalOnly;
  });
  platform::Uuid uuid;
  EXPECT_EQ(platform::UuidStatus::LocalOnly, platform::CreateSequentialUuid(&uuid));
  EXPECT_EQ("00112233-4455-6677-8899-aabbccddeeff", platform::UuidToString(uuid));
  platform::SetUuidSourceForTesting(nullptr);
  platform::CreateSequentialUuid(&uuid);
  EXPECT_NE("00112233-4455-6677-8899-aabbccddeeff", platform::UuidToString(uuid));
}

}  // namespace
