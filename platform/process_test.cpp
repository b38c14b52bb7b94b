#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/testing_scratch.h"

namespace {

// Waits for the started program to leave its answer (a file whose last
// byte is a line feed).
std::string WaitForAnswer(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::string bytes = vmk_testing::ReadFileBytes(path);
    if (!bytes.empty() && bytes.back() == '\n') return bytes;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "(no answer)";
}

TEST(StartProgram, ArgumentsReachTheProgramUnchanged) {
  vmk_testing::ScratchFolder scratch;
  std::string out = scratch.file("out.txt");
  // The shell here is only the started program; the text with blanks,
  // quotes and substitutions arrives as one untouched argument.
  std::string tricky = "a b; $(touch " + scratch.file("pwned") + ") 'q' \"d\"";
  ASSERT_TRUE(platform::StartProgram("/bin/sh", {"-c", "printf '%s|%s\\n' \"$1\" \"$2\" > \"$3\"", "sh", tricky,
                                                 "second", out}));
  EXPECT_EQ(WaitForAnswer(out), tricky + "|second\n");
  EXPECT_NE(access(scratch.file("pwned").c_str(), F_OK), 0);
}

TEST(StartProgram, OnlyStandardDescriptorsAreInherited) {
  vmk_testing::ScratchFolder scratch;
  std::string out = scratch.file("fds.txt");
  int fd = open(scratch.file("held").c_str(), O_CREAT | O_WRONLY, 0600);  // no close-on-exec
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 57), 57);
  ASSERT_TRUE(platform::StartProgram(
      "/bin/sh", {"-c", "if [ -e /proc/$$/fd/57 ]; then echo open; else echo closed; fi > \"$1\"", "sh", out}));
  EXPECT_EQ(WaitForAnswer(out), "closed\n");
  close(57);
  close(fd);
}

TEST(StartProgram, MissingProgramFails) {
  EXPECT_FALSE(platform::StartProgram("/nonexistent/program", {}));
  EXPECT_FALSE(platform::StartProgram("", {}));
}

}  // namespace
