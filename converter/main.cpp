// The converter's entry: the command line rebuilt from the argument vector,
// one run of the application object, and its outcome as the exit status.
#include <string>
#include <vector>

#include "converter/Halvorn_exe.h"
#include "converter/command_line.h"
#include "platform/termination_cleanup.h"

int main(int argc, char** argv) {
  // A run that SIGTERM, SIGINT, SIGHUP or SIGQUIT ends leaves no temporary
  // scene file beside the scene's own name.
  platform::RemoveMarkedFilesOnTermination();
  std::vector<std::string> arguments(argv, argv + argc);
  theApp.SetCommandLine(BuildCommandLine(arguments));
  theApp.InitInstance();
  return theApp.ExitStatus();
}
