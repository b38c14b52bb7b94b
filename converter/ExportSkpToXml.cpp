/*
 * Turns a SketchUp model into the intermediate XML file in two layers. The outer function obtains
 * the reader's application object and explains its absence on standard error; the inner one works
 * with any application object it is handed. There the model is opened, its colour-by-layer setting
 * is read, the XML path is checked against the model, and only then does the exporter run. A
 * failed step ends the run with -1, so later steps can rely on the earlier ones.
 */
#include "converter/ExportSkpToXml.h"

#include <cstdio>

#include "Common/XMLExporter/ComRef.h"
#include "Common/XMLExporter/XMLExporter.h"
#include "SketchUpReader/SkpModelFactory.h"
#include "platform/com.h"
#include "platform/files.h"
#include "tessel/reporter.h"

// The converter's start-up check calls this as well, so a clash found early and one found just
// before writing read alike.
void ReportPathIsTheModel(const char* what, const std::string& path, const std::string& model_path) {
  error_reporter.set_error_location(TZL_HERE, 0);
  error_reporter.report("The %s %s is the model file %s itself.\n", what, path.c_str(), model_path.c_str());
}

int ExportSkpToXml(const std::string& model_path, const std::string& xml_path,
                   const std::string& progress_path, bool include_views, bool include_edge_lines,
                   bool load_all_layers) {
  // The reader binding reports a library that cannot be loaded itself; the
  // other ways of getting no application are told here in one line.
  ComRef<IUnknown> application(CSkpModelFactory::GetSkpApplication());
  if (!application) {
    switch (CSkpModelFactory::LastOutcome()) {
      case CSkpModelFactory::Outcome::EntryMissing:
        std::fprintf(stderr, "Halvorn: the model reader %s has no entry %s\n", kSkpReaderLibraryName,
                     kSkpReaderEntryName);
        break;
      case CSkpModelFactory::Outcome::NoApplication:
        std::fprintf(stderr, "Halvorn: the model reader %s gave no application object\n",
                     kSkpReaderLibraryName);
        break;
      default:
        break;
    }
    return -1;
  }
  // The pointer is only lent: `application` keeps its reference until the call has returned.
  return ExportModelWithReader(application.Get(), model_path, xml_path, progress_path, include_views,
                               include_edge_lines, load_all_layers);
}

int ExportModelWithReader(IUnknown* application, const std::string& model_path,
                          const std::string& xml_path, const std::string& progress_path,
                          bool include_views, bool include_edge_lines, bool load_all_layers) {
  // Locals are destroyed in reverse order, so the document is released before the reader that
  // opened it, and both outlive the exporters below.
  ComRef<ReaderApplication> reader;
  ComRef<ModelDocument> document;
  // The tests must stay in this order, as each uses what the one before it obtained. A call that
  // reports success but leaves a null pointer also counts as a failure.
  if (FAILED(QueryInto(application, IID_ReaderApplication, reader)) || !reader ||
      FAILED(reader->OpenModel(platform::NarrowToWide(model_path).c_str(), document.Out())) ||
      !document) {
    std::fprintf(stderr, "Halvorn: could not open the model %s\n", model_path.c_str());
    return -1;
  }

  CExportOptions options;
  bool by_layer = false;
  {
    // This exporter only answers the query; it is gone before the options change and the real one
    // is built on them.
    CXMLExporter probe(&options);
    try {
      by_layer = probe.GetDisplayColorByLayer(document.Get());
    } catch (long) {
      std::fprintf(stderr, "Halvorn: could not read the options of the model %s\n",
                   model_path.c_str());
      return -1;
    }
  }

  // The setting travels twice, here in the options and below in m_bColorByLayer; keep the two
  // equal.
  options.m_bContext = by_layer;
  // The start-up has deleted what stood under the XML file's name, unless it
  // could not (a folder without write right): a link to the model left there
  // would be written through.
  if (platform::IsSameFile(xml_path, model_path)) {
    ReportPathIsTheModel("XML file", xml_path, model_path);
    return -1;
  }
  HRESULT hr;
  {
    CXMLExporter exporter(&options);
    exporter.m_strProgressPath = progress_path;
    exporter.m_strModelPath = model_path;
    exporter.m_bWriteTexturesAsPng = true;
    exporter.m_bTextureWriteFailed = false;
    exporter.m_bColorByLayer = by_layer;
    exporter.m_bIncludeViews = include_views;
    exporter.m_bIncludeEdgeLines = include_edge_lines;
    exporter.m_bLoadAllLayers = load_all_layers;
    hr = exporter.Export(platform::NarrowToWide(xml_path).c_str(), document.Get());
  }
  // Only negative codes fail, so S_FALSE (1) still returns 1. The cast prints the code's bits:
  // -2147467259 appears as 0x80004005.
  if (FAILED(hr)) {
    std::fprintf(stderr, "Halvorn: could not export the model %s to %s (error 0x%08x)\n",
                 model_path.c_str(), xml_path.c_str(), static_cast<unsigned>(hr));
    return -1;
  }
  return 1;
}
