// The interfaces of the model-reader library "VMK_SketchUpReader_60.dll", as
// the converter uses them.
//
// The library exports one C entry, GetSketchUpSkpApplication, which stores
// the application object (holding one reference) at the address given; the
// caller asks it for ReaderApplication. Every other object is reached through
// the operations below; those with an identifier are asked for with
// QueryInterface, and an object that lacks an interface answers
// E_NOINTERFACE.
//
// Rules shared by every operation:
// - Each returns an HRESULT, negative on failure, and gives its values
//   through out arguments. On failure the out arguments are left as the
//   caller set them, except that an object or text out argument is set to
//   null.
// - An object given out holds one reference, which the caller releases. A
//   call may succeed and give a null object ("nothing there"): callers test.
// - Texts given out are BSTRs that the caller frees with SysFreeString.
//   Texts given in are 0-terminated wide texts (a BSTR will do).
// - Flags, counts, ids and texture indexes are int32_t; flags are 0 or 1.
//   Colours are uint32_t 0x00BBGGRR (red in the low byte, as COLORREF).
//   Lengths and coordinates are doubles, in inches.
// - Collections count from 0. Meshes count from 1: polygons, their corners
//   and the mesh's point indexes. Texture indexes count from 1; 0 is "no
//   texture".
// - Points are given as a ModelPoint object, except the camera's, which are
//   three doubles (x, y, z), and those of PointValue and VectorValue.
// - Matrices are 16 doubles stored row by row, points taken as row vectors,
//   the translation in elements 12 to 14 (the layout of CMatrix44).
//
// The binary form is the g++ C++ ABI (see platform/com.h): these abstract
// classes are the virtual tables, in declaration order.
#pragma once
#include <cstdint>

#include "platform/com.h"

// ---- interface identifiers ------------------------------------------------

// {D9B338BF-6B14-4813-AB17-DA7E7C64CAB5}
constexpr GUID IID_ReaderApplication = {0xD9B338BF, 0x6B14, 0x4813, {0xAB, 0x17, 0xDA, 0x7E, 0x7C, 0x64, 0xCA, 0xB5}};
// {8044FCF8-16C9-43F9-BB3C-B93983151E3E}
constexpr GUID IID_ViewProvider = {0x8044FCF8, 0x16C9, 0x43F9, {0xBB, 0x3C, 0xB9, 0x39, 0x83, 0x15, 0x1E, 0x3E}};
// {E47E315D-9C39-444D-B91F-12AA14EFC484}
constexpr GUID IID_ThumbnailSource = {0xE47E315D, 0x9C39, 0x444D, {0xB9, 0x1F, 0x12, 0xAA, 0x14, 0xEF, 0xC4, 0x84}};
// {5470F0F3-7883-4EF2-881F-9CA1DA8DD0E8}
constexpr GUID IID_TextureWriter = {0x5470F0F3, 0x7883, 0x4EF2, {0x88, 0x1F, 0x9C, 0xA1, 0xDA, 0x8D, 0xD0, 0xE8}};
// {B1808685-CEF0-42E2-AA0F-8F9570C6F09D}
constexpr GUID IID_TextureWriterAccess = {0xB1808685, 0xCEF0, 0x42E2, {0xAA, 0x0F, 0x8F, 0x95, 0x70, 0xC6, 0xF0, 0x9D}};
// {9EA3F921-C6D0-4FC0-B0E2-A397FF2EEA39}
constexpr GUID IID_FaceUvAttribute = {0x9EA3F921, 0xC6D0, 0x4FC0, {0xB0, 0xE2, 0xA3, 0x97, 0xFF, 0x2E, 0xEA, 0x39}};
// {16BB046B-9742-4670-81C0-77C0804E2931}
constexpr GUID IID_EntityContainer = {0x16BB046B, 0x9742, 0x4670, {0x81, 0xC0, 0x77, 0xC0, 0x80, 0x4E, 0x29, 0x31}};
// {84AA31DA-5074-42B5-950A-F46E33EF5BB8}
constexpr GUID IID_ModelEntity = {0x84AA31DA, 0x5074, 0x42B5, {0x95, 0x0A, 0xF4, 0x6E, 0x33, 0xEF, 0x5B, 0xB8}};
// {85195406-7341-443C-AFCD-395EF30954F6}
constexpr GUID IID_DisplayElement = {0x85195406, 0x7341, 0x443C, {0xAF, 0xCD, 0x39, 0x5E, 0xF3, 0x09, 0x54, 0xF6}};
// {4E8E2CD6-3A33-41EA-A725-6579E40F08D1}
constexpr GUID IID_AttributeHolder = {0x4E8E2CD6, 0x3A33, 0x41EA, {0xA7, 0x25, 0x65, 0x79, 0xE4, 0x0F, 0x08, 0xD1}};
// {B091771F-1144-4AF9-9FA3-A8D7147D42B7}
constexpr GUID IID_NamedAttributeSet = {0xB091771F, 0x1144, 0x4AF9, {0x9F, 0xA3, 0xA8, 0xD7, 0x14, 0x7D, 0x42, 0xB7}};
// {03B1BA1E-3A11-492B-9F4F-7B5BC7C28922}
constexpr GUID IID_AttributeEntry = {0x03B1BA1E, 0x3A11, 0x492B, {0x9F, 0x4F, 0x7B, 0x5B, 0xC7, 0xC2, 0x89, 0x22}};
// {1513EB56-F0D5-41D0-BC71-7DB252A9032A}
constexpr GUID IID_OptionList = {0x1513EB56, 0xF0D5, 0x41D0, {0xBC, 0x71, 0x7D, 0xB2, 0x52, 0xA9, 0x03, 0x2A}};
// {797A86D9-8EC2-4064-BE94-D4F589FC1A53}
constexpr GUID IID_PointValue = {0x797A86D9, 0x8EC2, 0x4064, {0xBE, 0x94, 0xD4, 0xF5, 0x89, 0xFC, 0x1A, 0x53}};
// {1D2F07F1-6BC9-44E8-A228-489E0C6393A0}
constexpr GUID IID_VectorValue = {0x1D2F07F1, 0x6BC9, 0x44E8, {0xA2, 0x28, 0x48, 0x9E, 0x0C, 0x63, 0x93, 0xA0}};

