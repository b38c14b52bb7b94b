// End-to-end conversions of small fixture XML files, compared byte for byte
// with golden scene files, and the frame rules every scene file follows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "tests/support/convert_test_support.h"
#include "Common/convert_xml_to_vkr/line_frame.h"
#include "platform/files.h"

namespace vkr_test {
namespace {

int shown_progress(const std::string& progress);

TEST_F(ConversionTest, GoldenScenesOfHeaderFixtures) {
  // minimal: no camera, so the default view; no options, so the default lights.
  // camera: near and far 0, shadows "False". parallel: the window from the
  // camera height. pages: a dropped page, inherited values, shadows on.
  // tables: the option blocks, attributes, materials, layers and block heads.
  for (const char* name : {"minimal", "camera", "parallel", "pages", "tables"}) {
    SCOPED_TRACE(name);
    const std::string scene = convert_to_golden(name);
    EXPECT_EQ(scene.find("Image Table:"), std::string::npos);
  }
  EXPECT_TRUE(messages_.empty()) << messages_.front();
}

TEST_F(ConversionTest, OneGroupBlockPerGroupIdClosedAtItsOwnIndentation) {
  // Two groups of id 5 make one block; a "</SkpGroup>" at another
  // indentation does not close a group's block.
  const std::string scene = convert_to_golden("groups");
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
  const std::string plain = convert_to_golden("lamps");
  write_file(root_ + "/no_lum_faces", "");
  const std::string marked = convert_to_golden("lamps", "lamps_marker");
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
  EXPECT_EQ(messages_[0], "Error: Could not write output file: /dev/full. Reason: No space left on device.");
}

TEST_F(ConversionTest, FullDiskStopsTheConversionWhereTheWriteFailed) {
  // Many faces after the header: the first failed write ends the run, so
  // pass 3 never reads on to the end of the file.
  if (!platform::PathExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::string xml = read_file(testdata_dir() + "/minimal.xml");
  std::string faces = "  <Geometry>\r\n";
  for (int k = 0; k < 2000; ++k)
    faces += "    <Face layer=\"0\">\r\n      <Vertex x=\"0\" y=\"0\" z=\"0\">\r\n"
             "      <Vertex x=\"1\" y=\"0\" z=\"0\">\r\n      <Vertex x=\"0\" y=\"1\" z=\"0\">\r\n    </Face>\r\n";
  const size_t at = xml.rfind("</SkpToXML>");
  ASSERT_NE(at, std::string::npos);
  xml.insert(at, faces + "  </Geometry>\r\n");
  write_file(root_ + "/VMK_x.xml", xml);
  EXPECT_EQ(convert_xml_to_vkr(root_ + "/VMK_x.xml", tracer_, "/dev/full", progress_path(), 0), -1);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], "Error: Could not write output file: /dev/full. Reason: No space left on device.");
  EXPECT_LT(shown_progress(read_file(progress_path())), 60);
}

TEST_F(ConversionTest, UnclosedGroupsAreReportedOnceAndEndAtTheirLevel) {
  // Groups whose closing lines are missing: each block holds only its own
  // lines, so the scene stays in proportion to the XML file; a group
  // closed at another column ends at the first line at its own level.
  std::string xml =
      "<SkpToXML>\r\n  <SkpComponentDefinitions count=\"0\">\r\n  </SkpComponentDefinitions>\r\n"
      "  <SkpEntities>\r\n    <SkpGroups count=\"300\">\r\n";
  for (int id = 1; id <= 300; ++id)
    xml += "      <SkpGroup id=\"" + std::to_string(id) +
           "\">\r\n        <EdgeLine id=\"1\">\r\n        <Start>1</Start>\r\n        </EdgeLine>\r\n";
  xml += "    </SkpGroups>\r\n  </SkpEntities>\r\n</SkpToXML>";
  write_file(root_ + "/VMK_open.xml", xml);
  const std::string scene_path = root_ + "/open.vkr";
  EXPECT_EQ(convert_xml_to_vkr(root_ + "/VMK_open.xml", tracer_, scene_path, "", 0), 0);
  const std::string scene = read_file(scene_path);
  expect_balanced_braces(crlf_lines(scene));
  EXPECT_LT(scene.size(), 10 * xml.size());
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], "Error: Group VMK_Group_1 and 299 other groups have no closing line in the XML file.");
  const std::string block_of_2 = scene.substr(scene.find("Block: VMK_Group_2\r\n"));
  EXPECT_EQ(block_of_2.find("<Start>1</Start>"), block_of_2.rfind("<Start>1</Start>", block_of_2.find("## end of group")));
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

