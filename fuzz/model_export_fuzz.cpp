// The stand-in reader's model loading, followed by the export of what it
// opened into the XML file, as the converter drives it.
#include "Common/XMLExporter/ComRef.h"
#include "Common/XMLExporter/XMLExporter.h"
#include "fuzz/fuzz_support.h"
#include "platform/com.h"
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
  ComRef<ReaderApplication> reader;
  ComRef<ModelDocument> document;
  if (FAILED(QueryInto(application.Get(), IID_ReaderApplication, reader)) || !reader ||
      FAILED(reader->OpenModel(platform::NarrowToWide(model_path).c_str(), document.Out())) ||
      !document)
    return 0;

  CExportOptions options;
  bool by_layer = false;
  {
    CXMLExporter probe(&options);
    try {
      by_layer = probe.GetDisplayColorByLayer(document.Get());
    } catch (long) {
      return 0;
    }
  }
  options.m_bContext = by_layer;
  CXMLExporter exporter(&options);
  exporter.m_bWriteTexturesAsPng = true;
  exporter.m_bColorByLayer = by_layer;
  // The input's first byte picks the three switches of the command line.
  const uint8_t switches = size > 0 ? data[0] : 0;
  exporter.m_bIncludeViews = (switches & 1) != 0;
  exporter.m_bIncludeEdgeLines = (switches & 2) != 0;
  exporter.m_bLoadAllLayers = (switches & 4) != 0;
  exporter.m_strProgressPath = scratch + "/progress.txt";
  exporter.Export(platform::NarrowToWide(scratch + "/VMK_model.xml").c_str(), document.Get());
  return 0;
}
