#include "Common/convert_xml_to_vkr/luminaires.h"

void get_luminaire_defs(const std::string&, std::vector<luminaire_def>&) {}
bool is_block_name_char(unsigned char) { return true; }
int match_luminaire_full(const conversion_state&, const std::string&) { return -1; }
int match_luminaire_short(const conversion_state&, const std::string&) { return -1; }
void write_luminaire_block_definition(conversion_state&, int) {}
void write_lamp_instance_block(conversion_state&, int, const std::string&) {}
