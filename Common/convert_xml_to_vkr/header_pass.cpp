/*
 * Scans the exported XML for what the head of the scene file needs, then writes that head.
 * run_header_pass feeds trimmed lines to header_pass_line, which tracks the open section in the
 * parse_state flags and hands lines to the page, camera or definition reader. The values gather in
 * conversion_state, and write_header_blocks turns them into the units, view, pages and lights
 * blocks, so it has to run after the pass. Luminaire definitions must come before their instances
 * in the XML, because an instance is checked against the blocks listed so far.
 */
#include "Common/convert_xml_to_vkr/header_pass.h"

#include <cmath>
#include <utility>

#include "Common/convert_xml_to_vkr/luminaires.h"
#include "Common/convert_xml_to_vkr/scene_writer.h"
#include "Common/convert_xml_to_vkr/xml_getters.h"
#include "tessel/text_files.h"

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr double kPi = 3.141592653589793;

// The line up to and including its first '>' ("" when it has none).
std::string line_tag(std::string_view line) {
  // "<Near>1</Near>" gives "<Near>". A tag with attributes keeps them and so equals none of the
  // plain names the readers compare with.
  const size_t close = line.find('>');
  if (close == std::string::npos) return std::string();
  return std::string(line.substr(0, close + 1));
}

CPoint3d element_point(std::string_view line) { return parse_xyz(get_element_text(line), " "); }

// Where the view values of a page or of the model camera go.
struct view_values {
  // These pointers own nothing: they lead into the current page or the conversion state, and a
  // view_values is built for a single read_view_line call.
  CPoint3d* eye;
  CPoint3d* target;
  CPoint3d* direction;
  CPoint3d* up;
  std::string* projection;
  double* field_of_view;
  double* near_clip;
  double* far_clip;
};

// One of the lines that pages and the camera read alike; false for any
// other tag.
bool read_view_line(const std::string& tag, std::string_view line, const view_values& view) {
  const std::pair<const char*, CPoint3d*> points[] = {
      {"<Eye>", view.eye}, {"<Target>", view.target}, {"<Direction>", view.direction}, {"<Up>", view.up}};
  for (const auto& point : points) {
    if (tag == point.first) {
      *point.second = element_point(line);
      return true;
    }
  }
  const std::pair<const char*, double*> numbers[] = {
      {"<FieldOfView>", view.field_of_view}, {"<Near>", view.near_clip}, {"<Far>", view.far_clip}};
  for (const auto& number : numbers) {
    if (tag == number.first) {
      *number.second = get_element_double(line);
      return true;
    }
  }
  if (tag != "<Projection>") return false;
  *view.projection = get_element_text(line);
  return true;
}

void read_page_line(conversion_state& cs, std::string_view line) {
  parse_state& ps = cs.ps;
  page_rec& page = cs.current_page;
  if (equal_no_case(line, "</SkpPages>")) {
    ps.in_pages = false;
  } else if (starts_with(line, "<Page ")) {
    ps.in_page = true;
    page.page_id = get_id_attribute(line);
    // Starting values for whatever the page's own lines do not set.
    page.eye = CPoint3d(-300.0, -300.0, 200.0);
    page.target = CPoint3d(0.0, 0.0, 0.0);
    // With the target at the origin, the direction from eye to target is the eye negated, here
    // (300, 300, -200). The eye must be set first.
    page.direction = page.eye.Negate();
    page.up = CPoint3d(0.0, 0.0, 1.0);
    page.field_of_view = 30.0;
    page.aspect = 0.0;
    page.near_clip = 1.0;
    page.far_clip = 1000.0;
    // current_page is one record used for page after page, and "<LayerOff>" lines only append, so
    // without this a page would also list the layers of the pages before it.
    page.hidden_layers.clear();
  } else if (equal_no_case(line, "</Page>")) {
    ps.in_page = false;
    // Only pages that use their camera reach the "Pages:" block. The list takes a copy, which
    // leaves current_page free for the next page.
    if (page.use_camera) cs.page_list.push_back(page);
  } else if (ps.in_page) {
    const std::string tag = line_tag(line);
    const view_values view{&page.eye,        &page.target,        &page.direction, &page.up,
                           &page.projection, &page.field_of_view, &page.near_clip, &page.far_clip};
    if (read_view_line(tag, line, view)) return;
    const std::pair<const char*, bool*> flags[] = {{"<UseCamera>", &page.use_camera},
                                                   {"<UseHidden>", &page.use_hidden},
                                                   {"<UseHiddenLayers>", &page.use_hidden_layers},
                                                   {"<UseShadowInfo>", &page.use_shadow_info},
                                                   {"<UseSketchCS>", &page.use_sketch_cs},
                                                   {"<UseRenderingOptions>", &page.use_rendering_options}};
    for (const auto& flag : flags) {
      if (tag == flag.first) {
        *flag.second = get_element_bool(line);
        return;
      }
    }
    if (tag == "<Name>") page.name = get_element_text(line);
    else if (tag == "<LayerOff>") page.hidden_layers.push_back(get_element_text(line));
    else if (tag == "<Aspect>") page.aspect = get_element_double(line);
  }
}

