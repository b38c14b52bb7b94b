/*
 * Isolates each test in a scratch folder that is also its working directory, and redirects the
 * registry file and the named objects through environment variables. The log and settings
 * singletons are released whenever the folder or the settings file changes, so that their next use
 * starts from the new state. TearDown undoes this before the folder goes. The remaining helpers
 * write the input files and take log lines apart.
 */
#include "meeting/common/tests/test_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "meeting/common/QnLog.h"
#include "meeting/common/QnSettings.h"
#include "platform/adapters.h"
#include "platform/uuid.h"
#include "platform/window_lookup.h"

void MeetingTest::SetUp() {
  scratch_.reset(new vmk_testing::ScratchFolder());
  ASSERT_FALSE(scratch_->path().empty());
  dir_ = scratch_->path();
  char cwd[4096];
  old_cwd_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
  ASSERT_EQ(0, chdir(dir_.c_str()));
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The process id together with suite and test name keeps named objects apart even when test
  // programs run in parallel.
  std::string prefix = "t" + std::to_string(getpid()) + "." + info->test_suite_name() + "." +
                       info->name() + ".";
  // Parameterized tests have '/' in their names, which is replaced to keep the prefix free of
  // separators.
  for (char& c : prefix)
    if (c == '/') c = '_';
  env_.emplace_back(new vmk_testing::ScopedEnv("REGISTRY_FILE", Path("registry.reg")));
  env_.emplace_back(new vmk_testing::ScopedEnv("VMK_OBJECT_PREFIX", prefix));
  env_.emplace_back(new vmk_testing::ScopedEnv("QN_DEVICEKEY_PASSPHRASE", nullptr));
  platform::InstallFakeWindows({});
  platform::SetUuidSourceForTesting(nullptr);
  platform::SetAdapterSourceForTesting(nullptr);
  // Released last, so that instances made from here on see the new folder and environment.
  ResetSingletons();
}

void MeetingTest::TearDown() {
  ResetSingletons();
  platform::SetUuidSourceForTesting(nullptr);
  platform::SetAdapterSourceForTesting(nullptr);
  // The process must leave the scratch folder before that folder is released below.
  if (chdir(old_cwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << old_cwd_;
  env_.clear();
  scratch_.reset();
}

void MeetingTest::ResetSingletons() {
  QnLog::ReleaseInstance();
  QnSettings::ReleaseInstance();
}

// Replaces the whole file rather than adding to it, so a second call drops the keys of the first.
void MeetingTest::WriteSettings(const std::vector<std::string>& lines) {
  std::string text = "[Quillon]\r\n";
  for (const std::string& line : lines) text += line + "\r\n";
  WriteFile(Path("qln.ini"), text);
  ResetSingletons();
}

void MeetingTest::WriteRegistry(const std::string& body) {
  WriteFile(Path("registry.reg"), "Windows Registry Editor Version 5.00\r\n\r\n" + body);
}

std::string MeetingTest::ReadFile(const std::string& path) {
  return vmk_testing::ReadFileBytes(path);
}

void MeetingTest::WriteFile(const std::string& path, const std::string& text) {
  vmk_testing::WriteFileBytes(path, text);
}

std::vector<std::string> MeetingTest::Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::string text = ReadFile(path), line;
  std::stringstream in(text);
  while (std::getline(in, line)) {
    // getline splits at the LF and leaves the CR of a CR LF pair at the end.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> MeetingTest::MainLogTexts() const {
  std::vector<std::string> texts;
  for (const std::string& line : Lines(Path("QnDebug.log"))) {
    // A line without a stamp is kept whole, so that a torn or foreign line still shows up in a
    // comparison.
    size_t colon = line.find("): ");
    texts.push_back(colon == std::string::npos ? line : line.substr(colon + 3));
  }
  return texts;
}

bool MeetingTest::IsStampedLine(const std::string& line, std::string* text) {
  // "%02d:%02d:%02d %02d/%02d/%4d (%6d): "
  const char shape[] = "99:99:99 99/99/9999 (";
  // The array's size counts its terminator, so the fixed part is sizeof shape - 1, or 21
  // characters.
  if (line.size() < sizeof shape - 1) return false;
  for (size_t i = 0; i < sizeof shape - 1; ++i) {
    // A '9' in the shape stands for a digit; the other characters must match exactly.
    if (shape[i] == '9' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
      return false;
  }
  size_t close = line.find("): ", sizeof shape - 1);
  // The thread number is padded to at least 6 characters, so the closing bracket stands at index
  // 27 or later.
  if (close == std::string::npos || close < sizeof shape - 1 + 6) return false;
  std::string thread = line.substr(sizeof shape - 1, close - (sizeof shape - 1));
  // Leading blanks are padding: "  1234" passes, while six blanks or a blank between digits fail.
  size_t digits = thread.find_first_not_of(' ');
  if (digits == std::string::npos) return false;
  for (size_t i = digits; i < thread.size(); ++i)
    if (!isdigit(static_cast<unsigned char>(thread[i]))) return false;
  if (text) *text = line.substr(close + 3);
  return true;
}
