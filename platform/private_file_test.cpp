/*
 * Checks the private file functions on real files, each test in a scratch folder of its own. Modes
 * are set with chmod and read back with stat, so the tests see what the file system holds and not
 * only what the functions report. Links, a FIFO, a device and missing paths stand for what has to
 * be refused.
 */
#include "platform/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/testing_child.h"
#include "tests/support/testing_scratch.h"

namespace {

TEST(PrivateFile, MadeOwnerOnlyAndReadOnlyWhenPrivate) {
  vmk_testing::ScratchFolder scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::string dir = scratch.path();
  std::string path = scratch.file("file");
  std::FILE* file = platform::OpenPrivateFile(path, "a");
  ASSERT_NE(nullptr, file);
  std::fputs("line one\n", file);
  std::fclose(file);
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  std::string text, problem;
  ASSERT_TRUE(platform::ReadPrivateFile(path, &text, &problem)) << problem;
  EXPECT_EQ("line one\n", text);
  // Read permission for the group alone is enough for a refusal, and the message has to name the
  // mode that is wanted.
  chmod(path.c_str(), 0640);
  EXPECT_FALSE(platform::ReadPrivateFile(path, &text, &problem));
  EXPECT_NE(std::string::npos, problem.find("0600"));
  chmod(path.c_str(), 0600);

  // The target is back at 0600 and would be read by its own path, so only the link can be the
  // cause of the refusal.
  std::string link = dir + "/link";
  ASSERT_EQ(0, symlink(path.c_str(), link.c_str()));
  EXPECT_FALSE(platform::ReadPrivateFile(link, &text, &problem)) << "links are not followed";
  EXPECT_EQ(nullptr, platform::OpenPrivateFile(link, "a"));
  EXPECT_FALSE(platform::ReadPrivateFile(dir + "/missing", &text, &problem));
  EXPECT_EQ(nullptr, platform::OpenPrivateFile(path, "r")) << "only for writing";

}

TEST(PrivateFile, ANonRegularFileIsRefusedWithoutBlocking) {
  vmk_testing::ScratchFolder scratch;
  std::string fifo = scratch.file("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // Opening a FIFO for writing normally waits for a reader, so the attempts run in a child. Each
  // path can add up to 4 to the count: one for each of three modes and one for the reads.
  int refused = vmk_testing::RunInChild([fifo] {
    int wrong = 0;
    for (const std::string& path : {fifo, std::string("/dev/null")}) {
      for (const char* mode : {"a", "w", "ab+"}) {
        std::FILE* file = platform::OpenPrivateFile(path, mode);
        if (file != nullptr) {
          ++wrong;
          std::fclose(file);
        }
      }
      std::string text;
      uint64_t size = 0;
      if (platform::ReadPrivateFile(path, &text) || platform::RegularFileSize(path, &size)) ++wrong;
    }
    return wrong;
  });
  EXPECT_EQ(0, refused);
}

TEST(PrivateFile, AnExistingFileKeepsNoLooserModeAndItsSizeIsRead) {
  vmk_testing::ScratchFolder scratch;
  std::string path = scratch.file("log");
  vmk_testing::WriteFileBytes(path, "12345");
  // Opening must take 0664 down to 0600, while append mode keeps the 5 bytes already there.
  ASSERT_EQ(0, chmod(path.c_str(), 0664));
  std::FILE* file = platform::OpenPrivateFile(path, "a");
  ASSERT_NE(nullptr, file);
  uint64_t size = 0;
  EXPECT_TRUE(platform::OpenFileSize(file, &size));
  EXPECT_EQ(5u, size);
  std::fclose(file);
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_TRUE(platform::RegularFileSize(path, &size));
  EXPECT_EQ(5u, size);
  EXPECT_FALSE(platform::RegularFileSize(scratch.file("missing"), &size));
}

}  // namespace
