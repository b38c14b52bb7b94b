/*
 * Checks the adapter list as the machine reports it, with conditions that also hold for an empty
 * list, and then through a replaced source. The source is shared by the whole process, so the test
 * that replaces it puts the real one back at its end.
 */
#include "platform/adapters.h"

#include <gtest/gtest.h>

namespace {

TEST(Adapters, RealListLeavesOutLoopback) {
  std::vector<platform::AdapterInfo> adapters;
  ASSERT_EQ(0, platform::ListAdapters(&adapters));
  for (const auto& adapter : adapters) {
    EXPECT_NE("lo", adapter.name);
    EXPECT_FALSE(adapter.name.empty());
    EXPECT_LE(adapter.address.size(), 8u);
    if (adapter.type == platform::kAdapterTypeEthernet) {
      EXPECT_EQ(6u, adapter.address.size());
    }
  }
}

TEST(Adapters, TestSourceReplacesTheRealOne) {
  platform::SetAdapterSourceForTesting([](std::vector<platform::AdapterInfo>* list) {
    list->assign(1, platform::AdapterInfo{"fake0", "fake", platform::kAdapterTypeOther, {1, 2}});
    return 0;
  });
  std::vector<platform::AdapterInfo> adapters;
  ASSERT_EQ(0, platform::ListAdapters(&adapters));
  ASSERT_EQ(1u, adapters.size());
  EXPECT_EQ("fake0", adapters[0].name);
  // The source's error number must come back unchanged.
  platform::SetAdapterSourceForTesting([](std::vector<platform::AdapterInfo>*) { return 7; });
  EXPECT_EQ(7, platform::ListAdapters(&adapters));
  platform::SetAdapterSourceForTesting(nullptr);
}

}  // namespace
