// The CSV field reader over a line of the input: every field is taken off
// the front until nothing is left, and each step makes the line shorter.
#include "fuzz/fuzz_support.h"
#include "tessel/csv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  while (!line.empty()) {
    const size_t before = line.size();
    std::string field = get_csv_field(line);
    if (line.size() >= before || field.size() > before) __builtin_trap();
  }
  return 0;
}
