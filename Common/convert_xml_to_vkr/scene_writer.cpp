/*
 * Formats scene lines and hands them to the one output file that start_scene_writer sets, indented
 * by the number of open blocks. The file pointer and the level are shared by the functions here,
 * so one scene is written at a time, and stop_scene_writer has to run before the file object goes
 * away. A line is either formatted, built in a shared buffer between begin_scene_line and
 * end_scene_line, or placed straight in the file's room between scene_line_room and
 * scene_line_done. Without a file the lines are dropped, yet opening and closing blocks still
 * moves the level.
 */
#include "Common/convert_xml_to_vkr/scene_writer.h"

#include <cstdarg>
#include <cstring>

#include "tessel/text_files.h"
#include "tessel/text_format.h"

namespace {

cl_output_file* g_scene_file = nullptr;
int g_scene_level = 0;

// The line being written, kept between lines so that its room is reused.
std::string& line_buffer() {
  // write_scene_line and begin_scene_line share this one string, so a write_scene_line between
  // begin_scene_line and end_scene_line would overwrite the line begun.
  static std::string line;
  return line;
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

namespace {
const char kSceneFileTitle[] = "# Vellmark Raytrace File";
}  // namespace

void write_scene_file_title() {
  write_scene_line("%s", "");
  write_scene_line("%s", kSceneFileTitle);
}

size_t scene_file_title_size() { return 2 + sizeof kSceneFileTitle - 1 + 2; }

bool is_scene_file_start(std::string_view bytes) {
  const std::string_view title(kSceneFileTitle);
  for (std::string_view line_end : {std::string_view("\r\n"), std::string_view("\n")}) {
    // The length is checked first because substr throws when it starts past the end.
    const size_t size = 2 * line_end.size() + title.size();
    if (bytes.size() >= size && bytes.substr(0, line_end.size()) == line_end &&
        bytes.substr(line_end.size(), title.size()) == title &&
        bytes.substr(line_end.size() + title.size(), line_end.size()) == line_end)
      return true;
  }
  return false;
}

std::string scene_text(const char* format, ...) {
  std::string text;
  va_list args;
  va_start(args, format);
  append_format(text, format, args);
  va_end(args);
  return text;
}

void write_scene_line(const char* format, ...) {
  if (g_scene_file == nullptr) return;
  // Indentation, text and line end go to the file in one piece.
  std::string& line = line_buffer();
  line.assign(static_cast<size_t>(2 * g_scene_level), ' ');
  va_list args;
  va_start(args, format);
  append_format(line, format, args);
  va_end(args);
  line += '\n';
  g_scene_file->write_scratch(line);
}

std::string scene_safe(std::string_view text) {
  std::string safe;
  append_scene_safe(safe, text);
  return safe;
}

void append_scene_safe(std::string& out, std::string_view text) {
  const size_t at = out.size();
  out.append(text.data(), text.size());
  for (size_t i = at; i < out.size(); ++i) {
    if (out[i] == '{') out[i] = '(';
    else if (out[i] == '}') out[i] = ')';
  }
}

char* scene_line_room(size_t text_max) {
  if (g_scene_file == nullptr) return nullptr;
  const size_t indent = static_cast<size_t>(2 * g_scene_level);
  // The usual indentation is copied as 32 blanks, the text then written
  // over those it does not need; the room asked for allows for them.
  static const char kBlanks[32] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                   ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  // At level 3 with a text of 10 bytes this asks for 6 + 10 + 1 + 32 = 49: the copy below fills 32
  // bytes even when the line is shorter. From level 17 on, the 34 blanks or more are set one by
  // one.
  char* room = g_scene_file->line_room(indent + text_max + 1 + sizeof kBlanks);
  if (indent <= sizeof kBlanks)
    std::memcpy(room, kBlanks, sizeof kBlanks);
  else
    std::memset(room, ' ', indent);
  return room + indent;
}

void scene_line_done(char* end) {
  *end++ = '\n';
  g_scene_file->line_done(end);
}

void write_scene_text(std::string_view text) {
  if (text.find('\n') != std::string_view::npos) {
    // Line feeds inside the text each become a line end.
    std::string& line = begin_scene_line();
    line.append(text.data(), text.size());
    end_scene_line();
    return;
  }
  char* o = scene_line_room(text.size());
  if (o == nullptr) return;
  // An empty view may hold a null pointer, which memcpy must not be given even for 0 bytes.
  if (!text.empty()) std::memcpy(o, text.data(), text.size());
  scene_line_done(o + text.size());
}

std::string& begin_scene_line() {
  std::string& line = line_buffer();
  line.assign(static_cast<size_t>(2 * g_scene_level), ' ');
  return line;
}

void end_scene_line() {
  if (g_scene_file == nullptr) return;
  std::string& line = line_buffer();
  line += '\n';
  g_scene_file->write_scratch(line);
}

void open_scene_block() {
  write_scene_line("%s", "{");
  ++g_scene_level;
}

void close_scene_block() {
  // A negative level would turn into a huge count of blanks when cast to size_t.
  if (g_scene_level <= 0) return;
  --g_scene_level;
  write_scene_line("%s", "}");
}
