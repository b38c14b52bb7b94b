#include "platform/console.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/pipe_signal.h"

namespace platform {

namespace {

// One for each stream: a stream whose reader is slow holds up only its own
// writers.
std::mutex& ConsoleMutex(ConsoleStream stream) {
  static std::mutex output, error;
  return stream == ConsoleStream::kOutput ? output : error;
}

void WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the console has gone: nothing is told
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string Formatted(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  std::string text;
  if (size > 0) {
    std::vector<char> buffer(static_cast<size_t>(size) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, again);
    text.assign(buffer.data(), static_cast<size_t>(size));
  }
  va_end(again);
  return text;
}

}  // namespace

void WriteToConsole(ConsoleStream stream, const std::string& text) {
  const int fd = stream == ConsoleStream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
  std::lock_guard<std::mutex> lock(ConsoleMutex(stream));
  WithoutBrokenPipeSignal([&] {
    // Held back, the signal of a write from the background to a terminal
    // that forbids it is not raised, and the write goes through.
    sigset_t background_write, before;
    sigemptyset(&background_write);
    sigaddset(&background_write, SIGTTOU);
    ::pthread_sigmask(SIG_BLOCK, &background_write, &before);
    WriteAll(fd, text);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  });
}

void ConsoleOutput(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Formatted(format, args);
  va_end(args);
  WriteToConsole(ConsoleStream::kOutput, text);
}

void ConsoleError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Formatted(format, args);
  va_end(args);
  WriteToConsole(ConsoleStream::kError, text);
}

}  // namespace platform
