// Texture embedding: the pre-pass that names every texture path, and the
// image table's blocks that carry the image files' bytes.
#pragma once
#include <cstdint>

#include "Common/convert_xml_to_vkr/conversion_state.h"

class cl_input_file;
class cl_output_file;

// Registers every "<Path" of the XML file in cs.texture_names.
void texture_pre_pass(conversion_state& cs, cl_input_file& xml);
// One "<TextureImage ...>" block per registered image file.
void write_texture_images(conversion_state& cs);
// Copies exactly `length` bytes of the source to the output, 1024 at a
// time; a source that ends sooner is padded with zero bytes. False when it
// had to be padded.
bool copy_image_bytes(cl_input_file& source, int64_t length, cl_output_file& out);
