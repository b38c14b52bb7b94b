/*
 * Pins down how Windows module names turn into Linux file names and how paths are split and
 * joined, without touching the disk. The mapping and splitting tests walk tables of inputs and
 * exact results. Their checks don't stop at a failure, and each prints its input, so one run shows
 * every row that broke.
 */
#include <gtest/gtest.h>

#include "platform/module_names.h"
#include "platform/paths.h"

namespace {

// The ending is matched in any case and the folder is kept, so "sub\\IPHlpApi.dll" gives
// "sub\\libIPHlpApi.so". The two OpenSSL names have fixed targets instead of the lib prefix rule,
// and ".dll", with no stem, stays unchanged.
TEST(ModuleNames, WindowsNamesToFilesOnDisk) {
  struct Case {
    const char* windows;
    const char* mapped;
  } cases[] = {
      {"VMK_SketchUpReader_60.dll", "libVMK_SketchUpReader_60.so"},
      {"RPCRT4.DLL", "libRPCRT4.so"},
      {"kelvane.exe", "kelvane"},
      {"Tool.EXE", "Tool"},
      {"ssleay32.dll", "libssl.so.3"},
      {"LIBEAY32.DLL", "libcrypto.so.3"},
      {"/opt/vmk/kelvane.exe", "/opt/vmk/kelvane"},
      {"/opt/vmk/sealbox.dll", "/opt/vmk/libsealbox.so"},
      {"sub\\IPHlpApi.dll", "sub\\libIPHlpApi.so"},
      {"vmk_lumbl.csv", "vmk_lumbl.csv"},
      {".dll", ".dll"},
      {"noext", "noext"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::MapModuleFileName(c.windows), c.mapped) << c.windows;
}

TEST(Paths, SplittingAcceptsBothSeparators) {
  struct Case {
    const char* path;
    const char* file;
    const char* folder;
    const char* without_extension;
    const char* extension;
  } cases[] = {
      {"C:\\models\\house.skp", "house.skp", "C:\\models\\", "C:\\models\\house", "skp"},
      {"/tmp/a/b.tar.gz", "b.tar.gz", "/tmp/a/", "/tmp/a/b.tar", "gz"},
      {"mixed/dir\\tex.PNG", "tex.PNG", "mixed/dir\\", "mixed/dir\\tex", "PNG"},
      {"dir.v2/file", "file", "dir.v2/", "dir.v2/file", ""},
      {"plain", "plain", "", "plain", ""},
      {"folder/", "", "folder/", "folder/", ""},
      {"", "", "", "", ""},
      {".hidden", ".hidden", "", "", "hidden"},
  };
  // Folder plus file must give back the path. Only a dot in the file part counts: "dir.v2/file"
  // has no extension, while ".hidden" is all extension.
  for (const Case& c : cases) {
    EXPECT_EQ(platform::StripFolder(c.path), c.file) << c.path;
    EXPECT_EQ(platform::FolderOf(c.path), c.folder) << c.path;
    EXPECT_EQ(platform::RemoveExtension(c.path), c.without_extension) << c.path;
    EXPECT_EQ(platform::FindExtension(c.path), c.extension) << c.path;
  }
}

// A backslash is an ordinary character in a POSIX file name, so "a\\b.vkr" lies in ".".
TEST(Paths, TheSystemsFolderIsSplitAtSlashesOnly) {
  const char* const cases[][2] = {
      {"/tmp/a/scene.vkr", "/tmp/a"}, {"/scene.vkr", "/"},  {"scene.vkr", "."},
      {"a\\b.vkr", "."},             {"sub/", "sub"},      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::SystemFolderOf(c[0]), c[1]) << c[0];
}

TEST(Paths, JoiningNeverDoublesASeparator) {
  EXPECT_EQ(platform::JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(platform::JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(platform::JoinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(platform::JoinPath("/a", "/b"), "/a/b");
  // An empty side adds no separator, so a relative name doesn't become an absolute one.
  EXPECT_EQ(platform::JoinPath("", "b"), "b");
  EXPECT_EQ(platform::JoinPath("/a", ""), "/a");
  EXPECT_EQ(platform::WithTrailingSeparator("/tmp"), "/tmp/");
  EXPECT_EQ(platform::WithTrailingSeparator("/tmp/"), "/tmp/");
  EXPECT_EQ(platform::WithTrailingSeparator("C:\\TMP\\"), "C:\\TMP\\");
  EXPECT_EQ(platform::WithTrailingSeparator(""), "");
}

}  // namespace
