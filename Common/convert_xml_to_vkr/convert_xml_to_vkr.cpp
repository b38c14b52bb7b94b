// The conversion's entry: the passes over the XML file, the line frame that
// offers each line to the handlers in their fixed order, and the frame lines
// of the scene file.
#include "Common/convert_xml_to_vkr/convert_xml_to_vkr.h"

#include <cstring>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Common/convert_xml_to_vkr/conversion_state.h"
#include "Common/convert_xml_to_vkr/entity_handlers.h"
#include "Common/convert_xml_to_vkr/header_pass.h"
#include "Common/convert_xml_to_vkr/header_tables.h"
#include "Common/convert_xml_to_vkr/line_frame.h"
#include "Common/convert_xml_to_vkr/luminaires.h"
#include "Common/convert_xml_to_vkr/scene_writer.h"
#include "Common/convert_xml_to_vkr/texture_images.h"
#include "Common/convert_xml_to_vkr/xml_getters.h"
#include "Common/progress/ReportProgress.h"
#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tessel/reporter.h"
#include "tessel/temp_folders.h"
#include "tessel/text_files.h"

#include <unordered_set>

namespace {

const char kGeometryMessage[] = "Writing Model Geometry";

// ---- header pass and group scan -------------------------------------------------

// The lines of a face and its mesh, most lines of a file: "<Face ",
// "</Face>", "<Vertex ", "<VertexNormal>", "<TextureCoord " and "</Vertex>".
// No handler but the face handler tests these tags, nor does the header
// pass.
bool is_face_line(std::string_view line) {
  if (line.size() < 7 || line[0] != '<') return false;
  switch (line[1]) {
    case 'V':
      return starts_with(line, "<Vertex ") || starts_with(line, "<VertexNormal>");
    case 'T':
      return starts_with(line, "<TextureCoord ");
    case 'F':
      return starts_with(line, "<Face ");
    case '/':
      return line == "</Vertex>" || line == "</Face>";
    default:
      return false;
  }
}

// The header pass and the group scan share one read of the file: the
// header pass takes the lines up to its end, the scan counts every line and
// notes each group's first opening line.
void read_header_and_scan_groups(conversion_state& cs, cl_input_file& xml) {
  cs.total_lines = 0;
  std::unordered_set<std::string> known;  // upper-cased block names
  std::string_view raw;
  std::string_view line;
  bool in_header_pass = true;
  while (xml.read_line_view(raw)) {
    ++cs.total_lines;
    const int indent = trimmed_view(line, raw);
    // The header pass tests no tag of a face line or a brace line, in
    // whatever state, and neither is a group.
    if (line.empty() || line[0] == '#' || (line.size() == 1 && (line[0] == '{' || line[0] == '}')) ||
        is_face_line(line))
      continue;
    if (in_header_pass) in_header_pass = header_pass_line(cs, line);
    if (!starts_with(line, "<SkpGroup ")) continue;
    const int id = get_id_attribute(line);
    const std::string name = "VMK_Group_" + std::to_string(id);
    if (known.insert(platform::ToUpperAscii(name)).second)
      cs.group_list.push_back(group_rec{id, name, indent, xml.get_position()});
  }
  write_header_blocks(cs);
  reset_parse_state(cs.ps);
  write_scene_line("%s", "");
}

// ---- the line frame ---------------------------------------------------------------

// The step last reported, and the line count at which the next one is due.
void set_progress_step(conversion_state& cs, int64_t step) {
  cs.last_progress_step = step;
  cs.next_progress_line = progress_line_of_step(step + 1, cs.total_lines);
}

void report_line_progress(conversion_state& cs) {
  if (cs.line_count < cs.next_progress_line) return;
  const int64_t step = progress_step(cs.line_count, cs.total_lines);
  if (step > cs.last_progress_step) {
    ReportProgress(cs.progress_path, static_cast<int>(2 * step + 100), kGeometryMessage);
    set_progress_step(cs, step);
  }
}

// "<SkpEntities>" and "<Geometry>", the first handlers of every line.
void handle_section_heads(conversion_state& cs) {
  if (cs.pass_number == 3 && equal_no_case(cs.line, "<SkpEntities>")) {
    reset_parse_state(cs.ps);
    write_scene_line("%s", "## Entities Section");
    write_scene_line("%s", "## Geometry Section");
    open_scene_block();
  } else if (equal_no_case(cs.line, "<Geometry>")) {
    cs.ps.in_skp_faces = true;
    write_scene_line("%s", "## Faces Section");
  }
}

// Whether some handler other than the face handler is in a state in which
// it acts on lines whatever their tag: an open option block, document
// attributes, layer or material table, openings, bounding box, instance
// transform, edge line, current view, image record, edge table, transform
// or group transform, or a luminaire block (the marker probe).
bool other_handler_takes_any_line(const parse_state& ps) {
  return ps.in_rendering_options || ps.in_shadow_options || ps.in_page_options || ps.in_slideshow_options ||
         ps.in_document_attributes || ps.in_layers || ps.in_materials || ps.in_openings || ps.in_bounding_box ||
         ps.in_component_transform || ps.in_edge_line || ps.in_current_view || ps.in_image || ps.in_edges ||
         ps.in_transform || ps.in_group_transform || ps.in_luminaire_block || ps.in_lamp_instance;
}

void offer_to_handlers(conversion_state& cs) {
  // A face line that no other handler would act on goes to the face
  // handler alone: the others would only find that it is not theirs. The
  // face handler compares a tag_end only with tags that no face line
  // begins with, so the line's is worked out for the other lines alone.
  if (is_face_line(cs.line) && !other_handler_takes_any_line(cs.ps)) {
    handle_faces(cs);
    return;
  }
  cs.tag_end = find_tag_end(cs.line);
  handle_section_heads(cs);
  if (handle_header_tables(cs) == line_result::end_line) return;
  if (handle_legacy_groups(cs) == line_result::end_line) return;
  if (handle_luminaire_faces_marker(cs) == line_result::end_line) return;
  if (handle_legacy_sections(cs) == line_result::end_line) return;
  if (handle_echo_instances(cs) == line_result::end_line) return;
  if (handle_echo_attributes(cs) == line_result::end_line) return;
  if (handle_echo_edge_lines(cs) == line_result::end_line) return;
  if (handle_echo_current_view(cs) == line_result::end_line) return;
  if (handle_images(cs) == line_result::end_line) return;
  const line_result tables = handle_legacy_tables(cs);
  if (tables == line_result::end_line) return;
  if (tables != line_result::skip_faces && handle_faces(cs) == line_result::end_line) return;
  if (handle_legacy_instances(cs) == line_result::end_line) return;
  handle_group_entity(cs);
}

bool scene_write_failed(conversion_state& cs) {
  const cl_output_file* out = scene_output_file();
  if (out != nullptr && out->has_error()) cs.write_failed = true;
  return cs.write_failed;
}

// Reads the lines of one run to the end of the file or until the run ends.
// A pass-2 run also ends, as a group left open, at the first line (braces
// and comments aside) that stands at its group's column or left of it and
// is not its closing line: there a well-formed file closes the group.
void read_run(conversion_state& cs, cl_input_file& xml, const std::string& group_closing_line) {
  cs.end_run = false;
  const cl_output_file* const out = scene_output_file();
  while (!cs.end_run && !cs.write_failed) {
    if (out != nullptr && out->has_error()) {
      cs.write_failed = true;
      break;
    }
    if (!xml.read_line_view(cs.raw_line)) break;
    ++cs.line_count;
    cs.line_end_position = xml.get_position();
    const int indent = trimmed_view(cs.line, cs.raw_line);
    if (cs.line.empty() || cs.line[0] == '#' || (cs.line.size() == 1 && (cs.line[0] == '{' || cs.line[0] == '}')))
      continue;
    report_line_progress(cs);
    cs.indent_column = indent;

    if (cs.pass_number == 2 && cs.current_group_index >= 0 && cs.line.find("</SkpGroup>") != std::string::npos &&
        starts_with(cs.raw_line, group_closing_line)) {
      const group_rec& group = cs.group_list[static_cast<size_t>(cs.current_group_index)];
      write_scene_line("%s %s", "## end of group block define, for:", group.block_name.c_str());
      close_scene_block();
      return;
    }
    if (cs.pass_number == 2 && cs.current_group_index >= 0 && cs.indent_column >= 0 &&
        cs.indent_column <= cs.current_group_indent)
      break;
    offer_to_handlers(cs);
  }
  if (cs.end_run && cs.pass_number == 1) xml.seek(0);
  if (cs.pass_number == 2 && cs.current_group_index >= 0 && !cs.write_failed) {
    // No closing line: the block ends here all the same, so that every "{"
    // keeps its "}" and the next group's run starts from its own line.
    const group_rec& group = cs.group_list[static_cast<size_t>(cs.current_group_index)];
    cs.unclosed_groups.push_back(group.block_name);
    write_scene_line("%s %s", "## end of group block define, for:", group.block_name.c_str());
    close_scene_block();
  }
}

void report_unclosed_groups(const conversion_state& cs) {
  if (cs.unclosed_groups.empty()) return;
  error_reporter.set_error_location(TZL_HERE, 0);
  if (cs.unclosed_groups.size() == 1)
    error_reporter.report("Group %s has no closing line in the XML file.", cs.unclosed_groups[0].c_str());
  else
    error_reporter.report("Group %s and %zu other groups have no closing line in the XML file.",
                          cs.unclosed_groups[0].c_str(), cs.unclosed_groups.size() - 1);
}

// The start of a pass shows 51. The runs of pass 2 go on from where the
// run before left off, so the file is written only when the step grows.
void start_run(conversion_state& cs, bool first_of_pass = true) {
  if (!first_of_pass) return;
  ReportProgress(cs.progress_path, 102, kGeometryMessage);
  set_progress_step(cs, 2);
}

void run_passes(conversion_state& cs, cl_input_file& xml) {
  for (cs.pass_number = 1; cs.pass_number <= 3 && !scene_write_failed(cs); ++cs.pass_number) {
    cs.line_count = 0;
    reset_parse_state(cs.ps);
    if (cs.pass_number == 1) {
      xml.seek(0);
      start_run(cs);
      read_run(cs, xml, std::string());
    } else if (cs.pass_number == 2) {
      for (size_t k = 0; k < cs.group_list.size() && !scene_write_failed(cs); ++k) {
        const group_rec& group = cs.group_list[k];
        cs.current_group_index = static_cast<int>(k);
        cs.current_group_indent = group.indent;
        xml.seek(group.position);
        const std::string closing(static_cast<size_t>(group.indent > 0 ? group.indent : 0), ' ');
        write_scene_line("Block: %s", group.block_name.c_str());
        open_scene_block();
        write_scene_line("##Group Block definition id=\"%d\" name=\"%s\" description=\"\">", group.id,
                         group.block_name.c_str());
        start_run(cs, k == 0);
        read_run(cs, xml, closing + "</SkpGroup>");
      }
      cs.current_group_index = -1;
      cs.current_group_indent = 0;
      report_unclosed_groups(cs);
    } else {
      xml.seek(cs.saved_position);
      cs.ps.in_component_definitions = false;
      write_scene_line("%s\n", "Table End");
      write_scene_line("%s\n", "## End of Block Definitions");
      close_scene_block();
      write_scene_line("%s", "## End of Header section");
      close_scene_block();
      write_scene_line("%s", "");
      start_run(cs);
      read_run(cs, xml, std::string());
    }
  }
}

void report_path_error(const char* message, const std::string& path) {
  error_reporter.set_error_location(TZL_HERE, 0);
  error_reporter.report("%s%s", message, path.c_str());
}

}  // namespace