void read_camera_line(conversion_state& cs, std::string_view line) {
  const std::string tag = line_tag(line);
  const view_values view{&cs.eye,        &cs.target,        &cs.direction, &cs.up,
                         &cs.projection, &cs.field_of_view, &cs.near_clip, &cs.far_clip};
  if (read_view_line(tag, line, view)) return;
  if (tag == "<Height>") {
    cs.camera_height = get_element_double(line);
  } else if (equal_no_case(line, "</SkpCamera>")) {
    cs.ps.in_camera = false;
    // A zero direction has no heading, so the sun angles then keep the values they had.
    if (cs.direction.Differs(CPoint3d(0.0, 0.0, 0.0))) {
      // The default lights follow the camera's heading. A direction of (1, 1, 0) gives 45 degrees
      // here and 60 in sun_angles[2]; write_lights then writes "45 45 0.4" for the first light and
      // "60 60 0.25" for the second, each followed by its colour number.
      cs.sun_angles[0] = std::atan2(cs.direction.y, cs.direction.x) * kDegreesPerRadian;
      cs.sun_angles[1] = 0.4;
      cs.sun_angles[2] = cs.sun_angles[0] + 15.0;
      cs.sun_angles[3] = 60.0;
    }
  }
}

// Older-dialect faces inside the definitions: luminaire layers.
void read_definition_face_line(conversion_state& cs, std::string_view line) {
  parse_state& ps = cs.ps;
  if (equal_no_case(line, "<SkpFaces>") || starts_with(line, "<SkpFaces ")) {
    ps.in_skp_faces = true;
  } else if (equal_no_case(line, "</SkpFaces>")) {
    ps.in_skp_faces = false;
  } else if (ps.in_skp_faces) {
    if (starts_with(line, "<Layer ")) {
      // The name stays until the next "<Layer " line, and the material test below reads it, so a
      // face's layer has to precede its material.
      cs.current_layer_name = trim_text(get_name_attribute(line));
    } else if (starts_with(line, "<Material")) {
      cs.legacy_material_name = get_element_text(line);
      // A layer counts as a luminaire's when its name starts with "lvs_" and the material is
      // either empty or named the same way. A lamp layer painted with an ordinary material is left
      // out.
      if (starts_with(cs.current_layer_name, "lvs_") &&
          (cs.legacy_material_name.empty() || starts_with(cs.legacy_material_name, "lvs_"))) {
        // Names that differ only in case are one layer, and the first spelling found is kept.
        bool known = false;
        for (const std::string& name : cs.luminaire_layer_names)
          if (equal_no_case(name, cs.current_layer_name)) known = true;
        if (!known) cs.luminaire_layer_names.push_back(cs.current_layer_name);
      }
    }
  }
}

// One line of the header pass; false ends the pass.
}  // namespace

