/*
 * Drives the file-open prompt in two ways. Most tests go through a helper that hands the dialog
 * temporary files as its answer and prompt streams, then returns the result together with
 * everything that was prompted. The last test uses the form without streams, in a forked child
 * with or without a controlling terminal, and judges it by the child's exit code, its standard
 * error and what the terminal showed.
 */
#include "platform/file_dialog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/testing_terminal.h"

namespace {

struct DialogRun {
  bool chosen_ok = false;
  std::string chosen;
  std::string prompt;
};

// Runs the dialog once with `input` as the whole of what the user types; where `input` stops, the
// dialog meets the end of input.
DialogRun RunDialog(const std::string& input, const std::string& default_extension = "skp",
                    const std::string& initial_file = "c:\\aa\\test.skp") {
  platform::FileOpenDialogOptions options;
  options.title = "Pick a model";
  options.filter = "SketchUp Files (*.skp)|*.skp||";
  options.default_extension = default_extension;
  options.initial_file = initial_file;
  options.read_only_checked = true;

  FILE* answer = std::tmpfile();
  FILE* prompt = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), answer);
  // After the write the file stands at its end; without going back to the start the dialog would
  // read nothing and take that as cancel.
  std::rewind(answer);
  DialogRun run;
  run.chosen_ok = platform::ShowFileOpenDialog(options, &run.chosen, answer, prompt);
  std::rewind(prompt);
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, prompt)) > 0) run.prompt.append(buffer, n);
  std::fclose(answer);
  std::fclose(prompt);
  return run;
}

TEST(FileOpenDialog, PromptShowsTitleFilterAndInitialFile) {
  DialogRun run = RunDialog("/m/a.skp\n");
  EXPECT_NE(run.prompt.find("Pick a model"), std::string::npos);
  EXPECT_NE(run.prompt.find("SketchUp Files (*.skp)|*.skp||"), std::string::npos);
  EXPECT_NE(run.prompt.find("c:\\aa\\test.skp"), std::string::npos);
}

// Blanks and a carriage return around the name are dropped, but those inside it stay. The default
// extension is added only to a name without one: "/m/model" becomes "/m/model.skp" while
// "/m/model.txt" is kept. Text that ends without a newline still counts as an answer.
TEST(FileOpenDialog, Answers) {
  struct Case {
    const char* input;
    bool ok;
    const char* chosen;
  } cases[] = {
      {"/m/a b.skp\n", true, "/m/a b.skp"},
      {"  /m/a.skp \r\n", true, "/m/a.skp"},
      {"/m/last line without end", true, "/m/last line without end.skp"},
      {"/m/model\n", true, "/m/model.skp"},
      {"/m/model.txt\n", true, "/m/model.txt"},
      // Enter takes the name in brackets, as OK does with the name filled
      // in; the end of input is cancel.
      {"\n/m/a.skp\n", true, "c:\\aa\\test.skp"},
      {"   \r\n", true, "c:\\aa\\test.skp"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    DialogRun run = RunDialog(c.input);
    EXPECT_EQ(run.chosen_ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(run.chosen, c.chosen);
    }
  }
}

// Same key as in the Enter cases above, but with empty brackets there is no name to take.
TEST(FileOpenDialog, EnterWithoutAnInitialFileIsCancel) {
  DialogRun run = RunDialog("\n", "skp", "");
  EXPECT_FALSE(run.chosen_ok);
  EXPECT_NE(run.prompt.find("File name []: "), std::string::npos);
}

TEST(FileOpenDialog, NoDefaultExtensionLeavesTheNameAlone) {
  DialogRun run = RunDialog("/m/model\n", "");
  ASSERT_TRUE(run.chosen_ok);
  EXPECT_EQ(run.chosen, "/m/model");
}

TEST(FileOpenDialog, AsksOnTheTerminalAndNeverReadsStandardInput) {
  // A child whose standard input holds a line: on a terminal the answer
  // typed there is taken; without one the dialog is cancelled. The line on
  // standard input is left for whoever reads it next.
  for (bool on_terminal : {true, false}) {
    SCOPED_TRACE(on_terminal ? "on a terminal" : "without a terminal");
    vmk_testing::Terminal terminal;
    ASSERT_TRUE(terminal.ok());
    // Typed before the fork, so the line is already waiting when the dialog reads and the test
    // depends on no timing.
    terminal.Type("/m/typed.skp\n");
    int input[2], told[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(told), 0);
    ASSERT_EQ(write(input[1], "/m/piped.skp\n", 13), 13);
    // With the only writing end closed before the fork, the child's later read of standard input
    // returns 0 instead of blocking if the dialog had taken the line.
    close(input[1]);
    const pid_t child = fork();
    if (child == 0) {
      // The exit code tells which step failed: 1 the terminal setup, 2 standard input was touched,
      // 3 a wrong answer on the terminal, 4 no cancel without one. _exit keeps the child from
      // running the test program's own exit work.
      if (!vmk_testing::TakeAsControllingTerminal(on_terminal ? terminal.device() : "")) _exit(1);
      dup2(input[0], 0);
      dup2(told[1], 2);
      platform::FileOpenDialogOptions options;
      options.title = "Pick a model";
      options.default_extension = "skp";
      std::string chosen;
      const bool ok = platform::ShowFileOpenDialog(options, &chosen);
      char left[64] = {};
      const ssize_t n = read(0, left, sizeof left - 1);
      const bool untouched = n == 13 && std::string(left) == "/m/piped.skp\n";
      if (!untouched) _exit(2);
      if (on_terminal) _exit(ok && chosen == "/m/typed.skp" ? 0 : 3);
      _exit(!ok ? 0 : 4);
    }
    close(input[0]);
    // The parent has to drop its copy of the writing end, or the read loop below would never see
    // the end of the child's output.
    close(told[1]);
    int status = 0;
    // Waiting before reading works because the expected message is one short line, which fits into
    // the pipe's buffer.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string error;
    char chunk[256];
    ssize_t n;
    while ((n = read(told[0], chunk, sizeof chunk)) > 0) error.append(chunk, static_cast<size_t>(n));
    close(told[0]);
    EXPECT_EQ(error, on_terminal ? "" : "Pick a model: no terminal to ask on; cancelled.\n");
    if (on_terminal) {
      const std::string shown = terminal.Shown();
      EXPECT_NE(shown.find("Pick a model"), std::string::npos) << shown;
    }
  }
}

}  // namespace
