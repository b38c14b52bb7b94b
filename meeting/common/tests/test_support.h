// A fresh working folder per test, with its own registry file and its own
// namespace of named objects; the settings and log singletons start anew.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/testing_scratch.h"

class MeetingTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes "qln.ini" (section "Quillon") with the given "key=value" lines and
  // makes the singletons anew so that they read it.
  void WriteSettings(const std::vector<std::string>& lines);
  // Writes the registry file; `body` holds the sections after the header.
  void WriteRegistry(const std::string& body);
  static void ResetSingletons();

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string ReadFile(const std::string& path);
  static void WriteFile(const std::string& path, const std::string& text);
  // The lines of a text file without their CR LF.
  static std::vector<std::string> Lines(const std::string& path);
  // True when the line is "HH:MM:SS MM/DD/YYYY (thread): text"; `text`
  // (optional) receives the text.
  static bool IsStampedLine(const std::string& line, std::string* text = nullptr);
  // The text after the time stamp of each main-log line.
  std::vector<std::string> MainLogTexts() const;

  std::string dir_;
  std::string old_cwd_;

 private:
  std::unique_ptr<vmk_testing::ScratchFolder> scratch_;
  std::vector<std::unique_ptr<vmk_testing::ScopedEnv>> env_;
};
