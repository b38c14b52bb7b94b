// Message box service. A report is written to standard error as
// "<caption>: <text>\n" and never blocks; tests may install a sink.
#pragma once
#include <functional>
#include <string>

namespace platform {

constexpr int kMessageBoxOk = 1;  // the result of a box with an OK button

int ShowMessageBox(const std::string& text, const std::string& caption, unsigned flags);

using MessageBoxSink = std::function<void(const std::string& caption, const std::string& text)>;
// Installs a sink that receives every box instead of standard error; an
// empty function restores standard error.
void SetMessageBoxSink(MessageBoxSink sink);

}  // namespace platform
