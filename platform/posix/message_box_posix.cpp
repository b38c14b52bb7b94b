// Message boxes: the program has no window here, so a box is a report on
// standard error, "<caption>: <text>\n", written at once and never waiting
// for an answer. A text that ends in line feeds of its own (many messages
// do) still ends the report with just one. A console that has gone is
// passed over (console.h). Tests install a sink to receive the boxes, texts
// unchanged, instead.
#include "platform/message_box.h"

#include <mutex>

#include "platform/console.h"

namespace platform {

namespace {

std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}

MessageBoxSink& Sink() {
  static MessageBoxSink sink;
  return sink;
}

}  // namespace

int ShowMessageBox(const std::string& text, const std::string& caption, unsigned /*flags*/) {
  MessageBoxSink sink;
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    sink = Sink();
  }
  if (sink) {
    sink(caption, text);
  } else {
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    WriteToConsole(ConsoleStream::kError, caption + ": " + text.substr(0, end) + "\n");
  }
  return kMessageBoxOk;
}

void SetMessageBoxSink(MessageBoxSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

}  // namespace platform
