#include "Common/convert_xml_to_vkr/scene_writer.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "tessel/text_files.h"

namespace {

cl_output_file* g_scene_file = nullptr;
int g_scene_level = 0;

// Formats into a text that grows as needed, so no line is ever cut.
std::string format_text(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  const int needed = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (needed < 0) return std::string();
  if (static_cast<size_t>(needed) < sizeof small) return std::string(small, static_cast<size_t>(needed));
  std::vector<char> big(static_cast<size_t>(needed) + 1);
  std::vsnprintf(big.data(), big.size(), format, args);
  return std::string(big.data(), static_cast<size_t>(needed));
}

void write_text(const std::string& text) {
  if (g_scene_file == nullptr) return;
  g_scene_file->write_data(text.data(), text.size());
}

}  // namespace

void start_scene_writer(cl_output_file* file) {
  g_scene_file = file;
  g_scene_level = 0;
}

void stop_scene_writer() {
  g_scene_file = nullptr;
  g_scene_level = 0;
}

cl_output_file* scene_output_file() { return g_scene_file; }

int scene_level() { return g_scene_level; }

std::string scene_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = format_text(format, args);
  va_end(args);
  return text;
}

void write_scene_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = format_text(format, args);
  va_end(args);
  std::string line(static_cast<size_t>(2 * g_scene_level), ' ');
  line += text;
  line += '\n';
  write_text(line);
}

std::string scene_safe(const std::string& text) {
  std::string safe = text;
  for (char& c : safe) {
    if (c == '{') c = '(';
    else if (c == '}') c = ')';
  }
  return safe;
}

void open_scene_block() {
  write_scene_line("%s", "{");
  ++g_scene_level;
}

void close_scene_block() {
  if (g_scene_level <= 0) return;
  --g_scene_level;
  write_scene_line("%s", "}");
}
