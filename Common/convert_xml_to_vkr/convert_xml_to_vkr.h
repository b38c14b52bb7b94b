// Converts the intermediate XML file into the ray tracer's VKR scene file.
#pragma once
#include <string>

// Reads `xml_path` and writes the scene file `output_path`, using the
// luminaire and table files of `tracer_folder` and reporting progress into
// `progress_path` (none when empty). With `embed_textures` the scene file
// carries the texture images. The scene file takes its name only once it
// is written whole; a conversion that fails or is cut short leaves nothing
// under that name. 0 when the conversion ran; -1 when the XML file or the
// scene file could not be opened or the scene file could not be written
// whole.
int convert_xml_to_vkr(std::string xml_path, std::string tracer_folder, std::string output_path,
                       std::string progress_path, unsigned char embed_textures);
