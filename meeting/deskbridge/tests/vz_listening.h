// A message server's listener loop on a thread of the test program.
#pragma once
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "meeting/deskbridge/vzAsyncMsgServer_W32.h"
#include "platform/named_objects.h"

// Runs the server's loop on a thread of its own and returns once it serves
// the channel named `base` (or has ended, or after 10 s): only then do the
// waits of its clients wait for their replies.
inline std::future<int> StartListening(vzAsyncMsgServer_W32* server, const std::string& base) {
  std::future<int> loop = std::async(std::launch::async, [server] { return server->Run(nullptr); });
  auto mutex = platform::NamedMutex::OpenExisting(base + "_Server_Msg_Mutex");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (mutex && !mutex->Served() && std::chrono::steady_clock::now() < deadline &&
         loop.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return loop;
}
