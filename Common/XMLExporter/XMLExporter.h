// The model exporter: writes an opened model of the model reader as the
// intermediate "SkpToXML" file that the scene conversion reads.
//
// One export, as the converter's export driver runs it:
//
//   CExportOptions options;                       // defaults: see below
//   bool by_layer = false;
//   {
//     CXMLExporter probe(&options);
//     try {
//       by_layer = probe.GetDisplayColorByLayer(document);
//     } catch (long) {                            // a failed reader call
//       return -1;
//     }
//   }
//   options.m_bContext = by_layer;                // materials from layers
//   CXMLExporter exporter(&options);
//   exporter.m_strProgressPath = progress_path;   // "" writes no progress
//   exporter.m_strModelPath = model_path;         // kept by the image clean-up
//   exporter.m_bWriteTexturesAsPng = true;
//   exporter.m_bTextureWriteFailed = false;
//   exporter.m_bColorByLayer = by_layer;
//   exporter.m_bIncludeViews = include_views;
//   exporter.m_bIncludeEdgeLines = include_edge_lines;
//   exporter.m_bLoadAllLayers = load_all_layers;
//   HRESULT hr = exporter.Export(platform::NarrowToWide(xml_path).c_str(), document);
//   return FAILED(hr) ? -1 : 1;
//
// Export gives S_OK when the whole file was written, E_FAIL when the file
// cannot be opened or a write to it failed, or the failure code of the
// reader call that cut the document short (the file then ends where the
// failure happened).
//
// The file's texts, line by line, are fixed: two blanks of indentation per
// level, "{" and "}" alone on their lines around the children of a block,
// the number formats of each element, and the last line "</SkpToXML>"
// without a line end. Texts from the model are written unescaped; a carriage
// return or line feed in them is written as a blank, so that every element
// stays on its own line.
#pragma once
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Common/XMLExporter/ComRef.h"
#include "Common/geometry/CMatrix44.h"
#include "Common/geometry/CPoint3d.h"
#include "SketchUpReader/SkpInterfaces.h"
#include "tessel/text_files.h"
#include "tessel/text_format.h"

// Ends the export on a failing reader result: storing a negative HRESULT
// throws it as a `long`, which CXMLExporter::WriteDocument catches.
//
//   CheckHResult hr;
//   hr = document->GetLayers(layers.Out());
class CheckHResult {
 public:
  CheckHResult() = default;
  CheckHResult(HRESULT hr) { *this = hr; }  // NOLINT: used like an HRESULT
  CheckHResult& operator=(HRESULT hr) {
    m_hr = hr;
    if (FAILED(hr)) throw static_cast<long>(hr);
    return *this;
  }
  operator HRESULT() const { return m_hr; }

 private:
  HRESULT m_hr = S_OK;
};

// What an export writes. The converter changes only the context flag.
class CExportOptions {
 public:
  CExportOptions() = default;
  virtual ~CExportOptions() = default;

  bool m_bMaterials = true;  // materials section, texture files, face materials
  bool m_bFaces = true;      // faces in the geometry
  bool m_bContext = false;   // effective face materials come from the layers
  bool m_bLayers = true;     // layers section and face layers
  bool m_bOptions = true;    // options section
};

// One entry of the colour-by-layer list: a material written in colour-by-
// layer mode ("Layer_<layer name>") and the layer it was bound to.
class CLayerMaterialEntry {
 public:
  CLayerMaterialEntry() = default;
  CLayerMaterialEntry(const CLayerMaterialEntry&) = default;
  CLayerMaterialEntry& operator=(const CLayerMaterialEntry&) = default;
  ~CLayerMaterialEntry() = default;

  int m_nLayerId = -1;  // -1 while no layer is bound
  int m_nMaterialId = -1;
  std::string m_strLayerName;
  std::string m_strMaterialName;
};

// The open contexts of the geometry walk: accumulated world transforms,
// layers, front and back materials, one entry of each per open instance,
// group, face or edge. Holds one reference to every object it stores.
class CContextStack {
 public:
  // `layer_material`: effective materials are the innermost layer's.
  explicit CContextStack(bool layer_material);
  CContextStack(const CContextStack&) = delete;
  CContextStack& operator=(const CContextStack&) = delete;
  virtual ~CContextStack();

  // Pushes m times the current top: points go through m first, then through
  // the enclosing transforms.
  void PushTransform(const CMatrix44& m);
  // The instance's or group's transform, material (on both sides, null when
  // it has none) and layer. Reader failures are thrown (CheckHResult).
  void PushComponentInstance(ModelComponentInstance* instance);
  void PushGroup(ModelGroup* group);
  // The top transform again, the face's own materials and its layer.
  void PushFace(ModelFace* face);
  // The top transform again, no materials, the edge's layer.
  void PushEdge(ModelEdge* edge);
  void Pop();

