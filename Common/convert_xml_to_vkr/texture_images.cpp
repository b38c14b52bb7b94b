/*
 * Gives texture paths unique names and later copies the image files behind them into the scene.
 * texture_pre_pass reads the XML lines and registers paths in cs.texture_names, whose two lists
 * run in parallel: name k belongs to path k. write_texture_images walks those lists, so it has to
 * come after the pre-pass and while the scene writer has a file. Paths that is_embeddable refuses
 * keep their names but get no block.
 */
#include "Common/convert_xml_to_vkr/texture_images.h"

#include <climits>
#include <cstring>
#include <vector>

#include "Common/convert_xml_to_vkr/scene_writer.h"
#include "Common/convert_xml_to_vkr/xml_getters.h"
#include "platform/files.h"
#include "tessel/reporter.h"
#include "tessel/text_files.h"

namespace {

constexpr size_t kChunk = 1024;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The file part of a path: what follows its last '\' and then its last '/'.
std::string file_part(const std::string& path) {
  // Both separators are cut in turn: "C:\a/b.png" becomes "a/b.png" and then "b.png". A path that
  // ends in a separator gives an empty name.
  std::string base = path;
  const size_t backslash = base.rfind('\\');
  if (backslash != std::string::npos) base = base.substr(backslash + 1);
  const size_t slash = base.rfind('/');
  if (slash != std::string::npos) base = base.substr(slash + 1);
  return base;
}

// Only plain files directly inside the temporary image folder are embedded:
// a path that the model names elsewhere never has its bytes copied.
bool is_embeddable(const std::string& image_folder, const std::string& path) {
  if (image_folder.empty() || !starts_with(path, image_folder)) return false;
  const std::string name = path.substr(image_folder.size());
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (is_separator(c)) return false;
  return platform::IsRegularFile(path);
}

// One image block: the size line gives the length that the open file itself
// reports, then exactly that many bytes, then the end tag.
void write_image_block(cl_output_file& out, const std::string& path, const std::string& name,
                       const std::string& type) {
  cl_input_file file;
  if (!file.open_binary(path, true)) return;
  const int64_t length = file.get_length();
  // The size is printed as an int, so a longer file is left out. This comes before the header, so
  // that no half block is written.
  if (length < 0 || length > INT_MAX) return;
  out.printf("<TextureImage name=\"%s\" type=\"%s\" size=%d>\n\t", scene_safe(name).c_str(),
             scene_safe(type).c_str(), static_cast<int>(length));
  out.flush();
  // Image bytes must go out untranslated, while the lines around them need text mode, so it is off
  // for the copy alone and then restored.
  const bool was_text = out.text_mode();
  out.set_text_mode(false);
  const bool whole = copy_image_bytes(file, length, out);
  out.set_text_mode(was_text);
  out.printf("%s", "\n</TextureImage>\n");
  if (!whole) {
    error_reporter.set_error_location(TZL_HERE, 0);
    error_reporter.report("Texture file %s became shorter while it was embedded; its block is padded with zero bytes.",
                          path.c_str());
  }
}

}  // namespace

bool copy_image_bytes(cl_input_file& source, int64_t length, cl_output_file& out) {
  char chunk[kChunk];
  bool short_file = false;
  for (int64_t left = length; left > 0;) {
    const size_t want = left < static_cast<int64_t>(kChunk) ? static_cast<size_t>(left) : kChunk;
    // After one short read the source is not read again. With 2500 bytes and a length of 3000, the
    // third chunk wants 952, gets 452 and is filled with 500 zeros; any further chunks would be
    // all zeros.
    const size_t got = short_file ? 0 : source.read(chunk, want);
    if (got < want) {
      short_file = true;
      std::memset(chunk + got, 0, want - got);
    }
    out.write_data(chunk, want);
    out.flush();
    left -= static_cast<int64_t>(want);
  }
  return !short_file;
}

std::string texture_name_map::add_texture_path(const std::string& path) {
  for (size_t k = 0; k < paths_.size(); ++k)
    if (equal_no_case(paths_[k], path)) return names_[k];
  std::string base = file_part(path);
  for (char& c : base)
    if (c == '.') c = '_';
  // Braces are replaced before the search for a free name, because "a{b}" and "a(b)" become equal
  // only then and must be numbered apart.
  base = scene_safe(base);
  std::string candidate = base;
  int n = 0;
  auto taken = [this](const std::string& name) {
    for (const std::string& existing : names_)
      if (equal_no_case(existing, name)) return true;
    return false;
  };
  while (taken(candidate)) candidate = base + "_" + std::to_string(++n);
  paths_.push_back(path);
  names_.push_back(candidate);
  return candidate;
}

std::string texture_name_map::find_texture_name(const std::string& path) const {
  for (size_t k = 0; k < paths_.size(); ++k)
    if (equal_no_case(paths_[k], path)) return names_[k];
  // An empty result does not prove the path unknown: a path ending in a separator can be
  // registered under an empty name.
  return std::string();
}

void texture_pre_pass(conversion_state& cs, cl_input_file& xml) {
  std::string raw;
  while (xml.read_line(raw)) {
    const std::string line = trim_text(raw);
    if (line.empty() || line[0] == '#') continue;
    // The length check makes line[5] readable; that character tells the two path forms from longer
    // tags such as "Paths".
    if (!starts_with(line, "<Path") || line.size() <= 5) continue;
    std::string path;
    if (line[5] == '>') {
      path = get_element_text(line);
    } else if (line[5] == ' ') {
      path = unquote_value(text_after(line, 6));
      // The attribute form holds a name relative to the image folder, while the element form above
      // is taken as it stands.
      if (!path.empty()) path = cs.image_folder + path;
    }
    if (!path.empty()) cs.texture_names.add_texture_path(path);
  }
}

void write_texture_images(conversion_state& cs) {
  cl_output_file* out = scene_output_file();
  if (out == nullptr) return;
  const std::vector<std::string>& paths = cs.texture_names.paths();
  const std::vector<std::string>& names = cs.texture_names.names();
  for (size_t k = 0; k < paths.size(); ++k) {
    const std::string& path = paths[k];
    if (!is_embeddable(cs.image_folder, path)) continue;
    const std::string file = file_part(path);
    const size_t dot = file.rfind('.');
    const std::string type = dot == std::string::npos ? std::string() : file.substr(dot + 1);
    write_image_block(*out, path, names[k], type);
  }
}
