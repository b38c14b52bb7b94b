// Luminaires: the definition file "vmk_lumbl.csv", the name rule that tells
// whether a component is a luminaire, and the scene blocks written for one.
#pragma once
#include <string>
#include <vector>

#include "Common/convert_xml_to_vkr/conversion_state.h"
#include "Common/convert_xml_to_vkr/entity_handlers.h"

// Appends the luminaires of the definition file at `path` to `table`.
// A missing file is reported and leaves the table as it was.
void get_luminaire_defs(const std::string& path, std::vector<luminaire_def>& table);

// Whether the character may stand in a block name as it is.
bool is_block_name_char(unsigned char c);

// The index in cs.luminaire_table of the luminaire that `name` matches, or
// -1. The full form also tries the name with its odd characters replaced.
int match_luminaire_full(const conversion_state& cs, const std::string& name);
int match_luminaire_short(const conversion_state& cs, const std::string& name);

// The luminaire block definition, at a definition that matched luminaire
// `index` (pass 1; the block stays open for the definition's end line).
void write_luminaire_block_definition(conversion_state& cs, int index);

// The lamp instance block, at the transform line of an instance whose name
// (cs.match_name) matched luminaire `index`. Sets in_luminaire_block, which
// then lasts to that instance's closing line.
void write_lamp_instance_block(conversion_state& cs, int index, std::string_view transform_line);

// The luminaire-faces marker step of the line frame: while the marker file
// cs.marker_path exists, the lines of a luminaire end here.
line_result handle_luminaire_faces_marker(conversion_state& cs);
