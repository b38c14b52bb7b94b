/*
 * Loads probe libraries that have to lie in the same folder as the test program, calls their
 * functions through the addresses looked up, and unloads them. Libraries are asked for by Windows
 * name, and "vmk_platform_probe.dll" is expected to come from "libvmk_platform_probe.so". Whether
 * a library is really gone is asked of the dynamic loader itself, so those checks count on every
 * earlier handle having been freed.
 */
#include "platform/library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "platform/paths.h"

namespace {

// Never called: only its address matters, as it lies in the test program and so makes that
// program's folder the one searched.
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
  // This library does exist beside the program, so the failure comes from the path not being
  // absolute.
  EXPECT_EQ(platform::LoadLibraryPath("libvmk_platform_probe.so", &error), nullptr);
  EXPECT_FALSE(error.empty());
  // With glibc a null handle given to dlsym means a search through the whole process, so null has
  // to be caught before that. Freeing null must do nothing.
  EXPECT_EQ(platform::GetLibrarySymbol(nullptr, "x"), nullptr);
  platform::FreeLibrary(nullptr);
}

TEST(Library, FileNamesAreFoundWithoutRegardToCase) {
  const void* anchor = reinterpret_cast<const void*>(&AnchorInThisProgram);
  const std::string expected =
      platform::FolderOf(platform::OwnProgramPath()) + "libvmk_platform_probe.so";
  // Whatever the spelling asked for, the result carries the file's real spelling.
  for (const char* name :
       {"vmk_platform_probe.dll", "VMK_PLATFORM_PROBE.DLL", "Vmk_Platform_Probe.Dll"})
    EXPECT_EQ(platform::FindLibraryBesideModule(name, anchor), expected) << name;
  EXPECT_EQ(platform::FindLibraryBesideModule("vmk_no_such_library.dll", anchor), "");
}

// Whether the library of that file name is still in the process.
bool StillLoaded(const std::string& file) {
  // RTLD_NOLOAD yields a handle only when the library is in the process already, so asking does
  // not load it.
  void* handle = dlopen((platform::FolderOf(platform::OwnProgramPath()) + file).c_str(),
                        RTLD_NOW | RTLD_NOLOAD);
  // A successful dlopen adds a reference even with RTLD_NOLOAD; without this close the question
  // itself would keep the library loaded.
  if (handle) dlclose(handle);
  return handle != nullptr;
}

TEST(Library, AHostTakesALibraryOnlyWithAllItsEntries) {
  const void* anchor = reinterpret_cast<const void*>(&AnchorInThisProgram);
  std::vector<void*> entries;
  std::string error;
  platform::LibraryHandle lib = platform::LoadLibraryWithEntries(
      "vmk_platform_probe.dll", anchor, {"vmk_probe_answer"}, &entries, &error);
  ASSERT_NE(lib, nullptr) << error;
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(42, reinterpret_cast<int (*)()>(entries[0])());
  platform::FreeLibrary(lib);
  EXPECT_FALSE(StillLoaded("libvmk_platform_probe.so"));

  // Emptied because the first load filled it; the check below then shows that no address is handed
  // out, although the first of the two entries can be found.
  entries.clear();
  EXPECT_EQ(nullptr, platform::LoadLibraryWithEntries("vmk_platform_probe.dll", anchor,
                                                      {"vmk_probe_answer", "ConstructQnModule"},
                                                      &entries, &error));
  EXPECT_NE(std::string::npos, error.find("ConstructQnModule")) << error;
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(StillLoaded("libvmk_platform_probe.so")) << "a refused library is unloaded";
  // Asking for no entries does not help when the library itself is missing.
  EXPECT_EQ(nullptr, platform::LoadLibraryWithEntries("vmk_no_such_library.dll", anchor, {},
                                                      &entries, &error));
}

TEST(Library, ALibraryStopsAndJoinsItsThreadBeforeItIsUnloaded) {
  std::vector<void*> entries;
  std::string error;
  platform::LibraryHandle lib = platform::LoadLibraryWithEntries(
      "vmk_platform_threaded.dll", reinterpret_cast<const void*>(&AnchorInThisProgram),
      {"vmk_threaded_start", "vmk_threaded_running"}, &entries, &error);
  ASSERT_NE(lib, nullptr) << error;
  // Lives in the test and not in the library, so it can still be read once the library is
  // unloaded.
  int stopped = 0;
  // Addresses come in the order of the names asked for: the first starts the thread and takes the
  // flag, the second tells whether it runs.
  ASSERT_EQ(1, reinterpret_cast<int (*)(int*)>(entries[0])(&stopped));
  EXPECT_EQ(1, reinterpret_cast<int (*)()>(entries[1])());
  platform::FreeLibrary(lib);
  // The thread finished before its code went away.
  EXPECT_EQ(1, stopped);
  EXPECT_FALSE(StillLoaded("libvmk_platform_threaded.so"));
}

}  // namespace
