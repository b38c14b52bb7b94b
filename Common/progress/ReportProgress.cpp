#include "Common/progress/ReportProgress.h"

#include "tessel/text_files.h"

void ReportProgress(const std::string& progress_path, int percentage, const std::string& message) {
  if (progress_path.empty()) return;
  cl_output_file file;
  if (!file.open(progress_path, true)) return;
  file.printf("%s;%d \n", message.c_str(), percentage / 2);
  file.close();
}
