// Image records: read line by line into an image_rec and written as one
// image entity at the record's end.
#include "Common/convert_xml_to_vkr/entity_handlers.h"
#include "Common/convert_xml_to_vkr/entity_support.h"
#include "Common/convert_xml_to_vkr/scene_writer.h"
#include "Common/convert_xml_to_vkr/xml_getters.h"

using entity::equal;
using entity::prefix;
using entity::xyz_attributes;

namespace {

// The number in the quoted value that follows the element's name.
double quoted_number(std::string_view line, size_t name_length) {
  // The length counts the opening bracket, the element name and the blank after it, so "<Width "
  // gives 7 and "<Height " gives 8; a wrong count would cut the value in the wrong place.
  return text_to_double(unquote_value(text_after(line, name_length)));
}

// Writes each field whether or not the image had a line for it; a missing element goes out with
// the default that image_rec gives it.
void write_image_entity(const conversion_state& cs) {
  const image_rec& image = cs.image;
  write_scene_line("%s", "");
  write_scene_line("%s", "Entity:");
  write_scene_line("  %s %s", "Layer:", scene_safe(cs.current_layer_name).c_str());
  write_scene_line("  %s %d", "LayerId:", cs.current_layer_id);
  write_scene_line("  %s", "Image:");
  write_scene_line("  %s", "{");
  write_scene_line("    %s %.9g %.9g %.9g ", "Loc:", image.origin.x, image.origin.y, image.origin.z);
  write_scene_line("    %s %.9g %.9g %.9g ", "Normal:", image.normal.x, image.normal.y, image.normal.z);
  write_scene_line("    %s %s ", "Name:", scene_safe(image.path).c_str());
  write_scene_line("    %s %.9g ", "Width:", image.width);
  write_scene_line("    %s %.9g ", "Height:", image.height);
  write_scene_line("    %s %.9g ", "Rotation:", image.rotation);
  write_scene_line("  %s", "}");
  write_scene_line("  %s", "ImageEnd:");
}

}  // namespace

// The opening line is passed on, but from then until the closing line each line ends here,
// including elements that no branch knows, so nothing inside an image reaches a later handler.
line_result handle_images(conversion_state& cs) {
  if (prefix(cs, "<Image ")) {
    // A fresh record keeps an element missing from this image from taking over the value of the
    // image before it.
    cs.image = image_rec();
    cs.current_layer_name.clear();
    cs.current_layer_id = get_layer_attribute(cs.line);
    // The name was cleared just above, so an id of 0 or less writes an empty layer name instead of
    // the previous one.
    if (cs.current_layer_id > 0) entity::find_layer_name(cs, cs.current_layer_id, cs.current_layer_name);
    cs.ps.in_image = true;
    return line_result::pass_on;
  }
  if (!cs.ps.in_image) return line_result::pass_on;

  image_rec& image = cs.image;
  if (prefix(cs, "<Origin ")) {
    image.origin = xyz_attributes(cs.line);
  } else if (prefix(cs, "<Normal ")) {
    image.normal = xyz_attributes(cs.line);
  } else if (prefix(cs, "<Width ")) {
    image.width = quoted_number(cs.line, 7);
  } else if (prefix(cs, "<Height ")) {
    image.height = quoted_number(cs.line, 8);
  } else if (prefix(cs, "<PixelWidth ") || prefix(cs, "<PixelHeight ")) {
    // not part of the entity
  } else if (prefix(cs, "<Path ")) {
    const std::string file = unquote_value(text_after(cs.line, 6));
    // Folder and file name are joined without a separator, so image_folder has to end in one if
    // the lookup needs it. Without embedding, the path is written as it was read.
    image.path = cs.embed_textures ? cs.texture_names.find_texture_name(cs.image_folder + file) : file;
  } else if (prefix(cs, "<Rotation ")) {
    image.rotation = quoted_number(cs.line, 10);
  } else if (equal(cs, "</Image>")) {
    // Only here is the record complete: an image whose closing line never comes writes no entity.
    write_image_entity(cs);
    cs.ps.in_image = false;
  }
  return line_result::end_line;
}
