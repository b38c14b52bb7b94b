// Registry values of the converter.
#pragma once
#include <string>
#include "platform/registry.h"

// "HKEY_LOCAL_MACHINE\\SOFTWARE\\...\\Value" -> the string, or the default.
std::string get_from_registry(const std::string& full_value_path, const std::string& default_value);
// Stores a plain string under root\key path\value name, creating the keys.
bool set_registry_string_data(platform::RegRoot root, const std::string& key_path_with_value,
                              const std::string& data, bool report);
