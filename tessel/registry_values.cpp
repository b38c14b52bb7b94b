// Registry values of the converter. Reads never fail towards the caller:
// they give the default (or an empty text for a value that is no plain
// string) and leave only a trace line.
#include "tessel/registry_values.h"

#include "tessel/reporter.h"

namespace {

// A value is read only when it fits in this buffer, its terminating zero included.
const size_t kValueBufferSize = 1024;

// Gives the bytes a value needs in the buffer. A string of 1023 characters counts as 1024 with its
// terminating zero and still fits; one of 1024 counts as 1025 and does not.
size_t data_size(const platform::RegValue& value) {
  switch (value.type) {
    case platform::RegType::String:
    case platform::RegType::ExpandString:
      return value.text.size() + 1;
    case platform::RegType::Dword:
      return 4;
    default:
      return value.text.size();
  }
}

}  // namespace

// Splits the path at its first and last backslash: HKEY_LOCAL_MACHINE\SOFTWARE\A\V gives that
// root, the key SOFTWARE\A and the value name V.
std::string get_from_registry(const std::string& full_value_path, const std::string& default_value) {
  size_t first = full_value_path.find('\\');
  std::string rest = first == std::string::npos ? std::string() : full_value_path.substr(first + 1);
  size_t last = rest.rfind('\\');
  // Here last is an index into rest, not into the full path. Not found means the path has a single
  // backslash, and 0 means the key between root and value name would be empty.
  if (first == std::string::npos || first == 0 || last == std::string::npos || last == 0) {
    // TRACE expands to two statements, so the braces around it must stay even where it stands
    // alone.
    TRACE("Cannot parse registry key %s - Key must contain a backslash", full_value_path.c_str());
    return default_value;
  }
  platform::RegRoot root;
  if (!platform::ParseRegRoot(full_value_path.substr(0, first), &root)) {
    TRACE("Registry key must start with HKEY: %s", full_value_path.c_str());
    return default_value;
  }
  std::string key = rest.substr(0, last);
  std::string name = rest.substr(last + 1);

  platform::RegValue value;
  // The size is looked at only after a successful read. An oversized value of any type therefore
  // ends here with the default, before its type is considered.
  if (!platform::RegReadValue(root, key, name, &value) || data_size(value) > kValueBufferSize) {
    TRACE("Cannot locate registry entry: %s", full_value_path.c_str());
    return default_value;
  }
  if (value.type != platform::RegType::String) {
    TRACE("Cannot parse registry key - Value is not a string: %s (%d)", full_value_path.c_str(),
          static_cast<int>(value.type));
    return std::string();
  }
  return value.text;
}

// The first part of the path must already exist as a key. When it does not, the result is false
// without a message, even with report set.
bool set_registry_string_data(platform::RegRoot root, const std::string& key_path_with_value,
                              const std::string& data, bool report) {
  const std::string& path = key_path_with_value;
  if (path.size() < 2 || path.find('\\', 1) == std::string::npos) {
    if (report) {
      error_reporter.set_error_location(TZL_HERE, 0);
      error_reporter.report("Cannot parse registry key: '%s' %s", path.c_str(), "Key must contain a backslash");
    }
    return false;
  }
  size_t first = path.find('\\');
  size_t last = path.rfind('\\');
  std::string key = path.substr(0, first);
  if (!platform::RegKeyExists(root, key)) return false;

  // Each further part up to the last backslash is created under the one before.
  size_t pos = first + 1;
  // For A\B\C\V this creates A\B, then A\B\C, and stops once pos has passed the last backslash.
  // For A\V the first and last backslash are the same, so nothing is created. As long as pos is
  // not past last, find has a backslash to return.
  while (pos <= last) {
    size_t sep = path.find('\\', pos);
    std::string part = path.substr(pos, sep - pos);
    // A doubled backslash gives an empty part, which is left out of the key.
    if (!part.empty()) {
      key += "\\" + part;
      if (!platform::RegCreateKey(root, key)) {
        if (report) {
          error_reporter.set_error_location(TZL_HERE, 0);
          error_reporter.report("Cannot create registry key: %s:  %s", (path + ": ").c_str(),
                                "Key value could not be created");
        }
        return false;
      }
    }
    pos = sep + 1;
  }

  platform::RegValue value;
  value.type = platform::RegType::String;
  value.text = data;
  if (!platform::RegSetValue(root, key, path.substr(last + 1), value)) {
    if (report) {
      error_reporter.set_error_location(TZL_HERE, 0);
      error_reporter.report("Cannot set registry key: %s: %s", (path + ": ").c_str(), "Value cannot be set");
    }
    return false;
  }
  return true;
}
