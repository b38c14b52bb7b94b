// The registry file: reads of the converter's values from a file of the
// input, then a write and the read that must give it back, leaving the
// other values as they were.
#include "fuzz/fuzz_support.h"
#include "platform/registry.h"

namespace {

// Two failed reads are the same whatever their values hold. Two successful ones must agree in
// type, text and dword.
bool Same(const platform::RegValue& a, bool had_a, const platform::RegValue& b, bool had_b) {
  if (had_a != had_b) return false;
  return !had_a || (a.type == b.type && a.text == b.text && a.dword == b.dword);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vmk_fuzz::Scratch();
  const std::string file = platform::RegistryFilePath();
  // The input has to be in the file before the first read below, since those reads are the
  // baseline for the comparison at the end.
  vmk_fuzz::WriteFile(file, std::string(reinterpret_cast<const char*>(data), size));

  using platform::RegRoot;
  const std::string tracer = "SOFTWARE\\Vellmark\\VMK Ray Trace";
  const std::string debug = "SOFTWARE\\Vellmark\\VMK DEBUG";
  platform::RegValue location, other_root;
  // The same key and value name are read under both roots, so a write that disturbs either one
  // shows up later.
  const bool had_location = platform::RegReadValue(RegRoot::LocalMachine, tracer, "Location", &location);
  const bool had_other =
      platform::RegReadValue(RegRoot::CurrentUser, tracer, "Location", &other_root);
  platform::RegKeyExists(RegRoot::LocalMachine, debug);

  // A refused create or set ends the run quietly. Only a write that reports success has to be
  // readable afterwards.
  if (!platform::RegCreateKey(RegRoot::LocalMachine, debug)) return 0;
  platform::RegValue written;
  written.type = platform::RegType::String;
  // Backslashes and double quotes in the text come back unchanged only if writing and reading
  // treat them alike.
  written.text = "c:\\aa\\\"fuzz\" test.skp";
  if (!platform::RegSetValue(RegRoot::LocalMachine, debug, "LastSKP", written)) return 0;

  platform::RegValue back, location_after, other_after;
  if (!platform::RegReadValue(RegRoot::LocalMachine, debug, "LastSKP", &back) ||
      back.type != written.type || back.text != written.text)
    __builtin_trap();
  const bool has_location =
      platform::RegReadValue(RegRoot::LocalMachine, tracer, "Location", &location_after);
  const bool has_other =
      platform::RegReadValue(RegRoot::CurrentUser, tracer, "Location", &other_after);
  if (!Same(location, had_location, location_after, has_location) ||
      !Same(other_root, had_other, other_after, has_other))
    __builtin_trap();
  return 0;
}
