// Path helpers. Names from models, data files or peers may use '\\' or '/'
// as separators; these helpers accept both.
#pragma once
#include <string>

namespace platform {

bool IsSeparator(char c);
// Text after the last separator.
std::string StripFolder(const std::string& path);
// The name of a file that outside data (a model, a data file) names for a
// folder of ours: its file part, so that it stays inside the folder; empty
// for "." and "..", which name no file there.
std::string FileNameWithin(const std::string& name);
// Folder part including its last separator ("" when none).
std::string FolderOf(const std::string& path);
// The folder in which the system looks up the path's last entry, without a
// trailing separator: "." when the path names none, "/" for the root.
std::string SystemFolderOf(const std::string& path);
// The path without its extension (the last dot of the file part and what follows).
std::string RemoveExtension(const std::string& path);
// The extension of the file part without its dot ("" when none).
std::string FindExtension(const std::string& path);
// Joins with one '/', never doubling a separator.
std::string JoinPath(const std::string& folder, const std::string& name);
// Appends '/' unless the text is empty or already ends in a separator.
std::string WithTrailingSeparator(const std::string& folder);

}  // namespace platform