// The name of the library and of its entry, as the converter looks them up.
constexpr const char kSkpReaderLibraryName[] = "VMK_SketchUpReader_60.dll";
constexpr const char kSkpReaderEntryName[] = "GetSketchUpSkpApplication";

class ModelDocument;
class DocumentHost;
class ModelView;
class OptionsManager;
class OptionsProvider;
class ItemCollection;
class ModelLayer;
class ModelMaterial;
class ModelTexture;
class ModelCamera;
class ModelPage;
class ModelComponentDefinition;
class ModelComponentInstance;
class ModelGroup;
class ModelTransform;
class ModelImage;
class ModelFace;
class FaceUvHelper;
class ModelEdge;
class ModelBoundingBox;
class ModelPoint;
class FaceMesh;
class AttributeEntry;
class PointValue;
class TextureWriterAccess;
class ModelEntity;

// The entry function's type: stores the application object in *application.
extern "C" {
typedef HRESULT (*GetSketchUpSkpApplicationFunction)(IUnknown** application);
}

#define SKP_INTERFACE_END(name) \
 protected:                     \
  ~name() = default;

// ---- the application and the document --------------------------------------

class ReaderApplication : public IUnknown {
 public:
  // Opens the model file of the given path. Fails, with *document null,
  // when the model cannot be read.
  virtual HRESULT OpenModel(const OLECHAR* path, ModelDocument** document) = 0;
  SKP_INTERFACE_END(ReaderApplication)
};

// Also answers ThumbnailSource (the model's thumbnail), AttributeHolder
// (the document's attributes) and EntityContainer (the top-level entities).
class ModelDocument : public IUnknown {
 public:
  virtual HRESULT GetDocumentHost(DocumentHost** host) = 0;
  virtual HRESULT GetMaterials(ItemCollection** materials) = 0;        // of ModelMaterial
  virtual HRESULT GetLayers(ItemCollection** layers) = 0;              // of ModelLayer
  virtual HRESULT GetOptionsManager(OptionsManager** options) = 0;
  virtual HRESULT GetComponentDefinitions(ItemCollection** definitions) = 0;  // of ModelComponentDefinition
  virtual HRESULT GetCamera(ModelCamera** camera) = 0;
  virtual HRESULT GetPages(ItemCollection** pages) = 0;                // of ModelPage
  SKP_INTERFACE_END(ModelDocument)
};

