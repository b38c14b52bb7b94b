// The built library loaded into this process: what it exports, its start-up
// objects, one listener at a time, and an unload that stops and joins it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "meeting/common/QnDevice.h"
#include "meeting/common/tests/test_support.h"
#include "meeting/deskbridge/vzChannelLayout.h"
#include "platform/library.h"
#include "platform/named_objects.h"

namespace {

// Checks the library through its C entry points and the channel's named objects, much as an
// outside client would use them. Each test loads the library by path, looks its entries up by name
// and ends by unloading it under a time limit. In the listener test a request passes from this
// process through the shared block to the library's listener and back, ordered by the mutex and
// two events. The log is read only after the unload.
class DeskbridgeLibraryTest : public MeetingTest {
 protected:
  // Without VMK_BIN_DIR the library is looked for in the current directory.
  static std::string LibraryPath() {
    const char* bin = std::getenv("VMK_BIN_DIR");
    return std::string(bin ? bin : ".") + "/libDeskbridge.so";
  }
  // Unloads on a thread of its own, so that a listener that would not stop
  // ends the test program instead of hanging it.
  static void UnloadWithin(platform::LibraryHandle library, int seconds) {
    // The detached thread may still be inside set_value when the wait below returns, so both sides
    // share ownership of the promise.
    auto unloaded = std::make_shared<std::promise<void>>();
    std::future<void> done = unloaded->get_future();
    std::thread([library, unloaded] {
      platform::FreeLibrary(library);
      unloaded->set_value();
    }).detach();
    if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
      ADD_FAILURE() << "the library did not stop its listener on unload";
      // A plain exit would run static destructors while the detached thread is still inside
      // FreeLibrary; _exit skips them and still reports failure.
      _exit(1);
    }
  }
};

TEST_F(DeskbridgeLibraryTest, ExportsOnlyItsEntriesAndClasses) {
  std::string error;
  platform::LibraryHandle library = platform::LoadLibraryPath(LibraryPath(), &error);
  ASSERT_NE(nullptr, library) << error;
  // The mangled names stand for QnPeerModule::ParseResponse, QnLookupTable::Insert and the vtable
  // of QnPeerModule.
  for (const char* entry : {"LoadListener", "GetUserObject", "nDeskbridge",
                            "_ZN12QnPeerModule13ParseResponseEPKcP13QnLookupTable",
                            "_ZN13QnLookupTable6InsertEPKcS1_", "_ZTV12QnPeerModule"})
    EXPECT_NE(nullptr, platform::GetLibrarySymbol(library, entry)) << entry;
  // Internals must not resolve by name, even though the library uses C++ classes on its surface.
  for (const char* inner : {"_ZN11CDeskbridge14ProcessMessageEv", "_Z19SetDeskbridgeDeviceP8QnDevice",
                            "_ZN8QnDevice17LoadConfigurationEv", "_ZN5QnLog11GetInstanceEv"})
    EXPECT_EQ(nullptr, platform::GetLibrarySymbol(library, inner)) << inner;
  auto* n = static_cast<int*>(platform::GetLibrarySymbol(library, "nDeskbridge"));
  ASSERT_NE(nullptr, n);
  EXPECT_EQ(0, *n);
  UnloadWithin(library, 10);
}

TEST_F(DeskbridgeLibraryTest, OneListenerServesUntilTheLibraryIsUnloaded) {
  WriteSettings({"LogLevel=4"});
  std::string error;
  platform::LibraryHandle library = platform::LoadLibraryPath(LibraryPath(), &error);
  ASSERT_NE(nullptr, library) << error;
  // Loading made "SSLWait" and the channel.
  bool existed = false;
  // Creating a name that is already there reports it through existed, which shows that the load
  // made the event.
  auto ssl_wait = platform::NamedEvent::Create("SSLWait", true, true, &existed);
  EXPECT_TRUE(existed);
  auto block = platform::SharedMemory::Open("ds_Server_Msg_Mem", vzChannel::kMsgBlockSize,
                                            &existed);
  ASSERT_TRUE(block);
  EXPECT_TRUE(existed);

  using LoadListenerEntry = void* (*)(QnDevice*);
  using GetUserObjectEntry = void* (*)(void*);
  auto load_listener =
      reinterpret_cast<LoadListenerEntry>(platform::GetLibrarySymbol(library, "LoadListener"));
  auto get_user =
      reinterpret_cast<GetUserObjectEntry>(platform::GetLibrarySymbol(library, "GetUserObject"));
  ASSERT_TRUE(load_listener && get_user);
  EXPECT_EQ(nullptr, get_user(nullptr));
  // The listener is given a pointer to this object, so it has to outlive the listener, which the
  // unload below ends.
  QnDevice device;
  EXPECT_EQ(nullptr, load_listener(nullptr));
  EXPECT_NE(nullptr, load_listener(&device));
  // Only the middle call starts a listener: a null device and a second start both return null.
  EXPECT_EQ(nullptr, load_listener(&device));

  // One request, with the client's turn taken on the mutex.
  auto send = platform::NamedEvent::Create("ds_Server_Msg_Send", false, false);
  auto done = platform::NamedEvent::Create("ds_Server_Msg_Done", false, false);
  auto mutex = platform::NamedMutex::Create("ds_Server_Msg_Mutex");
  ASSERT_TRUE(send && done && mutex);
  ASSERT_EQ(platform::WaitResult::Signaled, mutex->Wait(10000));
  // The request must be in the block before Send is set, because the listener may read it at once.
  vzChannel::WriteText(block->data(), vzChannel::kRequestOffset, vzChannel::kRequestSize,
                       "operation=checkdeviceinit\n\n");
  ASSERT_TRUE(send->Set());
  ASSERT_EQ(platform::WaitResult::Signaled, done->Wait(10000));
  // No login came first, so the device check answers 404, both as the number and in the reply
  // text.
  EXPECT_EQ(404, vzChannel::ReadInt32(block->data(), vzChannel::kStatusOffset));
  EXPECT_STREQ("qnstatus=404\n\n",
               static_cast<const char*>(block->data()) + vzChannel::kReplyOffset);
  // Held until the reply has been checked, since the next client's request would reuse the same
  // block.
  mutex->Release();

  UnloadWithin(library, 10);
  std::vector<std::string> log = MainLogTexts();
  auto has = [&](const std::string& text) {
    for (const std::string& line : log)
      if (line.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("LoadListener: no device given")) << ::testing::PrintToString(log);
  EXPECT_TRUE(has("LoadListener: the listener runs already"));
}

}  // namespace
