// The stand-in reader's model loading, followed by the export of what it
// opened into the XML file, through the converter's own export driver.
#include "Common/XMLExporter/ComRef.h"
#include "converter/ExportSkpToXml.h"
#include "fuzz/fuzz_support.h"
#include "standins/skp_reader/reader_objects.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vmk_fuzz::SilenceReports();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& scratch = vmk_fuzz::Scratch();
  const std::string model_path = scratch + "/model.skp";
  vmk_fuzz::WriteFile(model_path, std::string(reinterpret_cast<const char*>(data), size));

  ComRef<IUnknown> application(skp_standin::NewApplication());
  // The input's first byte picks the three switches of the command line.
  const uint8_t switches = size > 0 ? data[0] : 0;
  ExportModelWithReader(application.Get(), model_path, scratch + "/VMK_model.xml",
                        scratch + "/progress.txt", (switches & 1) != 0, (switches & 2) != 0,
                        (switches & 4) != 0);
  return 0;
}
