/*
 * Gives each fuzzing process one temporary folder and the helpers that put input into it. The
 * first call of Scratch makes the folder and points the environment at it, so code that looks up
 * TMPDIR, TEMP or REGISTRY_FILE has to run after that call. EnterScratch goes through Scratch too,
 * while WriteFile takes any path as given.
 */
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/message_box.h"

namespace vmk_fuzz {
namespace {

struct ScratchFolder {
  std::string path;
  ScratchFolder() {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/vmk_fuzz_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      std::perror("vmk_fuzz: mkdtemp");
      std::abort();
    }
    path = pattern;
    setenv("TMPDIR", path.c_str(), 1);
    setenv("TEMP", path.c_str(), 1);
    setenv("REGISTRY_FILE", (path + "/registry.reg").c_str(), 1);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

const std::string& Scratch() {
  static ScratchFolder folder;
  return folder.path;
}

bool EnterScratch() { return ::chdir(Scratch().c_str()) == 0; }

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::vector<std::string> SplitInput(const uint8_t* data, size_t size, size_t count) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string separator = "\n=====\n";
  std::vector<std::string> parts;
  size_t begin = 0;
  while (parts.size() + 1 < count) {
    size_t at = text.find(separator, begin);
    if (at == std::string::npos) break;
    // The part keeps the line feed before the separator: "a\n=====\nb" gives "a\n" and "b". Input
    // that starts with "=====" is not split there, since no line feed precedes it.
    parts.push_back(text.substr(begin, at + 1 - begin));
    begin = at + separator.size();
  }
  parts.push_back(text.substr(begin));
  parts.resize(count);
  return parts;
}

void SilenceReports() {
  platform::SetMessageBoxSink([](const std::string&, const std::string&) {});
}

}  // namespace vmk_fuzz
