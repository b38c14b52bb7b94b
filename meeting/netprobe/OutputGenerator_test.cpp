/*
 * Checks how a template file becomes bytes on a socket. Each page test writes a template, lets a
 * generator send the filled page into one end of a socket pair, closes that end and compares what
 * the other end received. The tag table belongs to the fixture and the generator just holds a
 * pointer to it, so the table has to outlive the generator. Further tests cover copying a
 * generator and a subclass that replaces tag lookup and output.
 */
#include "meeting/netprobe/OutputGenerator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "meeting/common/QnLookupTable.h"
#include "meeting/common/tests/test_support.h"
#include "platform/files.h"
#include "platform/sockets.h"
#include "tests/support/testing_child.h"

namespace {

class OutputGeneratorTest : public MeetingTest {
 protected:
  void SetUp() override {
    MeetingTest::SetUp();
    tags_.Insert("name", "Ann");
    tags_.Insert("x", "1");
    // The value holds a tag itself, to show that filled-in text is not scanned a second time.
    tags_.Insert("html", "<b>[%x%]</b>");
    // The 40-letter tag in the test table is expected to find this 32-letter name, so letters past
    // the 32nd take no part in the match.
    tags_.Insert(std::string(32, 't').c_str(), "long");
  }

  // Runs the generator on a template of the given text and returns what the
  // other end of the socket pair received, whole.
  std::string Page(const std::string& text, bool headers, bool* written) {
    WriteFile(Path("page.tpl"), text);
    return Send(Path("page.tpl").c_str(), headers, written);
  }

  // Runs the generator on the template at `path` (may be null) and returns
  // what the other end of the socket pair received, whole.
  std::string Send(const char* path, bool headers, bool* written) {
    platform::Socket ours = platform::kNoSocket, theirs = platform::kNoSocket;
    EXPECT_EQ(0, platform::CreateSocketPair(&ours, &theirs));
    OutputGenerator generator;
    generator.m_pTags = &tags_;
    if (path != nullptr) generator.setTemplate(path);
    generator.setSendHeaders(headers);
    generator.setSocket(ours);
    *written = generator.ConstructOutputFromTemplate();
    // The read loop below needs this close to see the end of the stream. Nothing reads while the
    // generator writes, so a page must fit in the socket buffers.
    platform::CloseSocket(ours);
    std::string received;
    char buffer[4096];
    int error = 0;
    long n;
    while ((n = platform::ReceiveSome(theirs, buffer, sizeof buffer, 10000, &error)) > 0)
      received.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(0, n) << "receive error " << error;
    platform::CloseSocket(theirs);
    return received;
  }

  QnLookupTable tags_;
};

TEST_F(OutputGeneratorTest, TagsAreFilledFromTheTable) {
  // The tag starts at character 251, so the first 255 characters end in "[%nam" and the next piece
  // starts with "e%]b".
  std::string straddle = std::string(250, 'a') + "[%name%]b\n";
  const struct {
    std::string text;
    std::string page;
  } cases[] = {
      {"Hello [%name%] and [%x%][%x%]!\nbye\n", "Hello Ann and 11!\nbye\n"},
      {"a [%missing%] b\n", "a  b\n"},
      {"open [%name and [%x%\n", "open [%name and [%x%\n"},
      {"[%name%][%x\n", "Ann[%x\n"},
      {"<"
       "[%" +
           std::string(40, 't') + "%]>\n",
       "<long>\n"},
      // A tag cut by the 255-character piece boundary stays as it is.
      {straddle, straddle},
      {"line one\r\nline [%x%]\r\nlast", "line one\nline 1\nlast"},
      {"[%html%]\n", "<b>[%x%]</b>\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    bool written = false;
    EXPECT_EQ(c.page, Page(c.text, false, &written)) << c.text;
    EXPECT_TRUE(written);
  }
}

TEST_F(OutputGeneratorTest, HeadersComeFirstWhenAskedFor) {
  bool written = false;
  EXPECT_EQ("HTTP/1.0 200 OK\nContent-Type: text/html\r\n\r\n<p>Ann</p>\n",
            Page("<p>[%name%]</p>\n", true, &written));
  EXPECT_TRUE(written);
}

TEST_F(OutputGeneratorTest, MissingTemplateWritesNothing) {
  // Only a regular file is a template; a FIFO is not waited on.
  ASSERT_TRUE(platform::CreateDirectory(Path("folder.tpl")));
  // Opening a FIFO for reading normally blocks until a writer comes, which is why the generator
  // runs in a child process here.
  ASSERT_EQ(0, mkfifo(Path("fifo.tpl").c_str(), 0600));
  for (const char* name : {"", "absent.tpl", "folder.tpl", "fifo.tpl"}) {
    // The empty name stands for a null path: Send then skips setTemplate altogether.
    std::string path = name[0] ? Path(name) : "";
    int wrong = vmk_testing::RunInChild(
        [&] {
          bool written = true;
          std::string page = Send(name[0] ? path.c_str() : nullptr, true, &written);
          // The two failures add up in the exit code: 1 for a claimed success, 2 for any bytes
          // sent, the headers included, and 3 for both.
          return (written ? 1 : 0) + (page.empty() ? 0 : 2);
        },
        false, 10);
    EXPECT_EQ(0, wrong) << name;
  }
}

TEST_F(OutputGeneratorTest, CopiesKeepTheirOwnTemplatePath) {
  OutputGenerator generator;
  generator.m_pTags = &tags_;
  generator.setTemplate("first.tpl");
  generator.setSendHeaders(true);
  platform::Socket socket = 7;
  generator.setSocket(socket);
  OutputGenerator copy(generator);
  OutputGenerator assigned;
  assigned = generator;
  // Changing the source after copying exposes a shared path: the copies would then no longer read
  // "first.tpl".
  generator.setTemplate("second.tpl");
  for (const OutputGenerator* g : {&copy, &assigned}) {
    EXPECT_STREQ("first.tpl", g->getTemplate());
    EXPECT_TRUE(g->getSendHeaders());
    EXPECT_EQ(7, g->getSocket());
    EXPECT_EQ(&tags_, g->m_pTags);
  }
  EXPECT_STREQ("second.tpl", generator.getTemplate());
}

// A subclass decides how tags are resolved and where the page goes.
class Recorder : public OutputGenerator {
 public:
  std::vector<std::string> calls;

 protected:
  void HandleTag(const char* name) override { calls.push_back(std::string("tag:") + name); }
  // The text is taken up to its null; the count is not used.
  void WriteOutput(const char* text, int) override { calls.push_back(text); }
};

TEST_F(OutputGeneratorTest, SubclassesResolveTagsAndTakeTheOutput) {
  WriteFile(Path("page.tpl"), "a[%b%]c\n");
  Recorder recorder;
  recorder.setTemplate(Path("page.tpl").c_str());
  ASSERT_TRUE(recorder.ConstructOutputFromTemplate());
  // The text before a tag has to be written before the tag is handled, or the page would come out
  // in the wrong order.
  EXPECT_EQ((std::vector<std::string>{"a", "tag:b", "c\n"}), recorder.calls);
}

}  // namespace
