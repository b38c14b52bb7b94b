/*
 * Checks which folders the two functions choose, with TMPDIR and TEMP pointed at scratch folders.
 * The image folder depends on the full path of the running program, so the keyword tests copy a
 * probe program under different names, run it as a child and read its answer from a file. The test
 * that stays in this process has to clear the cached folder itself.
 */
#include "tessel/temp_folders.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/files.h"
#include "platform/paths.h"
#include "tests/support/testing_boxes.h"
#include "tests/support/testing_scratch.h"

// posix_spawn is given its environment explicitly; passing this one hands the child the TMPDIR
// that the test has set.
extern char** environ;

namespace {

TEST(TemporaryDirectory, EndsInASeparatorAndIsCreated) {
  vmk_testing::ScratchFolder scratch;
  std::string missing = scratch.file("made");
  vmk_testing::ScopedEnv tmpdir("TMPDIR", missing);
  EXPECT_EQ(get_temporary_directory(), missing + "/");
  EXPECT_TRUE(std::filesystem::is_directory(missing));
}

TEST(TemporaryDirectory, RefusedFolderFallsBackToTempThenTmp) {
  vmk_testing::ScratchFolder shared, other;
  // Mode 01777 lets all users write and sets the sticky bit, as is usual for /tmp. In such a
  // folder the per-user folder vmk-<uid> is used, and the link below takes its place.
  ASSERT_EQ(chmod(shared.path().c_str(), 01777), 0);
  std::string own = shared.path() + "/vmk-" + std::to_string(static_cast<unsigned long>(geteuid()));
  ASSERT_EQ(symlink(other.path().c_str(), own.c_str()), 0);  // planted by someone else
  vmk_testing::ScopedEnv tmpdir("TMPDIR", shared.path());
  vmk_testing::BoxCollector collector;
  {
    vmk_testing::ScopedEnv temp("TEMP", other.path());
    // TEMP itself is the answer here, with no per-user folder in it, unlike the /tmp case below.
    EXPECT_EQ(get_temporary_directory(), other.path() + "/");
  }
  // With TEMP refused too, "/tmp" is tried under the same rule; it is
  // usable here, so the per-user folder in it is the answer.
  vmk_testing::ScopedEnv temp("TEMP", shared.path());
  std::string fallback = get_temporary_directory();
  EXPECT_EQ(fallback, "/tmp/vmk-" + std::to_string(static_cast<unsigned long>(geteuid())) + "/");
  // A box would appear only if all three choices were refused.
  EXPECT_TRUE(collector.boxes.empty());
}

TEST(ImageDirectory, DefaultFolderIsCachedForTheRun) {
  vmk_testing::ScratchFolder scratch;
  vmk_testing::ScopedEnv tmpdir("TMPDIR", scratch.path());
  vmk_testing::BoxCollector collector;
  // An earlier call in this process may have left a folder in the cache.
  reset_temporary_image_directory_cache();
  std::string folder = get_temporary_image_directory();
  EXPECT_EQ(folder, scratch.path() + "/VMK_Images/");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(collector.boxes.empty());  // the unknown-module error is debug-only

  std::filesystem::remove(folder);
  vmk_testing::ScratchFolder elsewhere;
  vmk_testing::ScopedEnv moved("TMPDIR", elsewhere.path());
  // The cached text is returned without a look at TMPDIR or the disk, so the removed folder is not
  // made again.
  EXPECT_EQ(get_temporary_image_directory(), folder);
  EXPECT_FALSE(std::filesystem::exists(folder));
  reset_temporary_image_directory_cache();
  EXPECT_EQ(get_temporary_image_directory(), elsewhere.path() + "/VMK_Images/");
  // Leaves no path into a scratch folder behind for later tests.
  reset_temporary_image_directory_cache();
}

// Runs a copy of the probe program under the given file name and returns
// the image folder it got.
std::string ImageFolderOfProgramNamed(const std::string& folder, const std::string& name) {
  // The probe is looked for in the folder of the test program.
  std::string probe = platform::FolderOf(platform::OwnProgramPath()) + "vmk_image_folder_probe";
  std::string copy = folder + "/" + name;
  // copy_file throws when the target exists, so a name can be used only once in each folder.
  std::filesystem::copy_file(probe, copy);
  std::string answer = folder + "/" + name + ".answer";
  char* argv[] = {const_cast<char*>(copy.c_str()), const_cast<char*>(answer.c_str()), nullptr};
  pid_t pid;
  // The bracketed texts match no expected folder, so a child that did not start or failed shows up
  // in the caller's comparison.
  if (posix_spawn(&pid, copy.c_str(), nullptr, nullptr, argv, environ) != 0) return "(not started)";
  int status = 0;
  // The answer is read only after the child has ended and its file is complete.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(failed)";
  return vmk_testing::ReadFileBytes(answer);
}

TEST(ImageDirectory, KeywordOfTheProgramNamePicksTheFolder) {
  vmk_testing::ScratchFolder programs, temp;
  vmk_testing::ScopedEnv tmpdir("TMPDIR", temp.path());
  struct Case {
    const char* program;
    const char* folder;
  } cases[] = {
      {"Halvorn", "VMK_VKR_Images/"},
      {"my_halvorn_run", "VMK_VKR_Images/"},
      {"kelvane", "VMK_BRISEL_Images/"},
      {"kx_doc_tool", "VMK_KX_DOC_Images/"},
      {"zepdll", "VMK_ZEPDLL_Images/"},
      {"nvdll_halvorn", "VMK_NVDLL_Images/"},  // the earlier row wins
      {"kelvane_kx_doc", "VMK_KX_DOC_Images/"},
      {"other", "VMK_Images/"},
  };
  // Each case is a new process and so starts with an empty cache. The whole path is searched, so
  // the scratch folder's own path must contain none of the keywords.
  for (const Case& c : cases) {
    EXPECT_EQ(ImageFolderOfProgramNamed(programs.path(), c.program), temp.path() + "/" + c.folder) << c.program;
  }
  EXPECT_TRUE(std::filesystem::is_directory(temp.path() + "/VMK_VKR_Images"));
}

TEST(ImageDirectory, KeywordInTheFolderCounts) {
  vmk_testing::ScratchFolder programs, temp;
  vmk_testing::ScopedEnv tmpdir("TMPDIR", temp.path());
  // The program name converter holds no keyword; the match comes from this folder, upper-cased to
  // HALVORN.
  std::string folder = programs.file("Halvorn");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  EXPECT_EQ(ImageFolderOfProgramNamed(folder, "converter"), temp.path() + "/VMK_VKR_Images/");
}

}  // namespace
