#include "platform/file_dialog.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "platform/paths.h"

namespace platform {

namespace {

bool IsWhite(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// One line of any length, without its line end; false at end of input
// before any character.
bool ReadLine(FILE* in, std::string* line) {
  line->clear();
  int c;
  bool any = false;
  while ((c = std::fgetc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    line->push_back(static_cast<char>(c));
  }
  return any;
}

// Whether this process's group is the terminal's foreground job: only that
// job is asked. A background job (a command started with '&', a job of a
// batch tool) that read the terminal would be stopped by it for good.
bool InForeground(int tty) {
  const pid_t foreground = ::tcgetpgrp(tty);
  return foreground >= 0 && foreground == ::getpgrp();
}

// Holds SIGTTIN and SIGTTOU on this thread while it lives. A job that is
// moved to the background while it asks (Ctrl-Z, then bg) is then stopped
// neither by its writes to the terminal (which a terminal with tostop set
// would do) nor by its read, which fails instead and cancels the dialog.
class JobControlSignalsHeld {
 public:
  JobControlSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGTTIN);
    sigaddset(&held, SIGTTOU);
    ::pthread_sigmask(SIG_BLOCK, &held, &before_);
  }
  ~JobControlSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  JobControlSignalsHeld(const JobControlSignalsHeld&) = delete;
  JobControlSignalsHeld& operator=(const JobControlSignalsHeld&) = delete;

 private:
  sigset_t before_;
};

void TellCancelled(const FileOpenDialogOptions& options, const char* why) {
  std::fprintf(stderr, "%s: %s; cancelled.\n", options.title.c_str(), why);
}

const char kNotInForeground[] = "a background job is not asked";

}  // namespace

bool ShowFileOpenDialog(const FileOpenDialogOptions& options, std::string* chosen, FILE* answer,
                        FILE* prompt) {
  std::fprintf(prompt, "%s\n", options.title.c_str());
  std::fprintf(prompt, "  Files of type: %s\n", options.filter.c_str());
  if (!options.default_extension.empty())
    std::fprintf(prompt, "  Default extension: %s\n", options.default_extension.c_str());
  if (options.read_only_checked) std::fprintf(prompt, "  Open as read-only\n");
  std::fprintf(prompt, "  File name [%s]: ", options.initial_file.c_str());
  std::fflush(prompt);

  std::string line;
  if (!ReadLine(answer, &line)) {
    // The end of input ends the prompt's line; a failed read leaves the
    // terminal alone.
    if (!std::ferror(answer)) std::fprintf(prompt, "\n");
    return false;
  }
  size_t begin = 0, end = line.size();
  while (begin < end && IsWhite(line[begin])) ++begin;
  while (end > begin && IsWhite(line[end - 1])) --end;
  std::string path = line.substr(begin, end - begin);
  // Enter alone takes the name in brackets, as OK takes the name filled in.
  if (path.empty()) path = options.initial_file;
  if (path.empty()) return false;
  if (!options.default_extension.empty() && FindExtension(path).empty())
    path += "." + options.default_extension;
  *chosen = path;
  return true;
}

bool ShowFileOpenDialog(const FileOpenDialogOptions& options, std::string* chosen) {
  // The process's controlling terminal, whatever its standard streams are.
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  const int tty_out = tty >= 0 ? ::fcntl(tty, F_DUPFD_CLOEXEC, 0) : -1;
  FILE* answer = tty_out >= 0 ? ::fdopen(tty, "r") : nullptr;
  FILE* prompt = answer != nullptr ? ::fdopen(tty_out, "w") : nullptr;
  if (prompt == nullptr) {
    if (answer != nullptr) {
      std::fclose(answer);
    } else if (tty >= 0) {
      ::close(tty);
    }
    if (tty_out >= 0) ::close(tty_out);
    TellCancelled(options, "no terminal to ask on");
    return false;
  }
  // Held before the job is looked at, so that nothing the dialog writes,
  // its line of cancel included, stops the process.
  JobControlSignalsHeld held;
  bool ok = false;
  if (!InForeground(tty)) {
    TellCancelled(options, kNotInForeground);
  } else {
    // Unbuffered, so that nothing is taken from the terminal past the
    // answer's line.
    std::setvbuf(answer, nullptr, _IONBF, 0);
    ok = ShowFileOpenDialog(options, chosen, answer, prompt);
    // A read that failed because the job went to the background meanwhile.
    if (!ok && std::ferror(answer) && !InForeground(tty)) TellCancelled(options, kNotInForeground);
  }
  std::fclose(answer);
  std::fclose(prompt);
  return ok;
}

}  // namespace platform
