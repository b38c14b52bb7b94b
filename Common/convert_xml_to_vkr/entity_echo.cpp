// The echo of the exporter's instance, group, edge-line and current-view
// elements: their lines are copied into the scene file between block braces.
#include "Common/convert_xml_to_vkr/entity_handlers.h"
#include "Common/convert_xml_to_vkr/entity_support.h"
#include "Common/convert_xml_to_vkr/luminaires.h"
#include "Common/convert_xml_to_vkr/scene_writer.h"
#include "Common/convert_xml_to_vkr/xml_getters.h"

using entity::equal;
using entity::prefix;
using entity::write_line;

// Copies instance elements one line per call, with the flags in the parse state carrying the
// context between calls. The bounding box is tested first, and its lines end here, so nothing
// inside a box can start or end an instance or reach a later handler.
line_result handle_echo_instances(conversion_state& cs) {
  parse_state& ps = cs.ps;

  if (equal(cs, "<ComponentBoundingBox>")) {
    write_line(cs);
    open_scene_block();
    ps.in_bounding_box = true;
  } else if (ps.in_bounding_box) {
    if (equal(cs, "</ComponentBoundingBox>")) {
      // The block closes before the tag is written, which puts the closing tag at the depth of the
      // opening one, outside the braces.
      close_scene_block();
      ps.in_bounding_box = false;
    }
    write_line(cs);
    return line_result::end_line;
  }

  if (prefix(cs, "<ComponentInstance ")) {
    write_scene_line("\n");
    write_line(cs);
    open_scene_block();
    ps.in_instance_echo = true;
    ps.instance_name = get_name_attribute(cs.line);
  } else if (equal(cs, "</ComponentInstance>")) {
    // Here the tag is written first and so stays inside the block. The test does not depend on the
    // echo flag, which the end of the transform has already cleared.
    write_line(cs);
    close_scene_block();
    ps.in_instance_echo = false;
  } else if (prefix(cs, "<GroupInstance ")) {
    write_scene_line("\n");
    write_line(cs);
    open_scene_block();
  } else if (equal(cs, "</GroupInstance>")) {
    write_line(cs);
    close_scene_block();
  } else if (ps.in_instance_echo) {
    if (equal(cs, "<ComponentTransform>")) {
      write_line(cs);
      ps.in_component_transform = true;
    } else if (equal(cs, "</ComponentTransform>")) {
      write_line(cs);
      ps.in_component_transform = false;
      ps.in_instance_echo = false;
    } else if (ps.in_component_transform) {
      // The instance's sixteen numbers; a luminaire instance gets its lamp
      // block right after them.
      write_scene_line("  %s", scene_safe(cs.line).c_str());
      // The match uses the name kept from the instance's opening line, since the transform line
      // holds only numbers. A negative result means no luminaire, and no lamp block is written.
      cs.match_name = ps.instance_name;
      const int luminaire = match_luminaire_short(cs, cs.match_name);
      if (luminaire >= 0) write_lamp_instance_block(cs, luminaire, cs.line);
      return line_result::end_line;
    }
  }
  return line_result::pass_on;
}

line_result handle_echo_attributes(conversion_state& cs) {
  parse_state& ps = cs.ps;
  if (prefix(cs, "<Attributes ")) {
    // The block opens before the tag, so both tags stand inside the braces. The tag is written
    // without its count.
    open_scene_block();
    write_scene_line("%s", "<Attributes>");
    ps.in_attributes = true;
  } else if (equal(cs, "</Attributes>")) {
    write_scene_line("%s", "</Attributes>");
    close_scene_block();
    ps.in_attributes = false;
  } else if (ps.in_attributes && prefix(cs, "<Option ")) {
    // Braces in the texts would upset the block structure, so name "k{" with value "}v" comes out
    // as "k(:)v". An option outside an attributes element writes nothing.
    write_scene_line("  %s:%s", scene_safe(get_name_attribute(cs.line)).c_str(),
                     scene_safe(get_value_attribute(cs.line)).c_str());
  }
  return line_result::pass_on;
}

namespace {

// An element copied line by line, one level deeper, between its opening
// and its closing line.
line_result echo_block(conversion_state& cs, bool opens, bool& flag, const char* closing) {
  // The opening line is passed on, while later lines end here up to and including the closing one.
  // Without a closing line, the element takes the rest of the input.
  if (opens) {
    flag = true;
    write_line(cs);
    open_scene_block();
    return line_result::pass_on;
  }
  if (flag) {
    if (equal(cs, closing)) {
      close_scene_block();
      flag = false;
    }
    write_line(cs);
    return line_result::end_line;
  }
  return line_result::pass_on;
}

}  // namespace

line_result handle_echo_edge_lines(conversion_state& cs) {
  return echo_block(cs, prefix(cs, "<EdgeLine "), cs.ps.in_edge_line, "</EdgeLine>");
}

line_result handle_echo_current_view(conversion_state& cs) {
  return echo_block(cs, equal(cs, "<CurrentView>"), cs.ps.in_current_view, "</CurrentView>");
}
