// Top-level windows of the desktop and messages posted to them. There is no
// desktop here: the list is empty unless a test installs fake windows, which
// record what is posted to them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using WindowHandle = uintptr_t;  // 0: no window
constexpr uint32_t kWmCommand = 0x0111;

// The first top-level window with the class and title, both without regard
// to case; 0 when none.
WindowHandle FindTopLevelWindow(const std::string& class_name, const std::string& title);
bool PostWindowMessage(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam);

struct FakeWindow {
  std::string class_name;
  std::string title;
};
struct PostedMessage {
  WindowHandle window = 0;
  std::string class_name;
  std::string title;
  uint32_t message = 0;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
};
// Replaces the window list (handles are 1, 2, ... in list order) and clears
// the record of posted messages.
void InstallFakeWindows(const std::vector<FakeWindow>& windows);
std::vector<PostedMessage> PostedMessages();

}  // namespace platform
