// Helpers of the conversion's tests: a fresh temporary folder per test (set
// as TMPDIR), file reading and writing, captured message boxes, and the
// conversion of a fixture XML file compared with its golden scene file.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Common/convert_xml_to_vkr/convert_xml_to_vkr.h"
#include "platform/message_box.h"
#include "tests/support/testing_scratch.h"
#include "tessel/temp_folders.h"

namespace vkr_test {

inline std::string testdata_dir() { return VKR_TESTDATA_DIR; }

inline std::string read_file(const std::string& path) { return vmk_testing::ReadFileBytes(path); }

inline void write_file(const std::string& path, const std::string& bytes) {
  vmk_testing::WriteFileBytes(path, bytes);
}

inline void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The lines of a CR LF text, without their line ends.
inline std::vector<std::string> crlf_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", start)) {
    lines.push_back(text.substr(start, at - start));
    start = at + 2;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// "{" and "}" pair up. The braces of the fixed source lines
// ("lid(spotlight) {" ... "}") pair up like the block braces, so every
// brace counts.
inline void expect_balanced_braces(const std::vector<std::string>& lines) {
  long depth = 0;
  for (const std::string& line : lines) {
    depth += std::count(line.begin(), line.end(), '{') - std::count(line.begin(), line.end(), '}');
    ASSERT_GE(depth, 0) << line;
  }
  EXPECT_EQ(depth, 0);
}

// Every line ends in CR LF, "{" and "}" pair up, the file ends with its
// closing comment, and the units line follows a line of four blanks.
inline void expect_scene_frame(const std::string& scene) {
  ASSERT_GE(scene.size(), 2u);
  EXPECT_EQ(scene.substr(scene.size() - 2), "\r\n");
  for (size_t i = 0; i < scene.size(); ++i) {
    if (scene[i] == '\n') {
      ASSERT_TRUE(i > 0 && scene[i - 1] == '\r') << "bare LF at byte " << i;
    }
    if (scene[i] == '\r') {
      ASSERT_TRUE(i + 1 < scene.size() && scene[i + 1] == '\n') << "bare CR at byte " << i;
    }
  }
  const std::vector<std::string> lines = crlf_lines(scene);
  expect_balanced_braces(lines);
  EXPECT_EQ(lines.back(), "## End of Vellmark Raytrace File");
  const auto units = std::find(lines.begin(), lines.end(), "units: Inches");
  ASSERT_NE(units, lines.end());
  ASSERT_NE(units, lines.begin());
  EXPECT_EQ(*(units - 1), "    ");
}

// A fresh folder as TMPDIR, the tracer tables beside it, message boxes
// captured; everything goes away with the test.
class ConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path();
    ASSERT_FALSE(root_.empty());
    tmpdir_ = std::make_unique<vmk_testing::ScopedEnv>("TMPDIR", root_);
    reset_temporary_image_directory_cache();
    image_folder_ = get_temporary_image_directory();
    ASSERT_FALSE(image_folder_.empty());
    tracer_ = root_ + "/tracer/";
    std::filesystem::create_directories(tracer_);
    for (const char* table : {"vmk_lumbl.csv", "vmk_lumat.txt", "vmk_lumsr.txt"})
      write_file(tracer_ + table, read_file(testdata_dir() + "/tracer/" + table));
    platform::SetMessageBoxSink([this](const std::string& caption, const std::string& text) {
      messages_.push_back(caption + ": " + text);
    });
  }

  void TearDown() override {
    platform::SetMessageBoxSink(nullptr);
    tmpdir_.reset();
    reset_temporary_image_directory_cache();
  }

  // Writes the fixture XML (its "@IMAGES@" made the image folder) into the
  // temporary folder and converts it; the scene file's text comes back with
  // the tracer and image folders as "@TRACER@" and "@IMAGES@".
  std::string convert_fixture(const std::string& name, bool embed, int* result = nullptr) {
    std::string xml = read_file(testdata_dir() + "/" + name + ".xml");
    EXPECT_FALSE(xml.empty()) << name;
    replace_all(xml, "@IMAGES@", image_folder_);
    const std::string xml_path = root_ + "/VMK_" + name + ".xml";
    write_file(xml_path, xml);
    const std::string scene_path = root_ + "/" + name + ".vkr";
    const int rc = convert_xml_to_vkr(xml_path, tracer_, scene_path, progress_path(), embed ? 1 : 0);
    if (result) *result = rc;
    std::string scene = read_file(scene_path);
    replace_all(scene, image_folder_, "@IMAGES@");
    replace_all(scene, tracer_, "@TRACER@");
    return scene;
  }

  // Compares with testdata/<name>.vkr; VKR_UPDATE_GOLDEN=1 rewrites it.
  void expect_golden(const std::string& name, const std::string& scene) {
    const std::string golden_path = testdata_dir() + "/" + name + ".vkr";
    if (getenv("VKR_UPDATE_GOLDEN")) write_file(golden_path, scene);
    const std::string golden = read_file(golden_path);
    ASSERT_FALSE(golden.empty()) << golden_path;
    if (scene == golden) return;
    const std::vector<std::string> got = crlf_lines(scene), want = crlf_lines(golden);
    for (size_t i = 0; i < got.size() || i < want.size(); ++i) {
      const std::string g = i < got.size() ? got[i] : "<none>";
      const std::string w = i < want.size() ? want[i] : "<none>";
      if (g != w) {
        ADD_FAILURE() << name << ": line " << i + 1 << " is [" << g << "], golden [" << w << "]";
        return;
      }
    }
    ADD_FAILURE() << name << ": the bytes differ from the golden file";
  }

  // Converts the fixture, which must succeed with a well-framed scene file
  // equal to testdata/<golden>.vkr (the fixture's own name when empty).
  std::string convert_to_golden(const std::string& name, const std::string& golden = std::string(),
                                bool embed = false) {
    int result = -2;
    const std::string scene = convert_fixture(name, embed, &result);
    EXPECT_EQ(result, 0) << name;
    expect_scene_frame(scene);
    expect_golden(golden.empty() ? name : golden, scene);
    return scene;
  }

  std::string progress_path() const { return root_ + "/progress.txt"; }

  vmk_testing::ScratchFolder scratch_;
  std::unique_ptr<vmk_testing::ScopedEnv> tmpdir_;
  std::string root_;
  std::string tracer_;
  std::string image_folder_;
  std::vector<std::string> messages_;
};

}  // namespace vkr_test
