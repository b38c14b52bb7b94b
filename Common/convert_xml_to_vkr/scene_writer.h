// The scene-file writer: every scene line goes through write_scene_line,
// indented by two blanks per open block. The scene file is a text file
// (CR LF line ends); only embedded image bytes bypass the writer.
#pragma once
#include <string>
#include <string_view>

class cl_output_file;

// Takes the open scene file (or none) and sets the level to 0.
void start_scene_writer(cl_output_file* file);
// Forgets the scene file; the level goes back to 0.
void stop_scene_writer();
// The scene file of the running conversion (null when none).
cl_output_file* scene_output_file();
int scene_level();

// The first lines of every scene file: an empty line and the title.
void write_scene_file_title();
// Whether the first bytes of a file begin as write_scene_file_title begins
// a scene, with CR LF line ends or bare line feeds. Given fewer than
// scene_file_title_size() bytes, the answer is no.
bool is_scene_file_start(std::string_view bytes);
size_t scene_file_title_size();

// 2 x level blanks, the formatted text, a line end. The blanks come before
// the whole text, so a text that begins with "\n" leaves a line of blanks.
void write_scene_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A scene line built in place, for the most frequent lines: the text
// after the indentation is appended to what begin_scene_line gives, then
// end_scene_line writes it with its line end, as write_scene_line would.
std::string& begin_scene_line();
void end_scene_line();
// The text that write_scene_line would write, without the indentation and
// the line end; of any length.
std::string scene_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A text from the model as the scene file may carry it: '{' and '}' become
// '(' and ')', so that no name or attribute text opens or closes a block.
std::string scene_safe(std::string_view text);
// The same appended to `out`.
void append_scene_safe(std::string& out, std::string_view text);
// A scene line of a text without a format: what write_scene_line("%s",
// text) writes.
void write_scene_text(std::string_view text);
// A scene line written straight into the scene file's block:
//
//   char* o = scene_line_room(n);   // the indentation is there; room for n bytes
//   if (o) { ... the text's bytes at o, o += ...; scene_line_done(o); }
//
// scene_line_done adds the line end. The text holds no line feed. Null
// when there is no scene file; nothing else may be written in between.
char* scene_line_room(size_t text_max);
void scene_line_done(char* end);
// "{" at the current level, then one level deeper.
void open_scene_block();
// One level up and "}" there; nothing at level 0.
void close_scene_block();
