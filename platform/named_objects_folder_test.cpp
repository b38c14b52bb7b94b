// Where the named objects and the hand-over sockets live: only in a folder
// where no other user can make a name first.
#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/named_objects.h"
#include "platform/socket_handover.h"
#include "platform/temp_dir.h"
#include "tests/support/testing_scratch.h"

namespace {

using platform::NamedEvent;
using platform::NamedMutex;
using platform::SharedMemory;

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.push_back(entry->d_name);
  closedir(dir);
  return names;
}

std::string OwnFolderName() { return "vmk-" + std::to_string(geteuid()); }

class NamedObjectsFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    prefix_.reset(new vmk_testing::ScopedEnv(
        "VMK_OBJECT_PREFIX", "f" + std::to_string(getpid()) + "." + info->name() + "."));
  }
  // Every entry of `folder` is a file of this user's, mode 0600; how many.
  static size_t CountOwnPrivateFiles(const std::string& folder) {
    size_t count = 0;
    for (const std::string& name : Entries(folder)) {
      SCOPED_TRACE(name);
      struct stat st;
      EXPECT_EQ(0, lstat((folder + "/" + name).c_str(), &st));
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(geteuid(), st.st_uid);
      EXPECT_EQ(0600u, st.st_mode & 07777);
      ++count;
    }
    return count;
  }
  std::unique_ptr<vmk_testing::ScopedEnv> prefix_;
};

TEST_F(NamedObjectsFolderTest, ObjectsAreOwnerOnlyFilesInTheRuntimeFolderWhileHeld) {
  vmk_testing::ScratchFolder runtime;  // 0700, ours
  vmk_testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path());
  auto block = SharedMemory::Open("block", 1040);
  auto event = NamedEvent::Create("event", false, false);
  auto mutex = NamedMutex::Create("mutex");
  ASSERT_TRUE(block && event && mutex);
  // The three, and the block where waits on several events sleep.
  EXPECT_EQ(4u, CountOwnPrivateFiles(runtime.path()));
  auto again = SharedMemory::OpenExisting("block", 1040);
  EXPECT_TRUE(again);
  block.reset();
  again.reset();
  mutex.reset();
  event.reset();
  EXPECT_EQ(std::vector<std::string>{}, Entries(runtime.path())) << "gone with their last holder";
}

TEST_F(NamedObjectsFolderTest, WithoutARuntimeFolderTheyLiveInThePerUserTemporaryFolder) {
  vmk_testing::ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
  vmk_testing::ScratchFolder shared;
  ASSERT_EQ(0, chmod(shared.path().c_str(), 01777));
  vmk_testing::ScopedEnv tmpdir("TMPDIR", shared.path());
  const std::string own = shared.path() + "/" + OwnFolderName();
  auto block = SharedMemory::Open("block", 16);
  ASSERT_TRUE(block);
  EXPECT_EQ(1u, CountOwnPrivateFiles(own));
  struct stat st;
  ASSERT_EQ(0, lstat(own.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  EXPECT_EQ(own + "/vmk-sockets-7", platform::SocketHandoverPath(7));
}

// Without a runtime folder, the temporary folder serves as it is only when it
// is the user's own and gives no rights at all to group or others; any other
// (one that others can only read, too) gets the per-user folder inside it.
// The converter's temporary folder follows the same function, with its own
// rule: it moves into the per-user folder only when others can write.
TEST_F(NamedObjectsFolderTest, OnlyATemporaryFolderOfMode0700IsUsedAsItIs) {
  vmk_testing::ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
  struct Case {
    mode_t mode;
    bool objects_inside;    // the objects go into vmk-<uid> inside it
    bool converter_inside;  // so does the converter's temporary folder
  };
  const Case cases[] = {
      {0700, false, false}, {0750, true, false}, {0755, true, false},
      {0711, true, false},  {0770, true, true},  {01777, true, true},
  };
  for (const Case& c : cases) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "mode %04o", static_cast<unsigned>(c.mode));
    SCOPED_TRACE(mode);
    vmk_testing::ScratchFolder temp;
    ASSERT_EQ(0, chmod(temp.path().c_str(), c.mode));
    vmk_testing::ScopedEnv tmpdir("TMPDIR", temp.path());
    const std::string own = temp.path() + "/" + OwnFolderName();
    const std::string objects = c.objects_inside ? own : temp.path();
    auto block = SharedMemory::Open("block", 16);
    ASSERT_TRUE(block);
    EXPECT_EQ(1u, CountOwnPrivateFiles(objects));
    EXPECT_EQ(objects + "/vmk-sockets-7", platform::SocketHandoverPath(7));
    if (c.objects_inside) {
      struct stat st;
      ASSERT_EQ(0, lstat(own.c_str(), &st));
      EXPECT_EQ(0700u, st.st_mode & 07777);
    }
    EXPECT_EQ((c.converter_inside ? own : temp.path()) + "/", platform::TemporaryFolder());
    block.reset();
    rmdir(own.c_str());
  }
}

// Folders where another user could have made a name first, or that are not
// there: every object and the hand-over's listener are refused, with a
// message that names the folder; nothing is made in it.
TEST_F(NamedObjectsFolderTest, FoldersOpenToOthersOrOfAnotherUserAreRefusedByName) {
  struct Case {
    const char* what;
    bool runtime;         // the folder is XDG_RUNTIME_DIR; else the temp folder's own folder
    mode_t mode;          // 0: no folder at all
    bool another_user;    // the folder belongs to "nobody" (as root only)
    int code;
  };
  const Case cases[] = {
      {"runtime folder open to others", true, 0755, false, EACCES},
      {"runtime folder open to the group", true, 0770, false, EACCES},
      {"runtime folder that is not there", true, 0, false, ENOENT},
      {"runtime folder of another user", true, 0700, true, EACCES},
      {"own temporary folder open to others", false, 0777, false, EACCES},
      {"own temporary folder of another user", false, 0700, true, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Giving a folder to another user needs root.
    if (c.another_user && geteuid() != 0) continue;
    vmk_testing::ScratchFolder scratch;
    ASSERT_EQ(0, chmod(scratch.path().c_str(), 01777));
    const std::string folder = scratch.path() + "/" + (c.runtime ? "runtime" : OwnFolderName());
    if (c.mode != 0) {
      ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
      ASSERT_EQ(0, chmod(folder.c_str(), c.mode));
      if (c.another_user) {
        ASSERT_EQ(0, chown(folder.c_str(), 65534, 65534));
      }
    }
    vmk_testing::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime ? folder.c_str() : nullptr);
    vmk_testing::ScopedEnv tmpdir("TMPDIR", scratch.path());

    std::string error;
    int code = 0;
    EXPECT_FALSE(SharedMemory::Open("block", 16, nullptr, &error, &code));
    EXPECT_EQ(c.code, code);
    EXPECT_NE(std::string::npos, error.find(folder)) << error;
    error.clear();
    EXPECT_FALSE(NamedEvent::Create("event", false, false, nullptr, &error));
    EXPECT_NE(std::string::npos, error.find(folder)) << error;
    error.clear();
    EXPECT_FALSE(NamedMutex::OpenExisting("mutex", &error));
    EXPECT_NE(std::string::npos, error.find(folder)) << error;
    error.clear();
    EXPECT_FALSE(platform::SocketReceiver::Listen(&error));
    EXPECT_NE(std::string::npos, error.find(folder)) << error;
    EXPECT_EQ(std::vector<std::string>{}, Entries(folder));
  }
}

}  // namespace
