// Writes the image folder that this program gets into the file named by
// its argument; the tests run copies of it under different names.
#include <cstdio>

#include "tessel/temp_folders.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  FILE* out = std::fopen(argv[1], "wb");
  if (!out) return 1;
  std::fputs(get_temporary_image_directory().c_str(), out);
  std::fclose(out);
  return 0;
}
