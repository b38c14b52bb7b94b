/*
 * Checks that windows are found by class and title together, and that a message is recorded only
 * when its handle names an installed window.
 */
#include "platform/window_lookup.h"

#include <gtest/gtest.h>

namespace {

TEST(WindowLookup, EmptyDesktopUnlessFakesAreInstalled) {
  platform::InstallFakeWindows({});
  EXPECT_EQ(0u, platform::FindTopLevelWindow("Varzo", "Varzo"));
  EXPECT_FALSE(platform::PostWindowMessage(0, platform::kWmCommand, 1, 0));

  platform::InstallFakeWindows({{"TMainForm", "launchpad"}, {"Varzo", "Varzo"}});
  // One letter short of the title "Varzo": a prefix is no match.
  EXPECT_EQ(0u, platform::FindTopLevelWindow("Varzo", "Varz"));
  EXPECT_EQ(0u, platform::FindTopLevelWindow("TMainForm", "Varzo")) << "class and title together";
  EXPECT_EQ(1u, platform::FindTopLevelWindow("tmainform", "LAUNCHPAD")) << "without regard to case";
  platform::WindowHandle window = platform::FindTopLevelWindow("Varzo", "Varzo");
  ASSERT_EQ(2u, window);
  EXPECT_TRUE(platform::PostWindowMessage(window, platform::kWmCommand, 40001, 0));
  EXPECT_FALSE(platform::PostWindowMessage(9, platform::kWmCommand, 1, 0));
  auto posted = platform::PostedMessages();
  // The post to handle 9 returned false and left no record, so only the one to handle 2 counts.
  ASSERT_EQ(1u, posted.size());
  EXPECT_EQ("Varzo", posted[0].title);
  EXPECT_EQ(40001u, posted[0].wparam);
  // An empty list also removes the fakes, which would otherwise outlast this test.
  platform::InstallFakeWindows({});
  EXPECT_TRUE(platform::PostedMessages().empty());
}

}  // namespace
