/*
 * Loads luminaire definitions from a CSV file, matches component names against them and writes the
 * matching scene blocks. The table has to be filled before a name is matched; the index found then
 * selects the entry to write, while cs.match_name supplies the name in the output. Both writers
 * set in_luminaire_block, and the marker step uses that flag to decide whether a line goes
 * further. For a lamp instance, that step also counts nested instances to find the closing line
 * that ends the flag.
 */
#include "Common/convert_xml_to_vkr/luminaires.h"

#include "Common/convert_xml_to_vkr/scene_writer.h"
#include "Common/convert_xml_to_vkr/xml_getters.h"
#include "platform/files.h"
#include "tessel/csv.h"
#include "tessel/reporter.h"
#include "tessel/text_files.h"

namespace {

// Tells which keys have three numbers after them. The comparison is exact, so the key must already
// be in capitals.
bool is_point_key(const std::string& key) {
  static const char* const keys[] = {"BASEPOINT", "FOCUSPOINT", "FRAMEX", "FRAMEY", "DIR", "LOCATION",
                                     "PT",        "PT1",        "PT2",    "PT3",    "PT4"};
  for (const char* k : keys)
    if (key == k) return true;
  return false;
}

// Replaces byte by byte and keeps the length: "Lamp/A#1" becomes "Lamp_A_1", and a character of
// several bytes becomes several underscores.
std::string sanitise_block_name(const std::string& name) {
  std::string result = name;
  for (char& c : result)
    if (!is_block_name_char(static_cast<unsigned char>(c))) c = '_';
  return result;
}

// The first fitting entry wins. Both spellings are tried on an entry before the next one, so an
// early entry equal to the replaced name beats a later one equal to the name itself.
int match_once(const conversion_state& cs, const std::string& upper_name, bool full) {
  const std::string sanitised = full ? sanitise_block_name(upper_name) : std::string();
  for (size_t i = 0; i < cs.luminaire_table.size(); ++i) {
    const std::string& entry = cs.luminaire_table[i].name;
    if (equal_no_case(entry, upper_name)) return static_cast<int>(i);
    if (full && equal_no_case(entry, sanitised)) return static_cast<int>(i);
  }
  return -1;
}

// Tries the whole name first and then the part before the first '#'. "Spot#3" is looked up as
// "SPOT#3", in the full form also as "SPOT_3", and only then as "SPOT".
int match_luminaire(const conversion_state& cs, const std::string& name, bool full) {
  const std::string upper = upper_text(name);
  const int found = match_once(cs, upper, full);
  if (found >= 0) return found;
  const size_t hash = upper.find('#');
  if (hash == std::string::npos) return -1;
  return match_once(cs, upper.substr(0, hash), full);
}

// Each line is formatted first and written as one text, so that names,
// types and lamps holding '%' reach the scene file literally.
void put(const std::string& text) { write_scene_line("%s", text.c_str()); }

std::string point_text(const char* label, const CPoint3d& p) {
  return scene_text("%s%.9g %.9g %.9g", label, p.x, p.y, p.z);
}

void write_head_lines(const luminaire_def& lum) {
  put(scene_text("  Flags: 0x%x", static_cast<unsigned>(lum.flags)));
  put(point_text("  Base Point: ", lum.base_point));
  put(point_text("  Focus Point: ", lum.focus_point));
}

void write_socket_lines(const luminaire_def& lum) {
  put("  Socket:");
  put(scene_text("    Type: %s", lum.type.c_str()));
  put(scene_text("    Frame: %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g ", lum.frame_x.x, lum.frame_x.y,
                lum.frame_x.z, lum.frame_y.x, lum.frame_y.y, lum.frame_y.z, lum.direction.x, lum.direction.y,
                lum.direction.z));
}

void write_lamp_lines(const luminaire_def& lum) {
  put("  Lamp Instance:");
  put(scene_text("    Flags: 0x%x", static_cast<unsigned>(lum.lamp_flags)));
  put(scene_text("    Lamp: %s", lum.lamp.c_str()));
}

// The sockets of one of the three forms, then the closing line.
void write_sockets(const luminaire_def& lum, const std::string& closing_line) {
  // The count is capped so that the loops below stay inside the points array.
  int n = lum.point_count;
  if (n > luminaire_def::kPointSlots) n = luminaire_def::kPointSlots;
  // One point gives a single Location. With three points, type "Point" repeats socket, location
  // and lamp three times, while another type writes one socket with "Npts: 3" and Pt1 to Pt3. With
  // no points, type "Point" writes no socket at all and the others write "Npts: 0".
  if (n == 1) {
    write_socket_lines(lum);
    put(point_text("    Location: ", lum.points[0]));
    write_lamp_lines(lum);
  } else if (equal_no_case(lum.type, "Point")) {
    for (int i = 0; i < n; ++i) {
      write_socket_lines(lum);
      put(point_text("    Location: ", lum.points[i]));
      write_lamp_lines(lum);
    }
  } else {
    write_socket_lines(lum);
    put(scene_text("    Npts: %d", n));
    for (int i = 0; i < n; ++i)
      put(scene_text("    Pt%d: %.9g %.9g %.9g", i + 1, lum.points[i].x, lum.points[i].y, lum.points[i].z));
    write_lamp_lines(lum);
  }
  put(closing_line);
}

}  // namespace

