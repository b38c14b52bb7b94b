/*
 * Checks the text, version and node part of two UUIDs made in a row, and that an installed source
 * answers CreateSequentialUuid until it is taken away again.
 */
#include "platform/uuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Uuid, TimeBasedAndShownInLowerCase) {
  platform::Uuid a, b;
  platform::UuidStatus status = platform::CreateSequentialUuid(&a);
  // LocalOnly passes as well, so the test also holds where no adapter address was used.
  ASSERT_NE(platform::UuidStatus::NoAddress, status);
  ASSERT_NE(platform::UuidStatus::NoAddress, platform::CreateSequentialUuid(&b));
  std::string text = platform::UuidToString(a);
  ASSERT_EQ(36u, text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_TRUE(dash ? text[i] == '-' : std::strchr("0123456789abcdef", text[i]) != nullptr)
        << text;
  }
  // Index 14 follows 8 + 1 + 4 + 1 characters: the first digit of the third group, which holds the
  // version.
  EXPECT_EQ('1', text[14]) << "a time-based UUID";
  EXPECT_NE(text, platform::UuidToString(b));
  EXPECT_EQ(text.substr(24), platform::UuidToString(b).substr(24)) << "same node";
}

TEST(Uuid, TestSourceReplacesTheRealOne) {
  platform::SetUuidSourceForTesting([](platform::Uuid* uuid) {
    // 17 is 0x11, so byte 10 becomes 170, shown as "aa", and byte 15 becomes 255, which still
    // fits.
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