// Also answers ViewProvider.
class DocumentHost : public IUnknown {
 public:
  // The texture writer object; ask it for TextureWriter.
  virtual HRESULT GetTextureWriter(IUnknown** writer) = 0;
  SKP_INTERFACE_END(DocumentHost)
};

class ViewProvider : public IUnknown {
 public:
  virtual HRESULT GetCurrentView(ModelView** view) = 0;
  SKP_INTERFACE_END(ViewProvider)
};

class ModelView : public IUnknown {
 public:
  // In pixels.
  virtual HRESULT GetViewSize(int32_t* width, int32_t* height) = 0;
  SKP_INTERFACE_END(ModelView)
};

// Answered by the document and by component definitions.
class ThumbnailSource : public IUnknown {
 public:
  virtual HRESULT GetThumbnailSize(int32_t* width, int32_t* height) = 0;
  // Writes the thumbnail as a PNG file at the path given.
  virtual HRESULT SaveThumbnail(const OLECHAR* path) = 0;
  SKP_INTERFACE_END(ThumbnailSource)
};

// ---- textures -------------------------------------------------------------

// Collects the textures of the model. Each Load operation gives the index
// of the entity's texture (1 and up) and keeps it for writing, or 0 when
// the entity has none.
class TextureWriter : public IUnknown {
 public:
  // `front` 1: the front side's texture, 0: the back side's.
  virtual HRESULT LoadFaceTexture(ModelFace* face, int32_t front, int32_t* index) = 0;
  virtual HRESULT LoadImageTexture(ModelImage* image, int32_t* index) = 0;
  // The instance's own material's texture; the instance as its ModelEntity.
  virtual HRESULT LoadInstanceTexture(ModelEntity* instance, int32_t* index) = 0;
  virtual HRESULT GetTextureCount(int32_t* count) = 0;
  // The file name (no folder) under which the texture of the index is
  // written.
  virtual HRESULT GetTextureFileName(int32_t index, BSTR* file_name) = 0;
  // Writes every texture loaded so far into the folder (a trailing
  // separator optional), each under its file name, as PNG data. `flags`: 0.
  virtual HRESULT WriteAllTextures(const OLECHAR* folder, int32_t flags) = 0;
  // Writes the texture of the index as a PNG file at the path given.
  virtual HRESULT WriteTexture(int32_t index, const OLECHAR* path) = 0;
  virtual HRESULT LoadGroupTexture(ModelGroup* group, int32_t* index) = 0;
  virtual HRESULT LoadLayerTexture(ModelLayer* layer, int32_t* index) = 0;
  SKP_INTERFACE_END(TextureWriter)
};

// The texture writer's side that a face's UV helper needs; no operations
// of its own.
class TextureWriterAccess : public IUnknown {
  SKP_INTERFACE_END(TextureWriterAccess)
};

// An attribute object that marks a face's texture coordinates; no
// operations of its own.
class FaceUvAttribute : public IUnknown {
  SKP_INTERFACE_END(FaceUvAttribute)
};

// ---- entities ---------------------------------------------------------------

// Answered by the document, component definitions and groups.
class EntityContainer : public IUnknown {
 public:
  virtual HRESULT GetEdges(ItemCollection** edges) = 0;                 // of ModelEdge
  virtual HRESULT GetFaces(ItemCollection** faces) = 0;                 // of ModelFace
  virtual HRESULT GetImages(ItemCollection** images) = 0;               // of ModelImage
  virtual HRESULT GetGroups(ItemCollection** groups) = 0;               // of ModelGroup
  virtual HRESULT GetComponentInstances(ItemCollection** instances) = 0;  // of ModelComponentInstance
  SKP_INTERFACE_END(EntityContainer)
};

// Answered by every entity of the model (faces, edges, images, groups,
// instances, definitions, layers, materials, pages, attribute objects).
class ModelEntity : public IUnknown {
 public:
  virtual HRESULT GetEntityId(int32_t* id) = 0;
  virtual HRESULT GetTypeName(BSTR* type_name) = 0;
  SKP_INTERFACE_END(ModelEntity)
};

// Answered by drawable entities: faces, edges, images, groups, instances.
class DisplayElement : public IUnknown {
 public:
  virtual HRESULT IsVisible(int32_t* visible) = 0;
  virtual HRESULT HasMaterial(int32_t* has_material) = 0;
  virtual HRESULT GetMaterial(ModelMaterial** material) = 0;  // null when none
  virtual HRESULT GetLayer(ModelLayer** layer) = 0;
  virtual HRESULT GetBoundingBox(ModelBoundingBox** box) = 0;
  SKP_INTERFACE_END(DisplayElement)
};