  CMatrix44 GetTransform() const;  // the identity when empty
  ComRef<ModelLayer> TopNonNull() const;
  // The innermost layer's material with the layer-material flag, else the
  // innermost material of that side; null when none.
  ComRef<ModelMaterial> GetFrontMaterial() const;
  ComRef<ModelMaterial> GetBackMaterial() const;

 private:
  void PushEntity(const CMatrix44& transform, IUnknown* entity);
  // The innermost layer's material with the layer-material flag, else the
  // innermost material of that side.
  ComRef<ModelMaterial> EffectiveMaterial(const std::vector<ComRef<ModelMaterial>>& side) const;

  bool m_bLayerMaterial;
  std::vector<CMatrix44> m_transforms;
  std::vector<ComRef<ModelLayer>> m_layers;
  std::vector<ComRef<ModelMaterial>> m_frontMaterials;
  std::vector<ComRef<ModelMaterial>> m_backMaterials;
};

// The writer base: the XML file, its name and the indentation level.
class CXMLWriter {
 public:
  CXMLWriter() = default;
  CXMLWriter(const CXMLWriter&) = delete;
  CXMLWriter& operator=(const CXMLWriter&) = delete;
  virtual ~CXMLWriter() = default;

  // Writes the whole file for the document (see the top of this header).
  HRESULT Export(const OLECHAR* file_name, ModelDocument* document);
  // Where Export tells the file it writes: standard output, unless a
  // program points it elsewhere (the converter does when its scene goes to
  // its standard output, whose bytes those lines would spoil). Null: back
  // to standard output.
  static void SetConsole(std::FILE* console);

  virtual HRESULT WriteDocument() = 0;

  bool Open(const std::string& file_name);
  void Close();
  // Two blanks per indentation level.
  void Indent();
  // The indentation, then the formatted text.
  void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // "<name>x y z</name>" as "%8.4lf" numbers, and as "%g" numbers.
  int WritePoint(const char* name, const CPoint3d& point);
  int WriteVector(const char* name, const CPoint3d& vector);

  int IndentLevel() const { return m_nIndent; }

 protected:
  // The formatted text straight to the file, without indentation.
  void WriteRaw(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The indentation, then `a` x `b` y `c` z `end`, each number as "%8.4lf"
  // writes it: the most frequent lines, built without a format. The pieces
  // hold no line feed, but for the last byte of `end`.
  template <size_t NA, size_t NB, size_t NC, size_t NEnd>
  void PrintFixedXyz(const char (&a)[NA], double x, const char (&b)[NB], double y, const char (&c)[NC], double z,
                     const char (&end)[NEnd]) {
    // Huge values, NaN and infinity have longer texts: the general way.
    if (!(std::fabs(x) < 1e14 && std::fabs(y) < 1e14 && std::fabs(z) < 1e14)) {
      PrintFixedXyzLong({a, NA - 1}, x, {b, NB - 1}, y, {c, NC - 1}, z, {end, NEnd - 1});
      return;
    }
    // Written straight into the file's block: these lines are most of the
    // file, and the sizes of their pieces are known here.
    const size_t indent = IndentWidth();
    char* o = LineRoom(indent + 32 + NA + NB + NC + NEnd + 3 * 64);
    o = PutIndent(o, indent);
    std::memcpy(o, a, NA - 1);
    o += NA - 1;
    o += write_fixed(o, x, 8, 4);
    std::memcpy(o, b, NB - 1);
    o += NB - 1;
    o += write_fixed(o, y, 8, 4);
    std::memcpy(o, c, NC - 1);
    o += NC - 1;
    o += write_fixed(o, z, 8, 4);
    std::memcpy(o, end, NEnd - 1);
    LineDone(o + NEnd - 1);
  }
  // The same line built as a text, for numbers of any size.
  void PrintFixedXyzLong(std::string_view a, double x, std::string_view b, double y, std::string_view c, double z,
                         std::string_view end);
  // The indentation, then a constant line whose only line feed ends it.
  void PrintLine(std::string_view line);
  template <size_t N>
  void PrintLine(const char (&line)[N]) {
    const size_t indent = IndentWidth();
    char* o = PutIndent(LineRoom(indent + 32 + N), indent);
    std::memcpy(o, line, N - 1);
    LineDone(o + N - 1);
  }
  // A line built by the caller straight in the file's block: room for at
  // most `max` bytes, then the end of what was written (the file's rules of
  // cl_output_file::line_room); a failed write ends the export.
  char* LineRoom(size_t max) { return m_file.line_room(max); }
  void LineDone(char* end) {
    m_file.line_done(end);
    StopOnWriteFailure();
  }
  // The blanks of the current indentation level, and the indentation
  // written at `o` (which has room for `width` and 32 more bytes); the end.
  size_t IndentWidth() const { return m_nIndent > 0 ? static_cast<size_t>(m_nIndent) * 2 : 0; }
  static char* PutIndent(char* o, size_t width) {
    static constexpr char kBlanks[] = "                                ";
    if (width <= 32) {
      std::memcpy(o, kBlanks, 32);  // room for them is part of every line's room
      return o + width;
    }
    std::memset(o, ' ', width);
    return o + width;
  }
  // "{" and one level deeper; one level back (never below 0) and "}".
  void OpenBlock() {
    PrintLine("{\n");
    ++m_nIndent;
  }
  void CloseBlock() {
    if (m_nIndent > 0) --m_nIndent;
    PrintLine("}\n");
  }
  // Sends what has been written so far to the file, and ends the export
  // (throws E_FAIL) when that fails: a section's progress step is shown
  // only once the sections before it have reached the file.
  void SendWritten();

  ModelDocument* m_pDocument = nullptr;  // not owned
  cl_output_file m_file;
  std::string m_strFileName;
  int m_nIndent = 0;

 private:
  // Ends the export (throws E_FAIL) once a write to the file has failed.
  void StopOnWriteFailure() {
    if (m_file.has_error()) StopAfterWriteFailure();
  }
  [[noreturn]] void StopAfterWriteFailure();

  bool m_bWriteFailed = false;
};

// The file parts of the texture file names that the reader gave, each
// worked out once: the faces of each material give the same names again
// and again. Holds a few dozen names at most.
class CTextureNameMemo {
 public:
  const std::string& FilePart(BSTR name);

