// The header pass: one read of the whole XML file for the camera, the pages,
// the shadow option and the luminaires, then the first lines of the scene
// header (units, view, pages, lights).
#pragma once

#include "Common/convert_xml_to_vkr/conversion_state.h"

class cl_input_file;

// Reads from the current position (the start) to the end of the file, or to
// the first instance of a luminaire block.
void run_header_pass(conversion_state& cs, cl_input_file& xml);
// One line of the header pass (trimmed, not empty, no comment); false once
// the pass is over (at the first instance of a luminaire block).
bool header_pass_line(conversion_state& cs, std::string_view line);
// The units line, the view block, the pages block and the lights.
void write_header_blocks(conversion_state& cs);

// The two-argument arctangent of u over v with the fixed results for zeros.
double view_angle(double u, double v);
