/*
 * Checks the handle's end flag, result and stop request, with promises in place of sleeps to fix
 * the order of events.
 */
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
  // Certain, not a race: the body is blocked until go is set.
  EXPECT_FALSE(handle.Ended());
  go.set_value();
  EXPECT_EQ(7, handle.Join());
  EXPECT_TRUE(handle.Ended());
  EXPECT_EQ(7, handle.Join()) << "joined once, asked again";
}

TEST(ThreadHandle, AsksItsThreadToEndAsItsStarterProvided) {
  std::promise<void> asked;
  std::shared_future<void> stop = asked.get_future().share();
  // The result tells the cases apart: 3 when the request arrived, 0 after 30 seconds without one,
  // so a lost request fails instead of hanging.
  platform::ThreadHandle handle(
      [stop] { return stop.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? 3 : 0; },
      [&asked] { asked.set_value(); });
  handle.RequestStop();
  EXPECT_EQ(3, handle.Join());
  platform::ThreadHandle without([] { return 1; });
  without.RequestStop();  // no way to ask: nothing happens
  EXPECT_EQ(1, without.Join());
}

}  // namespace
