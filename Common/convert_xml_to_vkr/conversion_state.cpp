/*
 * Returns the parse flags to their declared starting values between passes.
 */
#include "Common/convert_xml_to_vkr/conversion_state.h"

// Assigning a fresh object also covers fields added later, through their initialisers.
void reset_parse_state(parse_state& state) { state = parse_state(); }
