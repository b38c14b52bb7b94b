// Texture embedding: the pre-pass that names every texture path, and the
// image table's blocks that carry the image files' bytes.
#pragma once

#include "Common/convert_xml_to_vkr/conversion_state.h"

class cl_input_file;

// Registers every "<Path" of the XML file in cs.texture_names.
void texture_pre_pass(conversion_state& cs, cl_input_file& xml);
// One "<TextureImage ...>" block per registered image file.
void write_texture_images(conversion_state& cs);
