// Path helpers. Names that come from models, data files or peers may use
// either separator, so splitting accepts both; joining always writes '/'.
#include "platform/paths.h"

namespace platform {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

namespace {

// Index of the last separator, or npos.
size_t LastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

// Index where the file part begins.
size_t FilePartStart(const std::string& path) {
  size_t sep = LastSeparator(path);
  return sep == std::string::npos ? 0 : sep + 1;
}

// Index of the extension's dot within the file part, or npos.
size_t ExtensionDot(const std::string& path) {
  size_t start = FilePartStart(path);
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < start) return std::string::npos;
  return dot;
}

}  // namespace

std::string StripFolder(const std::string& path) { return path.substr(FilePartStart(path)); }

std::string FileNameWithin(const std::string& name) {
  std::string part = StripFolder(name);
  if (part == "." || part == "..") return std::string();
  return part;
}

std::string FolderOf(const std::string& path) { return path.substr(0, FilePartStart(path)); }

// Only '/' separates what the system reads in a path.
std::string SystemFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string RemoveExtension(const std::string& path) {
  size_t dot = ExtensionDot(path);
  return dot == std::string::npos ? path : path.substr(0, dot);
}

std::string FindExtension(const std::string& path) {
  size_t dot = ExtensionDot(path);
  return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (name.empty()) return folder;
  bool folder_ends = IsSeparator(folder.back());
  bool name_starts = IsSeparator(name.front());
  if (folder_ends && name_starts) return folder + name.substr(1);
  if (folder_ends || name_starts) return folder + name;
  return folder + "/" + name;
}

std::string WithTrailingSeparator(const std::string& folder) {
  if (folder.empty() || IsSeparator(folder.back())) return folder;
  return folder + "/";
}

}  // namespace platform