// Rows of one luminaire must stand together: a change of name stores the entry collected so far. A
// name that returns later starts a second entry, and matching finds the first.
void get_luminaire_defs(const std::string& path, std::vector<luminaire_def>& table) {
  cl_input_file file;
  if (!file.open(path)) {
    error_reporter.set_error_location(cl_location(__FILE__, __LINE__, "get_luminaire_defs"), 0);
    error_reporter.report("%s%s", "Could not open Luminaire file: ", path.c_str());
    return;
  }
  luminaire_def work;
  int stored_points = 0;
  std::string current_name;
  // Emptying the work record and the point count keeps values of one luminaire out of the next.
  auto store = [&]() {
    work.name = upper_text(current_name);
    table.push_back(work);
    work = luminaire_def();
    stored_points = 0;
  };

  std::string line;
  while (file.read_line(line)) {
    const std::string trimmed = trim_text(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    // Each call gives the next field of the line, so the order of the calls is the column order:
    // name, key, then the values.
    std::string name = trim_text(get_csv_field(line));
    if (name.empty()) continue;
    // A leading '*' stands for the name of the row before. After "SPOT,TYPE,Point", the row
    // "*,LAMP,X" still belongs to SPOT.
    if (name[0] == '*') name = current_name;
    // The stored entry must go out before current_name changes, since store() takes its name from
    // there. Case is ignored, so "Spot" and "SPOT" continue the same entry.
    if (!current_name.empty() && !equal_no_case(current_name, name)) store();
    current_name = name;

    const std::string key = upper_text(trim_text(get_csv_field(line)));
    double a = 0.0, b = 0.0, c = 0.0;
    if (is_point_key(key)) {
      a = text_to_double(get_csv_field(line));
      b = text_to_double(get_csv_field(line));
      c = text_to_double(get_csv_field(line));
    }
    if (key == "UNITS") {
      work.units = lower_text(get_csv_field(line));
    } else if (key == "TYPE") {
      work.type = get_csv_field(line);
    } else if (key == "LAMP") {
      work.lamp = get_csv_field(line);
    } else if (key == "BASEPOINT") {
      work.base_point = CPoint3d(a, b, c);
    } else if (key == "FOCUSPOINT") {
      work.focus_point = CPoint3d(a, b, c);
    } else if (key == "FRAMEX") {
      work.frame_x = CPoint3d(a, b, c);
    } else if (key == "FRAMEY") {
      work.frame_y = CPoint3d(a, b, c);
    } else if (key == "DIR") {
      work.direction = CPoint3d(a, b, c);
    } else if (key == "LOCATION" || starts_with(key, "PT")) {
      // Slots are filled in row order, not by the number in the key: a PT3 row read first lands in
      // slot 0. Points past the limit are dropped.
      if (stored_points < luminaire_def::kMaxPoints) {
        work.points[stored_points] = CPoint3d(a, b, c);
        ++stored_points;
        work.point_count = stored_points;
      }
    }
  }
  // No change of name follows the last luminaire, so it is stored here.
  if (!current_name.empty()) store();
  file.close();
}

bool is_block_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '+' ||
         c == '-' || c == '_';
}

