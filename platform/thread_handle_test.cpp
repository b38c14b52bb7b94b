#include "platform/thread_handle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

TEST(ThreadHandle, TellsWhenItsThreadHasEndedAndGivesItsResult) {
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  platform::ThreadHandle handle([started] {
    started.wait();
    return 7;
  });
  EXPECT_FALSE(handle.Ended());
  go.set_value();
  EXPECT_EQ(7, handle.Join());
  EXPECT_TRUE(handle.Ended());
  EXPECT_EQ(7, handle.Join()) << "joined once, asked again";
}

}  // namespace
