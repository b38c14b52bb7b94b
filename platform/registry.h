// Registry service: values under the two roots the system uses, kept in a
// text file in the regedit export format (see registry_posix.cpp).
#pragma once
#include <cstdint>
#include <string>

namespace platform {

enum class RegRoot { LocalMachine, CurrentUser };

// Value types, with the numbers the registry gives them.
enum class RegType : uint32_t { None = 0, String = 1, ExpandString = 2, Binary = 3, Dword = 4 };

struct RegValue {
  RegType type = RegType::None;
  std::string text;     // String and ExpandString
  uint32_t dword = 0;   // Dword
};

// "HKEY_LOCAL_MACHINE" / "HKEY_CURRENT_USER", without regard to case.
bool ParseRegRoot(const std::string& name, RegRoot* root);

// Key paths are "SOFTWARE\\Vellmark\\..." (backslashes); names match without regard to case.
bool RegKeyExists(RegRoot root, const std::string& key);
bool RegReadValue(RegRoot root, const std::string& key, const std::string& name, RegValue* out);
// Creates the key (and its parents) when missing.
bool RegCreateKey(RegRoot root, const std::string& key);
// Writes a value; the key must exist.
bool RegSetValue(RegRoot root, const std::string& key, const std::string& name, const RegValue& value);

// The file behind the registry: $REGISTRY_FILE, else a per-user default.
std::string RegistryFilePath();

}  // namespace platform
