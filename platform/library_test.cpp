#include "platform/library.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "platform/paths.h"

namespace {

void AnchorInThisProgram() {}

TEST(Library, LoadsBesideTheModuleAndFindsSymbols) {
  std::string error;
  platform::LibraryHandle lib = platform::LoadLibraryBesideModule(
      "vmk_platform_probe.dll", reinterpret_cast<const void*>(&AnchorInThisProgram), &error);
  ASSERT_NE(lib, nullptr) << error;
  auto answer = reinterpret_cast<int (*)()>(platform::GetLibrarySymbol(lib, "vmk_probe_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  // The library's own file name, from the address of one of its functions.
  EXPECT_EQ(platform::OwnModulePath(reinterpret_cast<const void*>(answer)),
            platform::FolderOf(platform::OwnProgramPath()) + "libvmk_platform_probe.so");
  EXPECT_EQ(platform::GetLibrarySymbol(lib, "no_such_entry"), nullptr);
  platform::FreeLibrary(lib);
}

TEST(Library, FailuresGiveNullAndTheLoadersText) {
  std::string error;
  EXPECT_EQ(platform::LoadLibraryBesideModule("vmk_no_such_library.dll",
                                              reinterpret_cast<const void*>(&AnchorInThisProgram), &error),
            nullptr);
  EXPECT_NE(error.find("libvmk_no_such_library.so"), std::string::npos) << error;
  // Relative paths are never handed to the loader's own search.
  error.clear();
  EXPECT_EQ(platform::LoadLibraryPath("libvmk_platform_probe.so", &error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(platform::GetLibrarySymbol(nullptr, "x"), nullptr);
  platform::FreeLibrary(nullptr);
}

}  // namespace
