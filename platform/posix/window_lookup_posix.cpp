// No desktop: the window list is whatever a test installed.
#include "platform/window_lookup.h"

#include <mutex>

namespace platform {
namespace {
std::mutex lock;
std::vector<FakeWindow>& Windows() {
  static std::vector<FakeWindow> windows;
  return windows;
}
// Window classes and titles are found without regard to case.
bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
std::vector<PostedMessage>& Posted() {
  static std::vector<PostedMessage> posted;
  return posted;
}
}  // namespace

WindowHandle FindTopLevelWindow(const std::string& class_name, const std::string& title) {
  std::lock_guard<std::mutex> hold(lock);
  const auto& windows = Windows();
  for (size_t i = 0; i < windows.size(); ++i)
    if (SameText(windows[i].class_name, class_name) && SameText(windows[i].title, title))
      return i + 1;
  return 0;
}

bool PostWindowMessage(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  std::lock_guard<std::mutex> hold(lock);
  const auto& windows = Windows();
  if (window == 0 || window > windows.size()) return false;
  PostedMessage posted;
  posted.window = window;
  posted.class_name = windows[window - 1].class_name;
  posted.title = windows[window - 1].title;
  posted.message = message;
  posted.wparam = wparam;
  posted.lparam = lparam;
  Posted().push_back(posted);
  return true;
}

void InstallFakeWindows(const std::vector<FakeWindow>& windows) {
  std::lock_guard<std::mutex> hold(lock);
  Windows() = windows;
  Posted().clear();
}

std::vector<PostedMessage> PostedMessages() {
  std::lock_guard<std::mutex> hold(lock);
  return Posted();
}

}  // namespace platform
