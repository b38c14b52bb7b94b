#include "Common/convert_xml_to_vkr/convert_xml_to_vkr.h"

int convert_xml_to_vkr(std::string, std::string, std::string, std::string, unsigned char) { return -1; }
