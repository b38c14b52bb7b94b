// Component instances of the older dialect, written as block instance
// entities, and the top-level Transform and GroupMaterial lines.
#include "Common/convert_xml_to_vkr/entity_handlers.h"
#include "Common/convert_xml_to_vkr/entity_support.h"
#include "Common/convert_xml_to_vkr/instance_transform.h"
#include "Common/convert_xml_to_vkr/scene_writer.h"
#include "Common/convert_xml_to_vkr/xml_getters.h"

using entity::element;
using entity::equal;
using entity::prefix;

namespace {

// Whether an entity at this point would place the block that is being
// defined inside itself: a Transform that stands directly in a definition
// (outside any instance), or an instance of the enclosing definition.
bool places_block_in_itself(const conversion_state& cs) {
  if (!cs.ps.block_open) return false;
  // With a block open and no instance around it, the Transform belongs to the definition itself.
  if (!cs.ps.in_component_instance) return true;
  // The last entry of block_list is taken as the enclosing definition; the empty check has to come
  // before back().
  return !cs.block_list.empty() && cs.block_list.back().id == cs.definition_id;
}

// Expects the matrix text in cs.line and the id of the placed definition in cs.definition_id. An
// unknown id, or a placement of the block in itself, returns before anything is written and leaves
// instance_block_name as it was.
void write_block_instance(conversion_state& cs) {
  instance_transform transform;
  transform.parse_transform_text(cs.line);

  const block_rec* block = entity::find_block(cs, cs.definition_id);
  if (block == nullptr) return;
  if (places_block_in_itself(cs)) return;
  cs.instance_block_name = block->name;

  // A luminaire block is named in capitals; its faces without a material
  // take the lamp layer's name.
  std::string attribute = cs.instance_material_name;
  // Only the all-capital and all-small prefixes count. A block "lvs_a" is written as "LVS_A"; with
  // no material, or one starting with "lvs_", on a layer "lvs_x", its Attr becomes "lvs_x", while
  // a material "Brass" stays.
  const std::string head = text_before(cs.instance_block_name, 4);
  if (head == "LVS_" || head == "lvs_") {
    cs.instance_block_name = upper_text(cs.instance_block_name);
    attribute = trim_text(attribute);
    if ((attribute.empty() || text_before(attribute, 4) == "lvs_") &&
        text_before(cs.current_layer_name, 4) == "lvs_")
      attribute = cs.current_layer_name;
  }

  write_scene_line("%s", "");
  write_scene_line("%s", "Entity:");
  write_scene_line("  %s 0x%x", "Flags:", 1u);
  write_scene_line("  %s %s", "Layer:", scene_safe(cs.current_layer_name).c_str());
  write_scene_line("  %s %d", "LayerId:", cs.current_layer_id);
  write_scene_line("  %s %s", "Attr:", scene_safe(attribute).c_str());
  write_scene_line("  %s %s", "BackAttr:", "");
  write_scene_line("  %s", "Instance:");
  write_scene_line("  %s 0x%x", "Flags:", 0u);
  write_scene_line("  %s %s", "Block:", scene_safe(cs.instance_block_name).c_str());
  write_scene_line("  %s %d; %0.9g, %0.9g, %0.9g", "#RIROT:", 999, 0.0, 0.0, 0.0);
  write_scene_line("  %s %0.9g, %0.9g, %0.9g", "#RISCL:", 1.0, 1.0, 1.0);
  entity::write_matrix_rows(transform);
  write_scene_line("%s %s", "## End of Block Entity Instance", scene_safe(cs.instance_block_name).c_str());
}

// The lines of an instance (or of a definition's body).
void read_instance_line(conversion_state& cs) {
  parse_state& ps = cs.ps;

  if (prefix(cs, "<Layer ")) {
    cs.current_layer_name = get_name_attribute(cs.line);
  } else if (prefix(cs, "<Material ")) {
    // Inside an instance the material belongs to the instance; in a definition's body it becomes
    // the front material and the back one is emptied. Clearing comes before the lookup, so a line
    // without a name leaves no earlier material in force.
    std::string& target = ps.in_component_instance ? cs.instance_material_name : cs.front_material_name;
    if (ps.in_component_instance) {
      cs.instance_material_name.clear();
    } else {
      cs.front_material_name.clear();
      cs.back_material_name.clear();
    }
    const std::string name = get_name_attribute(cs.line);
    if (!name.empty()) entity::find_material_by_name(cs, name, target);
  }

  // Returning here keeps these lines from being taken as the matrix text by the last branch while
  // in_transform is set.
  if ((prefix(cs, "<ComponentDefinition>") && entity::find_block(cs, get_element_int(cs.line)) != nullptr) ||
      prefix(cs, "<Definition ")) {
    return;
  }
  if (element(cs, "<Visible>")) {
    cs.instance_visible = get_element_bool(cs.line);
    if (!cs.instance_visible) entity::trace_line("%s", "BLOCK Not Visible");
  } else if (equal(cs, "<Transform>") && !ps.in_legacy_group) {
    // A hidden instance never sets the flag, so it writes no entity; this works only when the
    // Visible line comes before the Transform.
    if (cs.instance_visible) ps.in_transform = true;
  } else if (equal(cs, "</Transform>")) {
    ps.in_transform = false;
  } else if (ps.in_transform && !ps.in_legacy_group) {
    // The line after the opening tag is the matrix. The closing tag is tested earlier, so an empty
    // Transform writes nothing, and clearing the flag limits each Transform to one entity.
    write_block_instance(cs);
    ps.in_transform = false;
  }
}

}  // namespace

// Follows the instance through flags in cs and passes each line on, so later handlers see the same
// lines. Inside an instance or an open block, read_instance_line does the work; outside both, only
// the flags and the group material are kept.
line_result handle_legacy_instances(conversion_state& cs) {
  parse_state& ps = cs.ps;

  if (prefix(cs, "<ComponentInstance ") && !ps.in_legacy_group) {
    ps.in_component_instance = true;
    cs.instance_visible = true;
    // Layer "0" holds until a Layer line of this instance names another, so the layer of the
    // previous instance does not carry over.
    cs.current_layer_name = "0";
    cs.instance_material_name.clear();
    return line_result::pass_on;
  }
  if (ps.in_component_instance) {
    if (prefix(cs, "<ComponentDefinition>")) {
      // Kept until the matrix line arrives, so the definition's id must precede the Transform in
      // the instance.
      cs.definition_id = get_element_int(cs.line);
      return line_result::pass_on;
    }
    if (equal(cs, "</ComponentInstance>")) {
      ps.in_component_instance = false;
      return line_result::pass_on;
    }
  }
  if (ps.in_component_instance || ps.block_open) {
    read_instance_line(cs);
    return line_result::pass_on;
  }

  // Top level.
  if (equal(cs, "<Transform>") && !ps.in_legacy_group) {
    ps.in_transform = true;
  } else if (equal(cs, "</Transform>")) {
    ps.in_transform = false;
  } else if (ps.in_transform) {
    // At the top level the flag lasts for one line after the opening tag, and no entity is written
    // here.
    ps.in_transform = false;
  }
  // handle_group_entity writes this name as both the Attr and the BackAttr of a group.
  if (!ps.in_vertices && prefix(cs, "<GroupMaterial ")) cs.group_material_name = get_name_attribute(cs.line);
  return line_result::pass_on;
}
