// The temporary folder and the per-module image folder under it.
#pragma once
#include <string>

// The temporary folder, created when missing, ending in a separator.
std::string get_temporary_directory();
// The image folder of the running program (cached for the process),
// e.g. "<temp>/VMK_VKR_Images/" for the converter.
std::string get_temporary_image_directory();
// Forgets the cached image folder (tests only).
void reset_temporary_image_directory_cache();
