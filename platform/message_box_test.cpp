/*
 * Checks where a message box goes: standard error by default, a sink while one is installed, and
 * standard error again afterwards.
 */
#include "platform/message_box.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

TEST(MessageBox, StandardErrorLineAndTestSink) {
  testing::internal::CaptureStderr();
  // The text is not a format string: "%s" must come out as it stands.
  EXPECT_EQ(platform::ShowMessageBox("100% done: %s", "Error", 0), platform::kMessageBoxOk);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: 100% done: %s\n");

  std::vector<std::pair<std::string, std::string>> boxes;
  platform::SetMessageBoxSink([&](const std::string& caption, const std::string& text) {
    boxes.emplace_back(caption, text);
  });
  testing::internal::CaptureStderr();
  EXPECT_EQ(platform::ShowMessageBox("text", "Title", 0), platform::kMessageBoxOk);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  platform::ShowMessageBox("ends\n", "Title", 0);
  // The sink refers to the local vector, so it is removed before the ASSERT below can leave the
  // test early.
  platform::SetMessageBoxSink(nullptr);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].first, "Title");
  EXPECT_EQ(boxes[0].second, "text");
  EXPECT_EQ(boxes[1].second, "ends\n");

  testing::internal::CaptureStderr();
  // "back\n" already ends its line, so no second line end is added.
  platform::ShowMessageBox("back\n", "Error", 0);
  platform::ShowMessageBox("two\nlines", "Error", 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: back\nError: two\nlines\n");
}

}  // namespace
