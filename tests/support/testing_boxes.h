// Test helper: collects the message boxes shown while it lives.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "platform/message_box.h"

namespace vmk_testing {

class BoxCollector {
 public:
  BoxCollector() {
    platform::SetMessageBoxSink([this](const std::string& caption, const std::string& text) {
      boxes.emplace_back(caption, text);
    });
  }
  ~BoxCollector() { platform::SetMessageBoxSink(nullptr); }
  BoxCollector(const BoxCollector&) = delete;
  BoxCollector& operator=(const BoxCollector&) = delete;

  std::vector<std::pair<std::string, std::string>> boxes;  // caption, text
};

}  // namespace vmk_testing