// Sections are tested from the outside in, and an open one takes the line and returns. The result
// is true for each line except the one that shows a placed luminaire.
bool header_pass_line(conversion_state& cs, std::string_view line) {
  parse_state& ps = cs.ps;

  // Pages, then the camera: each owns its lines while open.
  if (starts_with(line, "<SkpPages ")) {
    ps.in_pages = true;
  } else if (ps.in_pages) {
    read_page_line(cs, line);
    // Without this return, a line inside a page would also be tried against the camera, definition
    // and instance tests below.
    return true;
  }
  if (equal_no_case(line, "<SkpCamera>")) {
    ps.in_camera = true;
  } else if (ps.in_camera) {
    read_camera_line(cs, line);
    return true;
  }

  // The shadow option decides the default lights; the last one wins.
  if (starts_with(line, "<Option ") && equal_no_case(get_name_attribute(line), "DisplayShadows"))
    cs.sun_on = !equal_no_case(get_value_attribute(line), "false");

  // Component definitions that are luminaires.
  if (equal_no_case(line, "<SkpComponentDefinitions>") || starts_with(line, "<SkpComponentDefinitions ")) {
    ps.in_component_definitions = true;
  } else if (ps.in_component_definitions) {
    if (equal_no_case(line, "</SkpComponentDefinitions>")) {
      ps.in_component_definitions = false;
    } else if (starts_with(line, "<SkpComponentDefinition ")) {
      const std::string name = get_name_attribute(line);
      const int id = get_id_attribute(line);
      // A match_luminaire_full result of zero or more counts as a match. The id stored here is
      // what the "<ComponentDefinition>" line of an instance is compared with later.
      if (match_luminaire_full(cs, name) >= 0) cs.luminaire_block_list.push_back(block_rec{id, name, name});
      return true;
    }
    read_definition_face_line(cs, line);
    // Lines within the definitions stop here, so an instance nested in a definition does not count
    // as a placed luminaire.
    return true;
  }

  // An instance of a luminaire block ends the pass.
  if (starts_with(line, "<ComponentInstance ")) ps.in_component_instance = true;
  if (ps.in_component_instance) {
    if (starts_with(line, "<ComponentDefinition>")) {
      const int id = get_element_int(line);
      for (const block_rec& block : cs.luminaire_block_list) {
        if (block.id == id) {
          cs.model_has_luminaires = true;
          // The flag is cleared before leaving early, since the closing tag that would normally
          // clear it is not read in this pass.
          ps.in_component_instance = false;
          // One placed luminaire settles the lights, because write_lights then leaves out the
          // defaults whatever sun_on says. Lines after this one are not read by this pass.
          return false;
        }
      }
    } else if (equal_no_case(line, "</ComponentInstance>")) {
      ps.in_component_instance = false;
    }
  }
  return true;
}

namespace {

void write_view_block(const conversion_state& cs) {
  const double dx = cs.eye.x - cs.target.x;
  const double dy = cs.eye.y - cs.target.y;
  // The height runs from eye to target, the reverse of dx and dy, to suit the 180 - angle steps
  // below. For an eye at (-300, -300, 200) and a target at the origin, a is 180 + 135 = 315, i is
  // about 64.8 and the distance about 469.04. An eye straight above the target gives i = 0, a
  // level one 90.
  const double dz = cs.target.z - cs.eye.z;
  const double h = std::sqrt(dx * dx + dy * dy);
  const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
  const double a = 180.0 - view_angle(dx, dy) * kDegreesPerRadian;
  const double i = 180.0 - view_angle(h, dz) * kDegreesPerRadian;
  // A clip distance of exactly zero counts as not given and becomes 1 for near and 100 for far.
  const double n = cs.near_clip == 0.0 ? 1.0 : cs.near_clip;
  const double f = cs.far_clip == 0.0 ? 100.0 : cs.far_clip;
  double s = std::sin(cs.field_of_view * kRadiansPerDegree) * n;
  // The factor is 1 / 1.1, matching the 1.1 written on the "aspect zoom size:" line. A field of
  // view of 30 with near clip 1 gives the window -0.5 0.5 -0.454545455 0.454545455.
  double s2 = s * 0.9090909090909091;
  // A parallel view has no opening angle, so the camera height sets the window in both directions
  // and the near clip plays no part in it.
  if (equal_no_case(cs.projection, "parallel")) {
    s = cs.camera_height;
    s2 = cs.camera_height;
  }

  write_scene_line("\n%s", "Lightscape View (V1)");
  write_scene_line("%s %s", "projection:", scene_safe(cs.projection).c_str());
  write_scene_line("%s  %.9g, %.9g, %.9g", "CameraEye:", cs.eye.x, cs.eye.y, cs.eye.z);
  write_scene_line("%s  %.9g, %.9g, %.9g", "CameraTarget:", cs.target.x, cs.target.y, cs.target.z);
  write_scene_line("%s  %.9g, %.9g, %.9g", "CameraUp:", cs.up.x, cs.up.y, cs.up.z);
  write_scene_line("%s  %.9g", "CameraFOV:", cs.field_of_view);
  write_scene_line("%s %.9g", "distance:", distance);
  write_scene_line("%s  %.9g, %.9g, %.9g", "pan offset:", 0.0, 0.0, 0.0);
  write_scene_line("%s %.9g %.9g %.9g", "aspect zoom size:", 1.1, 1.0, 0.0);
  write_scene_line("%s %.9g, %.9g, %.9g", "center:", cs.target.x, cs.target.y, cs.target.z);
  write_scene_line("%s %.9g, %.9g, %.9g", "a i t:", a, i, 0.0);
  write_scene_line("%s %.9g %.9g %.9g %.9g", "window:", -s, s, -s2, s2);
  write_scene_line("%s %.9g %.9g", "clip:", n, f);
  write_scene_line("%s %.9g %.9g %.9g", "Spec Color:", 1.0, 1.0, 1.0);
}

void write_page_point(const char* label, const CPoint3d& p) {
  write_scene_line("%s: %0.9g %0.9g %0.9g", label, p.x, p.y, p.z);
}

void write_pages_block(const conversion_state& cs) {
  // Without pages the block is left out altogether, heading and count included.
  if (cs.page_list.empty()) return;
  write_scene_line("%s", "");
  write_scene_line("%s %d", "Pages:", static_cast<int>(cs.page_list.size()));
  open_scene_block();
  int k = 0;
  for (const page_rec& page : cs.page_list) {
    // The number counts the listed pages from 1 and is independent of the PageId written inside
    // the block.
    write_scene_line("%s %d", "Page", ++k);
    open_scene_block();
    write_scene_line("%s:", "PageStart");
    write_scene_line("%s: %s", "Name", scene_safe(page.name).c_str());
    write_scene_line("%s: %d", "PageId", page.page_id);
    write_scene_line("%s: %d", "Usecamera", page.use_camera ? 1 : 0);
    write_scene_line("%s: %d", "UseHidden", page.use_hidden ? 1 : 0);
    write_scene_line("%s: %d", "UseHiddenLayers", page.use_hidden_layers ? 1 : 0);
    write_scene_line("%s: %d", "UseShadowInfo", page.use_shadow_info ? 1 : 0);
    write_scene_line("%s: %d", "UseSketchCS", page.use_sketch_cs ? 1 : 0);
    write_scene_line("%s: %d", "UseRenderingOptions", page.use_rendering_options ? 1 : 0);
    write_scene_line("%s", "##");
    write_page_point("Eye", page.eye);
    write_page_point("Target", page.target);
    write_page_point("Dir", page.direction);
    write_page_point("Up", page.up);
    write_scene_line("%s: %s", "Type", scene_safe(page.projection).c_str());
    write_scene_line("%s: %0.9g", "FOV", page.field_of_view);
    write_scene_line("%s: %0.9g", "Aspect", page.aspect);
    write_scene_line("%s: %0.9g", "Near", page.near_clip);
    write_scene_line("%s: %0.9g", "Far", page.far_clip);
    for (const std::string& layer : page.hidden_layers) write_scene_line("%s: %s", "LayerOff", scene_safe(layer).c_str());
    write_scene_line("%s:", "PageEnd");
    close_scene_block();
  }
  close_scene_block();
}

void write_lights(const conversion_state& cs) {
  // The default lights appear only when the model has neither placed luminaires nor the sun;
  // otherwise a "##" line records why they are absent.
  if (!cs.model_has_luminaires && !cs.sun_on) {
    write_scene_line("\n%s %.9g %.9g", "Ambient Light:", 0.3, 16777215.0);
    write_scene_line("%s %.9g %.9g %.9g %.9g", "Infinite light:", cs.sun_angles[0], 45.0, cs.sun_angles[1],
                     16777215.0);
    write_scene_line("%s %.9g %.9g %.9g %.9g", "Infinite light:", cs.sun_angles[2], cs.sun_angles[3], 0.25,
                     16777215.0);
  } else {
    write_scene_line("\n## %s", "model has luminaires or sun is ON, no infinite lights or ambient light added");
  }
}

}  // namespace