// A named pipe in place of the progress file: every rewrite of the file
// arrives in order, so the whole sequence of values can be checked.
class ProgressRecorder {
 public:
  // The pipe is open for reading before the first line comes: a writer
  // finds no reader otherwise, and its line is lost.
  explicit ProgressRecorder(const std::string& path) : path_(path) {
    if (mkfifo(path_.c_str(), 0600) == 0) fd_ = ::open(path_.c_str(), O_RDWR);
    if (fd_ >= 0) reader_ = std::thread([this] { read_all(); });
  }
  ~ProgressRecorder() { finish(); }
  bool ok() const { return reader_.joinable() || done_; }

  // Stops the reader; the lines written, without their line ends.
  std::vector<std::string> finish() {
    if (reader_.joinable()) {
      for (;;) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
          const ssize_t ignored = ::write(fd, kEnd, sizeof kEnd - 1);
          (void)ignored;
          ::close(fd);
          break;
        }
        if (errno != ENXIO || done_) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      reader_.join();
    }
    std::vector<std::string> lines = crlf_lines(text_);
    if (!lines.empty() && lines.back() == "END") lines.pop_back();
    return lines;
  }

 private:
  static constexpr char kEnd[] = "END\r\n";

  // Opened for reading and writing, the pipe always has a reader and never
  // reaches its end, so no writer blocks or writes into a closed pipe.
  void read_all() {
    char buffer[256];
    ssize_t got;
    while (text_.find(kEnd) == std::string::npos && (got = ::read(fd_, buffer, sizeof buffer)) > 0)
      text_.append(buffer, static_cast<size_t>(got));
    ::close(fd_);
    done_ = true;
  }

  std::string path_;
  int fd_ = -1;
  std::string text_;
  std::atomic<bool> done_{false};
  std::thread reader_;
};

TEST_F(ConversionTest, ProgressShowsFiftyThenFiftyOneAndRisesInEachRun) {
  // 51 at the start of each pass (pass 2 shows it once for all its group
  // runs), and no value written twice in a row.
  const struct {
    const char* fixture;
    int runs;
  } cases[] = {{"minimal", 2}, {"groups", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::filesystem::remove(progress_path());
    ProgressRecorder recorder(progress_path());
    ASSERT_TRUE(recorder.ok());
    int result = -2;
    convert_fixture(c.fixture, false, &result);
    EXPECT_EQ(result, 0);
    const std::vector<std::string> lines = recorder.finish();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Writing Model Parameters;50 ");
    const std::string head = "Writing Model Geometry;";
    int runs = 0, previous = 0, rises = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
      SCOPED_TRACE(lines[i]);
      ASSERT_EQ(lines[i].rfind(head, 0), 0u);
      ASSERT_EQ(lines[i].back(), ' ');
      const int value = atoi(lines[i].c_str() + head.size());
      EXPECT_NE(value, previous);
      if (value == 51) {
        ++runs;
      } else {
        EXPECT_GT(value, previous);
        ++rises;
      }
      EXPECT_LE(value, 100);
      previous = value;
    }
    EXPECT_EQ(lines[1], head + "51 ");
    EXPECT_EQ(runs, c.runs);
    EXPECT_GT(rises, 0);
  }
}

TEST(LineFrame, ProgressStepIsGuardedAndCapped) {
  EXPECT_EQ(progress_step(10, 0), 0);   // an empty file divides by nothing
  EXPECT_EQ(progress_step(0, 10), 0);
  EXPECT_EQ(progress_step(10, 10), 50);
  EXPECT_EQ(progress_step(5, 10), 25);
  EXPECT_EQ(progress_step(35, 10), 50);  // pass 2 runs may read more lines than the file
  EXPECT_EQ(progress_step(int64_t{1} << 40, int64_t{1} << 41), 25);  // 64-bit arithmetic
  // The line count at which a step is first reached, against the steps of
  // every count.
  for (int64_t total : {0, 1, 2, 3, 7, 50, 99, 100, 101, 333, 1000}) {
    for (int64_t step = -1; step <= 52; ++step) {
      int64_t first = INT64_MAX;
      for (int64_t n = 0; n <= 3 * total + 2 && first == INT64_MAX; ++n)
        if (progress_step(n, total) >= step) first = n;
      EXPECT_EQ(progress_line_of_step(step, total), first) << total << " " << step;
    }
  }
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
