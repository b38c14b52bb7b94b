// A second logging process for the tests of the log mutex.
//   meeting_log_helper <folder> write <name> <count>
//       writes <count> lines "<name> line <i>" at level 1 and prints how many
//       were written;
//   meeting_log_helper <folder> hold <name> <count>
//       writes <count> lines, then takes "LOG_MUTEX", starts a line it never
//       ends, creates the file "held" and waits to be killed;
//   meeting_log_helper <folder> sslwait <name> <count>
//       makes the library's "SSLWait" event <count> times and prints how
//       often that worked.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "meeting/common/QnDevice.h"
#include "meeting/common/QnLog.h"
#include "platform/named_objects.h"

int main(int argc, char** argv) {
  if (argc != 5 || chdir(argv[1]) != 0) return 2;
  std::string mode = argv[2], name = argv[3];
  int count = std::atoi(argv[4]);
  if (mode == "sslwait") {
    int made = 0;
    for (int i = 0; i < count; ++i)
      if (QnCreateSslWaitEvent()) ++made;
    std::printf("%d\n", made);
    return 0;
  }
  QnLog* log = QnLog::GetInstance();
  int written = 0;
  for (int i = 1; i <= count; ++i)
    if (log->Log((name + " line " + std::to_string(i)).c_str(), 1)) ++written;
  if (mode == "write") {
    std::printf("%d\n", written);
    return 0;
  }
  if (mode != "hold") return 2;
  auto mutex = platform::NamedMutex::Create("LOG_MUTEX");
  if (!mutex || mutex->Wait(platform::kWaitInfinite) != platform::WaitResult::Signaled) return 3;
  std::FILE* file = std::fopen("QnDebug.log", "a");
  if (!file) return 4;
  std::fputs("torn line of ", file);
  std::fputs(name.c_str(), file);
  std::fflush(file);
  std::FILE* held = std::fopen("held", "w");
  if (held) std::fclose(held);
  for (;;) pause();
}