 private:
  struct Entry {
    std::u16string name;
    std::string file_part;
  };
  std::vector<Entry> m_entries;
};

class CXMLExporter : public CXMLWriter {
 public:
  // `options` must outlive the exporter.
  explicit CXMLExporter(CExportOptions* options);
  ~CXMLExporter() override;

  // The sections in their fixed order, each after its progress step. A
  // failed reader call ends the document where it stands; its code is
  // returned.
  HRESULT WriteDocument() override;

  // The model's "DisplayColorByLayer" option, read as the options section
  // reads it; false when no provider has it. A failed reader call throws its
  // code as a `long`.
  bool GetDisplayColorByLayer(ModelDocument* document);

  // The entity id of any reader object; -1 when it is no entity.
  static int GetEntityId(IUnknown* object);

  // Set by the export driver before Export.
  bool m_bIncludeViews = false;
  bool m_bIncludeEdgeLines = false;
  bool m_bLoadAllLayers = false;
  bool m_bWriteTexturesAsPng = false;
  bool m_bTextureWriteFailed = false;
  bool m_bColorByLayer = false;
  std::string m_strProgressPath;
  // The model file being exported, which the cleaning of the image folder
  // never deletes, even when it lies there ("" guards nothing).
  std::string m_strModelPath;

  // Header sections.
  void WriteCurrentView();
  void WriteOptions();
  void WriteOptionsProvider(const std::string& name, OptionList* list);
  void WriteOptionValue(BSTR key, VARIANT* value);  // clears the value
  void WriteCamera(ModelCamera* camera);
  void WritePages(ModelDocument* document);
  void WritePage(ModelPage* page);
  void WriteDocumentAttributes();
  void WriteAttributes(IUnknown* entity);
  void WriteAttribute(IUnknown* attribute);
  void WriteAttributeDictionary(NamedAttributeSet* dictionary);
  void WriteFaceTextureCoordsAttribute(FaceUvAttribute* attribute);
  void WriteMaterials();
  void WriteMaterial(ModelMaterial* material);
  void WriteLayers();
  void WriteLayer(ModelLayer* layer);
  void WriteComponentDefinitions(ModelDocument* document);
  void WriteComponentDefinitionList(ItemCollection* definitions);
  void WriteComponentDefinition(ModelComponentDefinition* definition);

  // Geometry.
  void WriteGeometry();
  void WriteFacesAndEdges(ComRef<EntityContainer> container);
  void WriteComponentTransform(const CMatrix44& m);
  void WriteGroupTransform(const CMatrix44& m);
  void WriteEdgeLine(ModelEdge* edge);
  void WriteFace(ComRef<ModelFace> face);
  void WriteFaceTag(int front_material_id, int back_material_id, int layer_id);

  // Texture files in the temporary image folder.
  void WriteTextures();
  void LoadTexturesFromLayers();
  void LoadTexturesFromEntities(EntityContainer* container);
  void CleanTextureDirectory();

