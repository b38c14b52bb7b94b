// The record of help topics asked for; there is no help viewer to show them.
#include "platform/html_help.h"

#include <mutex>

namespace platform {

namespace {

std::mutex& RecordLock() {
  static std::mutex lock;
  return lock;
}

std::vector<std::string>& Record() {
  static std::vector<std::string> topics;
  return topics;
}

}  // namespace

bool ShowHelpTopic(const std::string& location) {
  std::lock_guard<std::mutex> hold(RecordLock());
  Record().push_back(location);
  return true;
}

std::vector<std::string> ShownHelpTopics() {
  std::lock_guard<std::mutex> hold(RecordLock());
  return Record();
}

void ClearShownHelpTopics() {
  std::lock_guard<std::mutex> hold(RecordLock());
  Record().clear();
}

}  // namespace platform