// ---- attributes and options -------------------------------------------------

// Answered by the document and by entities that carry attributes.
class AttributeHolder : public IUnknown {
 public:
  // Attribute objects, given as IUnknown: each answers NamedAttributeSet,
  // FaceUvAttribute or only ModelEntity.
  virtual HRESULT GetAttributes(ItemCollection** attributes) = 0;
  SKP_INTERFACE_END(AttributeHolder)
};

// An attribute dictionary.
class NamedAttributeSet : public IUnknown {
 public:
  virtual HRESULT GetName(BSTR* name) = 0;
  virtual HRESULT GetCount(int32_t* count) = 0;
  // An object answering IEnumVARIANT, whose values are VT_UNKNOWN objects
  // answering AttributeEntry.
  virtual HRESULT GetEnumerator(IUnknown** enumerator) = 0;
  SKP_INTERFACE_END(NamedAttributeSet)
};

// One key and its value: an attribute dictionary entry or an option.
class AttributeEntry : public IUnknown {
 public:
  virtual HRESULT GetKey(BSTR* key) = 0;
  // A copy the caller clears with VariantClear. VT_UNKNOWN values answer
  // PointValue or VectorValue.
  virtual HRESULT GetValue(VARIANT* value) = 0;
  SKP_INTERFACE_END(AttributeEntry)
};

class OptionsManager : public IUnknown {
 public:
  // `index`: VT_I4 (or VT_I2), counting from 0. The provider also answers
  // OptionList.
  virtual HRESULT GetProvider(VARIANT index, OptionsProvider** provider) = 0;
  virtual HRESULT GetCount(int32_t* count) = 0;
  SKP_INTERFACE_END(OptionsManager)
};

class OptionsProvider : public IUnknown {
 public:
  virtual HRESULT GetName(BSTR* name) = 0;
  SKP_INTERFACE_END(OptionsProvider)
};

class OptionList : public IUnknown {
 public:
  virtual HRESULT GetCount(int32_t* count) = 0;
  // Options are key/value entries.
  virtual HRESULT GetOption(int32_t index, AttributeEntry** option) = 0;
  SKP_INTERFACE_END(OptionList)
};

class PointValue : public IUnknown {
 public:
  virtual HRESULT GetPoint(double* x, double* y, double* z) = 0;
  SKP_INTERFACE_END(PointValue)
};

class VectorValue : public IUnknown {
 public:
  virtual HRESULT GetVector(double* x, double* y, double* z) = 0;
  SKP_INTERFACE_END(VectorValue)
};

// ---- collections, layers, materials ---------------------------------------

// A list of objects. GetItem gives the item as IUnknown: it is the IUnknown
// of the item interface that the collection names (ModelLayer for layers,
// ModelFace for faces, ...), so static_cast turns it into that interface.
// An index out of range fails with DISP_E_BADINDEX.
class ItemCollection : public IUnknown {
 public:
  virtual HRESULT GetCount(int32_t* count) = 0;
  virtual HRESULT GetItem(int32_t index, IUnknown** item) = 0;
  SKP_INTERFACE_END(ItemCollection)
};

// Also answers ModelEntity.
class ModelLayer : public IUnknown {
 public:
  virtual HRESULT GetName(BSTR* name) = 0;
  virtual HRESULT IsVisible(int32_t* visible) = 0;
  virtual HRESULT GetColor(uint32_t* color) = 0;
  virtual HRESULT GetMaterial(ModelMaterial** material) = 0;  // null when none
  SKP_INTERFACE_END(ModelLayer)
};

// Also answers ModelEntity.
class ModelMaterial : public IUnknown {
 public:
  virtual HRESULT GetName(BSTR* name) = 0;
  virtual HRESULT IsColor(int32_t* is_color) = 0;
  virtual HRESULT IsTexture(int32_t* is_texture) = 0;
  virtual HRESULT GetColor(uint32_t* color) = 0;
  virtual HRESULT GetTexture(ModelTexture** texture) = 0;  // null when none
  virtual HRESULT GetAlpha(double* alpha) = 0;              // 0.0 .. 1.0
  virtual HRESULT UsesAlpha(int32_t* uses_alpha) = 0;
  SKP_INTERFACE_END(ModelMaterial)
};

