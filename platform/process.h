// Starting another program: an argument vector, never a shell, no wait.
#pragma once
#include <string>
#include <vector>

namespace platform {

// Starts `program` (a path, already mapped) with argv[0] = program and the
// given arguments, the caller's environment and current folder; inherits
// only standard input, output and error. Does not wait.
bool StartProgram(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace platform
