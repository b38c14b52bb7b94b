// The converter's command line: the switches, the progress file and the
// three leading tokens (program, model, output).
#pragma once
#include <string>
#include <vector>

struct HalvornCommandLine {
  std::string model_path;
  std::string output_path;
  std::string progress_path;  // empty when "-progress " was not given
  bool embed_textures = false;      // " -e"
  bool include_views = false;       // " -incl_views"
  bool include_edge_lines = false;  // " -incl_edge_lines"
  bool load_all_layers = false;     // " -load_all_layers"
};

// Reads the process's whole command line, program path included.
// A switch is never matched inside a double-quoted token, so quoted paths
// stay whole; an unquoted model or output path that ends the line is taken.
// A switch word of the program is never taken as the output path, nor as a
// model path that ends the line.
HalvornCommandLine ParseHalvornCommandLine(const std::string& command_line);

// The whole command line rebuilt from an argument vector: the arguments
// joined by one blank, each one that is empty or holds white space in
// double quotes.
std::string BuildCommandLine(const std::vector<std::string>& arguments);
