// File-open dialog. Here it is a prompt on the controlling terminal that
// shows the title, the filter, the default extension and the initial file,
// and one line read from that terminal: the chosen path. An empty line
// takes the initial file, as the dialog's OK does with the name filled in
// (cancel when there is none); the end of input (Ctrl-D) means cancel. A
// dialog is answered by a person, never by a script's input: without a
// controlling terminal it is cancelled at once, and standard input is
// never read. Only the terminal's foreground job is asked: a background
// job (a command started with '&', a job of a batch tool) is cancelled at
// once as well, and one that is sent to the background while it asks is
// cancelled by that; the dialog never stops its process for the terminal.
#pragma once
#include <cstdio>
#include <string>

namespace platform {

struct FileOpenDialogOptions {
  std::string title;
  std::string filter;             // "Name (*.x)|*.x||"
  std::string default_extension;  // without the dot; added to a name that has none
  std::string initial_file;
  bool read_only_checked = false;
};

// True with the chosen path, false when the user cancelled or there is no
// terminal to ask on, or the process is not its foreground job (either of
// which one line on standard error tells).
bool ShowFileOpenDialog(const FileOpenDialogOptions& options, std::string* chosen);
// The same on the given streams (prompt to `prompt`, answer from `answer`).
bool ShowFileOpenDialog(const FileOpenDialogOptions& options, std::string* chosen, FILE* answer,
                        FILE* prompt);

}  // namespace platform