// The angle from the v axis towards u, in radians: (1, 1) gives pi/4 and (1, 0) gives pi/2. Two
// zeros have no direction and give pi/4, so an eye directly above its target is written with a =
// 135. The axis cases are settled before atan2, which also makes a negative zero u with a negative
// v give pi instead of -pi.
double view_angle(double u, double v) {
  if (u == 0.0 && v == 0.0) return 0.7853981633974483;
  if (u == 0.0) return v > 0.0 ? 0.0 : kPi;
  if (v == 0.0) return u > 0.0 ? kPi / 2.0 : -kPi / 2.0;
  return std::atan2(u, v);
}

void run_header_pass(conversion_state& cs, cl_input_file& xml) {
  std::string raw;
  while (xml.read_line(raw)) {
    // Trimming comes first because the tests compare from the first character, and the exported
    // lines may be indented. The empty test must precede the look at line[0].
    const std::string line = trim_text(raw);
    if (line.empty() || line[0] == '#') continue;
    // Leaving here keeps the file positioned just after the line that ended the pass, so reading
    // it again from the top needs a rewind or a fresh open.
    if (!header_pass_line(cs, line)) break;
  }
}

void write_header_blocks(conversion_state& cs) {
  // The blocks land in the scene file in the order of these calls, and the leading newline sets
  // each one off from the text before it.
  write_scene_line("\n%s %s", "units:", scene_safe(cs.model_units).c_str());
  write_view_block(cs);
  write_pages_block(cs);
  write_lights(cs);
}
