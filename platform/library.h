// Run-time library loading.
#pragma once
#include <string>
#include <vector>

namespace platform {

using LibraryHandle = void*;

// Loads the library of the given Windows name (mapped with MapModuleFileName)
// from the folder of the program or library that holds `anchor` (a function
// of the caller's own module); never from the current or temporary folder.
// Null on failure; `error` (optional) receives the loader's text.
LibraryHandle LoadLibraryBesideModule(const std::string& windows_name, const void* anchor,
                                      std::string* error = nullptr);
// The file of the library of the given Windows name in the folder that
// LoadLibraryBesideModule looks in, its name matched without regard to case
// as the Windows loader matches it: the exact name first, else the first
// such file in name order. Empty when there is none.
std::string FindLibraryBesideModule(const std::string& windows_name, const void* anchor);
// Loads by absolute path (already mapped).
LibraryHandle LoadLibraryPath(const std::string& absolute_path, std::string* error = nullptr);
void* GetLibrarySymbol(LibraryHandle library, const std::string& name);
// Loads as LoadLibraryBesideModule does and looks up every one of `entries`;
// `addresses` receives them in the same order. When one is missing the
// library is unloaded again and null returned, `error` naming the entry.
LibraryHandle LoadLibraryWithEntries(const std::string& windows_name, const void* anchor,
                                     const std::vector<std::string>& entries,
                                     std::vector<void*>* addresses, std::string* error = nullptr);
void FreeLibrary(LibraryHandle library);

}  // namespace platform
