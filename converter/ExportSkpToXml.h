// The export driver: opens the model through the model reader and writes
// the intermediate XML file.
#pragma once
#include <string>

#include "platform/com.h"

// 1 when the XML file was written, -1 when it was not. Where the reader
// shows no message of its own (its entry is missing, the model cannot be
// opened, the export fails), one line on standard error says so.
int ExportSkpToXml(const std::string& model_path, const std::string& xml_path,
                   const std::string& progress_path, bool include_views, bool include_edge_lines,
                   bool load_all_layers);

// The same with a reader application in hand: opens the model through it
// and writes the XML file. An XML path that leads to the model file itself
// (a link that could not be deleted) is refused just before it is written.
int ExportModelWithReader(IUnknown* application, const std::string& model_path,
                          const std::string& xml_path, const std::string& progress_path,
                          bool include_views, bool include_edge_lines, bool load_all_layers);

// Reports that one of the run's files (`what`: "output file", "XML file",
// ...) at `path` is the model file itself.
void ReportPathIsTheModel(const char* what, const std::string& path, const std::string& model_path);
