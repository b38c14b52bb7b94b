// Runs one stage of the converter alone and prints its wall time and the
// process's peak resident memory, for scripts/bench.sh:
//
//   vmk_bench_stage export MODEL.skp XML
//   vmk_bench_stage convert XML SCENE TRACER_FOLDER
//
// Output: "seconds=<s> peak_rss_kib=<k>", or a message and exit status 1.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "Common/convert_xml_to_vkr/convert_xml_to_vkr.h"
#include "converter/ExportSkpToXml.h"

int main(int argc, char** argv) {
  const bool do_export = argc == 4 && std::strcmp(argv[1], "export") == 0;
  const bool do_convert = argc == 5 && std::strcmp(argv[1], "convert") == 0;
  if (!do_export && !do_convert) {
    std::fprintf(stderr, "usage: %s export MODEL XML | convert XML SCENE TRACER_FOLDER\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  int ok = 0;
  if (do_export)
    ok = ExportSkpToXml(argv[2], argv[3], "", false, false, false) == 1;
  else
    ok = convert_xml_to_vkr(argv[2], argv[4], argv[3], "", 0) == 0;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ok) {
    std::fprintf(stderr, "%s: the %s failed\n", argv[0], argv[1]);
    return 1;
  }
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds=%.3f peak_rss_kib=%ld\n", seconds, usage.ru_maxrss);
  return 0;
}