class ModelTexture : public IUnknown {
 public:
  virtual HRESULT GetFileName(BSTR* file_name) = 0;  // as stored in the model, folders included
  virtual HRESULT GetWidth(double* width) = 0;       // size on the model, inches
  virtual HRESULT GetHeight(double* height) = 0;
  // Writes the texture image as a PNG file at the path given.
  virtual HRESULT SaveImage(const OLECHAR* path) = 0;
  SKP_INTERFACE_END(ModelTexture)
};

// ---- camera and pages -------------------------------------------------------

class ModelCamera : public IUnknown {
 public:
  virtual HRESULT GetEye(double* x, double* y, double* z) = 0;
  virtual HRESULT GetDirection(double* x, double* y, double* z) = 0;
  virtual HRESULT GetUp(double* x, double* y, double* z) = 0;
  virtual HRESULT GetTarget(double* x, double* y, double* z) = 0;
  virtual HRESULT IsParallel(int32_t* parallel) = 0;
  virtual HRESULT GetNear(double* distance) = 0;
  virtual HRESULT GetFar(double* distance) = 0;
  virtual HRESULT GetFieldOfView(double* degrees) = 0;
  virtual HRESULT GetHeight(double* height) = 0;
  virtual HRESULT GetAspect(double* aspect) = 0;
  virtual HRESULT IsFieldOfViewHeight(int32_t* is_height) = 0;
  virtual HRESULT GetImageWidth(double* width) = 0;
  SKP_INTERFACE_END(ModelCamera)
};

// Also answers ModelEntity.
class ModelPage : public IUnknown {
 public:
  virtual HRESULT GetName(BSTR* name) = 0;
  virtual HRESULT GetCamera(ModelCamera** camera) = 0;
  virtual HRESULT UseCamera(int32_t* use) = 0;
  virtual HRESULT UseRenderingOptions(int32_t* use) = 0;
  virtual HRESULT UseShadowInfo(int32_t* use) = 0;
  virtual HRESULT UseSketchCS(int32_t* use) = 0;
  virtual HRESULT UseHidden(int32_t* use) = 0;
  virtual HRESULT UseHiddenLayers(int32_t* use) = 0;
  virtual HRESULT GetHiddenLayers(ItemCollection** layers) = 0;  // of ModelLayer
  SKP_INTERFACE_END(ModelPage)
};

// ---- components, groups, images -------------------------------------------

// Also answers ModelEntity, EntityContainer, ThumbnailSource and
// AttributeHolder.
class ModelComponentDefinition : public IUnknown {
 public:
  virtual HRESULT GetName(BSTR* name) = 0;
  virtual HRESULT GetGuid(BSTR* guid) = 0;
  virtual HRESULT IsInternal(int32_t* internal) = 0;
  virtual HRESULT GetPath(BSTR* path) = 0;
  virtual HRESULT GetInsertionPoint(PointValue** point) = 0;
  SKP_INTERFACE_END(ModelComponentDefinition)
};

// Also answers ModelEntity, DisplayElement and AttributeHolder.
class ModelComponentInstance : public IUnknown {
 public:
  virtual HRESULT GetDefinition(ModelComponentDefinition** definition) = 0;
  virtual HRESULT GetTransform(ModelTransform** transform) = 0;
  SKP_INTERFACE_END(ModelComponentInstance)
};

// Also answers ModelEntity, DisplayElement and EntityContainer.
class ModelGroup : public IUnknown {
 public:
  virtual HRESULT GetName(BSTR* name) = 0;
  virtual HRESULT GetTransform(ModelTransform** transform) = 0;
  SKP_INTERFACE_END(ModelGroup)
};

class ModelTransform : public IUnknown {
 public:
  virtual HRESULT GetMatrix(double matrix[16]) = 0;
  SKP_INTERFACE_END(ModelTransform)
};

