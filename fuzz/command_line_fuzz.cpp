// The converter's command line, as a whole line and as an argument vector.
#include "converter/command_line.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  HalvornCommandLine parsed = ParseHalvornCommandLine(line);
  // A switch word of the program is never taken as the output path.
  for (const char* word : {"-e", "-load_all_layers", "-incl_edge_lines", "-incl_views", "-progress"})
    if (parsed.output_path == word) __builtin_trap();

  // The same bytes as arguments, one to a line, joined and read again.
  std::vector<std::string> arguments;
  size_t begin = 0;
  while (begin <= line.size() && arguments.size() < 64) {
    size_t end = line.find('\n', begin);
    if (end == std::string::npos) end = line.size();
    arguments.push_back(line.substr(begin, end - begin));
    begin = end + 1;
  }
  parsed = ParseHalvornCommandLine(BuildCommandLine(arguments));
  for (const char* word : {"-e", "-load_all_layers", "-incl_edge_lines", "-incl_views", "-progress"})
    if (parsed.output_path == word) __builtin_trap();
  return 0;
}
