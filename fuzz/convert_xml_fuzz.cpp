// The whole XML-to-scene conversion: one input holds the XML file and the
// ray tracer's three table files, split at "=====" lines.
#include <sys/stat.h>

#include "Common/convert_xml_to_vkr/convert_xml_to_vkr.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vmk_fuzz::SilenceReports();
  ::mkdir((vmk_fuzz::Scratch() + "/tracer").c_str(), 0700);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& scratch = vmk_fuzz::Scratch();
  const std::vector<std::string> parts = vmk_fuzz::SplitInput(data, size, 4);
  const std::string tracer = scratch + "/tracer/";
  const std::string xml = scratch + "/VMK_fuzz.xml";
  vmk_fuzz::WriteFile(xml, parts[0]);
  vmk_fuzz::WriteFile(tracer + "vmk_lumbl.csv", parts[1]);
  vmk_fuzz::WriteFile(tracer + "vmk_lumat.txt", parts[2]);
  vmk_fuzz::WriteFile(tracer + "vmk_lumsr.txt", parts[3]);
  // No progress file: its rewrites would cost more than the conversion.
  convert_xml_to_vkr(xml, tracer, scratch + "/fuzz.vkr", "", 0);
  return 0;
}
