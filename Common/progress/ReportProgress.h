// The one-line progress file that a caller of the converter follows.
#pragma once
#include <string>

// Rewrites the progress file with one line "<message>;<percentage/2> ".
// Nothing is written when no path is given or the file cannot be opened.
void ReportProgress(const std::string& progress_path, int percentage, const std::string& message);
