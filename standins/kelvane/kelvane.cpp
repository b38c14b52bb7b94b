// Stand-in for the ray tracer that the converter starts in debug mode on
// the scene file it has just written. It renders nothing: it tells on
// standard output which scene file it was given and whether it can read it,
// and, when the environment variable KELVANE_RECORD_FILE names a file,
// appends one line to that file with the arguments it was started with,
// separated by tab characters. Tests read that line to see how the program
// was started.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (const char* record = std::getenv("KELVANE_RECORD_FILE")) {
    if (*record) {
      std::string line;
      for (int i = 1; i < argc; ++i) {
        if (i > 1) line += '\t';
        line += argv[i];
      }
      line += '\n';
      if (FILE* f = std::fopen(record, "a")) {
        std::fputs(line.c_str(), f);
        std::fclose(f);
      }
    }
  }
  if (argc < 2) {
    std::fprintf(stderr, "kelvane: no scene file given\n");
    return 1;
  }
  FILE* scene = std::fopen(argv[1], "rb");
  if (!scene) {
    std::printf("kelvane: cannot read scene file %s\n", argv[1]);
    return 1;
  }
  std::fseek(scene, 0, SEEK_END);
  long size = std::ftell(scene);
  std::fclose(scene);
  std::printf("kelvane: scene file %s (%ld bytes)\n", argv[1], size);
  return 0;
}
