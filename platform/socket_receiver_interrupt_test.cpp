// A receiver that waits for a socket is let go by another thread once no
// socket is wanted any more.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/socket_handover.h"
#include "tests/support/testing_scratch.h"

namespace {

TEST(SocketReceiver, InterruptEndsAWaitingReceiveAndEveryLaterOne) {
  vmk_testing::ScratchFolder runtime;
  vmk_testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
  std::string error;
  auto receiver = platform::SocketReceiver::Listen(&error);
  ASSERT_TRUE(receiver) << error;
  std::future<platform::Socket> waiting =
      std::async(std::launch::async, [&] { return receiver->Receive(60000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  receiver->Interrupt();
  // Well before the wait's own minute.
  ASSERT_EQ(std::future_status::ready, waiting.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(platform::kNoSocket, waiting.get());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::kNoSocket, receiver->Receive(60000, &error));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ("interrupted", error);
}

}  // namespace
