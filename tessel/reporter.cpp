// The error reporter and the trace reporter.
#include "tessel/reporter.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/message_box.h"
#include "tessel/temp_folders.h"

cl_reporter error_reporter;
cl_reporter trace_reporter;

bool tzl_trace_switch = false;

namespace {

// True until the debug file has been begun in this run.
bool debug_file_first_write = true;

// The debug file sits in the temporary folder (the system's fixed
// "c:/vmk_debug_file.txt" has no place on this platform).
const char kDebugFileName[] = "vmk_debug_file.txt";

// "%a" prints its argument as hexadecimal with a leading 0x. An escaped
// percent sign ("%%") is copied as it is, so "%%a" still prints "%a".
std::string rewrite_hex_directive(const char* format) {
  std::string out;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      out += *p;
    } else if (p[1] == '%') {
      out += "%%";
      ++p;
    } else if (p[1] == 'a') {
      out += "%#x";
      ++p;
    } else {
      out += '%';
    }
  }
  return out;
}

// printf-style formatting into a text; false when formatting fails.
bool format_text(std::string* out, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return false;
  if (static_cast<size_t>(n) < sizeof small) {
    out->assign(small, static_cast<size_t>(n));
    return true;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  va_copy(copy, args);
  int m = std::vsnprintf(big.data(), big.size(), format, copy);
  va_end(copy);
  if (m < 0) return false;
  out->assign(big.data(), static_cast<size_t>(m));
  return true;
}

}  // namespace

cl_reporter::cl_reporter() : location_("", 0, "") {}

void cl_reporter::set_error_location(const cl_location& location, int severity) {
  location_ = location;
  severity_ = severity;
  location_set_ = true;
  message_.clear();
}

void cl_reporter::report(const char* format, ...) {
  if (!format) format = "";
  std::string rewritten = rewrite_hex_directive(format);
  va_list args;
  va_start(args, format);
  bool ok = format_text(&message_, rewritten.c_str(), args);
  va_end(args);
  if (!ok) message_ = format;
  show();
}

void cl_reporter::show() {
  location_set_ = false;
  if (severity_ == 2) {
    message_ += "\n*** This error only appears in DEBUG mode ***";
  } else {
    show_message_box(message_, "Error", 0);
  }
  location_ = cl_location("Unknown", 0, "");
}

void cl_reporter::set_trace_location(const cl_location& location, int mode) {
  location_ = location;
  trace_mode_ = mode;
  location_set_ = true;
}

void cl_reporter::trace(const char* format, ...) {
  if (!format) format = "";
  std::string line;
  va_list args;
  va_start(args, format);
  bool ok = format_text(&line, format, args);
  va_end(args);
  if (!ok) line = std::string("Cannot process tzl TRACE - bad format: ") + format;
  trace_reporter.emit_trace(line);
}

namespace {

std::string compose(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string compose(const char* format, ...) {
  std::string out;
  va_list args;
  va_start(args, format);
  format_text(&out, format, args);
  va_end(args);
  return out;
}

}  // namespace

void cl_reporter::emit_trace(const std::string& line) {
  const char* prefix = trace_mode_ == 1 ? "REPORT: " : "";
  if (!location_set_) {
    trace_line_ = compose("%s(%d) %s(): %s\n\t%s%s", "vm_util", -1, "NOT SET",
                          "*** (TRACE not set properly - you have a TRACE in an if statement without braces) ***",
                          prefix, line.c_str());
  } else {
    trace_line_ = compose("%s(%d) %s(): %s%s", location_.file.c_str(), location_.line, location_.function.c_str(),
                          prefix, line.c_str());
  }
  location_set_ = false;
  append_trace_line(trace_line_);
}

void append_trace_line(const std::string& line) {
  std::string text = line;
  if (text.empty() || text.back() != '\n') text += '\n';
  if (tzl_trace_switch) write_debug_file(text);
}

void write_debug_file(const std::string& text) {
  std::string path = get_temporary_directory() + kDebugFileName;
  const char* mode = "ab";
  if (debug_file_first_write) {
    std::remove(path.c_str());
    mode = "wb";
    debug_file_first_write = false;
  }
  FILE* f = std::fopen(path.c_str(), mode);
  if (!f) return;  // skipped silently
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

int show_message_box(const std::string& text, const std::string& caption, unsigned flags) {
  // There is no owner window to find here: the box stands on its own.
  return platform::ShowMessageBox(text, caption, flags);
}
