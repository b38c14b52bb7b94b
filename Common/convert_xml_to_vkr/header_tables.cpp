/*
 * Turns the header part of an XML model, one line at a time, into the tables of the scene file.
 * handle_header_tables offers the line to the handlers in a fixed order, and the first one that
 * claims it stops the rest. Which table or block is open is kept in the flags of parse_state, so
 * the lines have to come in file order. Layer and material values are gathered in conversion_state
 * and written at the closing tag, and what was written is also kept in lists there.
 * luminaire_layer_names has to be filled before the materials start.
 */
#include "Common/convert_xml_to_vkr/header_tables.h"

#include "Common/convert_xml_to_vkr/luminaires.h"
#include "Common/convert_xml_to_vkr/scene_writer.h"
#include "Common/convert_xml_to_vkr/texture_images.h"
#include "Common/convert_xml_to_vkr/xml_getters.h"
#include "platform/paths.h"
#include "tessel/reporter.h"
#include "tessel/text_files.h"

namespace {

// One part in 255: a colour byte of 255 becomes 1 and 128 becomes about 0.50196.
constexpr double kByteToUnit = 0.00392156862745098;

// Accepts a tag without attributes as the whole line, or one with attributes by its start. The
// blank that ends tag_with_blank keeps out longer tag names that merely begin the same way.
bool is_or_begins(std::string_view line, const char* bare_tag, const char* tag_with_blank) {
  return equal_no_case(line, bare_tag) || starts_with(line, tag_with_blank);
}

void report_missing_table_file(const std::string& path) {
  error_reporter.set_error_location(TZL_HERE, 0);
  error_reporter.report("%s%s", "Could not open Luminaire file: ", path.c_str());
}

// ---- 1 to 4: options ------------------------------------------------------

void clear_option_flags(parse_state& ps) {
  ps.in_rendering_options = false;
  ps.in_shadow_options = false;
  ps.in_page_options = false;
  ps.in_slideshow_options = false;
}

bool any_option_flag(const parse_state& ps) {
  return ps.in_rendering_options || ps.in_shadow_options || ps.in_page_options || ps.in_slideshow_options;
}

// The head is written before the block opens, so it stands on the outer level with the options
// indented below it. Setting the flag makes handle_option_block claim the lines from this one on.
void open_option_block(bool& flag, const char* head) {
  flag = true;
  write_scene_line("%s", head);
  open_scene_block();
}

// Opens a block from either of two forms: an OptionsProvider line with a name, or, for rendering
// and shadow options, a tag of their own. It claims no line itself, so handle_option_block still
// sees the line.
void handle_option_heads(conversion_state& cs) {
  parse_state& ps = cs.ps;
  const std::string_view line = cs.line;
  const bool pass1 = cs.pass_number == 1;
  // Read when the layer table opens, so this option has to come before SkpLayers in the file.
  // Inside an open option block the same line is also copied to the scene.
  if (pass1 && starts_with(line, "<Option name=\"DisplayColorByLayer"))
    cs.display_color_by_layer = text_to_int(get_value_attribute(line)) != 0;
  if (pass1 && starts_with(line, "<Option name=\"LengthUnit")) cs.model_units = "Inches";

  if (pass1 && starts_with(line, "<OptionsProvider ")) {
    clear_option_flags(ps);
    const std::string name = get_name_attribute(line);
    if (equal_no_case(name, "RenderingOptions")) open_option_block(ps.in_rendering_options, "RenderOptions:");
    else if (equal_no_case(name, "ShadowOptions")) open_option_block(ps.in_shadow_options, "ShadowOptions:");
    else if (equal_no_case(name, "PageOptions")) open_option_block(ps.in_page_options, "PageOptions:");
    else if (equal_no_case(name, "SlideshowOptions")) open_option_block(ps.in_slideshow_options, "SlideShowOptions:");
  } else if (equal_no_case(line, "</OptionsProvider>")) {
    // The provider's closing line does not name its block, so any of the four flags will do. With
    // none set nothing is closed, which keeps the scene blocks balanced. Once the flags are
    // cleared, handle_option_block leaves this line to the later handlers.
    if (any_option_flag(ps)) {
      close_scene_block();
      clear_option_flags(ps);
    }
  } else if (pass1 && is_or_begins(line, "<RenderingOptions>", "<RenderingOptions ")) {
    open_option_block(ps.in_rendering_options, "RenderOptions:");
  } else if (pass1 && is_or_begins(line, "<ShadowOptions>", "<ShadowOptions ")) {
    open_option_block(ps.in_shadow_options, "ShadowOptions:");
  }
}

// The open option block owns every line; false when none is open.
bool handle_option_block(conversion_state& cs) {
  parse_state& ps = cs.ps;
  const std::string_view line = cs.line;
  // Both describe the same block: the flag to clear, and the tag that ends it if it was opened by
  // its own tag. A block opened by a provider is ended in handle_option_heads instead.
  bool* flag = nullptr;
  const char* end_tag = nullptr;
  if (ps.in_rendering_options) {
    flag = &ps.in_rendering_options;
    end_tag = "</RenderingOptions>";
  } else if (ps.in_shadow_options) {
    flag = &ps.in_shadow_options;
    end_tag = "</ShadowOptions>";
  } else if (ps.in_slideshow_options) {
    flag = &ps.in_slideshow_options;
    end_tag = "</SlideshowOptions>";
  } else if (ps.in_page_options) {
    flag = &ps.in_page_options;
    end_tag = "</PageOptions>";
  } else {
    return false;
  }
  // The blank after Option matters: without it the OptionsProvider line that has just opened the
  // block would be written as an option. Such other lines are claimed without any output.
  if (starts_with(line, "<Option ")) {
    const std::string name = get_name_attribute(line);
    const std::string value = get_value_attribute(line);
    // The name is matched in any case but written in this one spelling; other names keep the
    // spelling of the XML.
    if (flag == &ps.in_rendering_options && equal_no_case(name, "FaceFrontColor"))
      write_scene_line("FaceFrontColor: %s", scene_safe(value).c_str());
    else
      write_scene_line("%s: %s", scene_safe(name).c_str(), scene_safe(value).c_str());
  } else if (equal_no_case(line, end_tag)) {
    *flag = false;
    close_scene_block();
  }
  return true;
}

// ---- 5: document attributes -------------------------------------------------

bool handle_document_attributes(conversion_state& cs) {
  parse_state& ps = cs.ps;
  const std::string_view line = cs.line;
  // Only the opening line is claimed. The lines up to the closing tag, and that tag too, are
  // copied to the scene and still offered to the handlers that follow.
  if (starts_with(line, "<DocumentAttributes ")) {
    open_scene_block();
    write_scene_line("%s", "<DocumentAttributes>");
    ps.in_document_attributes = true;
    return true;
  }
  if (equal_no_case(line, "</DocumentAttributes>")) {
    write_scene_line("%s", "</DocumentAttributes>");
    ps.in_document_attributes = false;
    close_scene_block();
  } else if (ps.in_document_attributes) {
    write_scene_line("  %s", scene_safe(line).c_str());
  }
  return false;
}

// ---- 6: layer table -----------------------------------------------------------

void write_layer(const conversion_state& cs) {
  write_scene_line("  %s %s", "Layer:", scene_safe(cs.layer_name).c_str());
  write_scene_line("    %s %d", "LayerId:", cs.current_layer_id);
  write_scene_line("    %s", "Flags: 0x2300");
  write_scene_line("    %s", "Attr:");
  write_scene_line("    %s", "Focus Point: 0 0 0");
  // The width of six includes the 0x, so 0x80 is written as 0x0080; a larger value such as
  // 0x123456 takes the room it needs.
  write_scene_line("    Layer Color: %#06x", static_cast<unsigned>(cs.layer_colour));
  write_scene_line("    Layer Visible: %d", cs.layer_visible ? 1 : 0);
}

// True when the line ends here.
bool handle_layer_table(conversion_state& cs) {
  parse_state& ps = cs.ps;
  const std::string_view line = cs.line;
  if (cs.pass_number == 1 && is_or_begins(line, "<SkpLayers>", "<SkpLayers ")) {
    write_scene_line("%s", "");
    if (cs.display_color_by_layer) write_scene_line("DisplayColorByLayer: %d", 1);
    write_scene_line("%s", "Layer Table:");
    ps.in_layers = true;
    open_scene_block();
    return false;
  }
  // From here on the open table claims every line up to its closing tag, even those it makes no
  // use of. The opening line above was passed on.
  if (!ps.in_layers) return false;
  if (starts_with(line, "<Layer ")) {
    // Only the id comes from this tag. Name, colour and visibility arrive on lines of their own
    // and wait in conversion_state for the closing Layer line; a layer that lacks one of them is
    // written with the value already there.
    ps.in_layer = true;
    cs.current_layer_id = get_id_attribute(line);
  } else if (ps.in_layer) {
    if (starts_with(line, "<Name>")) {
      // 6 is the length of the opening tag, which leaves the quoted name and the closing tag. If
      // nothing follows, the name becomes empty.
      cs.layer_name = unquote_value(text_after(line, 6));
    } else if (starts_with(line, "<Color>")) {
      cs.layer_colour = get_color_element(line);
    } else if (starts_with(line, "<Visible>")) {
      cs.layer_visible = get_element_bool(line);
    } else if (equal_no_case(line, "</Layer>")) {
      write_layer(cs);
      cs.layer_list.push_back(layer_rec{cs.current_layer_id, cs.layer_name});
      ps.in_layer = false;
    }
  } else if (equal_no_case(line, "</SkpLayers>")) {
    // Reached only between layers; while a layer is open, the branch above takes this line and the
    // table stays open.
    ps.in_layers = false;
    // The extra line end leaves a blank line before the closing brace.
    write_scene_line("%s\n", "Table End");
    close_scene_block();
  }
  return true;
}

// ---- 7: attribute table, materials, image and source tables --------------------

bool is_luminaire_layer(const conversion_state& cs, const std::string& name) {
  for (const std::string& layer : cs.luminaire_layer_names)
    if (equal_no_case(layer, name)) return true;
  return false;
}

// Copies the "Attr:" sections of "vmk_lumat.txt" named after a luminaire layer.
bool copy_attribute_file(const conversion_state& cs) {
  const std::string path = platform::JoinPath(cs.tracer_folder, "vmk_lumat.txt");
  cl_input_file file;
  if (!file.open(path)) {
    report_missing_table_file(path);
    return false;
  }
  // Decided anew at each Attr line and kept until the next, so a section is copied or left out as
  // a whole, and lines before the first Attr line are left out.
  bool copy = false;
  std::string raw;
  while (file.read_line(raw)) {
    const std::string t = trim_text(raw);
    // Blank lines and lines starting with # are dropped inside copied sections too. The trimmed
    // text is only for the tests; the raw line is written, with the file's own indentation.
    if (t.empty() || t[0] == '#') continue;
    if (starts_with(t, "Attr:")) copy = is_luminaire_layer(cs, trim_text(text_after(t, 5)));
    if (copy) write_scene_line("  %s", raw.c_str());
  }
  return true;
}

// These lines carry their own tabs and braces. open_scene_block and close_scene_block are not
// called for them, so the braces have to stay paired within this list.
const char* const kSourceTableLines[] = {
    "Source Table: Local Source DB",
    "Light Units: SI",
    "\tSource: .AreaDefault",
    "\t\tType: Area",
    "\t\tFlags: 0x2",
    "\t\tFilter: 1 1 1",
    "\t\tColor: 1 1 1",
    "\t\tlid(diffuse) { flux = 0; }",
    "\tSource: .LinearDefault",
    "\t\tType: Linear",
    "\t\tFlags: 0x2",
    "\t\tFilter: 1 1 1",
    "\t\tColor: 1 1 1",
    "\t\tlid(isotropic) { flux = 0.999; }",
    "\tSource: .PointDefault",
    "\t\tType: Point",
    "\t\tFlags: 0x2",
    "\t\tFilter: 1 1 1",
    "\t\tColor: 1 1 1",
    "\t\tlid(isotropic) { flux = 0; }",
    "\tSource: .Sky",
    "\t\tType: Area",
    "\t\tFlags: 0x3",
    "\t\tFilter: 1 1 1",
    "\t\tColor: 1 1 1",
    "\t\tlid(diffuse) { flux = 0; }",
    "\tSource: .SpotDefault",
    "\t\tType: Point",
    "\t\tFlags: 0x2",
    "\t\tFilter: 1 1 1",
    "\t\tColor: 1 1 1",
    "\t\tlid(spotlight) {",
    "\tflux = 0;",
    "\tfield = 0.1 deg;",
    "\tbeam = 0.1 deg;",
    "}",
};

// The source table with its fixed sources and the copy of "vmk_lumsr.txt".
// The table is closed even when the file is missing, so the scene file's
// blocks stay balanced; false tells that the file was missing.
bool write_source_table(const conversion_state& cs) {
  write_scene_line("%s", "Lightscape Source Table (V5)");
  open_scene_block();
  write_scene_line("%s %s", "Photometry Location: ", cs.tracer_folder.c_str());
  for (const char* text : kSourceTableLines) write_scene_line("%s", text);
  const std::string path = platform::JoinPath(cs.tracer_folder, "vmk_lumsr.txt");
  cl_input_file file;
  bool found = file.open(path);
  if (found) {
    std::string raw;
    while (file.read_line(raw)) write_scene_line("  %s", raw.c_str());
  } else {
    report_missing_table_file(path);
  }
  write_scene_line("%s", "Table End");
  close_scene_block();
  return found;
}

// One record is reused for all materials, so texture, alpha and size are reset here to keep them
// from passing to the next one. The id is taken from the current line, so this has to run on the
// opening tag.
void start_material(conversion_state& cs) {
  material_rec& m = cs.material;
  m.name.clear();
  m.texture.clear();
  m.has_texture = false;
  m.has_colour = false;
  m.uses_alpha = false;
  // Starting at 1.0 means that usesAlpha without an Alpha line gives a transparency of 0.
  cs.material_alpha = 1.0;
  m.transparency = 0.0;
  m.texture_width = 1.0;
  m.texture_height = 1.0;
  m.id = get_id_attribute(cs.line);
  cs.ps.in_material = true;
}

// Writes and stores the material only if it has a name and a colour or texture; otherwise it is
// dropped without a message. in_material is cleared either way, so a second closing tag adds
// nothing.
void end_material(conversion_state& cs) {
  material_rec& m = cs.material;
  if (cs.ps.in_material && !m.name.empty() && (m.has_colour || m.has_texture)) {
    // Replaced before the record is copied to material_list, so the list and the Texture line
    // below agree.
    if (cs.embed_textures && !m.texture.empty()) m.texture = cs.texture_names.add_texture_path(m.texture);
    cs.material_list.push_back(m);
    const unsigned colour = static_cast<unsigned>(m.colour);
    // The lowest byte goes first: a colour of 0x0080ff is written as 1, 0.501960784 and 0.
    const double d1 = (colour & 0xffu) * kByteToUnit;
    const double d2 = ((colour >> 8) & 0xffu) * kByteToUnit;
    const double d3 = ((colour >> 16) & 0xffu) * kByteToUnit;
    write_scene_line("  %s %s", "Attr:", scene_safe(m.name).c_str());
    write_scene_line("    %s 0x%d", "Flags:", 1);
    write_scene_line("    %s %.9g %.9g %.9g ", "Diffuse:", d1, d2, d3);
    write_scene_line("    %s %.9g %.9g %.9g %.9g ", "Glow:", 0.001, 0.001, 0.001, 0.0);
    write_scene_line("    %s %.9g", "Smooth:", 0.0);
    write_scene_line("    %s %.9g", "Transparency:", m.transparency);
    write_scene_line("    %s %d", "UsesAlpha:", m.uses_alpha ? 1 : 0);
    if (m.texture.empty())
      write_scene_line("    %s", "Texture: _NIL");
    else
      write_scene_line("    %s %s", "Texture:", scene_safe(m.texture).c_str());
    write_scene_line("    %s %.9g %.9g", "Texture Scale:", m.texture_width, m.texture_height);
    write_scene_line("    %s %.9g", "Reflection:", 0.0);
  }
  cs.ps.in_material = false;
}

void read_material_line(conversion_state& cs) {
  const std::string_view line = cs.line;
  material_rec& m = cs.material;
  if (starts_with(line, "<SkpMaterial ")) {
    start_material(cs);
  } else if (equal_no_case(line, "</SkpMaterial>") || equal_no_case(line, "</Material>")) {
    end_material(cs);
  } else if (starts_with(line, "<Name>")) {
    m.name = unquote_value(text_after(line, 7));
  } else if (starts_with(line, "<IsColor>")) {
    m.has_colour = true;
  } else if (starts_with(line, "<Alpha>")) {
    cs.material_alpha = get_element_double(line);
  } else if (starts_with(line, "<usesAlpha>")) {
    const int n = get_element_int(line);
    // The complement of the alpha read so far, so the Alpha line has to come first: an alpha of
    // 0.25 gives 0.75. A value other than 0 or 1 sets uses_alpha but leaves the transparency
    // alone.
    if (n == 1) m.transparency = 1.0 - cs.material_alpha;
    m.uses_alpha = n != 0;
  } else if (starts_with(line, "<Color>")) {
    m.colour = get_color_element(line);
    m.has_colour = true;
  } else if (starts_with(line, "<SkpTexture>")) {
    m.has_texture = true;
  } else if (m.has_texture && cs.ps.in_material) {
    // Path and Size count only after SkpTexture in an open material. Size is matched without a
    // closing bracket because its width and height are attributes.
    if (starts_with(line, "<Path>")) {
      m.texture = get_element_text(line);
    } else if (starts_with(line, "<Size")) {
      m.texture_width = get_width_attribute(line);
      m.texture_height = get_height_attribute(line);
    }
  }
}

// next lets the following handler see the line, end_line stops the work on it.
enum class table_step { next, end_line };

table_step handle_attribute_table(conversion_state& cs) {
  parse_state& ps = cs.ps;
  const std::string_view line = cs.line;
  const bool pass1 = cs.pass_number == 1;
  if (pass1 && is_or_begins(line, "<SkpMaterials>", "<SkpMaterials ")) {
    ps.in_materials = true;
    ps.in_material = false;
    write_scene_line("%s", "Attribute Table:");
    open_scene_block();
    // in_materials is set and the block open by now, so a missing file costs only the copied
    // sections; the materials that follow are still read.
    return copy_attribute_file(cs) ? table_step::next : table_step::end_line;
  }
  // Tested before in_materials, or read_material_line would get the closing tag and the table
  // would never end.
  if (pass1 && equal_no_case(line, "</SkpMaterials>")) {
    ps.in_materials = false;
    ps.in_material = false;
    write_scene_line("%s\n", "Table End");
    close_scene_block();
    // Has to wait for the end of the materials, because end_material is what adds paths to
    // texture_names.
    if (cs.embed_textures) {
      write_scene_line("%s", "Image Table:");
      open_scene_block();
      write_texture_images(cs);
      write_scene_line("%s\n", "Table End");
      close_scene_block();
    }
    return write_source_table(cs) ? table_step::next : table_step::end_line;
  }
  if (ps.in_materials) {
    read_material_line(cs);
    return table_step::end_line;
  }
  return table_step::next;
}

// ---- 8 and 9: block table and component definitions -----------------------------

void write_block_head(const std::string& name) {
  // Leaves its scene block open for the content of the definition; handle_definitions closes it at
  // the closing tag.
  write_scene_line("%s %s", "Block:", scene_safe(name).c_str());
  open_scene_block();
  write_scene_line("%s %s", "## New Block definition", scene_safe(name).c_str());
  write_scene_line("  %s 0x%x", "Flags:", 0u);
  write_scene_line("  %s %.9g %.9g %.9g", "Base Point:", 0.0, 0.0, 0.0);
  write_scene_line("  %s %.9g %.9g %.9g", "Focus Point:", 0.0, 0.0, 0.0);
}

line_result handle_definitions(conversion_state& cs) {
  // The code below reads cs.line afresh instead of keeping a local view, since replace_line
  // changes the line halfway through.
  parse_state& ps = cs.ps;
  if (cs.pass_number == 1 &&
      is_or_begins(cs.line, "<SkpComponentDefinitions>", "<SkpComponentDefinitions ")) {
    ps.in_component_definitions = true;
    write_scene_line("%s", "");
    write_scene_line("%s", "Lightscape Block Table (V5)");
    write_scene_line("%s", "Block Table:");
    open_scene_block();
    return line_result::pass_on;
  }
  if (!ps.in_component_definitions) return line_result::pass_on;

  if (cs.pass_number == 1 && equal_no_case(cs.line, "</SkpComponentDefinitions>")) {
    // The end of pass 1: the block table stays open for the group blocks.
    if (ps.block_open) {
      // A definition still open at this point is closed first, so that only the block table itself
      // stays open.
      write_scene_line("%s\n", "## End of Block define");
      ps.block_open = false;
      close_scene_block();
    }
    cs.saved_position = cs.line_end_position;
    cs.end_run = true;
    return line_result::end_line;
  }
  if (starts_with(cs.line, "<SkpComponentDefinition ")) {
    cs.replace_line(trim_text(text_after(cs.line, 21)));
    const int id = get_id_attribute(cs.line);
    cs.definition_id = id;
    ps.block_open = true;
    const std::string name = get_name_attribute(cs.line);
    // The closing tag carries no name, so it is kept here for the end comment written there.
    cs.match_name = name;
    cs.block_list.push_back(block_rec{id, name, name});
    // Zero or more is the index of a luminaire, which gets its own definition; a negative result
    // means an ordinary block with the plain head.
    const int luminaire = match_luminaire_short(cs, name);
    if (luminaire >= 0)
      write_luminaire_block_definition(cs, luminaire);
    else
      write_block_head(name);
  } else if (equal_no_case(cs.line, "</SkpComponentDefinition>")) {
    write_scene_line("%s %s", "## end of block define, for:", scene_safe(cs.match_name).c_str());
    ps.block_open = false;
    ps.in_luminaire_block = false;
    ps.in_component_instance = false;
    close_scene_block();
  }
  return line_result::pass_on;
}

}  // namespace

line_result handle_header_tables(conversion_state& cs) {
  // Has to run first: it sets the flag by which handle_option_block claims the opening line, and
  // clears it at a provider's end. An open option block then hides its lines from all the tables
  // below.
  handle_option_heads(cs);
  if (handle_option_block(cs)) return line_result::end_line;
  if (handle_document_attributes(cs)) return line_result::end_line;
  if (handle_layer_table(cs)) return line_result::end_line;
  if (handle_attribute_table(cs) == table_step::end_line) return line_result::end_line;
  return handle_definitions(cs);
}
