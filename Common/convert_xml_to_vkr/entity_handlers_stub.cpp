// Do-nothing entity handlers, so that the conversion links before the real
// ones exist: every line passes on.
#include "Common/convert_xml_to_vkr/entity_handlers.h"

// The parameter is unnamed because the conversion state is left alone, and pass_on lets the caller
// offer the line to the handlers that follow. These are ordinary external definitions, so linking
// a stub next to a real handler of the same name fails with a duplicate symbol; a stub must go
// when its real one comes in.
line_result handle_legacy_groups(conversion_state&) { return line_result::pass_on; }
line_result handle_legacy_sections(conversion_state&) { return line_result::pass_on; }
line_result handle_echo_instances(conversion_state&) { return line_result::pass_on; }
line_result handle_echo_attributes(conversion_state&) { return line_result::pass_on; }
line_result handle_echo_edge_lines(conversion_state&) { return line_result::pass_on; }
line_result handle_echo_current_view(conversion_state&) { return line_result::pass_on; }
line_result handle_images(conversion_state&) { return line_result::pass_on; }
line_result handle_legacy_tables(conversion_state&) { return line_result::pass_on; }
line_result handle_faces(conversion_state&) { return line_result::pass_on; }
line_result handle_legacy_instances(conversion_state&) { return line_result::pass_on; }
line_result handle_group_entity(conversion_state&) { return line_result::pass_on; }
