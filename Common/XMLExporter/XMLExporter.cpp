// The exporter's state and the fixed order of the document.
#include "Common/XMLExporter/XMLExporter.h"

#include "Common/progress/ReportProgress.h"

// Writes the document body section by section, from the header through the component definitions
// to the geometry, flushing the file before each section's progress step. Strict reader failures
// and write failures arrive as a thrown long, which becomes the returned code and leaves the file
// cut short. The context flag is copied at construction, so it must be settled in the options by
// then.
CXMLExporter::CXMLExporter(CExportOptions* options)
    : m_context(options ? options->m_bContext : false), m_pOptions(options) {}

CXMLExporter::~CXMLExporter() = default;

int CXMLExporter::GetEntityId(IUnknown* object) {
  ComRef<ModelEntity> entity;
  if (FAILED(QueryInto(object, IID_ModelEntity, entity)) || !entity) return -1;
  int32_t id = 0;
  // The result goes unchecked and the id starts at 0; the -1 above is for an object that gave no
  // entity interface.
  entity->GetEntityId(&id);
  return id;
}

void CXMLExporter::ReportSection(int value, const char* text) {
  SendWritten();
  ReportProgress(m_strProgressPath, value, text);
}

HRESULT CXMLExporter::WriteDocument() {
  m_layerMaterials.clear();
  m_nCurrentLayerMaterialId = -1;
  m_nLayer0Id = -1;
  m_nListCounter = 0;
  m_definitionPath.clear();

  ComRef<ModelCamera> camera;
  try {
    // Must run before WriteTextures, whose fresh files it would otherwise delete.
    CleanTextureDirectory();

    Print("<SkpToXML xmlversion=\"1.0\" skpversion=\"5.0\" units=\"inches\">\n");
    OpenBlock();
    Print("<SkpHeader>\n");
    OpenBlock();

    WriteCurrentView();

    ReportSection(2, "Writing Options");
    WriteOptions();

    ReportSection(10, "Writing Texure Files");
    WriteTextures();

    if (m_pDocument) m_pDocument->GetCamera(camera.Out());
    if (camera) WriteCamera(camera.Get());

    if (m_bIncludeViews) {
      ReportSection(15, "Writing Page Views");
      WritePages(m_pDocument);
    }

    ReportSection(20, "Writing Attributes");
    WriteDocumentAttributes();

    ReportSection(25, "Writing Materials");
    WriteMaterials();

    // The layers bind the colour-by-layer entries that the materials made.
    ReportSection(30, "Writing Layers");
    WriteLayers();

    Print("</SkpHeader>\n");
    // Closed by hand because the end tag comes before the brace here: the tag stands at level 2
    // (four blanks), the brace at level 1 (two).
    if (m_nIndent > 0) --m_nIndent;
    Print("}\n");
    Print("\n");

    ReportSection(45, "Writing XML Component Definitions");
    WriteComponentDefinitions(m_pDocument);

    ReportSection(50, "Writing XML Geometry");
    WriteGeometry();

    m_nIndent = 0;
    Print("}\n");
    Print("</SkpToXML>");

    // Stays inside the try, since the flush it starts with can throw E_FAIL.
    ReportSection(90, "XML Geometry Complete");
  } catch (long code) {
    return static_cast<HRESULT>(code);
  }
  return S_OK;
}

void CXMLExporter::WriteCurrentView() {
  if (!m_pDocument) return;
  int32_t width = 0;
  int32_t height = 0;
  bool thumbnail = false;
  bool found = false;

  ComRef<DocumentHost> host;
  m_pDocument->GetDocumentHost(host.Out());
  ComRef<ViewProvider> provider;
  if (host) QueryInto(host.Get(), IID_ViewProvider, provider);
  ComRef<ModelView> view;
  if (provider) provider->GetCurrentView(view.Out());
  // A current view wins over the thumbnail; with neither, no block is written. The size calls go
  // unchecked, with width and height starting at 0.
  if (view) {
    view->GetViewSize(&width, &height);
    found = true;
  } else {
    ComRef<ThumbnailSource> source;
    QueryInto(m_pDocument, IID_ThumbnailSource, source);
    if (source) {
      source->GetThumbnailSize(&width, &height);
      thumbnail = true;
      found = true;
    }
  }
  if (!found) return;

  Print("<CurrentView>\n");
  OpenBlock();
  Print("<ViewWidth> value=\"%ld\" />\n", static_cast<long>(width));
  Print("<ViewHeight> value=\"%ld\" />\n", static_cast<long>(height));
  Print("%s", thumbnail ? "<IsThumbnail> value=\"1\" />\n" : "<IsThumbnail> value=\"0\" />\n");
  CloseBlock();
  Print("</CurrentView>\n");
}
