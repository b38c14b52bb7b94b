// The temporary folder and the per-module image folder under it.
//
// The temporary folder is the platform's (the per-user folder inside a
// folder that others can write to). When the platform refuses its folder
// (a planted link, or a folder of another user), "TEMP" and then "/tmp" are
// tried under the same rule; when all are refused, the user is told once and
// the result is empty, so that nothing is ever written into a folder that
// another user controls.
#include "tessel/temp_folders.h"

#include <cstdlib>

#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/temp_dir.h"
#include "tessel/reporter.h"

namespace {

std::string cached_image_directory;
bool refusal_reported = false;

struct image_folder_row {
  const char* keyword;
  const char* folder;
};

// Tried in this order against the running program's upper-cased full name.
const image_folder_row kImageFolders[] = {
    {"KX_DOC", "VMK_KX_DOC_Images/"},
    {"KELVANE", "VMK_BRISEL_Images/"},
    {"ZEPDLL", "VMK_ZEPDLL_Images/"},
    {"NVDLL", "VMK_NVDLL_Images/"},
    {"HALVORN", "VMK_VKR_Images/"},
};
const char kDefaultImageFolder[] = "VMK_Images/";

}  // namespace

std::string get_temporary_directory() {
  std::string folder = platform::TemporaryFolder();
  if (folder.empty()) {
    const char* temp = std::getenv("TEMP");
    if (temp && *temp) folder = platform::TemporaryFolderIn(temp);
  }
  if (folder.empty()) folder = platform::TemporaryFolderIn("/tmp");
  if (folder.empty()) {
    TRACE("%s", "No temporary folder of this user can be used");
    if (!refusal_reported) {
      refusal_reported = true;
      error_reporter.set_error_location(TZL_HERE, 0);
      error_reporter.report("Cannot use the temporary folder: %s",
                            "its per-user folder is a link or belongs to another user.");
    }
    return std::string();
  }
  platform::CreateDirectory(folder);  // a failure shows up later, when files are opened there
  return platform::WithTrailingSeparator(folder);
}

std::string get_temporary_image_directory() {
  if (!cached_image_directory.empty()) return cached_image_directory;

  std::string program = platform::OwnProgramPath();
  program = platform::ToUpperAscii(program);
  const char* name = nullptr;
  for (const image_folder_row& row : kImageFolders) {
    if (program.find(row.keyword) != std::string::npos) {
      name = row.folder;
      break;
    }
  }
  if (!name) {
    error_reporter.set_error_location(TZL_HERE, 2);
    error_reporter.report("Module for get_temporary_image_directory not defined: %s", program.c_str());
    name = kDefaultImageFolder;
  }
  std::string temporary = get_temporary_directory();
  if (temporary.empty()) return std::string();
  cached_image_directory = temporary + name;
  platform::CreateDirectory(cached_image_directory);
  return cached_image_directory;
}

void reset_temporary_image_directory_cache() { cached_image_directory.clear(); }
