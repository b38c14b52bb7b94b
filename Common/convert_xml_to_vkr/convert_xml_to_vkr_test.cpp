// End-to-end conversions of small fixture XML files, compared byte for byte
// with golden scene files, and the frame rules every scene file follows.
#include <algorithm>

#include "Common/convert_xml_to_vkr/convert_test_support.h"
#include "Common/convert_xml_to_vkr/line_frame.h"
#include "platform/files.h"

namespace vkr_test {
namespace {

// Every line ends in CR LF, "{" and "}" pair up, the file ends with its
// closing comment, and the units line follows a line of four blanks.
void expect_scene_frame(const std::string& scene) {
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
  // The braces of the fixed source lines ("lid(spotlight) {" ... "}") pair
  // up like the block braces, so every brace counts.
  long depth = 0;
  for (const std::string& line : lines) {
    depth += std::count(line.begin(), line.end(), '{') - std::count(line.begin(), line.end(), '}');
    ASSERT_GE(depth, 0) << line;
  }
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(lines.back(), "## End of Vellmark Raytrace File");
  const auto units = std::find(lines.begin(), lines.end(), "units: Inches");
  ASSERT_NE(units, lines.end());
  ASSERT_NE(units, lines.begin());
  EXPECT_EQ(*(units - 1), "    ");
}

TEST_F(ConversionTest, GoldenScenesOfHeaderFixtures) {
  // minimal: no camera, so the default view; no options, so the default lights.
  // camera: near and far 0, shadows "False". parallel: the window from the
  // camera height. pages: a dropped page, inherited values, shadows on.
  // tables: the option blocks, attributes, materials, layers and block heads.
  for (const char* name : {"minimal", "camera", "parallel", "pages", "tables"}) {
    SCOPED_TRACE(name);
    int result = -2;
    const std::string scene = convert_fixture(name, false, &result);
    EXPECT_EQ(result, 0);
    expect_scene_frame(scene);
    expect_golden(name, scene);
    EXPECT_EQ(scene.find("Image Table:"), std::string::npos);
  }
  EXPECT_TRUE(messages_.empty()) << messages_.front();
}

TEST_F(ConversionTest, OneGroupBlockPerGroupIdClosedAtItsOwnIndentation) {
  // Two groups of id 5 make one block; a "</SkpGroup>" at another
  // indentation does not close a group's block.
  int result = -2;
  const std::string scene = convert_fixture("groups", false, &result);
  EXPECT_EQ(result, 0);
  expect_scene_frame(scene);
  expect_golden("groups", scene);
  size_t count = 0;
  for (size_t at = scene.find("Block: VMK_Group_5\r\n"); at != std::string::npos;
       at = scene.find("Block: VMK_Group_5\r\n", at + 1))
    ++count;
  EXPECT_EQ(count, 1u);
}

TEST_F(ConversionTest, LampInstancesWithAndWithoutTheMarker) {
  // Without the marker the lamp's own face takes the luminaire layer's name
  // as its material; with it, the lamp's geometry is left out. Either way
  // the instance's closing lines stand and the face after it is plain.
  int result = -2;
  const std::string plain = convert_fixture("lamps", false, &result);
  EXPECT_EQ(result, 0);
  expect_scene_frame(plain);
  expect_golden("lamps", plain);
  write_file(root_ + "/no_lum_faces", "");
  const std::string marked = convert_fixture("lamps", false, &result);
  EXPECT_EQ(result, 0);
  expect_scene_frame(marked);
  expect_golden("lamps_marker", marked);
  for (const std::string* scene : {&plain, &marked}) {
    EXPECT_NE(scene->find("  lamp_name: LVS_DOWNLIGHT\r\n"), std::string::npos);
    EXPECT_NE(scene->find("</ComponentInstance>\r\n"), std::string::npos);
    EXPECT_NE(scene->find("</ComponentTransform>\r\n"), std::string::npos);
  }
}

TEST_F(ConversionTest, FrameOfTheExportersXml) {
  // The exporter's golden XML files, when there are any.
  std::vector<std::string> files;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(VKR_EXPORTER_TESTDATA_DIR, ignored))
    if (entry.path().extension() == ".xml") files.push_back(entry.path().string());
  if (files.empty()) GTEST_SKIP() << "no exporter XML files";
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const std::string scene = root_ + "/exported.vkr";
    ASSERT_EQ(convert_xml_to_vkr(file, tracer_, scene, progress_path(), 0), 0);
    expect_scene_frame(read_file(scene));
    const std::string progress = read_file(progress_path());
    EXPECT_EQ(progress.rfind("Writing Model Geometry;", 0), 0u) << progress;
  }
}

TEST_F(ConversionTest, MissingXmlFileGivesMinusOneTwoMessagesAndNoSceneFile) {
  const std::string xml = root_ + "/VMK_absent.xml";
  const std::string scene = root_ + "/absent.vkr";
  EXPECT_EQ(convert_xml_to_vkr(xml, tracer_, scene, progress_path(), 0), -1);
  ASSERT_EQ(messages_.size(), 2u);
  EXPECT_EQ(messages_[0].rfind("Error: Cannot open file: " + xml + ". File not found on disk: ", 0), 0u);
  EXPECT_EQ(messages_[1], "Error: Could not open XML file: " + xml);
  EXPECT_FALSE(platform::PathExists(scene));
  EXPECT_FALSE(platform::PathExists(progress_path()));
}

