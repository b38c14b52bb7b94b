#include "tessel/text_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/testing_boxes.h"
#include "tests/support/testing_scratch.h"

namespace {

using vmk_testing::ReadFileBytes;
using vmk_testing::WriteFileBytes;

TEST(OutputFile, TextModeWritesCrLfAndRawModeWritesBytes) {
  vmk_testing::ScratchFolder scratch;
  std::string path = scratch.file("scene.vkr");
  {
    cl_output_file out;
    ASSERT_TRUE(out.open(path));
    EXPECT_TRUE(out.printf("%s;%d \n", "Writing Model Parameters", 25));
    EXPECT_TRUE(out.write_data("a\n\nb", 4));
    out.set_text_mode(false);
    EXPECT_TRUE(out.write_data("\x89PNG\r\n\x1a\n", 8));
    out.set_text_mode(true);
    EXPECT_TRUE(out.printf("%s\n", "end"));
    EXPECT_TRUE(out.close_checked());
    EXPECT_FALSE(out.is_open());
  }
  EXPECT_EQ(ReadFileBytes(path), "Writing Model Parameters;25 \r\na\r\n\r\nb\x89PNG\r\n\x1a\nend\r\n");
}

TEST(OutputFile, OpenEmptiesAnExistingFileAndLongTextIsWhole) {
  vmk_testing::ScratchFolder scratch;
  std::string path = scratch.file("p.txt");
  WriteFileBytes(path, "old contents that are longer");
  std::string long_text(5000, 'z');
  {
    cl_output_file out;
    ASSERT_TRUE(out.open(path));
    out.printf("%s", long_text.c_str());
  }
  EXPECT_EQ(ReadFileBytes(path), long_text);
}

TEST(OutputFile, CreateFailuresAreReportedUnlessQuiet) {
  vmk_testing::ScratchFolder scratch;
  vmk_testing::BoxCollector collector;
  std::string path = scratch.file("no/such/folder/x.vkr");
  cl_output_file out;
  EXPECT_FALSE(out.open(path, true));
  EXPECT_TRUE(collector.boxes.empty());
  EXPECT_FALSE(out.open(path));
  ASSERT_EQ(collector.boxes.size(), 1u);
  EXPECT_EQ(collector.boxes[0].first, "Error");
  EXPECT_EQ(collector.boxes[0].second, "Cannot create file: '" + path +
                                           "'. Perhaps the file is already in use by another program. "
                                           "Reason: No such file or directory.");

  // A file open for writing is not shared with a second writer.
  std::string busy = scratch.file("busy.txt");
  cl_output_file first;
  ASSERT_TRUE(first.open(busy));
  first.printf("kept\n");
  cl_output_file second;
  EXPECT_FALSE(second.open(busy));
  ASSERT_EQ(collector.boxes.size(), 2u);
  EXPECT_EQ(collector.boxes[1].second, "Cannot create file: '" + busy +
                                           "'. Perhaps the file is already in use by another program. "
                                           "Reason: Another program is writing it.");
  EXPECT_TRUE(first.close_checked());
  EXPECT_EQ(ReadFileBytes(busy), "kept\r\n");
  EXPECT_TRUE(second.open(busy, true));
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(OutputFile, APendingFileTakesItsNameOnlyWhenCommitted) {
  vmk_testing::ScratchFolder scratch;
  const std::string path = scratch.file("scene.vkr"), plain = scratch.file("plain.txt");
  WriteFileBytes(path, "old");
  {
    cl_output_file out;
    ASSERT_TRUE(out.open(plain));
  }
  {
    cl_output_file out;
    ASSERT_TRUE(out.open_pending(path));
    out.printf("%s\n", "new");
    out.flush();
    EXPECT_EQ(ReadFileBytes(path), "old");
    EXPECT_EQ(Entries(scratch.path()), (std::vector<std::string>{"plain.txt", "scene.vkr"}));
    EXPECT_TRUE(out.commit());
    EXPECT_FALSE(out.is_open());
  }
  EXPECT_EQ(ReadFileBytes(path), "new\r\n");
  EXPECT_EQ(Entries(scratch.path()), (std::vector<std::string>{"plain.txt", "scene.vkr"}));
  // It is made as any new file is.
  struct stat made, pending;
  ASSERT_EQ(stat(plain.c_str(), &made), 0);
  ASSERT_EQ(stat(path.c_str(), &pending), 0);
  EXPECT_EQ(pending.st_mode, made.st_mode);

  // Closed, or dropped, without commit: nothing changes under the name.
  for (bool closed : {true, false}) {
    cl_output_file out;
    ASSERT_TRUE(out.open_pending(path));
    out.printf("%s\n", "lost");
    if (closed) {
      EXPECT_FALSE(out.close_checked());
    }
  }
  EXPECT_EQ(ReadFileBytes(path), "new\r\n");
  EXPECT_EQ(Entries(scratch.path()), (std::vector<std::string>{"plain.txt", "scene.vkr"}));

  // A device is written as it stands; a folder is refused.
  cl_output_file device;
  ASSERT_TRUE(device.open_pending("/dev/null"));
  device.printf("x\n");
  EXPECT_TRUE(device.commit());
  struct stat null_device;
  ASSERT_EQ(stat("/dev/null", &null_device), 0);
  EXPECT_TRUE(S_ISCHR(null_device.st_mode));
  vmk_testing::BoxCollector collector;
  cl_output_file folder;
  EXPECT_FALSE(folder.open_pending(scratch.path()));
  ASSERT_EQ(collector.boxes.size(), 1u);
  EXPECT_NE(collector.boxes[0].second.find("Reason: Is a directory."), std::string::npos);
}

TEST(OutputFile, ADeviceIsSharedByItsWriters) {
  cl_output_file first, second;
  ASSERT_TRUE(first.open("/dev/null", true));
  EXPECT_TRUE(second.open("/dev/null", true));
}

TEST(OutputFile, FailedWriteIsTrueButLeavesTheErrorFlag) {
  vmk_testing::BoxCollector collector;
  cl_output_file out;
  ASSERT_TRUE(out.open("/dev/full"));
  std::string block(64 * 1024, 'x');
  EXPECT_TRUE(out.write_data(block.data(), block.size()));
  EXPECT_TRUE(out.printf("%s\n", "more"));
  out.flush();
  EXPECT_TRUE(out.has_error());
  EXPECT_FALSE(out.close_checked());
  EXPECT_TRUE(collector.boxes.empty());  // reported at the debug-only severity

  // Also when the failure only shows when the last buffered bytes go out.
  cl_output_file small;
  ASSERT_TRUE(small.open("/dev/full"));
  small.printf("x\n");
  EXPECT_FALSE(small.has_error());
  EXPECT_FALSE(small.close_checked());
  EXPECT_TRUE(small.has_error());
}

TEST(OutputFile, LinesFormattedInTheBlockKeepTheirBytesAcrossItsEnd) {
  // Lines of many lengths written in place, in text and in raw mode, mixed
  // with pieces written the other ways: together far more than one block,
  // with lines that do not fit the room left in a block, and lines longer
  // than a block. The file holds what the same lines give through
  // write_data, byte for byte.
  vmk_testing::ScratchFolder scratch;
  std::string path = scratch.file("lines.txt");
  std::string expected;
  {
    cl_output_file out;
    ASSERT_TRUE(out.open(path));
    const size_t lengths[] = {1, 2, 80, 1000, 65534, 65535, 65536, 70000, 3, 0, 30000, 40000, 7};
    for (int round = 0; round < 3; ++round) {
      const bool text = round != 1;
      out.set_text_mode(text);
      for (size_t n : lengths) {
        std::string line(n, static_cast<char>('a' + (n + round) % 26));
        if (n > 0) line.back() = '\n';
        char* o = out.line_room(n + 5);  // more room than the line takes
        std::memcpy(o, line.data(), line.size());
        out.line_done(o + line.size());
        if (text && n > 0) line.insert(line.size() - 1, "\r");
        expected += line;
        out.write_data("<>", 2);
        expected += "<>";
      }
      // A line without a line feed at its end is taken as it stands.
      char* o = out.line_room(4);
      std::memcpy(o, "tail", 4);
      out.line_done(o + 4);
      expected += "tail";
      out.write_line("w\n", 2);
      expected += text ? "w\r\n" : "w\n";
    }
    EXPECT_TRUE(out.close_checked());
  }
  const std::string written = ReadFileBytes(path);
  ASSERT_EQ(written.size(), expected.size());
  EXPECT_TRUE(written == expected);
}

TEST(OutputFile, LinesInTheBlockShowAFailedWrite) {
  vmk_testing::BoxCollector collector;
  cl_output_file out;
  ASSERT_TRUE(out.open("/dev/full"));
  for (int k = 0; k < 2000 && !out.has_error(); ++k) {
    char* o = out.line_room(100);
    std::memset(o, 'x', 99);
    o[99] = '\n';
    out.line_done(o + 100);
  }
  EXPECT_TRUE(out.has_error());  // once the first block was sent
  EXPECT_FALSE(out.close_checked());

  // A long line goes out at once, and so does its failure.
  cl_output_file big;
  ASSERT_TRUE(big.open("/dev/full"));
  std::string line(200000, 'y');
  char* o = big.line_room(line.size());
  std::memcpy(o, line.data(), line.size());
  big.line_done(o + line.size());
  EXPECT_TRUE(big.has_error());
  EXPECT_FALSE(big.close_checked());

  // A file that is not open takes no line.
  cl_output_file closed;
  o = closed.line_room(3);
  std::memcpy(o, "ab\n", 3);
  closed.line_done(o + 3);
  EXPECT_TRUE(closed.has_error());
  EXPECT_TRUE(collector.boxes.empty());  // reported at the debug-only severity
}

TEST(InputFile, LinesWithoutTheirLineEnds) {
  vmk_testing::ScratchFolder scratch;
  std::string path = scratch.file("in.xml");
  const char raw[] = "first\r\n\r\nlf only\nwith\rcr inside\r\nnul\0byte\nlast";
  WriteFileBytes(path, std::string(raw, sizeof raw - 1));
  cl_input_file in;
  ASSERT_TRUE(in.open(path));
  std::string line;
  const std::string expected[] = {"first", "", "lf only", "with\rcr inside", std::string("nul\0byte", 8), "last"};
  for (const std::string& e : expected) {
    ASSERT_TRUE(in.read_line(line));
    EXPECT_EQ(line, e);
  }
  EXPECT_FALSE(in.read_line(line));
  EXPECT_EQ(line, "");
  EXPECT_FALSE(in.read_line(line));
}

TEST(InputFile, PositionSeekLengthAndBinaryReads) {
  vmk_testing::ScratchFolder scratch;
  std::string path = scratch.file("in.txt");
  WriteFileBytes(path, "one\r\ntwo\r\nthree\r\n");
  cl_input_file in;
  ASSERT_TRUE(in.open(path));
  EXPECT_EQ(in.get_length(), 17);
  std::string line;
  EXPECT_EQ(in.get_position(), 0);
  ASSERT_TRUE(in.read_line(line));
  int64_t second = in.get_position();
  EXPECT_EQ(second, 5);
  ASSERT_TRUE(in.read_line(line));
  ASSERT_TRUE(in.read_line(line));
  EXPECT_EQ(line, "three");
  ASSERT_TRUE(in.seek(second));
  ASSERT_TRUE(in.read_line(line));
  EXPECT_EQ(line, "two");
  in.close();
  EXPECT_FALSE(in.is_open());

  cl_input_file bin;
  ASSERT_TRUE(bin.open_binary(path));
  char buffer[8];
  EXPECT_EQ(bin.read(buffer, 5), 5u);
  EXPECT_EQ(std::string(buffer, 5), "one\r\n");
}

TEST(InputFile, OpenFailuresAreReportedUnlessQuiet) {
  vmk_testing::ScratchFolder scratch;
  vmk_testing::BoxCollector collector;
  std::string path = scratch.file("missing.xml");
  cl_input_file in;
  EXPECT_FALSE(in.open(path, true));
  EXPECT_FALSE(in.open_binary(path, true));
  EXPECT_TRUE(collector.boxes.empty());

  EXPECT_FALSE(in.open(path));
  EXPECT_FALSE(in.open_binary(path));
  EXPECT_FALSE(in.open(scratch.path()));  // a folder is no file
  ASSERT_EQ(collector.boxes.size(), 3u);
  for (const auto& box : collector.boxes) EXPECT_EQ(box.first, "Error");
  EXPECT_EQ(collector.boxes[0].second,
            "Cannot open file: " + path + ". File not found on disk: No such file or directory");
  EXPECT_EQ(collector.boxes[1].second, "Cannot open file: " + path + ". File not found on disk");
  EXPECT_EQ(collector.boxes[2].second,
            "Cannot open file: " + scratch.path() + ". File not found on disk: Is a directory");
  std::string line;
  EXPECT_FALSE(in.read_line(line));
  EXPECT_EQ(in.get_position(), -1);
}

}  // namespace

TEST(InputFile, LinesAcrossTheReadBlocksKeepTheirBytesAndPositions) {
  // Lines of many lengths, some far longer than a read block, some with
  // CR LF split across two blocks; each comes back whole, and the position
  // after it is the offset of the next line, before and after seeks.
  vmk_testing::ScratchFolder scratch;
  std::string path = scratch.file("long.xml");
  std::vector<std::string> lines;
  std::string bytes;
  std::vector<int64_t> ends;
  for (size_t n : {0u, 1u, 65533u, 65534u, 65535u, 200000u, 3u, 70000u, 65536u, 10u}) {
    lines.push_back(std::string(n, static_cast<char>('a' + lines.size())));
    bytes += lines.back() + "\r\n";
    ends.push_back(static_cast<int64_t>(bytes.size()));
  }
  lines.push_back("end");  // no line end
  bytes += "end";
  ends.push_back(static_cast<int64_t>(bytes.size()));
  WriteFileBytes(path, bytes);
  cl_input_file in;
  ASSERT_TRUE(in.open(path));
  std::string line;
  for (size_t k = 0; k < lines.size(); ++k) {
    ASSERT_TRUE(in.read_line(line)) << k;
    EXPECT_EQ(line, lines[k]) << k;
    EXPECT_EQ(in.get_position(), ends[k]) << k;
  }
  EXPECT_FALSE(in.read_line(line));
  ASSERT_TRUE(in.seek(ends[4]));
  std::string_view view;
  ASSERT_TRUE(in.read_line_view(view));
  EXPECT_EQ(view, lines[5]);
  char buffer[4];
  EXPECT_EQ(in.read(buffer, 4), 4u);  // bytes after the line come from the same buffer
  EXPECT_EQ(std::string(buffer, 4), "ggg\r");
  EXPECT_EQ(in.get_position(), ends[5] + 4);
}

TEST(InputFile, ALastLineShorterThanTheBlockBeforeItEndsAtTheFileEnd) {
  // The block before the last line is full of line feeds; the bytes of the
  // last, shorter read stand where they were, and none of them ends the
  // last line early or late.
  vmk_testing::ScratchFolder scratch;
  for (const std::string tail : {"", "t", "tail", "fifteen bytes!!", "sixteen bytes!!!", "seventeen bytes!!"}) {
    SCOPED_TRACE(tail);
    std::string bytes;
    while (bytes.size() < 64 * 1024) bytes += "x\n";
    bytes += tail;
    const std::string path = scratch.file("tail.txt");
    WriteFileBytes(path, bytes);
    cl_input_file in;
    ASSERT_TRUE(in.open(path));
    std::string_view view;
    for (size_t k = 0; k < 32 * 1024; ++k) {
      ASSERT_TRUE(in.read_line_view(view));
      ASSERT_EQ(view, "x");
    }
    if (!tail.empty()) {
      ASSERT_TRUE(in.read_line_view(view));
      EXPECT_EQ(view, tail);
    }
    EXPECT_FALSE(in.read_line_view(view));
    EXPECT_EQ(in.get_position(), static_cast<int64_t>(bytes.size()));
  }
}