 private:
  // False when the entity is invisible or (unless views and all layers are
  // loaded) on a hidden layer; `layer_id` gets its layer's id (-1: none).
  bool PassesVisibility(IUnknown* entity, int* layer_id);
  void WriteComponentInstance(ModelComponentInstance* instance, int depth);
  void WriteGroup(ModelGroup* group);
  void WriteImage(ModelImage* image);
  void WriteTransform(const char* open_tag, const char* close_tag, const CMatrix44& m);
  void WriteTransformNumbers(const CMatrix44& m);
  // The option with the key "DisplayColorByLayer" (any case) of the
  // document's providers; false when there is none.
  bool FindDisplayColorByLayer(ModelDocument* document, bool* value);
  // The block "<element count="N">" ... "</element>" around the first N
  // items of a collection (strict calls), each as the item interface T (null
  // items passed over) given to `write_item`; an empty line follows when
  // `empty_line_after`.
  template <class T, class Write>
  void WriteCountedBlock(const char* element, ItemCollection* items, int count, bool empty_line_after,
                         Write write_item);
  // The attribute block of a holder: "DocumentAttributes" (the document's
  // and a definition's, followed by an empty line) or "Attributes".
  void WriteAttributeBlock(IUnknown* object, bool document_form);
  // The definition is on the path being walked (it contains itself). The
  // objects are compared by identity: readers need not give ids, nor
  // different ones.
  bool OnDefinitionPath(const void* definition) const;
  // The identity of a reader object: its IUnknown pointer (the pointer
  // itself when the reader does not answer).
  static const void* ObjectIdentity(IUnknown* object);

  int m_nListCounter = 0;
  std::vector<CLayerMaterialEntry> m_layerMaterials;
  int m_nCurrentLayerMaterialId = -1;
  int m_nLayer0Id = -1;
  CContextStack m_context;
  CExportOptions* m_pOptions;  // not owned
  ComRef<TextureWriter> m_pTextureWriter;
  // The component definitions being walked, outermost first, by identity
  // (each is held by the walk while it is on the path).
  std::vector<const void*> m_definitionPath;
  // Progress through the geometry walk: for each entity list being walked,
  // its instances done and its number of instances (at least 1; the list's
  // own entities count when the list is done); the value last reported.
  std::vector<std::pair<int, int>> m_walkLevels;
  int m_nWalkProgress = 0;
  // The texture file named on a face ("" for none) for the texture
  // writer's file name of its front texture, which is written as a PNG file
  // when wanted and missing. Kept for the next faces once settled.
  std::string FaceTextureFile(BSTR name, const std::string& front_texture_name, int32_t front_index);
  CTextureNameMemo m_textureNames;
  // The settled outcomes of FaceTextureFile, by the file part of the
  // writer's name and the front texture's file name (a few dozen at most).
  struct SettledFaceTexture {
    std::string file_part;
    std::string front_name;
    std::string file;
  };
  std::vector<SettledFaceTexture> m_settledFaceTextures;
  // Reports the share of the walk done, when it has grown.
  void ReportWalkProgress();
  // The progress step of a section of the document, after SendWritten.
  void ReportSection(int value, const char* text);
};

// A snapshot scan of one folder's entries ("." and ".." left out).
class CFileFinder {
 public:
  static constexpr unsigned kAttributeDirectory = 0x10;
  static constexpr unsigned kAttributeNormal = 0x80;
  static constexpr unsigned kAttributeLink = 0x400;

  CFileFinder() = default;
  CFileFinder(const CFileFinder&) = delete;
  CFileFinder& operator=(const CFileFinder&) = delete;
  ~CFileFinder() { Close(); }

  bool FindFirst(const std::string& folder);
  // The next entry; its name, attributes and size are then readable.
  bool FindNext();
  void Close();

  const std::string& Name() const { return m_strName; }
  unsigned Attributes() const { return m_nAttributes; }
  uint32_t SizeLow() const { return m_nSizeLow; }

 private:
  bool m_bOpen = false;
  bool m_bFirstPending = false;
  std::string m_strPattern;
  std::vector<std::string> m_names;
  std::vector<unsigned> m_attributes;
  std::vector<uint32_t> m_sizes;
  size_t m_nNext = 0;
  unsigned m_nAttributes = 0;
  uint32_t m_nSizeLow = 0;
  std::string m_strName;
};

// The extension of a path with its dot (".jpg"), or "" when it has none.
std::string GetFileExtension(const std::string& path);

// The point a reader point object holds (0, 0, 0 for null); the reference
// is released.
CPoint3d PointFromModelPoint(ComRef<ModelPoint> point);
