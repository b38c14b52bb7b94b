// Groups of the older dialect. Pass 2 writes each group's content as a
// block; where a group stands, a group entity places an instance of it.
#include <cstdio>
#include <unordered_set>

#include "Common/convert_xml_to_vkr/entity_handlers.h"
#include "Common/convert_xml_to_vkr/entity_support.h"
#include "Common/convert_xml_to_vkr/instance_transform.h"
#include "Common/convert_xml_to_vkr/scene_writer.h"
#include "Common/convert_xml_to_vkr/xml_getters.h"
#include "platform/ascii.h"

using entity::element;
using entity::equal;
using entity::prefix;

namespace {

// A group opens and closes only at the column of the level being written:
// inside a definition in pass 1, inside the run's group in pass 2, at the
// top of the entities in pass 3.
bool at_watched_column(const conversion_state& cs) {
  switch (cs.pass_number) {
    case 1:
      return cs.indent_column == 10;
    case 2:
      return cs.current_group_index >= 0 && cs.indent_column == cs.current_group_indent + 4;
    case 3:
      return cs.indent_column == 6;
    default:
      return false;
  }
}

// The block of the pass-2 run in progress, or "".
std::string run_block_name(const conversion_state& cs) {
  if (cs.pass_number != 2 || cs.current_group_index < 0 ||
      static_cast<size_t>(cs.current_group_index) >= cs.group_list.size())
    return std::string();
  return cs.group_list[static_cast<size_t>(cs.current_group_index)].block_name;
}

// Whether block `from` places block `to`, directly or through other blocks.
bool places(const conversion_state& cs, const std::string& from, const std::string& to) {
  std::vector<std::string> pending{from};
  std::unordered_set<std::string> seen{from};
  while (!pending.empty()) {
    const std::string block = pending.back();
    pending.pop_back();
    if (block == to) return true;
    const auto found = cs.group_placements.find(block);
    if (found == cs.group_placements.end()) continue;
    for (const std::string& next : found->second)
      if (seen.insert(next).second) pending.push_back(next);
  }
  return false;
}

}  // namespace

line_result handle_legacy_groups(conversion_state& cs) {
  parse_state& ps = cs.ps;

  if (prefix(cs, "<SkpGroup ")) {
    char name[32];
    std::snprintf(name, sizeof name, "VMK_Group_%d", get_id_attribute(cs.line));
    cs.group_block_name = name;
    if (at_watched_column(cs)) {
      ps.in_legacy_group = true;
      ps.in_top_level_group = true;
      ps.group_visible = true;
      entity::trace_line("pass %d Group start %lld", cs.pass_number, static_cast<long long>(cs.line_count));
    }
    return line_result::end_line;
  }
  if (equal(cs, "</SkpGroup>")) {
    if (at_watched_column(cs)) {
      ps.in_legacy_group = false;
      ps.in_top_level_group = false;
      entity::trace_line("pass %d Group END %lld", cs.pass_number, static_cast<long long>(cs.line_count));
    }
    return line_result::end_line;
  }
  if (!ps.in_legacy_group) return line_result::pass_on;

  if (equal(cs, "<GroupTransform>")) {
    entity::trace_line("<GroupTransform> in_top_level_group %d", ps.in_top_level_group ? 1 : 0);
    if (ps.in_top_level_group && ps.group_visible) ps.in_group_transform = true;
  } else if (equal(cs, "</GroupTransform>")) {
    entity::trace_line("<GroupTransform> END in_top_level_group %d", ps.in_top_level_group ? 1 : 0);
    if (ps.in_top_level_group) ps.in_group_transform = false;
  } else if (element(cs, "<Visible>") && ps.in_top_level_group) {
    ps.group_visible = get_element_bool(cs.line);
  }
  return line_result::pass_on;
}

line_result handle_group_entity(conversion_state& cs) {
  parse_state& ps = cs.ps;
  if (!ps.in_group_transform || cs.line.size() <= 32) return line_result::pass_on;

  instance_transform transform;
  transform.parse_transform_text(cs.line);
  ps.in_group_transform = false;
  ps.in_top_level_group = false;

  // A group block that placed its own block, or a block that already places
  // it (65 placing 66, 66 placing 65), would make the ray tracer recurse
  // without end: such a placement writes no entity.
  const std::string own_block = platform::ToUpperAscii(run_block_name(cs));
  if (!own_block.empty()) {
    const std::string placed = platform::ToUpperAscii(cs.group_block_name);
    if (places(cs, placed, own_block)) return line_result::pass_on;
    cs.group_placements[own_block].push_back(placed);
  }

  write_scene_line("%s", "## VMK Group");
  write_scene_line("%s", "Entity:");
  write_scene_line("  %s 0x%x", "Flags:", 1u);
  write_scene_line("  %s %s", "Layer:", scene_safe(cs.current_layer_name).c_str());
  write_scene_line("  %s %d", "LayerID:", cs.current_layer_id);
  write_scene_line("  %s %s", "Attr:", scene_safe(cs.group_material_name).c_str());
  write_scene_line("  %s %s", "BackAttr:", scene_safe(cs.group_material_name).c_str());
  write_scene_line("  %s", "Instance:");
  write_scene_line("  %s 0x%x", "Flags:", 0u);
  write_scene_line("  %s %s", "Block:", cs.group_block_name.c_str());
  entity::write_matrix_rows(transform);
  return line_result::pass_on;
}
