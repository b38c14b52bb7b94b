/*
 * Points TMPDIR and TEMP at scratch folders and checks which folder comes back, or why none does.
 * A private base is used directly; a base with mode 01777 stands for a shared /tmp and leads to a
 * per-user folder inside it. The refusal tests prepare that inner folder beforehand, as a link, a
 * file or another user's. They compare the whole error text, so a new wording in the library has
 * to be made here too.
 */
#include "platform/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/testing_scratch.h"

namespace {

// Built from the effective user id, so under sudo the name is that of root ("vmk-0").
std::string OwnFolderName() { return "vmk-" + std::to_string(static_cast<unsigned long>(geteuid())); }

// lstat looks at a link itself instead of following it. A path that cannot be examined gives 0,
// which no check for 0700 mistakes for success.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(TemporaryFolder, PrivateFolderIsUsedAsItIs) {
  vmk_testing::ScratchFolder scratch;  // mkdtemp gives 0700
  vmk_testing::ScopedEnv tmpdir("TMPDIR", scratch.path());
  EXPECT_EQ(platform::TemporaryFolder(), scratch.path() + "/");
  // Two trailing slashes must still come back as one.
  vmk_testing::ScopedEnv tmpdir_slash("TMPDIR", scratch.path() + "//");
  EXPECT_EQ(platform::TemporaryFolder(), scratch.path() + "/");
}

TEST(TemporaryFolder, EnvironmentOrder) {
  vmk_testing::ScratchFolder a, b;
  {
    vmk_testing::ScopedEnv tmpdir("TMPDIR", a.path());
    vmk_testing::ScopedEnv temp("TEMP", b.path());
    EXPECT_EQ(platform::TemporaryFolder(), a.path() + "/");
  }
  vmk_testing::ScopedEnv tmpdir("TMPDIR", nullptr);
  {
    vmk_testing::ScopedEnv temp("TEMP", b.path());
    EXPECT_EQ(platform::TemporaryFolder(), b.path() + "/");
  }
  vmk_testing::ScopedEnv temp("TEMP", nullptr);
  // Holds where others can write to /tmp, as is usual; were /tmp private, the answer would be
  // "/tmp/" itself.
  EXPECT_EQ(platform::TemporaryFolder(), "/tmp/" + OwnFolderName() + "/");
}

TEST(TemporaryFolder, SharedFolderGivesPerUserFolder) {
  vmk_testing::ScratchFolder scratch;
  ASSERT_EQ(chmod(scratch.path().c_str(), 01777), 0);
  vmk_testing::ScopedEnv tmpdir("TMPDIR", scratch.path());
  std::string own = scratch.path() + "/" + OwnFolderName();
  EXPECT_EQ(platform::TemporaryFolder(), own + "/");
  EXPECT_EQ(ModeOf(own), 0700u);

  // An existing own folder with loose permissions is tightened...
  ASSERT_EQ(chmod(own.c_str(), 0755), 0);
  // 0755 has no write bit for group or others (0755 & 0022 is 0), so nobody else could have made
  // names in it.
  EXPECT_EQ(platform::TemporaryFolder(), own + "/");
  EXPECT_EQ(ModeOf(own), 0700u);
  // ...but one that others could write to may hold planted files: refused,
  // by name.
  ASSERT_EQ(chmod(own.c_str(), 0777), 0);
  std::string error;
  EXPECT_EQ(platform::TemporaryFolder(&error), "");
  EXPECT_EQ("folder " + own + " belongs to another user or is open to others", error);
}

TEST(TemporaryFolder, PlantedLinkOrFileIsRefused) {
  vmk_testing::ScratchFolder scratch, elsewhere;
  ASSERT_EQ(chmod(scratch.path().c_str(), 01777), 0);
  vmk_testing::ScopedEnv tmpdir("TMPDIR", scratch.path());
  std::string own = scratch.path() + "/" + OwnFolderName();
  ASSERT_EQ(symlink(elsewhere.path().c_str(), own.c_str()), 0);
  std::string error;
  EXPECT_EQ(platform::TemporaryFolder(&error), "");
  EXPECT_EQ("folder " + own + " is a symbolic link or not a folder", error);
  ASSERT_EQ(unlink(own.c_str()), 0);
  vmk_testing::WriteFileBytes(own, "x");
  // Emptied so that the first refusal's text cannot satisfy the second check.
  error.clear();
  EXPECT_EQ(platform::TemporaryFolder(&error), "");
  EXPECT_EQ("folder " + own + " is a symbolic link or not a folder", error);
}

TEST(TemporaryFolder, FolderOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  vmk_testing::ScratchFolder scratch;
  ASSERT_EQ(chmod(scratch.path().c_str(), 01777), 0);
  std::string own = scratch.path() + "/" + OwnFolderName();
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  // The test runs as root (0) here, so a different owner alone must cause the refusal: the mode
  // stays 0700.
  ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
  vmk_testing::ScopedEnv tmpdir("TMPDIR", scratch.path());
  std::string error;
  EXPECT_EQ(platform::TemporaryFolder(&error), "");
  EXPECT_EQ("folder " + own + " belongs to another user or is open to others", error);
}

TEST(TemporaryFolder, MissingFolderIsLeftToTheCaller) {
  vmk_testing::ScratchFolder scratch;
  // A base that does not exist is no refusal: it only gains its slash. An empty base stays empty
  // and does not turn into "/".
  EXPECT_EQ(platform::TemporaryFolderIn(scratch.file("not/yet")), scratch.file("not/yet") + "/");
  EXPECT_EQ(platform::TemporaryFolderIn(""), "");
}

}  // namespace
