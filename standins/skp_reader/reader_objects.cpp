// The reader's COM-style objects. Each object keeps the loaded model alive
// through a shared document state, so objects may outlive the document that
// gave them. Every operation first asks the document's failure rules
// (FORMAT.md, "Failure injection") whether it is to fail.
#include "standins/skp_reader/reader_objects.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "standins/skp_reader/model.h"
#include "standins/skp_reader/png_writer.h"

namespace skp_standin {

namespace {

// Asked of any object to find our own implementation behind an interface
// pointer that a caller hands back (texture writer arguments).
// {6F0C2A51-9D3E-4B7A-8E21-5C4D3B2A1908}
constexpr GUID kIID_StandinObject = {0x6F0C2A51, 0x9D3E, 0x4B7A, {0x8E, 0x21, 0x5C, 0x4D, 0x3B, 0x2A, 0x19, 0x08}};

constexpr int64_t kNoOwner = INT64_MIN;

const char* InterfaceName(const GUID& iid) {
  static const struct {
    const GUID* iid;
    const char* name;
  } kNames[] = {
      {&IID_IUnknown, "IUnknown"},
      {&IID_IEnumVARIANT, "IEnumVARIANT"},
      {&IID_ReaderApplication, "ReaderApplication"},
      {&IID_ViewProvider, "ViewProvider"},
      {&IID_ThumbnailSource, "ThumbnailSource"},
      {&IID_TextureWriter, "TextureWriter"},
      {&IID_TextureWriterAccess, "TextureWriterAccess"},
      {&IID_FaceUvAttribute, "FaceUvAttribute"},
      {&IID_EntityContainer, "EntityContainer"},
      {&IID_ModelEntity, "ModelEntity"},
      {&IID_DisplayElement, "DisplayElement"},
      {&IID_AttributeHolder, "AttributeHolder"},
      {&IID_NamedAttributeSet, "NamedAttributeSet"},
      {&IID_AttributeEntry, "AttributeEntry"},
      {&IID_OptionList, "OptionList"},
      {&IID_PointValue, "PointValue"},
      {&IID_VectorValue, "VectorValue"},
  };
  for (const auto& entry : kNames) {
    if (*entry.iid == iid) return entry.name;
  }
  return "";
}

std::string StripFolders(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool IsFolder(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string JoinFolder(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  const char last = folder.back();
  return (last == '/' || last == '\\') ? folder + name : folder + "/" + name;
}

// ---- the document state and failure rules ---------------------------------

struct Injection {
  bool hit = false;
  bool stop = false;  // the call returns `code` at once
  HRESULT code = S_OK;
  HRESULT Replace(HRESULT normal) const { return hit && SUCCEEDED(normal) ? code : normal; }
};

struct TextureEntry {
  const Texture* texture = nullptr;
  const Image* image = nullptr;
  std::string name;
  const Picture& picture() const { return texture ? texture->picture : image->picture; }
};

struct DocState {
  std::unique_ptr<Model> model;
  std::vector<int64_t> calls;  // per failure rule
  std::vector<TextureEntry> textures;  // index i + 1

  Injection Check(const std::string& operation, int64_t owner, const char* interface_name) {
    Injection result;
    for (size_t r = 0; r < model->failures.size(); ++r) {
      const FailureRule& rule = model->failures[r];
      if (rule.operation != operation) continue;
      if (interface_name != nullptr && !rule.interface_name.empty() && rule.interface_name != interface_name) continue;
      if (rule.has_id && owner != rule.id) continue;
      const int64_t n = ++calls[r];
      const bool picked = rule.call == 0 || (n >= rule.call && n - rule.call < rule.times);
      if (picked && !result.hit) {
        result.hit = true;
        result.code = rule.result;
        result.stop = FAILED(rule.result) || rule.null_result;
      }
    }
    return result;
  }

  std::string UniqueName(std::string name, size_t index) {
    for (const TextureEntry& e : textures) {
      if (e.name == name) {
        const size_t dot = name.find_last_of('.');
        const std::string suffix = "_" + std::to_string(index);
        name = dot == std::string::npos ? name + suffix : name.substr(0, dot) + suffix + name.substr(dot);
        break;
      }
    }
    return name;
  }
  int32_t OfTexture(const Texture* texture) {
    if (texture == nullptr) return 0;
    for (size_t i = 0; i < textures.size(); ++i) {
      if (textures[i].texture == texture) return static_cast<int32_t>(i + 1);
    }
    TextureEntry entry;
    entry.texture = texture;
    entry.name = UniqueName(texture->writer_name.empty() ? StripFolders(texture->file) : texture->writer_name,
                            textures.size() + 1);
    textures.push_back(entry);
    return static_cast<int32_t>(textures.size());
  }
  int32_t OfImage(const Image* image) {
    for (size_t i = 0; i < textures.size(); ++i) {
      if (textures[i].image == image) return static_cast<int32_t>(i + 1);
    }
    TextureEntry entry;
    entry.image = image;
    entry.name = UniqueName(StripFolders(image->file), textures.size() + 1);
    textures.push_back(entry);
    return static_cast<int32_t>(textures.size());
  }
  const Texture* MaterialTexture(int material) const {
    return material >= 0 ? model->materials[static_cast<size_t>(material)].texture.get() : nullptr;
  }
};

using Doc = std::shared_ptr<DocState>;

// ---- the object base ---------------------------------------------------------

class ObjectBase {
 public:
  ObjectBase(Doc doc, int64_t owner, const char* primary) : doc_(std::move(doc)), owner_(owner), primary_(primary) {}
  ObjectBase(const ObjectBase&) = delete;
  ObjectBase& operator=(const ObjectBase&) = delete;
  virtual ~ObjectBase() = default;

  // The interface pointer for an identifier, or null.
  virtual void* Find(const GUID& iid) = 0;

  HRESULT Query(const GUID& iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid == kIID_StandinObject) {
      Ref();
      *object = this;
      return S_OK;
    }
    Injection inj;
    if (doc_) {
      inj = doc_->Check(std::string(primary_) + ".QueryInterface", owner_, InterfaceName(iid));
      if (inj.stop) return inj.code;
    }
    void* found = Find(iid);
    if (found == nullptr) return E_NOINTERFACE;
    Ref();
    *object = found;
    return inj.Replace(S_OK);
  }
  uint32_t Ref() { return ++refs_; }
  uint32_t Unref() {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  Injection Check(const char* operation) { return doc_ ? doc_->Check(operation, owner_, nullptr) : Injection(); }
  const Doc& doc() const { return doc_; }
  const Model& model() const { return *doc_->model; }
  int64_t owner() const { return owner_; }

 private:
  Doc doc_;
  int64_t owner_;
  const char* primary_;
  std::atomic<uint32_t> refs_{1};
};

// Our object behind an interface pointer (null when it is none of ours).
template <class T>
T* Unwrap(IUnknown* object) {
  if (object == nullptr) return nullptr;
  void* found = nullptr;
  if (FAILED(object->QueryInterface(kIID_StandinObject, &found)) || found == nullptr) return nullptr;
  auto* base = static_cast<ObjectBase*>(found);
  T* result = dynamic_cast<T*>(base);
  base->Unref();  // the caller holds its own reference to the object
  return result;
}

#define STANDIN_IUNKNOWN                                                                     \
  HRESULT QueryInterface(const GUID& iid, void** object) override { return Query(iid, object); } \
  uint32_t AddRef() override { return Ref(); }                                               \
  uint32_t Release() override { return Unref(); }                                            \
  ObjectBase& Self() { return *this; }

// Every operation starts with the failure rules; INJECT returns at once when
// the call is to fail or to give nothing, FINISH puts in a chosen success code.
#define INJECT(operation)                          \
  const Injection inj_ = Self().Check(operation); \
  if (inj_.stop) return inj_.code
#define FINISH(hr) return inj_.Replace(hr)

#define CHECK_OUT(p) \
  if ((p) == nullptr) return E_POINTER

HRESULT GiveText(BSTR* out, const std::string& text) {
  *out = platform::AllocBstr(text);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// ---- forward factories ---------------------------------------------------------

ModelLayer* NewLayer(const Doc& doc, int index);
ModelMaterial* NewMaterial(const Doc& doc, int index);
ModelPoint* NewPoint(const Doc& doc, int64_t owner, const Vec3& p);
ModelBoundingBox* NewBox(const Doc& doc, int64_t owner, const Box& box);
ModelTransform* NewTransform(const Doc& doc, int64_t owner, const Matrix& m);
ModelFace* NewFace(const Doc& doc, const Face* face);
ModelEdge* NewEdge(const Doc& doc, const Edge* edge);
ModelImage* NewImage(const Doc& doc, const Image* image);
ModelGroup* NewGroup(const Doc& doc, const Group* group);
ModelComponentInstance* NewInstance(const Doc& doc, const Instance* instance);
ModelComponentDefinition* NewDefinition(const Doc& doc, int index);
IUnknown* NewAttribute(const Doc& doc, const Attribute* attribute);
AttributeEntry* NewEntry(const Doc& doc, int64_t owner, const Value* value);
ModelCamera* NewCamera(const Doc& doc, int64_t owner, const Camera& camera);

template <class I>
IUnknown* Unknown(I* p) {
  return p;  // every interface derives from IUnknown alone
}

// ---- parts shared by several objects ------------------------------------------

class Part {
 public:
  explicit Part(ObjectBase* self) : self_(self) {}
  ObjectBase& Self() { return *self_; }

 protected:
  ObjectBase* self_;
};

class EntityPart : public ModelEntity, protected Part {
 public:
  EntityPart(ObjectBase* self, int32_t id, std::string type_name) : Part(self), id_(id), type_name_(std::move(type_name)) {}
  using Part::Self;
  HRESULT GetEntityId(int32_t* id) override {
    CHECK_OUT(id);
    INJECT("ModelEntity.GetEntityId");
    *id = id_;
    FINISH(S_OK);
  }
  HRESULT GetTypeName(BSTR* type_name) override {
    CHECK_OUT(type_name);
    *type_name = nullptr;
    INJECT("ModelEntity.GetTypeName");
    FINISH(GiveText(type_name, type_name_));
  }

 private:
  int32_t id_;
  std::string type_name_;
};

class DisplayPart : public DisplayElement, protected Part {
 public:
  DisplayPart(ObjectBase* self, const EntityBase* entity, int material, std::function<Box()> box)
      : Part(self), entity_(entity), material_(material), box_(std::move(box)) {}
  using Part::Self;
  HRESULT IsVisible(int32_t* visible) override {
    CHECK_OUT(visible);
    INJECT("DisplayElement.IsVisible");
    *visible = entity_->visible ? 1 : 0;
    FINISH(S_OK);
  }
  HRESULT HasMaterial(int32_t* has_material) override {
    CHECK_OUT(has_material);
    INJECT("DisplayElement.HasMaterial");
    *has_material = material_ >= 0 ? 1 : 0;
    FINISH(S_OK);
  }
  HRESULT GetMaterial(ModelMaterial** material) override {
    CHECK_OUT(material);
    *material = nullptr;
    INJECT("DisplayElement.GetMaterial");
    if (material_ >= 0) *material = NewMaterial(self_->doc(), material_);
    FINISH(S_OK);
  }
  HRESULT GetLayer(ModelLayer** layer) override {
    CHECK_OUT(layer);
    *layer = nullptr;
    INJECT("DisplayElement.GetLayer");
    *layer = NewLayer(self_->doc(), entity_->layer);
    FINISH(S_OK);
  }
  HRESULT GetBoundingBox(ModelBoundingBox** box) override {
    CHECK_OUT(box);
    *box = nullptr;
    INJECT("DisplayElement.GetBoundingBox");
    *box = NewBox(self_->doc(), self_->owner(), box_());
    FINISH(S_OK);
  }

 private:
  const EntityBase* entity_;
  int material_;
  std::function<Box()> box_;
};

class CollectionObject;
ItemCollection* NewCollection(const Doc& doc, int64_t owner, std::vector<std::function<IUnknown*()>> items);

class ContainerPart : public EntityContainer, protected Part {
 public:
  ContainerPart(ObjectBase* self, const Container* container) : Part(self), container_(container) {}
  using Part::Self;
  HRESULT GetEdges(ItemCollection** edges) override {
    CHECK_OUT(edges);
    *edges = nullptr;
    INJECT("EntityContainer.GetEdges");
    *edges = Make(container_->edges, [](const Doc& d, const Edge* e) { return Unknown(NewEdge(d, e)); });
    FINISH(S_OK);
  }
  HRESULT GetFaces(ItemCollection** faces) override {
    CHECK_OUT(faces);
    *faces = nullptr;
    INJECT("EntityContainer.GetFaces");
    *faces = Make(container_->faces, [](const Doc& d, const Face* f) { return Unknown(NewFace(d, f)); });
    FINISH(S_OK);
  }
  HRESULT GetImages(ItemCollection** images) override {
    CHECK_OUT(images);
    *images = nullptr;
    INJECT("EntityContainer.GetImages");
    *images = Make(container_->images, [](const Doc& d, const Image* i) { return Unknown(NewImage(d, i)); });
    FINISH(S_OK);
  }
  HRESULT GetGroups(ItemCollection** groups) override {
    CHECK_OUT(groups);
    *groups = nullptr;
    INJECT("EntityContainer.GetGroups");
    *groups = Make(container_->groups, [](const Doc& d, const Group* g) { return Unknown(NewGroup(d, g)); });
    FINISH(S_OK);
  }
  HRESULT GetComponentInstances(ItemCollection** instances) override {
    CHECK_OUT(instances);
    *instances = nullptr;
    INJECT("EntityContainer.GetComponentInstances");
    *instances =
        Make(container_->instances, [](const Doc& d, const Instance* i) { return Unknown(NewInstance(d, i)); });
    FINISH(S_OK);
  }

 private:
  template <class T, class F>
  ItemCollection* Make(const std::vector<T>& list, F make) {
    std::vector<std::function<IUnknown*()>> items;
    const Doc doc = self_->doc();
    for (const T& entity : list) {
      const T* p = &entity;
      items.push_back([doc, p, make]() { return make(doc, p); });
    }
    return NewCollection(doc, self_->owner(), std::move(items));
  }
  const Container* container_;
};

class AttributesPart : public AttributeHolder, protected Part {
 public:
  AttributesPart(ObjectBase* self, const std::vector<Attribute>* attributes) : Part(self), attributes_(attributes) {}
  using Part::Self;
  HRESULT GetAttributes(ItemCollection** attributes) override {
    CHECK_OUT(attributes);
    *attributes = nullptr;
    INJECT("AttributeHolder.GetAttributes");
    std::vector<std::function<IUnknown*()>> items;
    const Doc doc = self_->doc();
    for (const Attribute& a : *attributes_) {
      const Attribute* p = &a;
      items.push_back([doc, p]() { return NewAttribute(doc, p); });
    }
    *attributes = NewCollection(doc, self_->owner(), std::move(items));
    FINISH(S_OK);
  }

 private:
  const std::vector<Attribute>* attributes_;
};

HRESULT SavePicture(const Picture& picture, const OLECHAR* path) {
  if (path == nullptr) return E_POINTER;
  return WritePngFile(platform::WideToNarrow(path), picture.width, picture.height, picture.Rgb()) ? S_OK : E_FAIL;
}

class ThumbnailPart : public ThumbnailSource, protected Part {
 public:
  ThumbnailPart(ObjectBase* self, const Picture* picture) : Part(self), picture_(picture) {}
  using Part::Self;
  HRESULT GetThumbnailSize(int32_t* width, int32_t* height) override {
    CHECK_OUT(width);
    CHECK_OUT(height);
    INJECT("ThumbnailSource.GetThumbnailSize");
    *width = picture_->width;
    *height = picture_->height;
    FINISH(S_OK);
  }
  HRESULT SaveThumbnail(const OLECHAR* path) override {
    INJECT("ThumbnailSource.SaveThumbnail");
    FINISH(SavePicture(*picture_, path));
  }

 private:
  const Picture* picture_;
};

// ---- small value objects ---------------------------------------------------------

class CollectionObject final : public ObjectBase, public ItemCollection {
 public:
  CollectionObject(Doc doc, int64_t owner, std::vector<std::function<IUnknown*()>> items)
      : ObjectBase(std::move(doc), owner, "ItemCollection"), items_(std::move(items)) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override { return iid == IID_IUnknown ? static_cast<ItemCollection*>(this) : nullptr; }
  HRESULT GetCount(int32_t* count) override {
    CHECK_OUT(count);
    INJECT("ItemCollection.GetCount");
    *count = static_cast<int32_t>(items_.size());
    FINISH(S_OK);
  }
  HRESULT GetItem(int32_t index, IUnknown** item) override {
    CHECK_OUT(item);
    *item = nullptr;
    INJECT("ItemCollection.GetItem");
    if (index < 0 || static_cast<size_t>(index) >= items_.size()) return DISP_E_BADINDEX;
    *item = items_[static_cast<size_t>(index)]();
    FINISH(S_OK);
  }

 private:
  std::vector<std::function<IUnknown*()>> items_;
};

ItemCollection* NewCollection(const Doc& doc, int64_t owner, std::vector<std::function<IUnknown*()>> items) {
  return new CollectionObject(doc, owner, std::move(items));
}

class PointObject final : public ObjectBase, public ModelPoint {
 public:
  PointObject(Doc doc, int64_t owner, const Vec3& p) : ObjectBase(std::move(doc), owner, "ModelPoint"), p_(p) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override { return iid == IID_IUnknown ? static_cast<ModelPoint*>(this) : nullptr; }
  HRESULT GetX(double* x) override { return Give("ModelPoint.GetX", x, p_.x); }
  HRESULT GetY(double* y) override { return Give("ModelPoint.GetY", y, p_.y); }
  HRESULT GetZ(double* z) override { return Give("ModelPoint.GetZ", z, p_.z); }

 private:
  HRESULT Give(const char* operation, double* out, double value) {
    CHECK_OUT(out);
    INJECT(operation);
    *out = value;
    FINISH(S_OK);
  }
  Vec3 p_;
};

ModelPoint* NewPoint(const Doc& doc, int64_t owner, const Vec3& p) { return new PointObject(doc, owner, p); }

// PointValue, VectorValue, or neither (a plain object), for option values.
class ValueObject final : public ObjectBase, public PointValue, public VectorValue {
 public:
  enum class Kind { kPoint, kVector, kPlain };
  ValueObject(Doc doc, int64_t owner, Kind kind, const Vec3& p)
      : ObjectBase(std::move(doc), owner, kind == Kind::kPoint ? "PointValue" : kind == Kind::kVector ? "VectorValue" : "IUnknown"),
        kind_(kind),
        p_(p) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override {
    if (iid == IID_IUnknown) return Primary();
    if (iid == IID_PointValue && kind_ == Kind::kPoint) return static_cast<PointValue*>(this);
    if (iid == IID_VectorValue && kind_ == Kind::kVector) return static_cast<VectorValue*>(this);
    return nullptr;
  }
  IUnknown* Primary() {
    return kind_ == Kind::kVector ? static_cast<IUnknown*>(static_cast<VectorValue*>(this))
                                  : static_cast<IUnknown*>(static_cast<PointValue*>(this));
  }
  HRESULT GetPoint(double* x, double* y, double* z) override { return Give("PointValue.GetPoint", x, y, z); }
  HRESULT GetVector(double* x, double* y, double* z) override { return Give("VectorValue.GetVector", x, y, z); }

 private:
  HRESULT Give(const char* operation, double* x, double* y, double* z) {
    CHECK_OUT(x);
    CHECK_OUT(y);
    CHECK_OUT(z);
    INJECT(operation);
    *x = p_.x, *y = p_.y, *z = p_.z;
    FINISH(S_OK);
  }
  Kind kind_;
  Vec3 p_;
};

class BoxObject final : public ObjectBase, public ModelBoundingBox {
 public:
  BoxObject(Doc doc, int64_t owner, const Box& box) : ObjectBase(std::move(doc), owner, "ModelBoundingBox"), box_(box) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override { return iid == IID_IUnknown ? static_cast<ModelBoundingBox*>(this) : nullptr; }
  HRESULT GetMinPoint(ModelPoint** point) override {
    CHECK_OUT(point);
    *point = nullptr;
    INJECT("ModelBoundingBox.GetMinPoint");
    *point = NewPoint(doc(), owner(), box_.empty ? Vec3{} : box_.min);
    FINISH(S_OK);
  }
  HRESULT GetMaxPoint(ModelPoint** point) override {
    CHECK_OUT(point);
    *point = nullptr;
    INJECT("ModelBoundingBox.GetMaxPoint");
    *point = NewPoint(doc(), owner(), box_.empty ? Vec3{} : box_.max);
    FINISH(S_OK);
  }

 private:
  Box box_;
};

ModelBoundingBox* NewBox(const Doc& doc, int64_t owner, const Box& box) { return new BoxObject(doc, owner, box); }

class TransformObject final : public ObjectBase, public ModelTransform {
 public:
  TransformObject(Doc doc, int64_t owner, const Matrix& m) : ObjectBase(std::move(doc), owner, "ModelTransform"), m_(m) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override { return iid == IID_IUnknown ? static_cast<ModelTransform*>(this) : nullptr; }
  HRESULT GetMatrix(double matrix[16]) override {
    CHECK_OUT(matrix);
    INJECT("ModelTransform.GetMatrix");
    for (int i = 0; i < 16; ++i) matrix[i] = m_.m[i];
    FINISH(S_OK);
  }

 private:
  Matrix m_;
};

ModelTransform* NewTransform(const Doc& doc, int64_t owner, const Matrix& m) { return new TransformObject(doc, owner, m); }

class CameraObject final : public ObjectBase, public ModelCamera {
 public:
  CameraObject(Doc doc, int64_t owner, const Camera& c) : ObjectBase(std::move(doc), owner, "ModelCamera"), c_(c) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override { return iid == IID_IUnknown ? static_cast<ModelCamera*>(this) : nullptr; }
  HRESULT GetEye(double* x, double* y, double* z) override { return Point("ModelCamera.GetEye", c_.eye, x, y, z); }
  HRESULT GetDirection(double* x, double* y, double* z) override {
    return Point("ModelCamera.GetDirection", c_.direction, x, y, z);
  }
  HRESULT GetUp(double* x, double* y, double* z) override { return Point("ModelCamera.GetUp", c_.up, x, y, z); }
  HRESULT GetTarget(double* x, double* y, double* z) override { return Point("ModelCamera.GetTarget", c_.target, x, y, z); }
  HRESULT IsParallel(int32_t* parallel) override { return Flag("ModelCamera.IsParallel", c_.parallel, parallel); }
  HRESULT GetNear(double* d) override { return Number("ModelCamera.GetNear", c_.near_distance, d); }
  HRESULT GetFar(double* d) override { return Number("ModelCamera.GetFar", c_.far_distance, d); }
  HRESULT GetFieldOfView(double* d) override { return Number("ModelCamera.GetFieldOfView", c_.fov, d); }
  HRESULT GetHeight(double* d) override { return Number("ModelCamera.GetHeight", c_.height, d); }
  HRESULT GetAspect(double* d) override { return Number("ModelCamera.GetAspect", c_.aspect, d); }
  HRESULT IsFieldOfViewHeight(int32_t* is_height) override {
    return Flag("ModelCamera.IsFieldOfViewHeight", c_.fov_is_height, is_height);
  }
  HRESULT GetImageWidth(double* d) override { return Number("ModelCamera.GetImageWidth", c_.image_width, d); }

 private:
  HRESULT Point(const char* operation, const Vec3& p, double* x, double* y, double* z) {
    CHECK_OUT(x);
    CHECK_OUT(y);
    CHECK_OUT(z);
    INJECT(operation);
    *x = p.x, *y = p.y, *z = p.z;
    FINISH(S_OK);
  }
  HRESULT Number(const char* operation, double value, double* out) {
    CHECK_OUT(out);
    INJECT(operation);
    *out = value;
    FINISH(S_OK);
  }
  HRESULT Flag(const char* operation, bool value, int32_t* out) {
    CHECK_OUT(out);
    INJECT(operation);
    *out = value ? 1 : 0;
    FINISH(S_OK);
  }
  Camera c_;
};

ModelCamera* NewCamera(const Doc& doc, int64_t owner, const Camera& camera) { return new CameraObject(doc, owner, camera); }

// ---- attributes and options -----------------------------------------------------

class EntryObject final : public ObjectBase, public AttributeEntry {
 public:
  EntryObject(Doc doc, int64_t owner, const Value* value) : ObjectBase(std::move(doc), owner, "AttributeEntry"), value_(value) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override {
    return iid == IID_IUnknown || iid == IID_AttributeEntry ? static_cast<AttributeEntry*>(this) : nullptr;
  }
  HRESULT GetKey(BSTR* key) override {
    CHECK_OUT(key);
    *key = nullptr;
    INJECT("AttributeEntry.GetKey");
    FINISH(GiveText(key, value_->key));
  }
  HRESULT GetValue(VARIANT* out) override {
    CHECK_OUT(out);
    INJECT("AttributeEntry.GetValue");
    VARIANT v;
    VariantInit(&v);
    using K = Value::Kind;
    switch (value_->kind) {
      case K::kEmpty: break;
      case K::kI2: v.vt = VT_I2, v.iVal = static_cast<int16_t>(value_->integer); break;
      case K::kI4: v.vt = VT_I4, v.lVal = static_cast<int32_t>(value_->integer); break;
      case K::kUI4: v.vt = VT_UI4, v.ulVal = static_cast<uint32_t>(value_->integer); break;
      case K::kI8: v.vt = VT_I8, v.llVal = value_->integer; break;
      case K::kR4: v.vt = VT_R4, v.fltVal = static_cast<float>(value_->number); break;
      case K::kR8: v.vt = VT_R8, v.dblVal = value_->number; break;
      case K::kBool: v.vt = VT_BOOL, v.boolVal = value_->flag ? VARIANT_TRUE : VARIANT_FALSE; break;
      case K::kDate: v.vt = VT_DATE, v.date = value_->number; break;
      case K::kBstr:
        v.vt = VT_BSTR;
        v.bstrVal = platform::AllocBstr(value_->text);
        if (v.bstrVal == nullptr) return E_OUTOFMEMORY;
        break;
      case K::kPoint:
      case K::kVector:
      case K::kObject: {
        const auto kind = value_->kind == K::kPoint    ? ValueObject::Kind::kPoint
                          : value_->kind == K::kVector ? ValueObject::Kind::kVector
                                                       : ValueObject::Kind::kPlain;
        v.vt = VT_UNKNOWN;
        v.punkVal = (new ValueObject(doc(), owner(), kind, value_->point))->Primary();
        break;
      }
      case K::kNullObject: v.vt = VT_UNKNOWN, v.punkVal = nullptr; break;
    }
    if (value_->byref || value_->array) {
      VariantClear(&v);  // nothing is handed out behind such a value
      v.vt = static_cast<VARTYPE>(VariantType() | (value_->byref ? VT_BYREF : 0) | (value_->array ? VT_ARRAY : 0));
      v.byref = nullptr;
    }
    *out = v;
    FINISH(S_OK);
  }

 private:
  VARTYPE VariantType() const {
    using K = Value::Kind;
    switch (value_->kind) {
      case K::kI2: return VT_I2;
      case K::kI4: return VT_I4;
      case K::kUI4: return VT_UI4;
      case K::kI8: return VT_I8;
      case K::kR4: return VT_R4;
      case K::kR8: return VT_R8;
      case K::kBool: return VT_BOOL;
      case K::kDate: return VT_DATE;
      case K::kBstr: return VT_BSTR;
      case K::kPoint:
      case K::kVector:
      case K::kObject:
      case K::kNullObject: return VT_UNKNOWN;
      case K::kEmpty: break;
    }
    return VT_EMPTY;
  }
  const Value* value_;
};

AttributeEntry* NewEntry(const Doc& doc, int64_t owner, const Value* value) { return new EntryObject(doc, owner, value); }

class EnumObject final : public ObjectBase, public IEnumVARIANT {
 public:
  EnumObject(Doc doc, int64_t owner, const std::vector<Value>* values, size_t position = 0)
      : ObjectBase(std::move(doc), owner, "IEnumVARIANT"), values_(values), position_(position) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override {
    return iid == IID_IUnknown || iid == IID_IEnumVARIANT ? static_cast<IEnumVARIANT*>(this) : nullptr;
  }
  HRESULT Next(uint32_t count, VARIANT* values, uint32_t* fetched) override {
    if (values == nullptr && count > 0) return E_POINTER;
    if (fetched != nullptr) *fetched = 0;
    INJECT("IEnumVARIANT.Next");
    uint32_t given = 0;
    for (; given < count; ++given) {
      VariantInit(&values[given]);
      if (position_ >= values_->size()) continue;
      values[given].vt = VT_UNKNOWN;
      values[given].punkVal = NewEntry(doc(), owner(), &(*values_)[position_++]);
    }
    given = 0;
    for (uint32_t i = 0; i < count; ++i) given += values[i].vt == VT_UNKNOWN ? 1 : 0;
    if (fetched != nullptr) *fetched = given;
    FINISH(given == count ? S_OK : S_FALSE);
  }
  HRESULT Skip(uint32_t count) override {
    INJECT("IEnumVARIANT.Skip");
    const size_t left = values_->size() - position_;
    position_ += count < left ? count : left;
    FINISH(count <= left ? S_OK : S_FALSE);
  }
  HRESULT Reset() override {
    INJECT("IEnumVARIANT.Reset");
    position_ = 0;
    FINISH(S_OK);
  }
  HRESULT Clone(IEnumVARIANT** copy) override {
    CHECK_OUT(copy);
    *copy = nullptr;
    INJECT("IEnumVARIANT.Clone");
    *copy = new EnumObject(doc(), owner(), values_, position_);
    FINISH(S_OK);
  }

 private:
  const std::vector<Value>* values_;
  size_t position_;
};

class DictionaryObject final : public ObjectBase, public NamedAttributeSet, public EntityPart {
 public:
  DictionaryObject(Doc doc, const Attribute* a)
      : ObjectBase(std::move(doc), a->id, "NamedAttributeSet"), EntityPart(this, a->id, "AttributeDictionary"), a_(a) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override {
    if (iid == IID_IUnknown || iid == IID_NamedAttributeSet) return static_cast<NamedAttributeSet*>(this);
    if (iid == IID_ModelEntity) return static_cast<ModelEntity*>(this);
    return nullptr;
  }
  HRESULT GetName(BSTR* name) override {
    CHECK_OUT(name);
    *name = nullptr;
    INJECT("NamedAttributeSet.GetName");
    FINISH(GiveText(name, a_->name));
  }
  HRESULT GetCount(int32_t* count) override {
    CHECK_OUT(count);
    INJECT("NamedAttributeSet.GetCount");
    *count = a_->count;
    FINISH(S_OK);
  }
  HRESULT GetEnumerator(IUnknown** enumerator) override {
    CHECK_OUT(enumerator);
    *enumerator = nullptr;
    INJECT("NamedAttributeSet.GetEnumerator");
    *enumerator = static_cast<IEnumVARIANT*>(new EnumObject(doc(), owner(), &a_->entries));
    FINISH(S_OK);
  }

 private:
  const Attribute* a_;
};

// A face-texture-coordinates attribute, or another kind known only by its
// type name.
class PlainAttributeObject final : public ObjectBase, public FaceUvAttribute, public EntityPart {
 public:
  PlainAttributeObject(Doc doc, const Attribute* a)
      : ObjectBase(std::move(doc), a->id, a->kind == Attribute::Kind::kFaceUv ? "FaceUvAttribute" : "ModelEntity"),
        EntityPart(this, a->id, a->kind == Attribute::Kind::kFaceUv ? "FaceTextureCoordsAttribute" : a->type_name),
        face_uv_(a->kind == Attribute::Kind::kFaceUv) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override {
    if (iid == IID_IUnknown) return Primary();
    if (iid == IID_FaceUvAttribute && face_uv_) return static_cast<FaceUvAttribute*>(this);
    if (iid == IID_ModelEntity) return static_cast<ModelEntity*>(this);
    return nullptr;
  }
  IUnknown* Primary() {
    return face_uv_ ? static_cast<IUnknown*>(static_cast<FaceUvAttribute*>(this))
                    : static_cast<IUnknown*>(static_cast<ModelEntity*>(this));
  }

 private:
  bool face_uv_;
};

IUnknown* NewAttribute(const Doc& doc, const Attribute* attribute) {
  if (attribute->kind == Attribute::Kind::kDictionary) {
    return static_cast<NamedAttributeSet*>(new DictionaryObject(doc, attribute));
  }
  return (new PlainAttributeObject(doc, attribute))->Primary();
}

class ProviderObject final : public ObjectBase, public OptionsProvider, public OptionList {
 public:
  ProviderObject(Doc doc, const OptionsProviderData* p) : ObjectBase(std::move(doc), kNoOwner, "OptionsProvider"), p_(p) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override {
    if (iid == IID_IUnknown) return static_cast<OptionsProvider*>(this);
    if (iid == IID_OptionList) return static_cast<OptionList*>(this);
    return nullptr;
  }
  HRESULT GetName(BSTR* name) override {
    CHECK_OUT(name);
    *name = nullptr;
    INJECT("OptionsProvider.GetName");
    FINISH(GiveText(name, p_->name));
  }
  HRESULT GetCount(int32_t* count) override {
    CHECK_OUT(count);
    INJECT("OptionList.GetCount");
    *count = static_cast<int32_t>(p_->options.size());
    FINISH(S_OK);
  }
  HRESULT GetOption(int32_t index, AttributeEntry** option) override {
    CHECK_OUT(option);
    *option = nullptr;
    INJECT("OptionList.GetOption");
    if (index < 0 || static_cast<size_t>(index) >= p_->options.size()) return DISP_E_BADINDEX;
    *option = NewEntry(doc(), owner(), &p_->options[static_cast<size_t>(index)]);
    FINISH(S_OK);
  }

 private:
  const OptionsProviderData* p_;
};

class OptionsManagerObject final : public ObjectBase, public OptionsManager {
 public:
  explicit OptionsManagerObject(Doc doc) : ObjectBase(std::move(doc), kNoOwner, "OptionsManager") {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override { return iid == IID_IUnknown ? static_cast<OptionsManager*>(this) : nullptr; }
  HRESULT GetProvider(VARIANT index, OptionsProvider** provider) override {
    CHECK_OUT(provider);
    *provider = nullptr;
    INJECT("OptionsManager.GetProvider");
    int64_t i;
    switch (index.vt) {
      case VT_I2: i = index.iVal; break;
      case VT_I4:
      case VT_INT: i = index.lVal; break;
      case VT_UI4:
      case VT_UINT: i = index.ulVal; break;
      default: return E_INVALIDARG;
    }
    if (i < 0 || static_cast<size_t>(i) >= model().options.size()) return DISP_E_BADINDEX;
    *provider = new ProviderObject(doc(), &model().options[static_cast<size_t>(i)]);
    FINISH(S_OK);
  }
  HRESULT GetCount(int32_t* count) override {
    CHECK_OUT(count);
    INJECT("OptionsManager.GetCount");
    *count = static_cast<int32_t>(model().options.size());
    FINISH(S_OK);
  }
};

// ---- layers, materials, textures ----------------------------------------------

class TextureObject final : public ObjectBase, public ModelTexture {
 public:
  TextureObject(Doc doc, int64_t owner, const Texture* t) : ObjectBase(std::move(doc), owner, "ModelTexture"), t_(t) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override { return iid == IID_IUnknown ? static_cast<ModelTexture*>(this) : nullptr; }
  HRESULT GetFileName(BSTR* name) override {
    CHECK_OUT(name);
    *name = nullptr;
    INJECT("ModelTexture.GetFileName");
    FINISH(GiveText(name, t_->file));
  }
  HRESULT GetWidth(double* width) override {
    CHECK_OUT(width);
    INJECT("ModelTexture.GetWidth");
    *width = t_->width;
    FINISH(S_OK);
  }
  HRESULT GetHeight(double* height) override {
    CHECK_OUT(height);
    INJECT("ModelTexture.GetHeight");
    *height = t_->height;
    FINISH(S_OK);
  }
  HRESULT SaveImage(const OLECHAR* path) override {
    INJECT("ModelTexture.SaveImage");
    FINISH(SavePicture(t_->picture, path));
  }

 private:
  const Texture* t_;
};

class MaterialObject final : public ObjectBase, public ModelMaterial, public EntityPart {
 public:
  MaterialObject(Doc doc, const Material* m)
      : ObjectBase(std::move(doc), m->id, "ModelMaterial"), EntityPart(this, m->id, "Material"), m_(m) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override {
    if (iid == IID_IUnknown) return static_cast<ModelMaterial*>(this);
    if (iid == IID_ModelEntity) return static_cast<ModelEntity*>(this);
    return nullptr;
  }
  HRESULT GetName(BSTR* name) override {
    CHECK_OUT(name);
    *name = nullptr;
    INJECT("ModelMaterial.GetName");
    FINISH(GiveText(name, m_->name));
  }
  HRESULT IsColor(int32_t* v) override { return Flag("ModelMaterial.IsColor", m_->is_color, v); }
  HRESULT IsTexture(int32_t* v) override { return Flag("ModelMaterial.IsTexture", m_->is_texture, v); }
  HRESULT GetColor(uint32_t* color) override {
    CHECK_OUT(color);
    INJECT("ModelMaterial.GetColor");
    *color = m_->color;
    FINISH(S_OK);
  }
  HRESULT GetTexture(ModelTexture** texture) override {
    CHECK_OUT(texture);
    *texture = nullptr;
    INJECT("ModelMaterial.GetTexture");
    if (m_->texture) *texture = new TextureObject(doc(), owner(), m_->texture.get());
    FINISH(S_OK);
  }
  HRESULT GetAlpha(double* alpha) override {
    CHECK_OUT(alpha);
    INJECT("ModelMaterial.GetAlpha");
    *alpha = m_->alpha;
    FINISH(S_OK);
  }
  HRESULT UsesAlpha(int32_t* v) override { return Flag("ModelMaterial.UsesAlpha", m_->uses_alpha, v); }

 private:
  HRESULT Flag(const char* operation, bool value, int32_t* out) {
    CHECK_OUT(out);
    INJECT(operation);
    *out = value ? 1 : 0;
    FINISH(S_OK);
  }
  const Material* m_;
};

ModelMaterial* NewMaterial(const Doc& doc, int index) {
  return new MaterialObject(doc, &doc->model->materials[static_cast<size_t>(index)]);
}

class LayerObject final : public ObjectBase, public ModelLayer, public EntityPart {
 public:
  LayerObject(Doc doc, const Layer* l) : ObjectBase(std::move(doc), l->id, "ModelLayer"), EntityPart(this, l->id, "Layer"), l_(l) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override {
    if (iid == IID_IUnknown) return static_cast<ModelLayer*>(this);
    if (iid == IID_ModelEntity) return static_cast<ModelEntity*>(this);
    return nullptr;
  }
  const Layer* layer() const { return l_; }
  HRESULT GetName(BSTR* name) override {
    CHECK_OUT(name);
    *name = nullptr;
    INJECT("ModelLayer.GetName");
    FINISH(GiveText(name, l_->name));
  }
  HRESULT IsVisible(int32_t* visible) override {
    CHECK_OUT(visible);
    INJECT("ModelLayer.IsVisible");
    *visible = l_->visible ? 1 : 0;
    FINISH(S_OK);
  }
  HRESULT GetColor(uint32_t* color) override {
    CHECK_OUT(color);
    INJECT("ModelLayer.GetColor");
    *color = l_->color;
    FINISH(S_OK);
  }
  HRESULT GetMaterial(ModelMaterial** material) override {
    CHECK_OUT(material);
    *material = nullptr;
    INJECT("ModelLayer.GetMaterial");
    if (l_->material >= 0) *material = NewMaterial(doc(), l_->material);
    FINISH(S_OK);
  }

 private:
  const Layer* l_;
};

ModelLayer* NewLayer(const Doc& doc, int index) { return new LayerObject(doc, &doc->model->layers[static_cast<size_t>(index)]); }

std::vector<std::function<IUnknown*()>> LayerItems(const Doc& doc, const std::vector<int>& indexes) {
  std::vector<std::function<IUnknown*()>> items;
  for (int index : indexes) items.push_back([doc, index]() { return Unknown(NewLayer(doc, index)); });
  return items;
}

// ---- pages ---------------------------------------------------------------------

class PageObject final : public ObjectBase, public ModelPage, public EntityPart {
 public:
  PageObject(Doc doc, const Page* p) : ObjectBase(std::move(doc), p->id, "ModelPage"), EntityPart(this, p->id, "Page"), p_(p) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override {
    if (iid == IID_IUnknown) return static_cast<ModelPage*>(this);
    if (iid == IID_ModelEntity) return static_cast<ModelEntity*>(this);
    return nullptr;
  }
  HRESULT GetName(BSTR* name) override {
    CHECK_OUT(name);
    *name = nullptr;
    INJECT("ModelPage.GetName");
    FINISH(GiveText(name, p_->name));
  }
  HRESULT GetCamera(ModelCamera** camera) override {
    CHECK_OUT(camera);
    *camera = nullptr;
    INJECT("ModelPage.GetCamera");
    if (p_->has_camera) *camera = NewCamera(doc(), owner(), p_->camera);
    FINISH(S_OK);
  }
  HRESULT UseCamera(int32_t* v) override { return Flag("ModelPage.UseCamera", p_->use_camera, v); }
  HRESULT UseRenderingOptions(int32_t* v) override {
    return Flag("ModelPage.UseRenderingOptions", p_->use_rendering_options, v);
  }
  HRESULT UseShadowInfo(int32_t* v) override { return Flag("ModelPage.UseShadowInfo", p_->use_shadow_info, v); }
  HRESULT UseSketchCS(int32_t* v) override { return Flag("ModelPage.UseSketchCS", p_->use_sketch_cs, v); }
  HRESULT UseHidden(int32_t* v) override { return Flag("ModelPage.UseHidden", p_->use_hidden, v); }
  HRESULT UseHiddenLayers(int32_t* v) override { return Flag("ModelPage.UseHiddenLayers", p_->use_hidden_layers, v); }
  HRESULT GetHiddenLayers(ItemCollection** layers) override {
    CHECK_OUT(layers);
    *layers = nullptr;
    INJECT("ModelPage.GetHiddenLayers");
    *layers = NewCollection(doc(), owner(), LayerItems(doc(), p_->hidden_layers));
    FINISH(S_OK);
  }

 private:
  HRESULT Flag(const char* operation, bool value, int32_t* out) {
    CHECK_OUT(out);
    INJECT(operation);
    *out = value ? 1 : 0;
    FINISH(S_OK);
  }
  const Page* p_;
};

// ---- component definitions, instances, groups, images -------------------------------

class DefinitionObject final : public ObjectBase,
                               public ModelComponentDefinition,
                               public EntityPart,
                               public ContainerPart,
                               public ThumbnailPart,
                               public AttributesPart {
 public:
  DefinitionObject(Doc doc, const Definition* d)
      : ObjectBase(std::move(doc), d->id, "ModelComponentDefinition"),
        EntityPart(this, d->id, "ComponentDefinition"),
        ContainerPart(this, &d->entities),
        ThumbnailPart(this, &d->thumbnail),
        AttributesPart(this, &d->attributes),
        d_(d) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override {
    if (iid == IID_IUnknown) return static_cast<ModelComponentDefinition*>(this);
    if (iid == IID_ModelEntity) return static_cast<ModelEntity*>(this);
    if (iid == IID_EntityContainer) return static_cast<EntityContainer*>(this);
    if (iid == IID_ThumbnailSource) return static_cast<ThumbnailSource*>(this);
    if (iid == IID_AttributeHolder) return static_cast<AttributeHolder*>(this);
    return nullptr;
  }
  HRESULT GetName(BSTR* name) override { return Text("ModelComponentDefinition.GetName", d_->name, name); }
  HRESULT GetGuid(BSTR* guid) override { return Text("ModelComponentDefinition.GetGuid", d_->guid, guid); }
  HRESULT IsInternal(int32_t* internal) override {
    CHECK_OUT(internal);
    INJECT("ModelComponentDefinition.IsInternal");
    *internal = d_->internal ? 1 : 0;
    FINISH(S_OK);
  }
  HRESULT GetPath(BSTR* path) override { return Text("ModelComponentDefinition.GetPath", d_->path, path); }
  HRESULT GetInsertionPoint(PointValue** point) override {
    CHECK_OUT(point);
    *point = nullptr;
    INJECT("ModelComponentDefinition.GetInsertionPoint");
    *point = new ValueObject(doc(), owner(), ValueObject::Kind::kPoint, d_->insertion_point);
    FINISH(S_OK);
  }

 private:
  HRESULT Text(const char* operation, const std::string& text, BSTR* out) {
    CHECK_OUT(out);
    *out = nullptr;
    INJECT(operation);
    FINISH(GiveText(out, text));
  }
  const Definition* d_;
};

ModelComponentDefinition* NewDefinition(const Doc& doc, int index) {
  return new DefinitionObject(doc, &doc->model->definitions[static_cast<size_t>(index)]);
}

class InstanceObject final : public ObjectBase,
                             public ModelComponentInstance,
                             public EntityPart,
                             public DisplayPart,
                             public AttributesPart {
 public:
  InstanceObject(Doc doc, const Instance* i)
      : ObjectBase(doc, i->id, "ModelComponentInstance"),
        EntityPart(this, i->id, "ComponentInstance"),
        DisplayPart(this, i, i->material, [doc, i]() { return InstanceBox(*doc->model, *i); }),
        AttributesPart(this, &i->attributes),
        i_(i) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override {
    if (iid == IID_IUnknown) return static_cast<ModelComponentInstance*>(this);
    if (iid == IID_ModelEntity) return static_cast<ModelEntity*>(this);
    if (iid == IID_DisplayElement) return static_cast<DisplayElement*>(this);
    if (iid == IID_AttributeHolder) return static_cast<AttributeHolder*>(this);
    return nullptr;
  }
  const Instance* instance() const { return i_; }
  HRESULT GetDefinition(ModelComponentDefinition** definition) override {
    CHECK_OUT(definition);
    *definition = nullptr;
    INJECT("ModelComponentInstance.GetDefinition");
    *definition = NewDefinition(doc(), i_->definition);
    FINISH(S_OK);
  }
  HRESULT GetTransform(ModelTransform** transform) override {
    CHECK_OUT(transform);
    *transform = nullptr;
    INJECT("ModelComponentInstance.GetTransform");
    *transform = NewTransform(doc(), owner(), i_->transform);
    FINISH(S_OK);
  }

 private:
  const Instance* i_;
};

ModelComponentInstance* NewInstance(const Doc& doc, const Instance* instance) { return new InstanceObject(doc, instance); }

class GroupObject final : public ObjectBase, public ModelGroup, public EntityPart, public DisplayPart, public ContainerPart {
 public:
  GroupObject(Doc doc, const Group* g)
      : ObjectBase(doc, g->id, "ModelGroup"),
        EntityPart(this, g->id, "Group"),
        DisplayPart(this, g, g->material, [doc, g]() { return GroupBox(*doc->model, *g); }),
        ContainerPart(this, g->entities.get()),
        g_(g) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override {
    if (iid == IID_IUnknown) return static_cast<ModelGroup*>(this);
    if (iid == IID_ModelEntity) return static_cast<ModelEntity*>(this);
    if (iid == IID_DisplayElement) return static_cast<DisplayElement*>(this);
    if (iid == IID_EntityContainer) return static_cast<EntityContainer*>(this);
    return nullptr;
  }
  const Group* group() const { return g_; }
  HRESULT GetName(BSTR* name) override {
    CHECK_OUT(name);
    *name = nullptr;
    INJECT("ModelGroup.GetName");
    FINISH(GiveText(name, g_->name));
  }
  HRESULT GetTransform(ModelTransform** transform) override {
    CHECK_OUT(transform);
    *transform = nullptr;
    INJECT("ModelGroup.GetTransform");
    *transform = NewTransform(doc(), owner(), g_->transform);
    FINISH(S_OK);
  }

 private:
  const Group* g_;
};

ModelGroup* NewGroup(const Doc& doc, const Group* group) { return new GroupObject(doc, group); }

class ImageObject final : public ObjectBase, public ModelImage, public EntityPart, public DisplayPart {
 public:
  ImageObject(Doc doc, const Image* i)
      : ObjectBase(doc, i->id, "ModelImage"),
        EntityPart(this, i->id, "Image"),
        DisplayPart(this, i, -1, [i]() { return ImageBox(*i); }),
        i_(i) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override {
    if (iid == IID_IUnknown) return static_cast<ModelImage*>(this);
    if (iid == IID_ModelEntity) return static_cast<ModelEntity*>(this);
    if (iid == IID_DisplayElement) return static_cast<DisplayElement*>(this);
    return nullptr;
  }
  const Image* image() const { return i_; }
  HRESULT GetTransform(ModelTransform** transform) override {
    CHECK_OUT(transform);
    *transform = nullptr;
    INJECT("ModelImage.GetTransform");
    *transform = NewTransform(doc(), owner(), i_->transform);
    FINISH(S_OK);
  }
  HRESULT GetFileName(BSTR* name) override {
    CHECK_OUT(name);
    *name = nullptr;
    INJECT("ModelImage.GetFileName");
    FINISH(GiveText(name, i_->file));
  }
  HRESULT GetWidth(double* v) override { return Number("ModelImage.GetWidth", i_->width, v); }
  HRESULT GetHeight(double* v) override { return Number("ModelImage.GetHeight", i_->height, v); }
  HRESULT GetPixelWidth(int32_t* v) override { return Integer("ModelImage.GetPixelWidth", i_->pixel_width, v); }
  HRESULT GetPixelHeight(int32_t* v) override { return Integer("ModelImage.GetPixelHeight", i_->pixel_height, v); }
  HRESULT GetRotation(double* v) override { return Number("ModelImage.GetRotation", i_->rotation, v); }
  HRESULT GetOrigin(ModelPoint** origin) override { return Point("ModelImage.GetOrigin", i_->origin, origin); }
  HRESULT GetNormal(ModelPoint** normal) override { return Point("ModelImage.GetNormal", i_->normal, normal); }

 private:
  HRESULT Number(const char* operation, double value, double* out) {
    CHECK_OUT(out);
    INJECT(operation);
    *out = value;
    FINISH(S_OK);
  }
  HRESULT Integer(const char* operation, int32_t value, int32_t* out) {
    CHECK_OUT(out);
    INJECT(operation);
    *out = value;
    FINISH(S_OK);
  }
  HRESULT Point(const char* operation, const Vec3& p, ModelPoint** out) {
    CHECK_OUT(out);
    *out = nullptr;
    INJECT(operation);
    *out = NewPoint(doc(), owner(), p);
    FINISH(S_OK);
  }
  const Image* i_;
};

ModelImage* NewImage(const Doc& doc, const Image* image) { return new ImageObject(doc, image); }

// ---- faces, meshes, edges ---------------------------------------------------------

class MeshObject final : public ObjectBase, public FaceMesh {
 public:
  MeshObject(Doc doc, const Face* f, bool normals)
      : ObjectBase(std::move(doc), f->id, "FaceMesh"), mesh_(&f->mesh), normals_(normals) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override { return iid == IID_IUnknown ? static_cast<FaceMesh*>(this) : nullptr; }
  HRESULT GetPolygonCount(int32_t* count) override {
    CHECK_OUT(count);
    INJECT("FaceMesh.GetPolygonCount");
    *count = static_cast<int32_t>(mesh_->polygons.size());
    FINISH(S_OK);
  }
  HRESULT GetNormal(int32_t point_index, ModelPoint** normal) override {
    CHECK_OUT(normal);
    *normal = nullptr;
    INJECT("FaceMesh.GetNormal");
    if (!normals_) return E_FAIL;
    if (point_index < 1 || static_cast<size_t>(point_index) > mesh_->normals.size()) return E_INVALIDARG;
    *normal = NewPoint(doc(), owner(), mesh_->normals[static_cast<size_t>(point_index - 1)]);
    FINISH(S_OK);
  }
  HRESULT GetPolygonPointCount(int32_t polygon, int32_t* count) override {
    CHECK_OUT(count);
    INJECT("FaceMesh.GetPolygonPointCount");
    if (!ValidPolygon(polygon)) return E_INVALIDARG;
    *count = static_cast<int32_t>(mesh_->polygons[static_cast<size_t>(polygon - 1)].size());
    FINISH(S_OK);
  }
  HRESULT GetPolygonPointIndex(int32_t polygon, int32_t corner, int32_t* point_index) override {
    CHECK_OUT(point_index);
    INJECT("FaceMesh.GetPolygonPointIndex");
    if (!ValidCorner(polygon, corner)) return E_INVALIDARG;
    *point_index = Corner(polygon, corner);
    FINISH(S_OK);
  }
  HRESULT GetPolygonPoint(int32_t polygon, int32_t corner, ModelPoint** point) override {
    CHECK_OUT(point);
    *point = nullptr;
    INJECT("FaceMesh.GetPolygonPoint");
    if (!ValidCorner(polygon, corner)) return E_INVALIDARG;
    *point = NewPoint(doc(), owner(), mesh_->points[static_cast<size_t>(Corner(polygon, corner) - 1)]);
    FINISH(S_OK);
  }

 private:
  bool ValidPolygon(int32_t polygon) const {
    return polygon >= 1 && static_cast<size_t>(polygon) <= mesh_->polygons.size();
  }
  bool ValidCorner(int32_t polygon, int32_t corner) const {
    return ValidPolygon(polygon) && corner >= 1 &&
           static_cast<size_t>(corner) <= mesh_->polygons[static_cast<size_t>(polygon - 1)].size();
  }
  int32_t Corner(int32_t polygon, int32_t corner) const {
    return mesh_->polygons[static_cast<size_t>(polygon - 1)][static_cast<size_t>(corner - 1)];
  }
  const Mesh* mesh_;
  bool normals_;
};

class UvHelperObject final : public ObjectBase, public FaceUvHelper {
 public:
  UvHelperObject(Doc doc, const Face* f) : ObjectBase(std::move(doc), f->id, "FaceUvHelper"), f_(f) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override { return iid == IID_IUnknown ? static_cast<FaceUvHelper*>(this) : nullptr; }
  HRESULT GetFrontUVQ(double x, double y, double z, double* u, double* v, double* q) override {
    return Uvq("FaceUvHelper.GetFrontUVQ", f_->front_uv, f_->front_material, Vec3{x, y, z}, u, v, q);
  }
  HRESULT GetBackUVQ(double x, double y, double z, double* u, double* v, double* q) override {
    return Uvq("FaceUvHelper.GetBackUVQ", f_->back_uv, f_->back_material, Vec3{x, y, z}, u, v, q);
  }

 private:
  HRESULT Uvq(const char* operation, const UvMap& map, int material, const Vec3& p, double* u, double* v, double* q) {
    CHECK_OUT(u);
    CHECK_OUT(v);
    CHECK_OUT(q);
    INJECT(operation);
    double uu = Dot(p - map.origin, map.u_axis);
    double vv = Dot(p - map.origin, map.v_axis);
    // A side with a texture of its own gives texture units; otherwise inches.
    if (const Texture* t = doc()->MaterialTexture(material)) {
      if (t->width != 0) uu /= t->width;
      if (t->height != 0) vv /= t->height;
    }
    *u = uu, *v = vv, *q = 1.0;
    FINISH(S_OK);
  }
  const Face* f_;
};

class FaceObject final : public ObjectBase, public ModelFace, public EntityPart, public DisplayPart {
 public:
  FaceObject(Doc doc, const Face* f)
      : ObjectBase(std::move(doc), f->id, "ModelFace"),
        EntityPart(this, f->id, "Face"),
        DisplayPart(this, f, f->front_material, [f]() { return FaceBox(*f); }),
        f_(f) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override {
    if (iid == IID_IUnknown) return static_cast<ModelFace*>(this);
    if (iid == IID_ModelEntity) return static_cast<ModelEntity*>(this);
    if (iid == IID_DisplayElement) return static_cast<DisplayElement*>(this);
    return nullptr;
  }
  const Face* face() const { return f_; }
  HRESULT GetMesh(int32_t flags, FaceUvHelper* /*uv_helper*/, FaceMesh** mesh) override {
    return MakeMesh("ModelFace.GetMesh", flags, mesh);
  }
  HRESULT GetBackMaterial(ModelMaterial** material) override {
    return GiveMaterial("ModelFace.GetBackMaterial", f_->back_material, material);
  }
  HRESULT GetFrontMaterial(ModelMaterial** material) override {
    return GiveMaterial("ModelFace.GetFrontMaterial", f_->front_material, material);
  }
  HRESULT GetUvHelper(int32_t /*front_textured*/, int32_t /*back_textured*/, TextureWriterAccess* /*access*/,
                      int32_t /*texture_index*/, FaceUvHelper** helper) override {
    CHECK_OUT(helper);
    *helper = nullptr;
    INJECT("ModelFace.GetUvHelper");
    *helper = new UvHelperObject(doc(), f_);
    FINISH(S_OK);
  }
  HRESULT GetTexturedMesh(int32_t flags, FaceUvHelper* /*uv_helper*/, FaceMesh** mesh) override {
    return MakeMesh("ModelFace.GetTexturedMesh", flags, mesh);
  }

 private:
  HRESULT MakeMesh(const char* operation, int32_t flags, FaceMesh** mesh) {
    CHECK_OUT(mesh);
    *mesh = nullptr;
    INJECT(operation);
    *mesh = new MeshObject(doc(), f_, (flags & kMeshNormals) != 0);
    FINISH(S_OK);
  }
  HRESULT GiveMaterial(const char* operation, int material, ModelMaterial** out) {
    CHECK_OUT(out);
    *out = nullptr;
    INJECT(operation);
    if (material >= 0) *out = NewMaterial(doc(), material);
    FINISH(S_OK);
  }
  const Face* f_;
};

ModelFace* NewFace(const Doc& doc, const Face* face) { return new FaceObject(doc, face); }

class EdgeObject final : public ObjectBase, public ModelEdge, public EntityPart, public DisplayPart {
 public:
  EdgeObject(Doc doc, const Edge* e)
      : ObjectBase(std::move(doc), e->id, "ModelEdge"),
        EntityPart(this, e->id, "Edge"),
        DisplayPart(this, e, -1, [e]() { return EdgeBox(*e); }),
        e_(e) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override {
    if (iid == IID_IUnknown) return static_cast<ModelEdge*>(this);
    if (iid == IID_ModelEntity) return static_cast<ModelEntity*>(this);
    if (iid == IID_DisplayElement) return static_cast<DisplayElement*>(this);
    return nullptr;
  }
  HRESULT IsSmooth(int32_t* v) override { return Flag("ModelEdge.IsSmooth", e_->smooth, v); }
  HRESULT IsSoft(int32_t* v) override { return Flag("ModelEdge.IsSoft", e_->soft, v); }
  HRESULT GetStartPoint(ModelPoint** point) override { return Point("ModelEdge.GetStartPoint", e_->start, point); }
  HRESULT GetEndPoint(ModelPoint** point) override { return Point("ModelEdge.GetEndPoint", e_->end, point); }
  HRESULT GetFaces(ItemCollection** faces) override {
    CHECK_OUT(faces);
    *faces = nullptr;
    INJECT("ModelEdge.GetFaces");
    std::vector<std::function<IUnknown*()>> items;
    const Doc d = doc();
    for (const Face* f : e_->faces) items.push_back([d, f]() { return Unknown(NewFace(d, f)); });
    *faces = NewCollection(d, owner(), std::move(items));
    FINISH(S_OK);
  }

 private:
  HRESULT Flag(const char* operation, bool value, int32_t* out) {
    CHECK_OUT(out);
    INJECT(operation);
    *out = value ? 1 : 0;
    FINISH(S_OK);
  }
  HRESULT Point(const char* operation, const Vec3& p, ModelPoint** out) {
    CHECK_OUT(out);
    *out = nullptr;
    INJECT(operation);
    *out = NewPoint(doc(), owner(), p);
    FINISH(S_OK);
  }
  const Edge* e_;
};

ModelEdge* NewEdge(const Doc& doc, const Edge* edge) { return new EdgeObject(doc, edge); }

// ---- the texture writer --------------------------------------------------------

class TextureWriterObject final : public ObjectBase, public TextureWriter, public TextureWriterAccess {
 public:
  explicit TextureWriterObject(Doc doc) : ObjectBase(std::move(doc), kNoOwner, "TextureWriter") {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override {
    if (iid == IID_IUnknown || iid == IID_TextureWriter) return static_cast<TextureWriter*>(this);
    if (iid == IID_TextureWriterAccess) return static_cast<TextureWriterAccess*>(this);
    return nullptr;
  }
  HRESULT LoadFaceTexture(ModelFace* face, int32_t front, int32_t* index) override {
    CHECK_OUT(index);
    INJECT("TextureWriter.LoadFaceTexture");
    const FaceObject* f = Unwrap<FaceObject>(face);
    if (f == nullptr) return E_INVALIDARG;
    *index = doc()->OfTexture(doc()->MaterialTexture(front ? f->face()->front_material : f->face()->back_material));
    FINISH(S_OK);
  }
  HRESULT LoadImageTexture(ModelImage* image, int32_t* index) override {
    CHECK_OUT(index);
    INJECT("TextureWriter.LoadImageTexture");
    const ImageObject* i = Unwrap<ImageObject>(image);
    if (i == nullptr) return E_INVALIDARG;
    *index = i->image()->has_texture ? doc()->OfImage(i->image()) : 0;
    FINISH(S_OK);
  }
  HRESULT LoadInstanceTexture(ModelEntity* instance, int32_t* index) override {
    CHECK_OUT(index);
    INJECT("TextureWriter.LoadInstanceTexture");
    const InstanceObject* i = Unwrap<InstanceObject>(instance);
    if (i == nullptr) return E_INVALIDARG;
    *index = doc()->OfTexture(doc()->MaterialTexture(i->instance()->material));
    FINISH(S_OK);
  }
  HRESULT GetTextureCount(int32_t* count) override {
    CHECK_OUT(count);
    INJECT("TextureWriter.GetTextureCount");
    *count = static_cast<int32_t>(doc()->textures.size());
    FINISH(S_OK);
  }
  HRESULT GetTextureFileName(int32_t index, BSTR* file_name) override {
    CHECK_OUT(file_name);
    *file_name = nullptr;
    INJECT("TextureWriter.GetTextureFileName");
    if (!ValidIndex(index)) return E_INVALIDARG;
    FINISH(GiveText(file_name, doc()->textures[static_cast<size_t>(index - 1)].name));
  }
  HRESULT WriteAllTextures(const OLECHAR* folder, int32_t /*flags*/) override {
    if (folder == nullptr) return E_POINTER;
    INJECT("TextureWriter.WriteAllTextures");
    const std::string narrow = platform::WideToNarrow(folder);
    if (!IsFolder(narrow)) return E_FAIL;
    HRESULT hr = S_OK;
    for (const TextureEntry& e : doc()->textures) {
      const Picture& p = e.picture();
      if (!WritePngFile(JoinFolder(narrow, e.name), p.width, p.height, p.Rgb())) hr = E_FAIL;
    }
    FINISH(hr);
  }
  HRESULT WriteTexture(int32_t index, const OLECHAR* path) override {
    if (path == nullptr) return E_POINTER;
    INJECT("TextureWriter.WriteTexture");
    if (!ValidIndex(index)) return E_INVALIDARG;
    FINISH(SavePicture(doc()->textures[static_cast<size_t>(index - 1)].picture(), path));
  }
  HRESULT LoadGroupTexture(ModelGroup* group, int32_t* index) override {
    CHECK_OUT(index);
    INJECT("TextureWriter.LoadGroupTexture");
    const GroupObject* g = Unwrap<GroupObject>(group);
    if (g == nullptr) return E_INVALIDARG;
    *index = doc()->OfTexture(doc()->MaterialTexture(g->group()->material));
    FINISH(S_OK);
  }
  HRESULT LoadLayerTexture(ModelLayer* layer, int32_t* index) override {
    CHECK_OUT(index);
    INJECT("TextureWriter.LoadLayerTexture");
    const LayerObject* l = Unwrap<LayerObject>(layer);
    if (l == nullptr) return E_INVALIDARG;
    *index = doc()->OfTexture(doc()->MaterialTexture(l->layer()->material));
    FINISH(S_OK);
  }

 private:
  bool ValidIndex(int32_t index) const { return index >= 1 && static_cast<size_t>(index) <= doc()->textures.size(); }
};

// ---- the view, the host, the document, the application ----------------------------

class ViewObject final : public ObjectBase, public ModelView {
 public:
  explicit ViewObject(Doc doc) : ObjectBase(std::move(doc), kNoOwner, "ModelView") {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override { return iid == IID_IUnknown ? static_cast<ModelView*>(this) : nullptr; }
  HRESULT GetViewSize(int32_t* width, int32_t* height) override {
    CHECK_OUT(width);
    CHECK_OUT(height);
    INJECT("ModelView.GetViewSize");
    *width = model().view_width;
    *height = model().view_height;
    FINISH(S_OK);
  }
};

class HostObject final : public ObjectBase, public DocumentHost, public ViewProvider {
 public:
  explicit HostObject(Doc doc) : ObjectBase(std::move(doc), kNoOwner, "DocumentHost") {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override {
    if (iid == IID_IUnknown) return static_cast<DocumentHost*>(this);
    if (iid == IID_ViewProvider) return static_cast<ViewProvider*>(this);
    return nullptr;
  }
  HRESULT GetTextureWriter(IUnknown** writer) override {
    CHECK_OUT(writer);
    *writer = nullptr;
    INJECT("DocumentHost.GetTextureWriter");
    *writer = static_cast<TextureWriter*>(new TextureWriterObject(doc()));
    FINISH(S_OK);
  }
  HRESULT GetCurrentView(ModelView** view) override {
    CHECK_OUT(view);
    *view = nullptr;
    INJECT("ViewProvider.GetCurrentView");
    if (model().has_view) *view = new ViewObject(doc());
    FINISH(S_OK);
  }
};

class DocumentObject final : public ObjectBase,
                             public ModelDocument,
                             public ContainerPart,
                             public ThumbnailPart,
                             public AttributesPart {
 public:
  explicit DocumentObject(const Doc& doc)
      : ObjectBase(doc, kNoOwner, "ModelDocument"),
        ContainerPart(this, &doc->model->entities),
        ThumbnailPart(this, &doc->model->thumbnail),
        AttributesPart(this, &doc->model->attributes) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override {
    if (iid == IID_IUnknown) return static_cast<ModelDocument*>(this);
    if (iid == IID_EntityContainer) return static_cast<EntityContainer*>(this);
    if (iid == IID_AttributeHolder) return static_cast<AttributeHolder*>(this);
    if (iid == IID_ThumbnailSource && model().has_thumbnail) return static_cast<ThumbnailSource*>(this);
    return nullptr;
  }
  HRESULT GetDocumentHost(DocumentHost** host) override {
    CHECK_OUT(host);
    *host = nullptr;
    INJECT("ModelDocument.GetDocumentHost");
    *host = new HostObject(doc());
    FINISH(S_OK);
  }
  HRESULT GetMaterials(ItemCollection** materials) override {
    CHECK_OUT(materials);
    *materials = nullptr;
    INJECT("ModelDocument.GetMaterials");
    std::vector<std::function<IUnknown*()>> items;
    const Doc d = doc();
    for (size_t i = 0; i < model().materials.size(); ++i) {
      const int index = static_cast<int>(i);
      items.push_back([d, index]() { return Unknown(NewMaterial(d, index)); });
    }
    *materials = NewCollection(d, owner(), std::move(items));
    FINISH(S_OK);
  }
  HRESULT GetLayers(ItemCollection** layers) override {
    CHECK_OUT(layers);
    *layers = nullptr;
    INJECT("ModelDocument.GetLayers");
    std::vector<int> all;
    for (size_t i = 0; i < model().layers.size(); ++i) all.push_back(static_cast<int>(i));
    *layers = NewCollection(doc(), owner(), LayerItems(doc(), all));
    FINISH(S_OK);
  }
  HRESULT GetOptionsManager(OptionsManager** options) override {
    CHECK_OUT(options);
    *options = nullptr;
    INJECT("ModelDocument.GetOptionsManager");
    *options = new OptionsManagerObject(doc());
    FINISH(S_OK);
  }
  HRESULT GetComponentDefinitions(ItemCollection** definitions) override {
    CHECK_OUT(definitions);
    *definitions = nullptr;
    INJECT("ModelDocument.GetComponentDefinitions");
    std::vector<std::function<IUnknown*()>> items;
    const Doc d = doc();
    for (size_t i = 0; i < model().definitions.size(); ++i) {
      const int index = static_cast<int>(i);
      items.push_back([d, index]() { return Unknown(NewDefinition(d, index)); });
    }
    *definitions = NewCollection(d, owner(), std::move(items));
    FINISH(S_OK);
  }
  HRESULT GetCamera(ModelCamera** camera) override {
    CHECK_OUT(camera);
    *camera = nullptr;
    INJECT("ModelDocument.GetCamera");
    if (model().has_camera) *camera = NewCamera(doc(), owner(), model().camera);
    FINISH(S_OK);
  }
  HRESULT GetPages(ItemCollection** pages) override {
    CHECK_OUT(pages);
    *pages = nullptr;
    INJECT("ModelDocument.GetPages");
    std::vector<std::function<IUnknown*()>> items;
    const Doc d = doc();
    for (const Page& page : model().pages) {
      const Page* p = &page;
      items.push_back([d, p]() { return Unknown(static_cast<ModelPage*>(new PageObject(d, p))); });
    }
    *pages = NewCollection(d, owner(), std::move(items));
    FINISH(S_OK);
  }
};

class ApplicationObject final : public ObjectBase, public ReaderApplication {
 public:
  ApplicationObject() : ObjectBase(nullptr, kNoOwner, "ReaderApplication") {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override {
    return iid == IID_IUnknown || iid == IID_ReaderApplication ? static_cast<ReaderApplication*>(this) : nullptr;
  }
  HRESULT OpenModel(const OLECHAR* path, ModelDocument** document) override {
    CHECK_OUT(document);
    *document = nullptr;
    if (path == nullptr) return E_POINTER;
    const std::string narrow = platform::WideToNarrow(path);
    std::string error;
    HRESULT code = E_FAIL;
    auto model = LoadModel(narrow, &error, &code);
    if (model == nullptr) {
      std::fprintf(stderr, "VMK_SketchUpReader_60: %s\n", error.c_str());
      return code;
    }
    auto state = std::make_shared<DocState>();
    state->calls.assign(model->failures.size(), 0);
    state->model = std::move(model);
    const Injection inj = state->Check("ReaderApplication.OpenModel", kNoOwner, nullptr);
    if (inj.stop) return inj.code;
    *document = new DocumentObject(state);
    return inj.Replace(S_OK);
  }
};

}  // namespace

IUnknown* NewApplication() { return static_cast<ReaderApplication*>(new ApplicationObject()); }

}  // namespace skp_standin
