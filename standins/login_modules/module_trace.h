// What a stand-in module library records for the tests: when the variable
// QN_MODULE_TRACE names a file, the library appends "load <name>" when it is
// loaded, "unload <name>" when it is unloaded, and "query <name> <query>"
// (secrets masked) for each request.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>

namespace standin {

inline void Trace(const std::string& line) {
  const char* path = std::getenv("QN_MODULE_TRACE");
  if (path == nullptr || *path == '\0') return;
  std::FILE* file = std::fopen(path, "a");
  if (file == nullptr) return;
  std::fprintf(file, "%s\n", line.c_str());
  std::fclose(file);
}

// One static object of a library: traces its load and unload.
class LoadTrace {
 public:
  explicit LoadTrace(const char* name) : name_(name) { Trace("load " + name_); }
  ~LoadTrace() { Trace("unload " + name_); }

 private:
  std::string name_;
};

}  // namespace standin
