// Run-time library loading: dlopen of an absolute path only, so that the
// loader's own search (current folder, LD_LIBRARY_PATH) never picks the file.
#include "platform/library.h"

#include <dlfcn.h>

#include <algorithm>

#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/module_names.h"
#include "platform/paths.h"

namespace platform {

namespace {

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// The path that a Windows name stands for beside the module of `anchor`;
// empty when the module's folder cannot be found.
std::string PathBesideModule(const std::string& windows_name, const void* anchor) {
  // Mapping comes first because it keeps any folder part: "sub\X.dll" becomes "sub\libX.so", and
  // the loop below turns that into "sub/libX.so".
  std::string mapped = MapModuleFileName(windows_name);
  // An absolute name needs no anchor: "/opt/X.dll" gives "/opt/libX.so" without looking up the
  // module.
  if (!mapped.empty() && mapped[0] == '/') return mapped;
  std::string module = OwnModulePath(anchor);
  if (module.empty()) return std::string();
  std::string relative = mapped;
  for (char& c : relative)
    if (c == '\\') c = '/';
  return JoinPath(FolderOf(module), relative);
}

}  // namespace

LibraryHandle LoadLibraryPath(const std::string& absolute_path, std::string* error) {
  if (absolute_path.empty() || absolute_path[0] != '/') {
    SetError(error, "not an absolute path: " + absolute_path);
    return nullptr;
  }
  ::dlerror();
  // RTLD_NOW resolves every undefined symbol here, so a missing dependency fails the load instead
  // of a later call; RTLD_LOCAL keeps the library's symbols out of the lookups of libraries loaded
  // afterwards.
  void* handle = ::dlopen(absolute_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // The dlerror call before dlopen dropped any older message, so this text belongs to this load.
    const char* text = ::dlerror();
    SetError(error, text ? text : "cannot load " + absolute_path);
  }
  return handle;
}

LibraryHandle LoadLibraryBesideModule(const std::string& windows_name, const void* anchor,
                                      std::string* error) {
  std::string path = PathBesideModule(windows_name, anchor);
  if (path.empty()) {
    SetError(error, "cannot find the folder of the loading module");
    return nullptr;
  }
  return LoadLibraryPath(path, error);
}

// Tries the exact path first, then the folder's files without regard to ASCII case; empty when
// nothing matches. Nothing is loaded.
std::string FindLibraryBesideModule(const std::string& windows_name, const void* anchor) {
  std::string path = PathBesideModule(windows_name, anchor);
  if (path.empty()) return std::string();
  if (PathExists(path) && !IsDirectory(path)) return path;
  std::string folder = FolderOf(path);
  std::string file = StripFolder(path);
  std::vector<DirEntry> entries;
  if (!ListDirectory(folder, &entries)) return std::string();
  std::vector<std::string> names;
  for (const DirEntry& entry : entries)
    if (!entry.is_directory && EqualNoCaseAscii(entry.name, file)) names.push_back(entry.name);
  if (names.empty()) return std::string();
  // Directory order is unspecified, so sorting makes the choice repeatable: of "libx.so" and
  // "libX.so", the latter wins, as capitals sort first.
  std::sort(names.begin(), names.end());
  return JoinPath(folder, names.front());
}

void* GetLibrarySymbol(LibraryHandle library, const std::string& name) {
  // To dlsym a null handle means RTLD_DEFAULT, a search through the program's global symbols,
  // which could find a stranger's entry.
  if (!library) return nullptr;
  return ::dlsym(library, name.c_str());
}

// All or nothing: `addresses` is written only once every entry is found, in the order of
// `entries`. The caller then owns the handle and ends it with FreeLibrary.
LibraryHandle LoadLibraryWithEntries(const std::string& windows_name, const void* anchor,
                                     const std::vector<std::string>& entries,
                                     std::vector<void*>* addresses, std::string* error) {
  LibraryHandle library = LoadLibraryBesideModule(windows_name, anchor, error);
  if (!library) return nullptr;
  std::vector<void*> found;
  for (const std::string& entry : entries) {
    void* address = GetLibrarySymbol(library, entry);
    if (!address) {
      SetError(error, MapModuleFileName(windows_name) + " lacks the entry " + entry);
      FreeLibrary(library);
      return nullptr;
    }
    found.push_back(address);
  }
  if (addresses) *addresses = std::move(found);
  return library;
}

void FreeLibrary(LibraryHandle library) {
  // dlclose drops one reference; the library stays loaded while other dlopen calls still hold it.
  if (library) ::dlclose(library);
}

}  // namespace platform
