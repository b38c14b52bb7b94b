/*
 * Compares what the three ways to ask for a file's status report about one prepared file, then
 * checks folders, a FIFO and failing calls. Failures come back as the system's error number, not
 * through errno or an exception. A last test covers two small neighbours, the privilege call and
 * the recorded help topics.
 */
#include "platform/file_status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>

#include "platform/html_help.h"
#include "platform/privileges.h"
#include "tests/support/testing_scratch.h"

namespace {

using platform::FileStatus;

TEST(FileStatus, SizeAndModificationTimeFromPathFileAndDescriptor) {
  vmk_testing::ScratchFolder scratch;
  const std::string path = scratch.file("data.bin");
  vmk_testing::WriteFileBytes(path, std::string(1234, 'x'));
  // The access time comes first and the modification time second; they differ so that a mix-up of
  // the two would show.
  utimbuf times{1000000000, 1234567890};
  ASSERT_EQ(0, ::utime(path.c_str(), &times));

  FileStatus by_path;
  ASSERT_EQ(0, platform::GetFileStatus(path, &by_path));
  EXPECT_EQ(1234u, by_path.size);
  EXPECT_EQ(1234567890, by_path.modified);
  EXPECT_TRUE(by_path.regular);
  EXPECT_FALSE(by_path.directory);

  std::FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_TRUE(file);
  FileStatus by_file;
  ASSERT_EQ(0, platform::GetOpenFileStatus(file, &by_file));
  EXPECT_EQ(by_path.size, by_file.size);
  EXPECT_EQ(by_path.modified, by_file.modified);
  FileStatus by_descriptor;
  // The descriptor still belongs to `file`, so the one fclose below closes both.
  ASSERT_EQ(0, platform::GetDescriptorStatus(::fileno(file), &by_descriptor));
  EXPECT_EQ(by_path.modified, by_descriptor.modified);
  std::fclose(file);

  FileStatus folder;
  ASSERT_EQ(0, platform::GetFileStatus(scratch.path(), &folder));
  EXPECT_TRUE(folder.directory);
  EXPECT_FALSE(folder.regular);
}

TEST(FileStatus, NonRegularFilesAndFailuresGiveTheirKindAndErrorNumber) {
  vmk_testing::ScratchFolder scratch;
  const std::string fifo = scratch.file("pipe");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  // The status of a FIFO is read without opening it, so nothing blocks.
  FileStatus status;
  ASSERT_EQ(0, platform::GetFileStatus(fifo, &status));
  EXPECT_FALSE(status.regular);
  EXPECT_FALSE(status.directory);

  EXPECT_EQ(ENOENT, platform::GetFileStatus(scratch.file("missing"), &status));
  EXPECT_EQ(EBADF, platform::GetDescriptorStatus(-1, &status));
  // A null stream is answered like the bad descriptor above, with EBADF, instead of being passed
  // on to the C library.
  EXPECT_EQ(EBADF, platform::GetOpenFileStatus(nullptr, &status));
}

TEST(PlatformStandIns, PrivilegesSucceedAndHelpTopicsAreRecorded) {
  EXPECT_EQ(0, platform::EnableProcessPrivilege("SeDebugPrivilege"));
  // The list of topics outlives a single call and is shared by the whole process, so it is emptied
  // first to keep earlier entries out of the exact comparison below. Topics are expected in the
  // order they were shown.
  platform::ClearShownHelpTopics();
  EXPECT_TRUE(platform::ShowHelpTopic("mk:@MSITStore:a.chm::/one.htm"));
  EXPECT_TRUE(platform::ShowHelpTopic("mk:@MSITStore:a.chm::/two.htm"));
  EXPECT_EQ((std::vector<std::string>{"mk:@MSITStore:a.chm::/one.htm",
                                      "mk:@MSITStore:a.chm::/two.htm"}),
            platform::ShownHelpTopics());
  platform::ClearShownHelpTopics();
  EXPECT_TRUE(platform::ShownHelpTopics().empty());
}

}  // namespace
