// Files that a program takes away when a termination signal ends it: the
// temporary files of its writers, which would otherwise be left behind.
#pragma once
#include <functional>
#include <string>

namespace platform {

// For a program's entry only (a library never changes its host's signal
// handling): SIGTERM, SIGINT, SIGHUP and SIGQUIT remove the files marked
// below and then end the process as the signal would have. A signal that
// the program was started with ignored stays ignored.
void RemoveMarkedFilesOnTermination();

// Runs `make`, which makes a new file under `path` and gives 0 or the
// system's error number, with those signals held back meanwhile, and marks
// the file it made: no signal finds it made but unmarked. `mark` receives
// the mark, or -1 when none could be taken (too long a path, too many files
// marked), in which case the file is made all the same. Gives what `make`
// gave. Without the handlers of a program, a mark does nothing.
int MakeMarkedFile(const std::string& path, const std::function<int()>& make, int* mark);

// Unmarks a file that has taken its final name or is gone; -1 is no mark.
void UnmarkFile(int mark);

}  // namespace platform
