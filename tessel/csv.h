// Comma-separated fields of the luminaire definition file.
#pragma once
#include <string>

// The first field of `line` (trimmed); `line` becomes what follows it.
std::string get_csv_field(std::string& line);
