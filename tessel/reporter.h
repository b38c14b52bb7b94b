// The error reporter and the trace reporter. A caller first sets the source
// location, then reports a printf-style message:
//
//   error_reporter.set_error_location(TZL_HERE, 0);
//   error_reporter.report("Could not find input filename %s.\n", path);
//
// Ordinary errors (severity 0) are shown alone in a message box titled
// "Error"; severity 2 marks debug-only errors, which show nothing.
#pragma once
#include <string>

struct cl_location {
  std::string file;
  int line = -1;
  std::string function;
  cl_location() = default;
  cl_location(std::string f, int l, std::string fn) : file(std::move(f)), line(l), function(std::move(fn)) {}
};

#define TZL_HERE cl_location(__FILE__, __LINE__, __func__)

class cl_reporter {
 public:
  cl_reporter();

  void set_error_location(const cl_location& location, int severity = 0);
  void report(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void show();

  void set_trace_location(const cl_location& location, int mode = 0);
  void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void emit_trace(const std::string& line);

  // What the last report or trace line held (for tests and callers that log).
  const std::string& message() const { return message_; }
  const std::string& trace_line() const { return trace_line_; }
  const cl_location& location() const { return location_; }
  bool location_set() const { return location_set_; }

 private:
  cl_location location_;
  bool location_set_ = false;
  int severity_ = 0;
  int trace_mode_ = 0;
  std::string message_;
  std::string trace_line_;
};

extern cl_reporter error_reporter;
extern cl_reporter trace_reporter;

// The trace switch (never set in this system) and the debug file's way.
extern bool tzl_trace_switch;
void append_trace_line(const std::string& line);
void write_debug_file(const std::string& text);

int show_message_box(const std::string& text, const std::string& caption, unsigned flags);

// Two statements, set-location first; callers write TRACE("fmt", args...).
#define TRACE                                          \
  trace_reporter.set_trace_location(TZL_HERE, 0); \
  trace_reporter.trace
