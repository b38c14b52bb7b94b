#include "platform/file_dialog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct DialogRun {
  bool chosen_ok = false;
  std::string chosen;
  std::string prompt;
};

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

}  // namespace
