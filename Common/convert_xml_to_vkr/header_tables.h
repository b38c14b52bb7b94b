// The header tables of pass 1: option blocks, document attributes, the
// layer table, the attribute table with the material records, the image and
// source tables, and the block table with one block head per definition.
#pragma once

#include "Common/convert_xml_to_vkr/conversion_state.h"
#include "Common/convert_xml_to_vkr/entity_handlers.h"

// All header-table handlers for the current line, in their fixed order.
line_result handle_header_tables(conversion_state& cs);
