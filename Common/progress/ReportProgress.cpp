#include "Common/progress/ReportProgress.h"

#include "platform/pipe_signal.h"
#include "tessel/text_files.h"

void ReportProgress(const std::string& progress_path, int percentage, const std::string& message) {
  if (progress_path.empty()) return;
  // A FIFO whose reader goes away between the open and the write fails the
  // write, which is passed over as any failed report: it never ends the run.
  platform::WithoutBrokenPipeSignal([&] {
    cl_output_file file;
    if (!file.open(progress_path, true)) return;
    file.printf("%s;%d \n", message.c_str(), percentage / 2);
    file.close();
  });
}