TEST_F(ConversionTest, SceneFileThatCannotBeCreatedGivesMinusOne) {
  write_file(root_ + "/VMK_x.xml", read_file(testdata_dir() + "/minimal.xml"));
  const std::string scene = root_ + "/no_such_folder/x.vkr";
  EXPECT_EQ(convert_xml_to_vkr(root_ + "/VMK_x.xml", tracer_, scene, "", 0), -1);
  ASSERT_EQ(messages_.size(), 2u);
  EXPECT_EQ(messages_[1], "Error: Could not open output file: " + scene);
}

TEST_F(ConversionTest, FullDiskIsReportedOnceAndFails) {
  if (!platform::PathExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  write_file(root_ + "/VMK_x.xml", read_file(testdata_dir() + "/tables.xml"));
  EXPECT_EQ(convert_xml_to_vkr(root_ + "/VMK_x.xml", tracer_, "/dev/full", "", 0), -1);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], "Error: Could not write output file: /dev/full");
}

TEST_F(ConversionTest, MissingLuminaireFilesAreReportedAndTheSceneStaysBalanced) {
  for (const char* table : {"vmk_lumbl.csv", "vmk_lumat.txt", "vmk_lumsr.txt"})
    std::filesystem::remove(tracer_ + table);
  int result = -2;
  const std::string scene = convert_fixture("tables", false, &result);
  EXPECT_EQ(result, 0);
  expect_scene_frame(scene);
  std::vector<std::string> missing;
  for (const std::string& m : messages_)
    if (m.rfind("Error: Could not open Luminaire file: ", 0) == 0) missing.push_back(m);
  ASSERT_EQ(missing.size(), 3u);
  EXPECT_EQ(missing[0], "Error: Could not open Luminaire file: " + tracer_ + "vmk_lumbl.csv");
  EXPECT_EQ(missing[1], "Error: Could not open Luminaire file: " + tracer_ + "vmk_lumat.txt");
  EXPECT_EQ(missing[2], "Error: Could not open Luminaire file: " + tracer_ + "vmk_lumsr.txt");
  EXPECT_EQ(messages_.size(), 6u);  // each after the open failure of its file
  // No luminaire is known: every definition gets a plain block head.
  EXPECT_EQ(scene.find("Luminaire Block Definition"), std::string::npos);
  EXPECT_NE(scene.find("  Block: LVS_Track3#2\r\n"), std::string::npos);
}

int shown_progress(const std::string& progress) {
  const std::string head = "Writing Model Geometry;";
  EXPECT_EQ(progress.rfind(head, 0), 0u) << progress;
  EXPECT_EQ(progress.substr(progress.size() - 3), " \r\n");
  return atoi(progress.c_str() + head.size());
}

TEST_F(ConversionTest, ProgressGoesOnFromFiftyOneAndNeverPassesHundred) {
  // Pass 3 of the small file reads a third of its lines: 51, then rising.
  convert_fixture("minimal", false);
  const int minimal = shown_progress(read_file(progress_path()));
  EXPECT_GT(minimal, 51);
  EXPECT_LE(minimal, 100);
  // A long header leaves pass 3 few lines: its start value 51 stays.
  convert_fixture("tables", false);
  EXPECT_EQ(shown_progress(read_file(progress_path())), 51);
}

TEST(LineFrame, ProgressStepIsGuardedAndCapped) {
  EXPECT_EQ(progress_step(10, 0), 0);   // an empty file divides by nothing
  EXPECT_EQ(progress_step(0, 10), 0);
  EXPECT_EQ(progress_step(10, 10), 50);
  EXPECT_EQ(progress_step(5, 10), 25);
  EXPECT_EQ(progress_step(35, 10), 50);  // pass 2 runs may read more lines than the file
  EXPECT_EQ(progress_step(int64_t{1} << 40, int64_t{1} << 41), 25);  // 64-bit arithmetic
  EXPECT_EQ(find_indent_column("    <Face id=\"1\">", "<Face id=\"1\">"), 4);
  EXPECT_EQ(find_tag_end("<Visible> true </Visible>"), 9);
  EXPECT_EQ(find_tag_end("no tag"), 0);
}

TEST_F(ConversionTest, TwoConversionsInOneProcessDoNotShareState) {
  // The first turns colour-by-layer on; the second must start without it.
  const std::string first = convert_fixture("tables", false);
  ASSERT_NE(first.find("DisplayColorByLayer: 1"), std::string::npos);
  std::string xml = read_file(testdata_dir() + "/tables.xml");
  replace_all(xml, "<Option name=\"DisplayColorByLayer\" value=\"1\" />", "");
  write_file(root_ + "/VMK_second.xml", xml);
  ASSERT_EQ(convert_xml_to_vkr(root_ + "/VMK_second.xml", tracer_, root_ + "/second.vkr", "", 0), 0);
  const std::string second = read_file(root_ + "/second.vkr");
  EXPECT_EQ(second.find("DisplayColorByLayer: 1"), std::string::npos);
  EXPECT_EQ(std::count(second.begin(), second.end(), '{'), std::count(first.begin(), first.end(), '{'));
}

}  // namespace
}  // namespace vkr_test
