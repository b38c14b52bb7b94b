// A program's console: its standard output and standard error, written a
// line at a time. The console may have gone while the program runs (its
// terminal closed, the reader of its pipe ended): a write that fails then is
// passed over, and no write raises the signal that would end the program
// (a pipe without a reader) or stop it (a terminal that keeps the program in
// the background from writing). Other threads and the program's signal
// handling are not touched, so a library may write here too.
#pragma once
#include <string>

namespace platform {

enum class ConsoleStream { kOutput, kError };

// Writes all of `text`, as it stands, in one piece: the texts of two
// threads do not mix.
void WriteToConsole(ConsoleStream stream, const std::string& text);

// printf into the console; the format is always the program's own text.
void ConsoleOutput(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ConsoleError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform
