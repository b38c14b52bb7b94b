// No desktop: the window list is whatever a test installed.
#include "platform/window_lookup.h"

#include <strings.h>

#include <mutex>

namespace platform {
namespace {
std::mutex lock;
std::vector<FakeWindow>& Windows() {
  static std::vector<FakeWindow> windows;
  return windows;
}
// Window classes and titles are found without regard to case (the programs
// run in the "C" locale, so only ASCII letters fold).
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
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