int match_luminaire_full(const conversion_state& cs, const std::string& name) { return match_luminaire(cs, name, true); }

int match_luminaire_short(const conversion_state& cs, const std::string& name) {
  return match_luminaire(cs, name, false);
}

// An index of -1 from a failed match writes nothing and sets no flag. Otherwise match_name stays
// in capitals in cs after the call.
void write_luminaire_block_definition(conversion_state& cs, int index) {
  if (index < 0 || static_cast<size_t>(index) >= cs.luminaire_table.size()) return;
  cs.ps.in_luminaire_block = true;
  cs.match_name = upper_text(cs.match_name);
  const luminaire_def& lum = cs.luminaire_table[static_cast<size_t>(index)];
  write_scene_line("%s", "");
  write_scene_line("Block: %s", scene_safe(cs.match_name).c_str());
  open_scene_block();
  write_scene_line("%s", "## New Luminaire Block Definition");
  write_head_lines(lum);
  write_sockets(lum, "    Block: " + cs.match_name);
  write_scene_line("%s", "  ## End of Lamp Instance");
}

void write_lamp_instance_block(conversion_state& cs, int index, std::string_view transform_line) {
  if (index < 0 || static_cast<size_t>(index) >= cs.luminaire_table.size()) return;
  cs.ps.in_luminaire_block = true;
  // The depth starts at 0 only when the instance is entered; a further call within the same
  // instance must not lose the count of nested ones.
  if (!cs.ps.in_lamp_instance) {
    cs.ps.in_lamp_instance = true;
    cs.ps.lamp_instance_depth = 0;
  }
  cs.match_name = upper_text(cs.match_name);
  const luminaire_def& lum = cs.luminaire_table[static_cast<size_t>(index)];
  write_scene_line("%s", "");
  open_scene_block();
  write_scene_line("%s", "## 5.0 Luminaire Block Instance");
  write_scene_line("LightComponent:");
  write_scene_line("  lamp_name: %s", scene_safe(cs.match_name).c_str());
  write_scene_line("  lamp_transform: %s", scene_safe(trim_text(transform_line)).c_str());
  write_head_lines(lum);
  write_sockets(lum, "EndOfLight: " + cs.match_name);
  write_scene_line("%s", "## End of Lamp Instance");
  // Unlike the definition, this block is complete after one call, so it is closed here.
  close_scene_block();
}

// The marker file "no_lum_faces" keeps a luminaire's own geometry out of the
// scene file: while it exists, the lines of a luminaire end here. A lamp
// instance's own closing lines always pass, and its luminaire flag ends at
// the instance's closing line.
line_result handle_luminaire_faces_marker(conversion_state& cs) {
  // Only a closing line at depth 0 ends the lamp instance. A nested opening line raises the depth
  // to 1, its closing line brings it back to 0, and the next closing line clears both flags and
  // passes.
  parse_state& ps = cs.ps;
  if (ps.in_lamp_instance) {
    if (starts_with(cs.line, "<ComponentInstance ")) {
      ++ps.lamp_instance_depth;
    } else if (equal_no_case(cs.line, "</ComponentInstance>")) {
      if (ps.lamp_instance_depth == 0) {
        ps.in_lamp_instance = false;
        ps.in_luminaire_block = false;
        return line_result::pass_on;
      }
      --ps.lamp_instance_depth;
    } else if (ps.lamp_instance_depth == 0 && equal_no_case(cs.line, "</ComponentTransform>")) {
      // This returns before the marker test, so the instance's own transform end gets through even
      // while the marker file exists.
      return line_result::pass_on;
    }
  }
  // The flag is tested first, so the file system is asked only for lines of a luminaire. The
  // question is repeated for each such line, so a marker that appears or goes during a run takes
  // effect at once.
  if (ps.in_luminaire_block && platform::PathExists(cs.marker_path)) return line_result::end_line;
  return line_result::pass_on;
}