// Also answers ModelEntity and DisplayElement.
class ModelImage : public IUnknown {
 public:
  virtual HRESULT GetTransform(ModelTransform** transform) = 0;
  virtual HRESULT GetFileName(BSTR* file_name) = 0;  // as stored in the model, folders included
  virtual HRESULT GetWidth(double* width) = 0;       // on the model, inches
  virtual HRESULT GetHeight(double* height) = 0;
  virtual HRESULT GetPixelWidth(int32_t* width) = 0;
  virtual HRESULT GetPixelHeight(int32_t* height) = 0;
  virtual HRESULT GetRotation(double* degrees) = 0;
  virtual HRESULT GetOrigin(ModelPoint** origin) = 0;
  virtual HRESULT GetNormal(ModelPoint** normal) = 0;  // a vector, read like a point
  SKP_INTERFACE_END(ModelImage)
};

// ---- faces, edges, meshes ---------------------------------------------------

// Mesh flags of ModelFace::GetMesh and GetTexturedMesh.
constexpr int32_t kMeshFrontUVQ = 1;
constexpr int32_t kMeshBackUVQ = 2;
constexpr int32_t kMeshNormals = 4;

// Also answers ModelEntity and DisplayElement.
class ModelFace : public IUnknown {
 public:
  // The triangulated face. `flags`: kMesh* bits; normals only with
  // kMeshNormals. `uv_helper` may be null.
  virtual HRESULT GetMesh(int32_t flags, FaceUvHelper* uv_helper, FaceMesh** mesh) = 0;
  virtual HRESULT GetBackMaterial(ModelMaterial** material) = 0;   // null when none
  virtual HRESULT GetFrontMaterial(ModelMaterial** material) = 0;  // null when none
  // The helper that gives texture coordinates of points of this face;
  // `front_textured` and `back_textured` are flags; `texture_index` is the
  // face's front texture index of the texture writer (0: none).
  virtual HRESULT GetUvHelper(int32_t front_textured, int32_t back_textured, TextureWriterAccess* access,
                              int32_t texture_index, FaceUvHelper** helper) = 0;
  // As GetMesh, with texture coordinates through the helper.
  virtual HRESULT GetTexturedMesh(int32_t flags, FaceUvHelper* uv_helper, FaceMesh** mesh) = 0;
  SKP_INTERFACE_END(ModelFace)
};

class FaceUvHelper : public IUnknown {
 public:
  // Texture coordinates of a point of the face, in the face's own
  // coordinates.
  virtual HRESULT GetFrontUVQ(double x, double y, double z, double* u, double* v, double* q) = 0;
  virtual HRESULT GetBackUVQ(double x, double y, double z, double* u, double* v, double* q) = 0;
  SKP_INTERFACE_END(FaceUvHelper)
};

// Also answers ModelEntity and DisplayElement.
class ModelEdge : public IUnknown {
 public:
  virtual HRESULT IsSmooth(int32_t* smooth) = 0;
  virtual HRESULT IsSoft(int32_t* soft) = 0;
  virtual HRESULT GetStartPoint(ModelPoint** point) = 0;
  virtual HRESULT GetEndPoint(ModelPoint** point) = 0;
  virtual HRESULT GetFaces(ItemCollection** faces) = 0;  // of ModelFace
  SKP_INTERFACE_END(ModelEdge)
};

class ModelBoundingBox : public IUnknown {
 public:
  virtual HRESULT GetMinPoint(ModelPoint** point) = 0;
  virtual HRESULT GetMaxPoint(ModelPoint** point) = 0;
  SKP_INTERFACE_END(ModelBoundingBox)
};

class ModelPoint : public IUnknown {
 public:
  virtual HRESULT GetX(double* x) = 0;
  virtual HRESULT GetY(double* y) = 0;
  virtual HRESULT GetZ(double* z) = 0;
  SKP_INTERFACE_END(ModelPoint)
};

// A triangulated face: polygons 1..count, corners 1..n of each polygon,
// and the mesh's points 1..m that corners refer to.
class FaceMesh : public IUnknown {
 public:
  virtual HRESULT GetPolygonCount(int32_t* count) = 0;
  // The normal at a point of the mesh (a point index). Fails when the
  // mesh was made without kMeshNormals.
  virtual HRESULT GetNormal(int32_t point_index, ModelPoint** normal) = 0;
  virtual HRESULT GetPolygonPointCount(int32_t polygon, int32_t* count) = 0;
  virtual HRESULT GetPolygonPointIndex(int32_t polygon, int32_t corner, int32_t* point_index) = 0;
  virtual HRESULT GetPolygonPoint(int32_t polygon, int32_t corner, ModelPoint** point) = 0;
  SKP_INTERFACE_END(FaceMesh)
};

#undef SKP_INTERFACE_END
