// The profile-file reader and writer: an ini file of the input, read, then
// one key written and read back, with a second key left as it was. The
// second part of the input names the section, key and value written and the
// section and key of the one that must not change, one to a line.
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/ascii.h"
#include "platform/ini.h"

namespace {

// A name that the reader gives back as the writer wrote it.
bool PlainName(const std::string& name) {
  if (name.empty() || name.front() == ' ' || name.front() == '\t' || name.back() == ' ' ||
      name.back() == '\t')
    return false;
  return name.find_first_of("[]=;\r\n") == std::string::npos;
}

// A value that the reader gives back as the writer wrote it.
bool PlainValue(const std::string& value) {
  if (value.find_first_of("\r\n") != std::string::npos) return false;
  if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                         value.back() == '\t'))
    return false;
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    return false;
  return true;
}

std::vector<std::string> Lines(const std::string& text, size_t count) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (lines.size() < count && begin <= text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  lines.resize(count);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = vmk_fuzz::SplitInput(data, size, 2);
  const std::string path = vmk_fuzz::Scratch() + "/fuzz.ini";
  vmk_fuzz::WriteFile(path, parts[0]);
  std::vector<std::string> names = Lines(parts[1], 5);
  for (std::string* name : {&names[0], &names[1], &names[3], &names[4]})
    if (name->empty()) *name = "Quillon";
  const std::string &section = names[0], &key = names[1], &value = names[2];
  const std::string &other_section = names[3], &other_key = names[4];

  char buffer[64];
  platform::IniGetString(path, section, key, "default ", buffer, sizeof buffer);
  platform::IniGetString(path, section, key, nullptr, buffer, 1);
  std::string other_before;
  const bool had_other = platform::IniReadValue(path, other_section, other_key, &other_before);

  const bool wrote = platform::IniWriteValue(path, section, key, value);
  if (!wrote) return 0;
  if (PlainName(section) && PlainName(key) && PlainValue(value)) {
    std::string back;
    if (!platform::IniReadValue(path, section, key, &back) || back != value) __builtin_trap();
  }
  const bool same_key = platform::EqualNoCaseAscii(section, other_section) &&
                        platform::EqualNoCaseAscii(key, other_key);
  if (!same_key && PlainName(section) && PlainName(key)) {
    std::string other_after;
    const bool has_other = platform::IniReadValue(path, other_section, other_key, &other_after);
    if (has_other != had_other || other_after != other_before) __builtin_trap();
  }
  return 0;
}
