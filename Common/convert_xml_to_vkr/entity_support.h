// Small helpers shared by the entity handlers: the two kinds of line test,
// record look-ups, and the handlers' own per-conversion values.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "Common/convert_xml_to_vkr/conversion_state.h"
#include "Common/convert_xml_to_vkr/instance_transform.h"
#include "Common/convert_xml_to_vkr/xml_getters.h"

namespace entity {

// The tests take their tag texts as constants, so that the length of each
// is known where it is compared and no test measures or copies a text.

// The first characters of the trimmed line equal `prefix`, case-sensitively.
template <size_t N>
bool prefix(const conversion_state& cs, const char (&text)[N]) {
  // A loop of known length, which the compiler unrolls: most tests fail
  // within the first letters.
  if (cs.line.size() < N - 1) return false;
  for (size_t i = 0; i + 1 < N; ++i)
    if (cs.line[i] != text[i]) return false;
  return true;
}
// The whole trimmed line equals `text`, ignoring case.
template <size_t N>
bool equal(const conversion_state& cs, const char (&text)[N]) {
  return cs.line.size() == N - 1 && equal_no_case(cs.line, std::string_view(text, N - 1));
}
// The same tests with texts that are not constants.
inline bool prefix(const conversion_state& cs, std::string_view text) { return starts_with(cs.line, text); }
inline bool equal(const conversion_state& cs, std::string_view text) { return equal_no_case(cs.line, text); }
// The line's opening tag (its first tag_end characters) is exactly `tag`.
template <size_t N>
bool element(const conversion_state& cs, const char (&tag)[N]) {
  return cs.tag_end == static_cast<int>(N - 1) && std::memcmp(cs.line.data(), tag, N - 1) == 0;
}

// The trimmed line as it stands, at the current level.
void write_line(const conversion_state& cs);

// A point from the line's x, y and z attributes, as get_double_attribute
// reads each.
CPoint3d xyz_attributes(std::string_view line);
// The front, u and v attributes of a texture coordinate line, as
// get_bool_attribute and get_double_attribute read each.
struct texture_coord {
  bool front = false;
  double u = 0.0;
  double v = 0.0;
};
texture_coord texture_coord_attributes(std::string_view line);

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
