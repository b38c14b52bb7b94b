#include "Common/convert_xml_to_vkr/texture_images.h"

std::string texture_name_map::add_texture_path(const std::string&) { return std::string(); }
std::string texture_name_map::find_texture_name(const std::string&) const { return std::string(); }
void texture_pre_pass(conversion_state&, cl_input_file&) {}
void write_texture_images(conversion_state&) {}