int64_t progress_step(int64_t line_count, int64_t total_lines) {
  if (total_lines <= 0 || line_count <= 0) return 0;
  const int64_t step = line_count * 100 / (2 * total_lines);
  return step > 50 ? 50 : step;
}

int64_t progress_line_of_step(int64_t step, int64_t total_lines) {
  if (step <= 0) return 0;
  if (total_lines <= 0 || step > 50) return INT64_MAX;
  // The least n with n x 100 >= step x 2 x total_lines.
  return (step * 2 * total_lines + 99) / 100;
}

int find_indent_column(const std::string& raw_line, const std::string& trimmed) {
  // The trimmed text of a line starts after its leading white space, where
  // a search for it would first find it.
  size_t lead = 0;
  while (lead < raw_line.size() && is_white_space(raw_line[lead])) ++lead;
  if (!trimmed.empty() && raw_line.compare(lead, trimmed.size(), trimmed) == 0) return static_cast<int>(lead);
  const size_t at = raw_line.find(trimmed);
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

int trimmed_view(std::string_view& trimmed, std::string_view raw_line) {
  size_t begin = 0, end = raw_line.size();
  // Indentation is blanks: sixteen or eight bytes at a time, the blanks of
  // the last ones counted from the first byte that differs.
  bool counted = false;
#if defined(__SSE2__)
  const __m128i blank = _mm_set1_epi8(' ');
  while (end - begin >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw_line.data() + begin));
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, blank))) & 0xffffu;
    if (other != 0) {
      begin += static_cast<size_t>(__builtin_ctz(other));
      counted = true;
      break;
    }
    begin += 16;
  }
