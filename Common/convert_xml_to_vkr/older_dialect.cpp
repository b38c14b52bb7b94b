// The older dialect's section wrappers (written as comment lines and
// blocks), its openings, and its vertex and edge tables.
#include "Common/convert_xml_to_vkr/entity_handlers.h"
#include "Common/convert_xml_to_vkr/entity_support.h"
#include "Common/convert_xml_to_vkr/scene_writer.h"
#include "Common/convert_xml_to_vkr/xml_getters.h"

using entity::element;
using entity::equal;
using entity::prefix;

line_result handle_legacy_sections(conversion_state& cs) {
  parse_state& ps = cs.ps;

  // Openings are read over: nothing of them reaches a later handler.
  if (equal(cs, "<SkpOpenings>") || prefix(cs, "<SkpOpenings ")) {
    ps.in_openings = true;
    return line_result::end_line;
  }
  if (equal(cs, "</SkpOpenings>")) {
    ps.in_openings = false;
  } else if (ps.in_openings) {
    return line_result::end_line;
  }

  if (equal(cs, "<ComponentInstances>")) {
    write_scene_line("%s", "## ComponentInstances Section");
    open_scene_block();
  }
  if (prefix(cs, "</ComponentInstances")) {
    write_scene_line("%s", "## end of ComponentInstances Section");
    close_scene_block();
  }

  // Nested group sections only count; the outermost one gets the comment
  // and the block.
  if (equal(cs, "<SkpGroups>") || prefix(cs, "<SkpGroups ")) {
    const int count = get_count_attribute(cs.line);
    if (cs.pass_number == 1) entity::trace_line("pass 1  count %d", count);
    ps.skp_groups_depth += 1;
    if (ps.skp_groups_depth == 1) {
      write_scene_line("## Groups Section, count %d", count);
      open_scene_block();
    }
  }
  if (equal(cs, "</SkpGroups>")) {
    if (ps.skp_groups_depth == 1) {
      write_scene_line("%s", "## end of SkpGroups Section");
      close_scene_block();
    }
    ps.skp_groups_depth -= 1;
  }
  return line_result::pass_on;
}

namespace {

// The edge table's reader. Nothing reads the edges it collects, so a
// finished edge is not kept: an edge id, however large, costs no memory.
void read_edge_line(conversion_state& cs) {
  parse_state& ps = cs.ps;
  entity::edge_reading& reading = entity::values(cs).edge;
  if (prefix(cs, "<Edge ")) {
    reading.id = get_id_attribute(cs.line);
    reading.edge = edge_rec();
    cs.current_layer_name = "0";
    cs.front_material_name.clear();
    ps.in_edge = true;
  } else if (equal(cs, "</Edge>")) {
    ps.in_edge = false;
    reading.edge.material = cs.front_material_name;
    reading.edge.layer = cs.current_layer_name;
  } else if (ps.in_edge) {
    if (prefix(cs, "<Layer ")) {
      cs.current_layer_name = get_name_attribute(cs.line);
    } else if (element(cs, "<Material>")) {
      cs.front_material_name = get_element_text(cs.line);
    } else if (element(cs, "<Visible>")) {
      reading.edge.visible = get_element_bool(cs.line);
    } else if (element(cs, "<StartVertex>")) {
      reading.edge.start_vertex = get_element_int(cs.line);
    } else if (element(cs, "<EndVertex>")) {
      reading.edge.end_vertex = get_element_int(cs.line);
    }
  }
}

// A table's opening line (bare or with attributes) sets its flag, its
// closing line clears it; true for either.
template <size_t A, size_t B, size_t C>
bool table_bounds(const conversion_state& cs, const char (&bare)[A], const char (&with_attributes)[B],
                  const char (&closing)[C], bool& flag) {
  if (equal(cs, bare) || prefix(cs, with_attributes)) {
    flag = true;
    return true;
  }
  if (equal(cs, closing)) {
    flag = false;
    return true;
  }
  return false;
}

}  // namespace

line_result handle_legacy_tables(conversion_state& cs) {
  parse_state& ps = cs.ps;
  bool taken = false;

  if (table_bounds(cs, "<Vertices>", "<Vertices ", "</Vertices>", ps.in_vertices)) taken = true;
  if (table_bounds(cs, "<Edges>", "<Edges ", "</Edges>", ps.in_edges)) taken = true;

  if (!ps.in_legacy_group && (equal(cs, "<SkpFaces>") || prefix(cs, "<SkpFaces "))) {
    ps.in_skp_faces = true;
    write_scene_line("%s", "## Faces Section");
    taken = true;
  } else if (equal(cs, "</SkpFaces>")) {
    ps.in_skp_faces = false;
    taken = true;
  }

  if (ps.in_edges && !ps.in_legacy_group) {
    read_edge_line(cs);
    taken = true;
  }
  return taken ? line_result::skip_faces : line_result::pass_on;
}
