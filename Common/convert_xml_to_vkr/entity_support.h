// Small helpers shared by the entity handlers: the two kinds of line test,
// record look-ups, and the handlers' own per-conversion values.
#pragma once
#include <cstdint>
#include <string>

#include "Common/convert_xml_to_vkr/conversion_state.h"
#include "Common/convert_xml_to_vkr/instance_transform.h"

namespace entity {

// The first characters of the trimmed line equal `prefix`, case-sensitively.
bool prefix(const conversion_state& cs, const char* prefix);
// The whole trimmed line equals `text`, ignoring case.
bool equal(const conversion_state& cs, const char* text);
// The line's opening tag (its first tag_end characters) is exactly `tag`.
bool element(const conversion_state& cs, const char* tag);

// The trimmed line as it stands, at the current level.
void write_line(const conversion_state& cs);

// A point from the line's x, y and z attributes.
CPoint3d xyz_attributes(const std::string& line);

// The name of the first record with that id or name; false when none.
bool find_layer_name(const conversion_state& cs, int32_t id, std::string& name);
bool find_material_name(const conversion_state& cs, int32_t id, std::string& name);
bool find_material_by_name(const conversion_state& cs, const std::string& wanted, std::string& name);
const block_rec* find_block(const conversion_state& cs, int32_t id);

// The edge of the older dialect's edge table that is being read.
struct edge_reading {
  int64_t id = 0;
  edge_rec edge;
};

// Values of the entity handlers that live for one conversion.
struct entity_values {
  edge_reading edge;
};
entity_values& values(conversion_state& cs);

// The four "Matrix:" rows of the group and block instance entities.
void write_matrix_rows(const instance_transform& transform);

// A trace line at the converter's location (trace lines reach no file).
void trace_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace entity