#endif
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  while (!counted && end - begin >= 8) {
    uint64_t word;
    std::memcpy(&word, raw_line.data() + begin, 8);
    const uint64_t other = word ^ 0x2020202020202020ull;
    if (other != 0) {
      begin += static_cast<size_t>(__builtin_ctzll(other) / 8);
      break;
    }
    begin += 8;
  }
#endif
  while (begin < end && is_white_space(raw_line[begin])) ++begin;
  while (end > begin && is_white_space(raw_line[end - 1])) --end;
  trimmed = raw_line.substr(begin, end - begin);
  return trimmed.empty() ? 0 : static_cast<int>(begin);
}

int find_tag_end(std::string_view trimmed) {
  const size_t at = trimmed.find('>');
  return at == std::string::npos ? 0 : static_cast<int>(at + 1);
}

int convert_xml_to_vkr(std::string xml_path, std::string tracer_folder, std::string output_path,
                       std::string progress_path, unsigned char embed_textures) {
  conversion_state cs;
  cs.xml_path = xml_path;
  cs.tracer_folder = tracer_folder;
  cs.output_path = output_path;
  cs.progress_path = progress_path;
  cs.embed_textures = embed_textures != 0;

  cl_input_file xml;
  if (!xml.open(xml_path)) {
    report_path_error("Could not open XML file: ", xml_path);
    return -1;
  }
  // The scene file takes its name only once it is whole: the ray tracer,
  // or whoever waits for the file, never reads part of a scene.
  cl_output_file scene;
  if (!scene.open_pending(output_path)) {
    report_path_error("Could not open output file: ", output_path);
    xml.close();
    return -1;
  }
  start_scene_writer(&scene);

  cs.luminaire_table.clear();
  get_luminaire_defs(platform::JoinPath(tracer_folder, "vmk_lumbl.csv"), cs.luminaire_table);
  cs.model_units = "Inches";

  write_scene_file_title();
  open_scene_block();
  write_scene_line("%s", "# Header");
  open_scene_block();
  ReportProgress(progress_path, 100, "Writing Model Parameters");

  cs.image_folder = get_temporary_image_directory();
  const std::string temporary = get_temporary_directory();
  cs.marker_path = temporary.empty() ? std::string("/no_lum_faces") : platform::JoinPath(temporary, "no_lum_faces");

  if (cs.embed_textures) {
    texture_pre_pass(cs, xml);
    xml.seek(0);
  }
  reset_parse_state(cs.ps);
  read_header_and_scan_groups(cs, xml);
  if (!scene_write_failed(cs)) run_passes(cs, xml);

  TRACE("%s", "Finished");
  xml.close();
  write_scene_line("%s", "## End of Entities Section");
  close_scene_block();
  write_scene_line("%s", "## End of Vellmark Raytrace File");
  close_scene_block();

  stop_scene_writer();
  // A failed write stops the conversion where it happened (a full disk
  // would otherwise take the whole file to say so).
  const bool written = !scene_write_failed(cs) && scene.commit();
  cs.current_face.reset();
  if (!written) {
    // With the system's reason, as a file that cannot be created is told.
    const std::string reason = scene.failure_reason();
    if (reason.empty()) {
      report_path_error("Could not write output file: ", output_path);
    } else {
      error_reporter.set_error_location(TZL_HERE, 0);
      error_reporter.report("Could not write output file: %s. Reason: %s.", output_path.c_str(), reason.c_str());
    }
    return -1;
  }
  return 0;
}
