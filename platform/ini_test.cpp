/*
 * Writes small ini files as raw bytes, runs the profile functions on them, and compares the values
 * read or the exact bytes left behind. The fixture gives each test one settings path in a fresh
 * scratch folder, and no file exists there until a test writes it or has IniWriteValue create it.
 * The later tests look at what surrounds the text: permission bits, links, unreadable files and
 * FIFOs, none of which a write may damage.
 */
#include "platform/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/testing_child.h"
#include "tests/support/testing_scratch.h"

namespace {

class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    dir_ = scratch_.path();
    path_ = scratch_.file("settings.ini");
  }
  void Write(const std::string& text) { vmk_testing::WriteFileBytes(path_, text); }
  std::string Read() { return vmk_testing::ReadFileBytes(path_); }
  // The default "d" stands for "not found", which keeps a missing key apart from a key with an
  // empty value, read as "".
  std::string Get(const char* section, const char* key, const char* def = "d") {
    char buffer[64];
    platform::IniGetString(path_, section, key, def, buffer, sizeof buffer);
    return buffer;
  }
  vmk_testing::ScratchFolder scratch_;
  std::string dir_, path_;
};

TEST_F(IniTest, ReadRules) {
  // Line ends are mixed on purpose, LF at first and CR LF later. The blanks inside the quotes of
  // Quoted must survive, so trimming has to come before the quotes are taken off.
  Write("; comment=1\n[First]\nKey=first\n[Main]\r\n  Name  =  some value  \r\nQuoted=\" a \"\r\n"
        "Single='x'\r\nEmpty=\r\nnoequals\r\nDup=1\r\nDup=2\r\n[main]\r\nLater=2\r\n");
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"main", "NAME", "some value"}, {"Main", "Quoted", " a "}, {"Main", "Single", "x"},
      {"Main", "Empty", ""},          {"Main", "Dup", "1"},      {"Main", "Key", "d"},
      {"Main", "Later", "d"},  // only the first section of a name counts
      {"First", "key", "first"},      {"None", "Name", "d"},     {"Main", "noequals", "d"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value, Get(c.section, c.key)) << c.key;
  EXPECT_EQ("  dflt", Get("Main", "Missing", "  dflt ")) << "only trailing blanks leave a default";

  // Four bytes hold three characters and the terminator: "some value" becomes "som" and the result
  // is 3, the number copied, not the full length.
  char small[4];
  EXPECT_EQ(3u, platform::IniGetString(path_, "Main", "Name", "", small, sizeof small));
  EXPECT_STREQ("som", small);
  EXPECT_EQ(0u, platform::IniGetString(path_, "Main", "Name", "", small, 0));
  unlink(path_.c_str());
  EXPECT_EQ("d", Get("Main", "Name")) << "a missing file gives the default";
}

TEST_F(IniTest, WritesKeepEverythingElse) {
  Write("; header\n[A]\nx=1\n\n[B]\ny=2\n");
  ASSERT_TRUE(platform::IniWriteValue(path_, "a", "X", "10"));
  // The new key goes right after the last key of [A], before the blank line that separates it from
  // [B].
  ASSERT_TRUE(platform::IniWriteValue(path_, "A", "z", "3"));
  ASSERT_TRUE(platform::IniWriteValue(path_, "C", "w", "4"));
  // The input had bare LF ends; after the writes every line ends with CR LF, the untouched ones
  // too.
  EXPECT_EQ("; header\r\n[A]\r\nx=10\r\nz=3\r\n\r\n[B]\r\ny=2\r\n[C]\r\nw=4\r\n", Read())
      << "a key that is there keeps its spelling";
  EXPECT_EQ("10", Get("A", "x"));
  // A line break in the value, or '=' in the key, does not fit the form of one key=value line, so
  // both are refused.
  EXPECT_FALSE(platform::IniWriteValue(path_, "A", "bad", "two\nlines"));
  EXPECT_FALSE(platform::IniWriteValue(path_, "A", "k=v", "x"));
}

TEST_F(IniTest, NewFileIsPrivateAndAnOldOneKeepsItsMode) {
  ASSERT_TRUE(platform::IniWriteValue(path_, "S", "k", "v"));
  EXPECT_EQ("[S]\r\nk=v\r\n", Read());
  struct stat st;
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // A mode other than that of a new file. Since a write renames a temporary file into place, the
  // old mode has to be carried over to it.
  chmod(path_.c_str(), 0640);
  ASSERT_TRUE(platform::IniWriteValue(path_, "S", "k", "w"));
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 0777);
  EXPECT_FALSE(platform::IniWriteValue(dir_ + "/missing/x.ini", "S", "k", "v"));
}

TEST_F(IniTest, WriteThroughALinkKeepsTheLink) {
  Write("[S]\r\nk=v\r\n");
  std::string link = scratch_.file("link.ini");
  ASSERT_EQ(0, symlink(path_.c_str(), link.c_str()));
  // A rename onto the link's own name would put a regular file in its place, so the write has to
  // go to the link's target.
  ASSERT_TRUE(platform::IniWriteValue(link, "S", "k", "w"));
  struct stat st;
  ASSERT_EQ(0, lstat(link.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ("[S]\r\nk=w\r\n", Read()) << "the file it leads to is written";
}

TEST_F(IniTest, AFileThatCannotBeReadIsLeftAsItWas) {
  const std::string original = "[Quillon]\r\nkeep=1\r\nother=2\r\n";
  Write(original);
  // The folder stays writable, so a rename could still replace the file. A writer that took
  // "unreadable" for "missing" would lose both keys.
  ASSERT_EQ(0, chmod(path_.c_str(), 0));
  // As root, the write runs as another user for whom the folder is writable.
  if (geteuid() == 0) {
    ASSERT_EQ(0, chown(dir_.c_str(), vmk_testing::kNobody, vmk_testing::kNobody));
  }
  std::string path = path_;
  int written = vmk_testing::RunInChild(
      [path] { return platform::IniWriteValue(path, "Quillon", "new", "v") ? 1 : 0; }, true);
  EXPECT_EQ(0, written);
  // Made readable again only so that the content can be compared.
  chmod(path_.c_str(), 0600);
  EXPECT_EQ(original, Read());
}

TEST_F(IniTest, AFifoIsRefusedWithoutBlocking) {
  ASSERT_EQ(0, mkfifo(path_.c_str(), 0600));
  std::string path = path_;
  int result = vmk_testing::RunInChild([path] {
    char buffer[16];
    platform::IniGetString(path, "Quillon", "key", "dflt", buffer, sizeof buffer);
    bool refused = !platform::IniWriteValue(path, "Quillon", "key", "v");
    return std::string(buffer) == "dflt" && refused ? 0 : 1;
  });
  EXPECT_EQ(0, result);
  struct stat st;
  ASSERT_EQ(0, lstat(path_.c_str(), &st));
  // Still a FIFO, so the refused write did not rename a regular file over it.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
