/*
 * Reads attributes out of XML lines, looks up layers, materials and blocks by id or name, and
 * writes a few shared kinds of scene line for the entity handlers. The look-ups scan the lists
 * held in conversion_state from the front, so the first match wins. The handlers' own values hang
 * on the same state and are created at first use.
 */
#include "Common/convert_xml_to_vkr/entity_support.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <vector>

#include "Common/convert_xml_to_vkr/scene_writer.h"
#include "Common/convert_xml_to_vkr/xml_getters.h"
#include "tessel/reporter.h"

namespace entity {

// The line goes through "%s" so that a percent sign in it is not taken for a format.
void write_line(const conversion_state& cs) { write_scene_line("%s", scene_safe(cs.line).c_str()); }

CPoint3d xyz_attributes(std::string_view line) {
  // The first x=", y=" and z=" of the line, told apart by the letter
  // before the '='.
  double values[3] = {0.0, 0.0, 0.0};
  unsigned found = 0;
  for_each_quoted_value(line, [&](size_t i, std::string_view value, bool) {
    // An unsigned difference turns x, y and z into 0, 1 and 2, while a letter before 'x' wraps to
    // a huge number; one test, k < 3, then rejects everything else.
    const unsigned k = i == 0 ? 3u : static_cast<unsigned>(static_cast<unsigned char>(line[i - 1])) - 'x';
    if (k < 3 && (found & (1u << k)) == 0) {
      found |= 1u << k;
      values[k] = text_to_double(value);
    }
    return found != 7;
  });
  return CPoint3d(values[0], values[1], values[2]);
}

texture_coord texture_coord_attributes(std::string_view line) {
  // The first front=", u=" and v=" of the line, told apart by the letter
  // before the '='.
  std::string_view texts[3];  // front, u, v
  unsigned found = 0;
  for_each_quoted_value(line, [&](size_t i, std::string_view value, bool) {
    const char before = i == 0 ? '\0' : line[i - 1];
    unsigned k = 3;
    // One letter is enough for u and v, but 't' ends many names, so "front" is compared whole; i
    // >= 5 keeps that comparison inside the line.
    if (before == 'u') k = 1;
    else if (before == 'v') k = 2;
    else if (before == 't' && i >= 5 && std::memcmp(line.data() + i - 5, "front", 5) == 0) k = 0;
    if (k < 3 && (found & (1u << k)) == 0) {
      found |= 1u << k;
      texts[k] = value;
    }
    return found != 7;
  });
  texture_coord coord;
  coord.front = equal_no_case(texts[0], "true");
  coord.u = text_to_double(texts[1]);
  coord.v = text_to_double(texts[2]);
  return coord;
}

namespace {

// The name of the first record of the list with that id.
template <typename Record>
bool find_name_by_id(const std::vector<Record>& records, int32_t id, std::string& name) {
  for (const Record& record : records) {
    if (record.id == id) {
      name = record.name;
      return true;
    }
  }
  return false;
}

}  // namespace

// On failure name is left as it was; start_face relies on this to keep layer "0" for an unknown
// id.
bool find_layer_name(const conversion_state& cs, int32_t id, std::string& name) {
  return find_name_by_id(cs.layer_list, id, name);
}

bool find_material_name(const conversion_state& cs, int32_t id, std::string& name) {
  return find_name_by_id(cs.material_list, id, name);
}

bool find_material_by_name(const conversion_state& cs, const std::string& wanted, std::string& name) {
  for (const material_rec& material : cs.material_list) {
    if (equal_no_case(material.name, wanted)) {
      // The caller gets the list's spelling: asking for "OAK" yields "Oak" if that is what the
      // list holds.
      name = material.name;
      return true;
    }
  }
  return false;
}

const block_rec* find_block(const conversion_state& cs, int32_t id) {
  // The result points into block_list itself, so don't hold it across a change to that list.
  for (const block_rec& block : cs.block_list)
    if (block.id == id) return &block;
  return nullptr;
}

entity_values& values(conversion_state& cs) {
  if (!cs.entity_extra) cs.entity_extra = std::make_shared<entity_values>();
  // The cast is unchecked: nothing but an entity_values may ever be stored in entity_extra.
  return *static_cast<entity_values*>(cs.entity_extra.get());
}

void write_matrix_rows(const instance_transform& transform) {
  const double* m = transform.matrix.m;
  const CPoint3d t = transform.get_translation();
  write_scene_line("  %s %0.9g %0.9g %0.9g %0.9g ", "Matrix:", m[0], m[4], m[8], m[3]);
  write_scene_line("          %0.9g %0.9g %0.9g %0.9g ", m[1], m[5], m[9], m[7]);
  write_scene_line("          %0.9g %0.9g %0.9g %0.9g ", m[2], m[6], m[10], m[11]);
  write_scene_line("          %0.9g %0.9g %0.9g %0.9g ", t.x, t.y, t.z, 1.0);
}

void trace_line(const char* format, ...) {
  // Longer text is cut to 255 characters.
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  trace_reporter.set_trace_location(cl_location("Common/convert_xml_to_vkr", __LINE__, __func__), 0);
  trace_reporter.trace("%s", text);
}

}  // namespace entity
