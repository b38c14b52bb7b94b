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
#include <string_view>
#include <vector>

#include "platform/paths.h"
#include "standins/skp_reader/model.h"
#include "standins/skp_reader/png_writer.h"

namespace skp_standin {

namespace {

// Asked of any object to find our own implementation behind an interface
// pointer that a caller hands back (texture writer arguments).
// {6F0C2A51-9D3E-4B7A-8E21-5C4D3B2A1908}
constexpr GUID kIID_StandinObject = {0x6F0C2A51, 0x9D3E, 0x4B7A, {0x8E, 0x21, 0x5C, 0x4D, 0x3B, 0x2A, 0x19, 0x08}};

// Owner of objects that belong to no single entity, such as the document, its host and the
// options. Rule ids are 32-bit, so this 64-bit minimum equals none of them, and a failure rule
// with an id never matches such an object.
constexpr int64_t kNoOwner = INT64_MIN;

// Turns an identifier into the name that QueryInterface failure rules use. Identifiers are
// compared by value, not by address. One outside the table gives "": a rule that names an
// interface then does not match, while a rule without an interface name still does. An interface
// added to some Find needs a row here before a rule can name it.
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

bool IsFolder(const std::string& path) {
  // stat follows symbolic links, so a link to a folder counts as one; a path that does not exist
  // or cannot be examined gives false.
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Adds a slash where the folder does not end in a separator: "out" and "a.png" give "out/a.png",
// and "out/" gives the same. A trailing backslash also counts as a separator.
std::string JoinFolder(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  const char last = folder.back();
  return (last == '/' || last == '\\') ? folder + name : folder + "/" + name;
}

// ---- the document state and failure rules ---------------------------------

struct Injection {
  // A rule picked this call. With `hit` but not `stop`, the operation does its normal work and at
  // the end only its success code is exchanged for `code`.
  bool hit = false;
  bool stop = false;  // the call returns `code` at once
  HRESULT code = S_OK;
  // A failure of the operation itself wins over the rule: with S_FALSE as `code`, S_OK becomes
  // S_FALSE but E_INVALIDARG stays E_INVALIDARG.
  HRESULT Replace(HRESULT normal) const { return hit && SUCCEEDED(normal) ? code : normal; }
};

// One picture known to the texture writer, from a material's texture or from an image entity. One
// of the two pointers must be set, since picture() goes to `image` whenever `texture` is null.
// Both point into the model and own nothing.
struct TextureEntry {
  const Texture* texture = nullptr;
  const Image* image = nullptr;
  std::string name;
  const Picture& picture() const { return texture ? texture->picture : image->picture; }
};

// What all objects of one opened document share: the model, which stays as loaded, and two things
// that change during use, the rule counters and the texture list. Objects hold it by shared
// pointer, and it holds no objects back, so no cycle keeps it alive.
struct DocState {
  std::unique_ptr<Model> model;
  // One counter per rule, in the order of model->failures. Check indexes it without testing the
  // size, so OpenModel sizes it before the first Check.
  std::vector<int64_t> calls;  // per failure rule
  // Callers hold positions in this list as texture numbers counted from 1, with 0 meaning no
  // texture. Entries are therefore appended and not removed or reordered: a change of order would
  // make numbers already given out name other pictures.
  std::vector<TextureEntry> textures;  // index i + 1

  // Finds the rule that applies to this call. `owner` is the id of the entity the object stands
  // for, or kNoOwner. `interface_name` is null for ordinary operations and the name of the
  // requested interface for QueryInterface.
  Injection Check(std::string_view operation, int64_t owner, const char* interface_name) {
    Injection result;
    for (size_t r = 0; r < model->failures.size(); ++r) {
      const FailureRule& rule = model->failures[r];
      if (rule.operation != operation) continue;
      // For ordinary operations the pointer is null and the rule's interface name is not looked
      // at; for QueryInterface an empty name in the rule fits each interface.
      if (interface_name != nullptr && !rule.interface_name.empty() && rule.interface_name != interface_name) continue;
      if (rule.has_id && owner != rule.id) continue;
      // Counted for each matching rule, even when an earlier rule has already decided the call.
      // Stopping at the first hit would make the later rules' call numbers fall behind.
      const int64_t n = ++calls[r];
      // `call` 0 picks each matching call and ignores `times`. With call 3 and times 2, n = 3 and
      // n = 4 are picked (differences 0 and 1), n = 5 is not (difference 2). Subtracting after the
      // n >= call test avoids the sum call + times, which could overflow for large values.
      const bool picked = rule.call == 0 || (n >= rule.call && n - rule.call < rule.times);
      // The first picked rule in file order decides; later ones are still counted but change
      // nothing.
      if (picked && !result.hit) {
        result.hit = true;
        result.code = rule.result;
        // A success code with `null_result` stops the call as well: the caller then sees success
        // but gets no object or text.
        result.stop = FAILED(rule.result) || rule.null_result;
      }
    }
    return result;
  }

  // Changes a name that an entry already carries by putting the entry's number before the last
  // dot: with index 3, "wood.png" becomes "wood_3.png" and "wood" becomes "wood_3". A name not yet
  // in the list is returned as it came.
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
  // Gives the number of a texture, adding it on first use. Entries are matched by address, so two
  // materials with equal but separate textures get two numbers, while loading the same material
  // again gives the same number. Null, a material without a texture, gives 0 and adds nothing.
  int32_t OfTexture(const Texture* texture) {
    if (texture == nullptr) return 0;
    for (size_t i = 0; i < textures.size(); ++i) {
      if (textures[i].texture == texture) return static_cast<int32_t>(i + 1);
    }
    TextureEntry entry;
    entry.texture = texture;
    // Names from the model become file names in the writer's folder: their
    // file part only, and none for "." and "..".
    entry.name = UniqueName(platform::FileNameWithin(texture->writer_name.empty() ? texture->file
                                                                                  : texture->writer_name),
                            textures.size() + 1);
    textures.push_back(entry);
    return static_cast<int32_t>(textures.size());
  }
  // The same for an image entity, which must not be null: entries made from textures have a null
  // `image`, so a null argument would match one of those.
  int32_t OfImage(const Image* image) {
    for (size_t i = 0; i < textures.size(); ++i) {
      if (textures[i].image == image) return static_cast<int32_t>(i + 1);
    }
    TextureEntry entry;
    entry.image = image;
    entry.name = UniqueName(platform::FileNameWithin(image->file), textures.size() + 1);
    textures.push_back(entry);
    return static_cast<int32_t>(textures.size());
  }
  // Null both for a negative index (no material) and for a material without a texture. Other
  // indexes are used unchecked and must lie within the model's materials.
  const Texture* MaterialTexture(int material) const {
    return material >= 0 ? model->materials[static_cast<size_t>(material)].texture.get() : nullptr;
  }
};

using Doc = std::shared_ptr<DocState>;

// The items of a collection, each made when it is asked for.
using ItemMakers = std::vector<std::function<IUnknown*()>>;

ItemCollection* NewCollection(const Doc& doc, int64_t owner, ItemMakers items);

// The caller owns the string put in *out. A null from AllocBstr is reported as out of memory, and
// Replace keeps that failure even when a rule has a success code for the call.
HRESULT GiveText(BSTR* out, const std::string& text) {
  *out = platform::AllocBstr(text);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// ---- the object base ---------------------------------------------------------

class ObjectBase {
 public:
  // `doc` is moved into doc_ first, so the rule flag is read through doc_ and not through the
  // emptied parameter. A null document, as the application object has, gives no rules.
  ObjectBase(Doc doc, int64_t owner, const char* primary)
      : doc_(std::move(doc)), has_rules_(doc_ && !doc_->model->failures.empty()), owner_(owner), primary_(primary) {}
  // A copy would start with its own reference count, while the self pointers inside its parts
  // would still lead to the first object.
  ObjectBase(const ObjectBase&) = delete;
  ObjectBase& operator=(const ObjectBase&) = delete;
  virtual ~ObjectBase() = default;

  // The interface pointer for an identifier, or null.
  virtual void* Find(const GUID& iid) = 0;

  // The common QueryInterface of the objects. *object is null on each way out that gives no
  // interface, and a reference is added just before a pointer is handed out.
  HRESULT Query(const GUID& iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // Answered before the failure rules, so that the lookup made by Unwrap neither fails by a rule
    // nor uses up one of a rule's counted calls.
    if (iid == kIID_StandinObject) {
      Ref();
      *object = this;
      return S_OK;
    }
    Injection inj;
    if (doc_) {
      // Most models have no failure rules: no operation name is built for them.
      if (has_rules_)
        inj = doc_->Check(std::string(primary_) + ".QueryInterface", owner_, InterfaceName(iid));
      if (inj.stop) return inj.code;
    }
    // The rules are asked before the lookup, so a query for an interface the object lacks still
    // counts as a call; E_NOINTERFACE then stays, since Replace changes success codes and no
    // others.
    void* found = Find(iid);
    if (found == nullptr) return E_NOINTERFACE;
    Ref();
    *object = found;
    return inj.Replace(S_OK);
  }
  uint32_t Ref() { return ++refs_; }
  // The count is kept in a local because the members are gone once the object has deleted itself.
  // The virtual destructor makes `delete this` destroy the whole object from its base class.
  uint32_t Unref() {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // Most models have no failure rules: then one flag answers.
  Injection Check(const char* operation) {
    // This test also protects the application object: its doc_ is null, has_rules_ is then false,
    // and the line below is not reached.
    if (!has_rules_) return Injection();
    return doc_->Check(operation, owner_, nullptr);
  }
  const Doc& doc() const { return doc_; }
  const Model& model() const { return *doc_->model; }
  int64_t owner() const { return owner_; }

  // The shapes that most operations share: the out argument checked, the
  // failure rules asked (a failure leaves a value out argument as it was and
  // sets an object or text out argument to null), then the value given.
  template <class T, class V>
  HRESULT GiveValue(const char* operation, T* out, const V& value) {
    // A null argument is refused before the rules are asked, so such a call is not counted by a
    // rule.
    if (out == nullptr) return E_POINTER;
    const Injection inj = Check(operation);
    if (inj.stop) return inj.code;
    *out = static_cast<T>(value);
    return inj.Replace(S_OK);
  }
  HRESULT GiveFlag(const char* operation, int32_t* out, bool value) { return GiveValue(operation, out, value ? 1 : 0); }
  HRESULT GiveXyz(const char* operation, double* x, double* y, double* z, const Vec3& p) {
    // The three pointers are checked together before anything is written, so no call fills one
    // coordinate and then fails on the next.
    if (x == nullptr || y == nullptr || z == nullptr) return E_POINTER;
    const Injection inj = Check(operation);
    if (inj.stop) return inj.code;
    *x = p.x, *y = p.y, *z = p.z;
    return inj.Replace(S_OK);
  }
  HRESULT GiveString(const char* operation, BSTR* out, const std::string& text) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // *out is already null here, so a stopped call leaves the caller with null and not with an old
    // pointer it might free again.
    const Injection inj = Check(operation);
    if (inj.stop) return inj.code;
    return inj.Replace(GiveText(out, text));
  }
  // `make` gives the object (one reference), or null for "nothing there".
  template <class I, class Make>
  HRESULT GiveObject(const char* operation, I** out, Make make) {
    // `make` runs after the rules have been asked, so a stopped call creates no object that would
    // have to be released. The reference the new object is born with passes to the caller. A null
    // from `make` still gives success, which is how "no camera" or "no material" is reported.
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    const Injection inj = Check(operation);
    if (inj.stop) return inj.code;
    *out = make();
    return inj.Replace(S_OK);
  }
  // A collection of this object's; `items` gives its item makers.
  template <class Items>
  HRESULT GiveCollection(const char* operation, ItemCollection** out, Items items) {
    // The list of makers is built inside the maker of the collection, so a call stopped by a rule
    // does not walk the model's list. The collection takes this object's owner, so a rule with an
    // entity id also reaches the ItemCollection operations of that entity's lists.
    return GiveObject(operation, out, [&] { return NewCollection(doc_, owner_, items()); });
  }

 private:
  // Must stay declared before has_rules_: members are initialised in the order of declaration, and
  // has_rules_ is worked out from doc_.
  Doc doc_;
  bool has_rules_;  // the model has failure rules
  int64_t owner_;
  // Kept as a bare pointer, so it must outlive the object; the constructors here pass string
  // literals. It is the part before ".QueryInterface" in the name rules are matched against.
  const char* primary_;
  // Starts at 1 for whoever creates the object. The factories hand that reference on, so their
  // results need no further AddRef.
  std::atomic<uint32_t> refs_{1};
};

// Our object behind an interface pointer (null when it is none of ours).
template <class T>
T* Unwrap(IUnknown* object) {
  // A null entity and an object of another kind both come out as null, which LoadTexture turns
  // into E_INVALIDARG.
  if (object == nullptr) return nullptr;
  void* found = nullptr;
  if (FAILED(object->QueryInterface(kIID_StandinObject, &found)) || found == nullptr) return nullptr;
  // Query stored an ObjectBase pointer, so the void pointer must be cast back to exactly that
  // type; the address of an interface or a derived class within the object may differ.
  auto* base = static_cast<ObjectBase*>(found);
  // The cast checks the real class: a group handed in where an instance is wanted gives null, even
  // though both offer ModelEntity.
  T* result = dynamic_cast<T*>(base);
  base->Unref();  // the caller holds its own reference to the object
  return result;
}

// One override serves the IUnknown methods of all interfaces an object inherits, so they share one
// reference count and one lookup. Self() hides the functions of the same name in the parts, which
// would be ambiguous in a class with several parts, and lets INJECT read the same in objects and
// in parts.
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
// Needs the inj_ that INJECT declares earlier in the same function. The argument is evaluated
// first, so work done inside it, such as writing a file, takes place even when a rule then changes
// the success code.
#define FINISH(hr) return inj_.Replace(hr)

// Placed before INJECT where both are used, so a call with a null out argument returns without
// advancing a rule's counter.
#define CHECK_OUT(p) \
  if ((p) == nullptr) return E_POINTER

// Item makers: make(doc, index) for the indexes 0 .. count - 1, or
// make(doc, &element) for each element of a list.
template <class Make>
ItemMakers IndexItems(const Doc& doc, size_t count, Make make) {
  // Each maker keeps its own copy of `doc`, so the model lives as long as the collection does.
  // Nothing is created until an item is asked for.
  ItemMakers items;
  for (size_t i = 0; i < count; ++i) {
    const int index = static_cast<int>(i);
    items.push_back([doc, index, make]() -> IUnknown* { return make(doc, index); });
  }
  return items;
}
template <class T, class Make>
ItemMakers ElementItems(const Doc& doc, const std::vector<T>& list, Make make) {
  ItemMakers items;
  for (const T& element : list) {
    // The address of the element itself, not of a copy: it stays valid because the model's lists
    // do not change after loading and the maker's `doc` keeps the model alive. A list built on the
    // stack must not be passed here.
    const T* p = &element;
    items.push_back([doc, p, make]() -> IUnknown* { return make(doc, p); });
  }
  return items;
}

// ---- forward factories ---------------------------------------------------------

ModelLayer* NewLayer(const Doc& doc, int index);
ModelMaterial* NewMaterial(const Doc& doc, int index);  // null for -1, no material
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

// ---- parts shared by several objects ------------------------------------------

class Part {
 public:
  // `self` is the object this part is a base of. No reference is taken on it: the object would
  // otherwise hold itself and never reach zero.
  explicit Part(ObjectBase* self) : self_(self) {}
  ObjectBase& Self() { return *self_; }

 protected:
  ObjectBase* self_;
};

class EntityPart : public ModelEntity, protected Part {
 public:
  // The id given here is what GetEntityId reports. The failure rules compare the owner stored in
  // ObjectBase, so the constructors pass the same id to both.
  EntityPart(ObjectBase* self, int32_t id, std::string type_name) : Part(self), id_(id), type_name_(std::move(type_name)) {}
  using Part::Self;
  HRESULT GetEntityId(int32_t* id) override { return Self().GiveValue("ModelEntity.GetEntityId", id, id_); }
  HRESULT GetTypeName(BSTR* type_name) override {
    return Self().GiveString("ModelEntity.GetTypeName", type_name, type_name_);
  }

 private:
  int32_t id_;
  std::string type_name_;
};

class DisplayPart : public DisplayElement, protected Part {
 public:
  // The material comes apart from the entity because EntityBase has none: faces pass their front
  // material, images and edges pass -1. The box is a function, so its cost is paid when a caller
  // asks for the box and not for each object made.
  DisplayPart(ObjectBase* self, const EntityBase* entity, int material, std::function<Box()> box)
      : Part(self), entity_(entity), material_(material), box_(std::move(box)) {}
  using Part::Self;
  HRESULT IsVisible(int32_t* visible) override {
    return Self().GiveFlag("DisplayElement.IsVisible", visible, entity_->visible);
  }
  HRESULT HasMaterial(int32_t* has_material) override {
    // Index 0 is a real material; negative values mean none. GetMaterial follows the same rule and
    // then gives null with success.
    return Self().GiveFlag("DisplayElement.HasMaterial", has_material, material_ >= 0);
  }
  HRESULT GetMaterial(ModelMaterial** material) override {
    return Self().GiveObject("DisplayElement.GetMaterial", material, [this] { return NewMaterial(self_->doc(), material_); });
  }
  HRESULT GetLayer(ModelLayer** layer) override {
    // The layer index goes to NewLayer without a test for "none", so an entity's layer must be a
    // valid index into the model's layers.
    return Self().GiveObject("DisplayElement.GetLayer", layer, [this] { return NewLayer(self_->doc(), entity_->layer); });
  }
  HRESULT GetBoundingBox(ModelBoundingBox** box) override {
    // The box function runs anew on each call, and the result is copied into the new object. The
    // box takes this entity's id as its owner.
    return Self().GiveObject("DisplayElement.GetBoundingBox", box,
                             [this] { return NewBox(self_->doc(), self_->owner(), box_()); });
  }

 private:
  const EntityBase* entity_;
  int material_;
  std::function<Box()> box_;
};

class ContainerPart : public EntityContainer, protected Part {
 public:
  // `container` belongs to the model (or to a definition or group in it) and must not be null,
  // since the lists are read through it without a test.
  ContainerPart(ObjectBase* self, const Container* container) : Part(self), container_(container) {}
  using Part::Self;
  HRESULT GetEdges(ItemCollection** edges) override {
    return List("EntityContainer.GetEdges", edges, container_->edges, NewEdge);
  }
  HRESULT GetFaces(ItemCollection** faces) override {
    return List("EntityContainer.GetFaces", faces, container_->faces, NewFace);
  }
  HRESULT GetImages(ItemCollection** images) override {
    return List("EntityContainer.GetImages", images, container_->images, NewImage);
  }
  HRESULT GetGroups(ItemCollection** groups) override {
    return List("EntityContainer.GetGroups", groups, container_->groups, NewGroup);
  }
  HRESULT GetComponentInstances(ItemCollection** instances) override {
    return List("EntityContainer.GetComponentInstances", instances, container_->instances, NewInstance);
  }

 private:
  template <class T, class Make>
  HRESULT List(const char* operation, ItemCollection** out, const std::vector<T>& list, Make make) {
    // `make` is one of the factories NewEdge, NewFace and so on; it is called once per GetItem, so
    // asking twice for the same index gives two separate objects for the same entity.
    return Self().GiveCollection(operation, out, [&] { return ElementItems(self_->doc(), list, make); });
  }
  const Container* container_;
};

class AttributesPart : public AttributeHolder, protected Part {
 public:
  // Points at the attribute list inside the model, which outlives this part through the object's
  // document state.
  AttributesPart(ObjectBase* self, const std::vector<Attribute>* attributes) : Part(self), attributes_(attributes) {}
  using Part::Self;
  HRESULT GetAttributes(ItemCollection** attributes) override {
    return Self().GiveCollection("AttributeHolder.GetAttributes", attributes,
                                 [this] { return ElementItems(self_->doc(), *attributes_, NewAttribute); });
  }

 private:
  const std::vector<Attribute>* attributes_;
};

// The pixels are produced afresh for each save. Whatever keeps the file from being written, such
// as a path that cannot be opened or a picture with no size, comes back as E_FAIL.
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
    // The rules are asked before the path is looked at, so a stopped call writes no file, and a
    // call with a null path is still counted before SavePicture answers E_POINTER.
    INJECT("ThumbnailSource.SaveThumbnail");
    FINISH(SavePicture(*picture_, path));
  }

 private:
  const Picture* picture_;
};

// ---- small value objects ---------------------------------------------------------

class CollectionObject final : public ObjectBase, public ItemCollection {
 public:
  // Holds makers and not objects, so a collection of a large list costs one small function per
  // item, and GetCount creates nothing.
  CollectionObject(Doc doc, int64_t owner, ItemMakers items)
      : ObjectBase(std::move(doc), owner, "ItemCollection"), items_(std::move(items)) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override { return iid == IID_IUnknown ? static_cast<ItemCollection*>(this) : nullptr; }
  HRESULT GetCount(int32_t* count) override { return GiveValue("ItemCollection.GetCount", count, items_.size()); }
  HRESULT GetItem(int32_t index, IUnknown** item) override {
    CHECK_OUT(item);
    *item = nullptr;
    INJECT("ItemCollection.GetItem");
    // Indexes run from 0 to count - 1. The negative test comes first, since a negative index cast
    // to size_t would turn into a huge number. *item is null on this way out.
    if (index < 0 || static_cast<size_t>(index) >= items_.size()) return DISP_E_BADINDEX;
    *item = items_[static_cast<size_t>(index)]();
    FINISH(S_OK);
  }

 private:
  ItemMakers items_;
};

ItemCollection* NewCollection(const Doc& doc, int64_t owner, ItemMakers items) {
  return new CollectionObject(doc, owner, std::move(items));
}

// Points are made by the hundred thousand (one for each mesh corner and
// normal asked for) and mostly released at once: a few freed ones are kept
// per thread for the next, instead of going back to the heap each time.
struct PointMemory {
  static constexpr int kKept = 32;
  void* kept[kKept];
  int count = 0;
  bool alive = true;
  ~PointMemory() {
    for (int i = 0; i < count; ++i) ::operator delete(kept[i]);
    count = 0;
    alive = false;
  }
};
thread_local PointMemory point_memory;

// A point copies its coordinates and so needs no pointer into the model; it serves mesh corners,
// normals, box corners, edge ends and image origins alike.
class PointObject final : public ObjectBase, public ModelPoint {
 public:
  PointObject(Doc doc, int64_t owner, const Vec3& p) : ObjectBase(std::move(doc), owner, "ModelPoint"), p_(p) {}
  // Takes the block freed last on this thread, if there is one. `size` can be ignored then because
  // the class is final: all blocks that reach the list came from a PointObject and have the same
  // size. Deriving from this class would break that.
  static void* operator new(size_t size) {
    PointMemory& memory = point_memory;
    if (memory.count > 0) return memory.kept[--memory.count];
    return ::operator new(size);
  }
  // Reached through `delete this` in ObjectBase, as the virtual destructor selects the real
  // class's operator delete. The block goes to the list of the thread that releases the point,
  // which need not be the one that made it. With 32 blocks kept, the next one goes back to the
  // heap.
  static void operator delete(void* p) {
    PointMemory& memory = point_memory;
    if (memory.alive && memory.count < PointMemory::kKept) {
      memory.kept[memory.count++] = p;
      return;
    }
    ::operator delete(p);
  }
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override { return iid == IID_IUnknown ? static_cast<ModelPoint*>(this) : nullptr; }
  HRESULT GetX(double* x) override { return GiveValue("ModelPoint.GetX", x, p_.x); }
  HRESULT GetY(double* y) override { return GiveValue("ModelPoint.GetY", y, p_.y); }
  HRESULT GetZ(double* z) override { return GiveValue("ModelPoint.GetZ", z, p_.z); }

 private:
  Vec3 p_;
};

ModelPoint* NewPoint(const Doc& doc, int64_t owner, const Vec3& p) { return new PointObject(doc, owner, p); }

// PointValue, VectorValue, or neither (a plain object), for option values.
class ValueObject final : public ObjectBase, public PointValue, public VectorValue {
 public:
  // kPlain is an object that answers for neither value interface, which an option of kind kObject
  // gives its reader.
  enum class Kind { kPoint, kVector, kPlain };
  ValueObject(Doc doc, int64_t owner, Kind kind, const Vec3& p)
      : ObjectBase(std::move(doc), owner, kind == Kind::kPoint ? "PointValue" : kind == Kind::kVector ? "VectorValue" : "IUnknown"),
        kind_(kind),
        p_(p) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override {
    // The kind decides what is found: a vector refuses PointValue with E_NOINTERFACE although the
    // class derives from it.
    if (iid == IID_IUnknown) return Primary();
    if (iid == IID_PointValue && kind_ == Kind::kPoint) return static_cast<PointValue*>(this);
    if (iid == IID_VectorValue && kind_ == Kind::kVector) return static_cast<VectorValue*>(this);
    return nullptr;
  }
  // The class contains two IUnknown bases, one under each value interface, so a direct cast would
  // be ambiguous. The choice must be the same each time, because COM callers compare IUnknown
  // pointers to tell whether two interfaces belong to one object. A plain object uses the
  // PointValue side.
  IUnknown* Primary() {
    return kind_ == Kind::kVector ? static_cast<IUnknown*>(static_cast<VectorValue*>(this))
                                  : static_cast<IUnknown*>(static_cast<PointValue*>(this));
  }
  HRESULT GetPoint(double* x, double* y, double* z) override { return GiveXyz("PointValue.GetPoint", x, y, z, p_); }
  HRESULT GetVector(double* x, double* y, double* z) override {
    return GiveXyz("VectorValue.GetVector", x, y, z, p_);
  }

 private:
  Kind kind_;
  Vec3 p_;
};

// Keeps a copy of the box, so the temporary result of a box function can be passed in.
class BoxObject final : public ObjectBase, public ModelBoundingBox {
 public:
  BoxObject(Doc doc, int64_t owner, const Box& box) : ObjectBase(std::move(doc), owner, "ModelBoundingBox"), box_(box) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override { return iid == IID_IUnknown ? static_cast<ModelBoundingBox*>(this) : nullptr; }
  // An empty box has no corners of its own; both corners are then given as the point 0, 0, 0, so a
  // caller cannot tell it from a box of no size at the origin.
  HRESULT GetMinPoint(ModelPoint** point) override {
    return GiveObject("ModelBoundingBox.GetMinPoint", point,
                      [this] { return NewPoint(doc(), owner(), box_.empty ? Vec3{} : box_.min); });
  }
  HRESULT GetMaxPoint(ModelPoint** point) override {
    return GiveObject("ModelBoundingBox.GetMaxPoint", point,
                      [this] { return NewPoint(doc(), owner(), box_.empty ? Vec3{} : box_.max); });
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
  // The caller must give room for 16 doubles. They keep the order of Matrix, row by row, so the
  // translation is in matrix[12] to matrix[14].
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

// Serves the document's camera and the pages' cameras from a copy. The owner tells them apart: a
// page's camera carries the page id, so a rule can fail ModelCamera operations for one page, while
// the document's has kNoOwner.
class CameraObject final : public ObjectBase, public ModelCamera {
 public:
  CameraObject(Doc doc, int64_t owner, const Camera& c) : ObjectBase(std::move(doc), owner, "ModelCamera"), c_(c) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override { return iid == IID_IUnknown ? static_cast<ModelCamera*>(this) : nullptr; }
  HRESULT GetEye(double* x, double* y, double* z) override { return GiveXyz("ModelCamera.GetEye", x, y, z, c_.eye); }
  HRESULT GetDirection(double* x, double* y, double* z) override {
    return GiveXyz("ModelCamera.GetDirection", x, y, z, c_.direction);
  }
  HRESULT GetUp(double* x, double* y, double* z) override { return GiveXyz("ModelCamera.GetUp", x, y, z, c_.up); }
  HRESULT GetTarget(double* x, double* y, double* z) override {
    return GiveXyz("ModelCamera.GetTarget", x, y, z, c_.target);
  }
  HRESULT IsParallel(int32_t* parallel) override { return GiveFlag("ModelCamera.IsParallel", parallel, c_.parallel); }
  HRESULT GetNear(double* d) override { return GiveValue("ModelCamera.GetNear", d, c_.near_distance); }
  HRESULT GetFar(double* d) override { return GiveValue("ModelCamera.GetFar", d, c_.far_distance); }
  HRESULT GetFieldOfView(double* d) override { return GiveValue("ModelCamera.GetFieldOfView", d, c_.fov); }
  HRESULT GetHeight(double* d) override { return GiveValue("ModelCamera.GetHeight", d, c_.height); }
  HRESULT GetAspect(double* d) override { return GiveValue("ModelCamera.GetAspect", d, c_.aspect); }
  HRESULT IsFieldOfViewHeight(int32_t* is_height) override {
    return GiveFlag("ModelCamera.IsFieldOfViewHeight", is_height, c_.fov_is_height);
  }
  HRESULT GetImageWidth(double* d) override { return GiveValue("ModelCamera.GetImageWidth", d, c_.image_width); }

 private:
  Camera c_;
};

ModelCamera* NewCamera(const Doc& doc, int64_t owner, const Camera& camera) { return new CameraObject(doc, owner, camera); }

// ---- attributes and options -----------------------------------------------------

class EntryObject final : public ObjectBase, public AttributeEntry {
 public:
  // `owner` is the id of the dictionary the entry is in, or kNoOwner for an option. The value
  // stays in the model and is turned into a VARIANT on each GetValue.
  EntryObject(Doc doc, int64_t owner, const Value* value) : ObjectBase(std::move(doc), owner, "AttributeEntry"), value_(value) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override {
    return iid == IID_IUnknown || iid == IID_AttributeEntry ? static_cast<AttributeEntry*>(this) : nullptr;
  }
  HRESULT GetKey(BSTR* key) override { return GiveString("AttributeEntry.GetKey", key, value_->key); }
  // The value is built in a local and copied to *out at the very end, so a failing call leaves
  // *out as it was. What *out held before is overwritten without being released. A string or
  // object inside the result belongs to the caller, who frees it with VariantClear.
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
      // A VARIANT holds truth as VARIANT_TRUE, which is -1 and not 1, so the flag cannot simply be
      // assigned.
      case K::kBool: v.vt = VT_BOOL, v.boolVal = value_->flag ? VARIANT_TRUE : VARIANT_FALSE; break;
      case K::kDate: v.vt = VT_DATE, v.date = value_->number; break;
      case K::kBstr:
        v.vt = VT_BSTR;
        v.bstrVal = platform::AllocBstr(value_->text);
        // Nothing has been stored elsewhere yet, so returning here leaves nothing to release.
        if (v.bstrVal == nullptr) return E_OUTOFMEMORY;
        break;
      case K::kPoint:
      case K::kVector:
      case K::kObject: {
        const auto kind = value_->kind == K::kPoint    ? ValueObject::Kind::kPoint
                          : value_->kind == K::kVector ? ValueObject::Kind::kVector
                                                       : ValueObject::Kind::kPlain;
        v.vt = VT_UNKNOWN;
        // The object's first reference passes into the variant. The pointer comes from Primary and
        // not from QueryInterface, so no QueryInterface rule is asked or counted here.
        v.punkVal = (new ValueObject(doc(), owner(), kind, value_->point))->Primary();
        break;
      }
      // An object value that is there but null, which differs from kEmpty: the type is VT_UNKNOWN
      // and the pointer is null.
      case K::kNullObject: v.vt = VT_UNKNOWN, v.punkVal = nullptr; break;
    }
    // Such values carry their type and no content: a kI4 value with `byref` comes out as VT_I4 |
    // VT_BYREF with a null pointer. This lets a caller meet the type without having memory to
    // free.
    if (value_->byref || value_->array) {
      // Releases the string or object made by the switch above, which would leak once the pointer
      // is overwritten. It also resets the type, so the type is worked out again by VariantType.
      VariantClear(&v);  // nothing is handed out behind such a value
      v.vt = static_cast<VARTYPE>(VariantType() | (value_->byref ? VT_BYREF : 0) | (value_->array ? VT_ARRAY : 0));
      v.byref = nullptr;
    }
    *out = v;
    FINISH(S_OK);
  }

 private:
  // The type GetValue's switch gives each kind. The two switches must be kept in step: a new kind
  // needs a case in both, or its byref and array forms would come out as VT_EMPTY with the flags.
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
  // `values` stays in the model and is not copied. `position` is the index of the next value to
  // give; it starts at 0 except for a clone.
  EnumObject(Doc doc, int64_t owner, const std::vector<Value>* values, size_t position = 0)
      : ObjectBase(std::move(doc), owner, "IEnumVARIANT"), values_(values), position_(position) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override {
    return iid == IID_IUnknown || iid == IID_IEnumVARIANT ? static_cast<IEnumVARIANT*>(this) : nullptr;
  }
  // Fills as many slots as there are values left and makes the remaining ones VT_EMPTY. With 3
  // values and position 2, Next(2) gives one entry and one empty slot, sets *fetched to 1 and
  // returns S_FALSE. `fetched` may be null, whatever the count.
  HRESULT Next(uint32_t count, VARIANT* values, uint32_t* fetched) override {
    if (values == nullptr && count > 0) return E_POINTER;
    // Set before the rules are asked, so a caller of a stopped call reads 0 and does not touch
    // slots that were never initialised.
    if (fetched != nullptr) *fetched = 0;
    INJECT("IEnumVARIANT.Next");
    uint32_t given = 0;
    for (; given < count; ++given) {
      VariantInit(&values[given]);
      // Goes on instead of leaving the loop, so that the slots past the end are initialised too
      // and the caller can clear the whole array.
      if (position_ >= values_->size()) continue;
      values[given].vt = VT_UNKNOWN;
      values[given].punkVal = NewEntry(doc(), owner(), &(*values_)[position_++]);
    }
    // The loop above ends with `given` equal to `count` in any case, so the entries really given
    // are counted again by their type.
    given = 0;
    for (uint32_t i = 0; i < count; ++i) given += values[i].vt == VT_UNKNOWN ? 1 : 0;
    if (fetched != nullptr) *fetched = given;
    FINISH(given == count ? S_OK : S_FALSE);
  }
  HRESULT Skip(uint32_t count) override {
    INJECT("IEnumVARIANT.Skip");
    // Cannot wrap below zero, since position_ never passes the end. With 5 values and position 3,
    // Skip(4) finds 2 left, moves to 5 and returns S_FALSE; Skip(2) also ends at 5 but returns
    // S_OK.
    const size_t left = values_->size() - position_;
    position_ += count < left ? count : left;
    FINISH(count <= left ? S_OK : S_FALSE);
  }
  HRESULT Reset() override {
    INJECT("IEnumVARIANT.Reset");
    position_ = 0;
    FINISH(S_OK);
  }
  // The copy starts at the current position and moves on its own afterwards; both read the same
  // list in the model.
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
    // The class has an IUnknown under NamedAttributeSet and another under ModelEntity. IUnknown is
    // answered with the first, the same one NewAttribute hands out, so the object keeps one
    // identity.
    if (iid == IID_IUnknown || iid == IID_NamedAttributeSet) return static_cast<NamedAttributeSet*>(this);
    if (iid == IID_ModelEntity) return static_cast<ModelEntity*>(this);
    return nullptr;
  }
  HRESULT GetName(BSTR* name) override { return GiveString("NamedAttributeSet.GetName", name, a_->name); }
  // Gives the attribute's own `count` field and not the length of `entries`, which is what the
  // enumerator walks.
  HRESULT GetCount(int32_t* count) override { return GiveValue("NamedAttributeSet.GetCount", count, a_->count); }
  HRESULT GetEnumerator(IUnknown** enumerator) override {
    return GiveObject("NamedAttributeSet.GetEnumerator", enumerator,
                      [this] { return static_cast<IEnumVARIANT*>(new EnumObject(doc(), owner(), &a_->entries)); });
  }

 private:
  const Attribute* a_;
};

// A face-texture-coordinates attribute, or another kind known only by its
// type name.
class PlainAttributeObject final : public ObjectBase, public FaceUvAttribute, public EntityPart {
 public:
  // The kind sets three things together: the name rules use for its QueryInterface, the type name
  // callers read, and whether FaceUvAttribute is found. For kOther the type name comes from the
  // model.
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
  // Picks the IUnknown side that fits the kind. Find and NewAttribute both go through here, so the
  // pointer handed out first equals the one a later query for IUnknown gives.
  IUnknown* Primary() {
    return face_uv_ ? static_cast<IUnknown*>(static_cast<FaceUvAttribute*>(this))
                    : static_cast<IUnknown*>(static_cast<ModelEntity*>(this));
  }

 private:
  bool face_uv_;
};

// Collections hand out attributes as IUnknown, so a caller learns the kind by querying:
// NamedAttributeSet is found on a dictionary, FaceUvAttribute on texture coordinates, and
// ModelEntity on both.
IUnknown* NewAttribute(const Doc& doc, const Attribute* attribute) {
  if (attribute->kind == Attribute::Kind::kDictionary) {
    return static_cast<NamedAttributeSet*>(new DictionaryObject(doc, attribute));
  }
  return (new PlainAttributeObject(doc, attribute))->Primary();
}

// One object is both the named provider and its list of options; OptionList is reached by
// QueryInterface. Rules name its operations by the interface each belongs to, so the name is
// "OptionsProvider.GetName" but the count is "OptionList.GetCount".
class ProviderObject final : public ObjectBase, public OptionsProvider, public OptionList {
 public:
  ProviderObject(Doc doc, const OptionsProviderData* p) : ObjectBase(std::move(doc), kNoOwner, "OptionsProvider"), p_(p) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override {
    if (iid == IID_IUnknown) return static_cast<OptionsProvider*>(this);
    if (iid == IID_OptionList) return static_cast<OptionList*>(this);
    return nullptr;
  }
  HRESULT GetName(BSTR* name) override { return GiveString("OptionsProvider.GetName", name, p_->name); }
  HRESULT GetCount(int32_t* count) override { return GiveValue("OptionList.GetCount", count, p_->options.size()); }
  HRESULT GetOption(int32_t index, AttributeEntry** option) override {
    CHECK_OUT(option);
    *option = nullptr;
    INJECT("OptionList.GetOption");
    // Options are counted from 0, unlike mesh points and texture numbers, which start at 1.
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
  // Accepts 16-bit and 32-bit integer variants as an index from 0. Other types, among them a name
  // as a string, give E_INVALIDARG; an index past the end gives DISP_E_BADINDEX.
  HRESULT GetProvider(VARIANT index, OptionsProvider** provider) override {
    CHECK_OUT(provider);
    *provider = nullptr;
    INJECT("OptionsManager.GetProvider");
    // 64 bits hold both the signed and the unsigned 32-bit values: a VT_UI4 of 4000000000 stays
    // positive and fails the range test, where 32 signed bits would make it negative.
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
    return GiveValue("OptionsManager.GetCount", count, model().options.size());
  }
};

// ---- layers, materials, textures ----------------------------------------------

class TextureObject final : public ObjectBase, public ModelTexture {
 public:
  // `owner` is the id of the material the texture belongs to, so a rule with an id aimed at a
  // ModelTexture operation must give the material's id.
  TextureObject(Doc doc, int64_t owner, const Texture* t) : ObjectBase(std::move(doc), owner, "ModelTexture"), t_(t) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override { return iid == IID_IUnknown ? static_cast<ModelTexture*>(this) : nullptr; }
  HRESULT GetFileName(BSTR* name) override { return GiveString("ModelTexture.GetFileName", name, t_->file); }
  HRESULT GetWidth(double* width) override { return GiveValue("ModelTexture.GetWidth", width, t_->width); }
  HRESULT GetHeight(double* height) override { return GiveValue("ModelTexture.GetHeight", height, t_->height); }
  // Saves under the path the caller gives; the texture's own file name plays no part.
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
  HRESULT GetName(BSTR* name) override { return GiveString("ModelMaterial.GetName", name, m_->name); }
  HRESULT IsColor(int32_t* v) override { return GiveFlag("ModelMaterial.IsColor", v, m_->is_color); }
  HRESULT IsTexture(int32_t* v) override { return GiveFlag("ModelMaterial.IsTexture", v, m_->is_texture); }
  HRESULT GetColor(uint32_t* color) override { return GiveValue("ModelMaterial.GetColor", color, m_->color); }
  // The texture itself decides and not the is_texture flag, which IsTexture reports by itself. A
  // material without one gives null with success.
  HRESULT GetTexture(ModelTexture** texture) override {
    return GiveObject("ModelMaterial.GetTexture", texture, [this]() -> ModelTexture* {
      return m_->texture ? new TextureObject(doc(), owner(), m_->texture.get()) : nullptr;
    });
  }
  HRESULT GetAlpha(double* alpha) override { return GiveValue("ModelMaterial.GetAlpha", alpha, m_->alpha); }
  HRESULT UsesAlpha(int32_t* v) override { return GiveFlag("ModelMaterial.UsesAlpha", v, m_->uses_alpha); }

 private:
  const Material* m_;
};

// The null for a negative index passes through GiveObject, so asking an entity without a material
// for it succeeds and gives null. The upper end is not checked.
ModelMaterial* NewMaterial(const Doc& doc, int index) {
  if (index < 0) return nullptr;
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
  // Lets the texture writer get at the model's layer after Unwrap has found this object behind an
  // interface pointer. FaceObject, ImageObject, InstanceObject and GroupObject have the like.
  const Layer* layer() const { return l_; }
  HRESULT GetName(BSTR* name) override { return GiveString("ModelLayer.GetName", name, l_->name); }
  HRESULT IsVisible(int32_t* visible) override { return GiveFlag("ModelLayer.IsVisible", visible, l_->visible); }
  HRESULT GetColor(uint32_t* color) override { return GiveValue("ModelLayer.GetColor", color, l_->color); }
  HRESULT GetMaterial(ModelMaterial** material) override {
    return GiveObject("ModelLayer.GetMaterial", material, [this] { return NewMaterial(doc(), l_->material); });
  }

 private:
  const Layer* l_;
};

// Unlike NewMaterial it has no "none" case: a negative index would become a huge position in the
// list.
ModelLayer* NewLayer(const Doc& doc, int index) { return new LayerObject(doc, &doc->model->layers[static_cast<size_t>(index)]); }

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
  HRESULT GetName(BSTR* name) override { return GiveString("ModelPage.GetName", name, p_->name); }
  // has_camera says whether the page has a camera to give; UseCamera reports a flag of its own, so
  // the one does not follow from the other.
  HRESULT GetCamera(ModelCamera** camera) override {
    return GiveObject("ModelPage.GetCamera", camera,
                      [this] { return p_->has_camera ? NewCamera(doc(), owner(), p_->camera) : nullptr; });
  }
  HRESULT UseCamera(int32_t* v) override { return GiveFlag("ModelPage.UseCamera", v, p_->use_camera); }
  HRESULT UseRenderingOptions(int32_t* v) override {
    return GiveFlag("ModelPage.UseRenderingOptions", v, p_->use_rendering_options);
  }
  HRESULT UseShadowInfo(int32_t* v) override { return GiveFlag("ModelPage.UseShadowInfo", v, p_->use_shadow_info); }
  HRESULT UseSketchCS(int32_t* v) override { return GiveFlag("ModelPage.UseSketchCS", v, p_->use_sketch_cs); }
  HRESULT UseHidden(int32_t* v) override { return GiveFlag("ModelPage.UseHidden", v, p_->use_hidden); }
  HRESULT UseHiddenLayers(int32_t* v) override {
    return GiveFlag("ModelPage.UseHiddenLayers", v, p_->use_hidden_layers);
  }
  HRESULT GetHiddenLayers(ItemCollection** layers) override {
    // The list holds indexes, so the maker gets a pointer to an index and turns it into a layer
    // object. The layers come in the page's order.
    return GiveCollection("ModelPage.GetHiddenLayers", layers, [this] {
      return ElementItems(doc(), p_->hidden_layers, [](const Doc& d, const int* index) { return NewLayer(d, *index); });
    });
  }

 private:
  const Page* p_;
};

ModelPage* NewPage(const Doc& doc, const Page* page) { return new PageObject(doc, page); }

// ---- component definitions, instances, groups, images -------------------------------

class DefinitionObject final : public ObjectBase,
                               public ModelComponentDefinition,
                               public EntityPart,
                               public ContainerPart,
                               public ThumbnailPart,
                               public AttributesPart {
 public:
  // ObjectBase must be the first base: it is built before the parts and takes the document state
  // over from `doc`, which is empty afterwards. The parts therefore get pointers into the model
  // through `d`.
  DefinitionObject(Doc doc, const Definition* d)
      : ObjectBase(std::move(doc), d->id, "ModelComponentDefinition"),
        EntityPart(this, d->id, "ComponentDefinition"),
        ContainerPart(this, &d->entities),
        ThumbnailPart(this, &d->thumbnail),
        AttributesPart(this, &d->attributes),
        d_(d) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override {
    // The class has one IUnknown under each interface, so this line fixes which one stands for the
    // object. An interface inherited by the class but not listed below could not be reached by
    // QueryInterface.
    if (iid == IID_IUnknown) return static_cast<ModelComponentDefinition*>(this);
    if (iid == IID_ModelEntity) return static_cast<ModelEntity*>(this);
    if (iid == IID_EntityContainer) return static_cast<EntityContainer*>(this);
    if (iid == IID_ThumbnailSource) return static_cast<ThumbnailSource*>(this);
    if (iid == IID_AttributeHolder) return static_cast<AttributeHolder*>(this);
    return nullptr;
  }
  HRESULT GetName(BSTR* name) override { return GiveString("ModelComponentDefinition.GetName", name, d_->name); }
  HRESULT GetGuid(BSTR* guid) override { return GiveString("ModelComponentDefinition.GetGuid", guid, d_->guid); }
  HRESULT IsInternal(int32_t* internal) override {
    return GiveFlag("ModelComponentDefinition.IsInternal", internal, d_->internal);
  }
  HRESULT GetPath(BSTR* path) override { return GiveString("ModelComponentDefinition.GetPath", path, d_->path); }
  // Given as a PointValue, the interface option values use, and not as a ModelPoint; rules for
  // reading it are thus named "PointValue.GetPoint" with the definition's id.
  HRESULT GetInsertionPoint(PointValue** point) override {
    return GiveObject("ModelComponentDefinition.GetInsertionPoint", point, [this] {
      return new ValueObject(doc(), owner(), ValueObject::Kind::kPoint, d_->insertion_point);
    });
  }

 private:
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
  // `doc` is copied into ObjectBase and not moved, because the box function captures it
  // afterwards; after a move it would capture null and crash when the box is asked for. The
  // instance's box needs the model to look up its definition.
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
  // Instances of one definition each make their own DefinitionObject over the same data, so
  // callers should compare ids and not pointers to see whether two instances share a definition.
  HRESULT GetDefinition(ModelComponentDefinition** definition) override {
    return GiveObject("ModelComponentInstance.GetDefinition", definition,
                      [this] { return NewDefinition(doc(), i_->definition); });
  }
  HRESULT GetTransform(ModelTransform** transform) override {
    return GiveObject("ModelComponentInstance.GetTransform", transform,
                      [this] { return NewTransform(doc(), owner(), i_->transform); });
  }

 private:
  const Instance* i_;
};

ModelComponentInstance* NewInstance(const Doc& doc, const Instance* instance) { return new InstanceObject(doc, instance); }

// Unlike an instance, a group holds its entities itself, so it offers EntityContainer directly.
// The pointer g->entities must be set, as the lists are read through it. `doc` is copied for the
// same reason as in InstanceObject.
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
  HRESULT GetName(BSTR* name) override { return GiveString("ModelGroup.GetName", name, g_->name); }
  HRESULT GetTransform(ModelTransform** transform) override {
    return GiveObject("ModelGroup.GetTransform", transform,
                      [this] { return NewTransform(doc(), owner(), g_->transform); });
  }

 private:
  const Group* g_;
};

ModelGroup* NewGroup(const Doc& doc, const Group* group) { return new GroupObject(doc, group); }

// An image passes -1 as its material, so DisplayElement reports none. Its picture reaches callers
// through the texture writer, which takes it from the Image and not from a material.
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
    return GiveObject("ModelImage.GetTransform", transform, [this] { return NewTransform(doc(), owner(), i_->transform); });
  }
  HRESULT GetFileName(BSTR* name) override { return GiveString("ModelImage.GetFileName", name, i_->file); }
  HRESULT GetWidth(double* v) override { return GiveValue("ModelImage.GetWidth", v, i_->width); }
  HRESULT GetHeight(double* v) override { return GiveValue("ModelImage.GetHeight", v, i_->height); }
  HRESULT GetPixelWidth(int32_t* v) override { return GiveValue("ModelImage.GetPixelWidth", v, i_->pixel_width); }
  HRESULT GetPixelHeight(int32_t* v) override { return GiveValue("ModelImage.GetPixelHeight", v, i_->pixel_height); }
  HRESULT GetRotation(double* v) override { return GiveValue("ModelImage.GetRotation", v, i_->rotation); }
  HRESULT GetOrigin(ModelPoint** origin) override {
    return GiveObject("ModelImage.GetOrigin", origin, [this] { return NewPoint(doc(), owner(), i_->origin); });
  }
  // The direction is handed out as a ModelPoint, whose three coordinates are the vector's
  // components.
  HRESULT GetNormal(ModelPoint** normal) override {
    return GiveObject("ModelImage.GetNormal", normal, [this] { return NewPoint(doc(), owner(), i_->normal); });
  }

 private:
  const Image* i_;
};

ModelImage* NewImage(const Doc& doc, const Image* image) { return new ImageObject(doc, image); }

// ---- faces, meshes, edges ---------------------------------------------------------

class MeshObject final : public ObjectBase, public FaceMesh {
 public:
  // `normals` records whether the caller asked for normals when the mesh was made; without them
  // GetNormal fails even though the face has them. The mesh data is read from the face on demand
  // and not copied.
  MeshObject(Doc doc, const Face* f, bool normals)
      : ObjectBase(std::move(doc), f->id, "FaceMesh"), f_(f), normals_(normals) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override { return iid == IID_IUnknown ? static_cast<FaceMesh*>(this) : nullptr; }
  HRESULT GetPolygonCount(int32_t* count) override {
    return GiveValue("FaceMesh.GetPolygonCount", count, MeshPolygonCount(*f_));
  }
  HRESULT GetNormal(int32_t point_index, ModelPoint** normal) override {
    CHECK_OUT(normal);
    *normal = nullptr;
    INJECT("FaceMesh.GetNormal");
    if (!normals_) return E_FAIL;
    // Callers count points from 1 and MeshNormal from 0. With 4 points, 1 to 4 are accepted and 4
    // reads normal 3; 0 and 5 give E_INVALIDARG.
    if (point_index < 1 || static_cast<size_t>(point_index) > MeshPointCount(*f_)) return E_INVALIDARG;
    *normal = NewPoint(doc(), owner(), MeshNormal(*f_, static_cast<size_t>(point_index - 1)));
    FINISH(S_OK);
  }
  HRESULT GetPolygonPointCount(int32_t polygon, int32_t* count) override {
    CHECK_OUT(count);
    INJECT("FaceMesh.GetPolygonPointCount");
    if (!ValidPolygon(polygon)) return E_INVALIDARG;
    *count = static_cast<int32_t>(MeshCornerCount(*f_, static_cast<size_t>(polygon - 1)));
    FINISH(S_OK);
  }
  // Gives the point's number counted from 1, ready to be passed to GetNormal.
  HRESULT GetPolygonPointIndex(int32_t polygon, int32_t corner, int32_t* point_index) override {
    CHECK_OUT(point_index);
    INJECT("FaceMesh.GetPolygonPointIndex");
    if (!ValidCorner(polygon, corner)) return E_INVALIDARG;
    *point_index = Corner(polygon, corner);
    FINISH(S_OK);
  }
  // Goes from corner to point number to point: if corner 2 of polygon 1 holds point number 3,
  // MeshCorner is read at (0, 1) and MeshPoint at 2.
  HRESULT GetPolygonPoint(int32_t polygon, int32_t corner, ModelPoint** point) override {
    CHECK_OUT(point);
    *point = nullptr;
    INJECT("FaceMesh.GetPolygonPoint");
    if (!ValidCorner(polygon, corner)) return E_INVALIDARG;
    *point = NewPoint(doc(), owner(), MeshPoint(*f_, static_cast<size_t>(Corner(polygon, corner) - 1)));
    FINISH(S_OK);
  }

 private:
  bool ValidPolygon(int32_t polygon) const {
    return polygon >= 1 && static_cast<size_t>(polygon) <= MeshPolygonCount(*f_);
  }
  bool ValidCorner(int32_t polygon, int32_t corner) const {
    // The polygon is tested first, and && stops there, since MeshCornerCount is then called with a
    // polygon that exists.
    return ValidPolygon(polygon) && corner >= 1 &&
           static_cast<size_t>(corner) <= MeshCornerCount(*f_, static_cast<size_t>(polygon - 1));
  }
  // Takes numbers from 1, converts both to positions from 0 and returns a point number from 1. The
  // arguments must have passed ValidCorner.
  int32_t Corner(int32_t polygon, int32_t corner) const {
    return MeshCorner(*f_, static_cast<size_t>(polygon - 1), static_cast<size_t>(corner - 1));
  }
  const Face* f_;
  bool normals_;
};

class UvHelperObject final : public ObjectBase, public FaceUvHelper {
 public:
  // The axes of both sides are the same for all points of the face, so they are worked out here
  // and not again for each vertex a caller converts.
  UvHelperObject(Doc doc, const Face* f)
      : ObjectBase(std::move(doc), f->id, "FaceUvHelper"), f_(f), front_(FaceUvSide(*f, true)), back_(FaceUvSide(*f, false)) {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override { return iid == IID_IUnknown ? static_cast<FaceUvHelper*>(this) : nullptr; }
  HRESULT GetFrontUVQ(double x, double y, double z, double* u, double* v, double* q) override {
    return Uvq("FaceUvHelper.GetFrontUVQ", front_, f_->front_material, Vec3{x, y, z}, u, v, q);
  }
  HRESULT GetBackUVQ(double x, double y, double z, double* u, double* v, double* q) override {
    return Uvq("FaceUvHelper.GetBackUVQ", back_, f_->back_material, Vec3{x, y, z}, u, v, q);
  }

 private:
  // Projects the point on the side's axes, measured from their origin, and then divides by the
  // texture's size. With origin 0, a u axis of (1, 0, 0) and a texture 10 wide, x = 25 gives u =
  // 2.5, two and a half repeats. q is 1 throughout, so u and v need no division by it.
  HRESULT Uvq(const char* operation, const UvMap& map, int material, const Vec3& p, double* u, double* v, double* q) {
    CHECK_OUT(u);
    CHECK_OUT(v);
    CHECK_OUT(q);
    INJECT(operation);
    double uu = Dot(p - map.origin, map.u_axis);
    double vv = Dot(p - map.origin, map.v_axis);
    // A side with a texture of its own gives texture units; otherwise inches.
    if (const Texture* t = doc()->MaterialTexture(material)) {
      // A texture of zero width or height leaves that coordinate in inches, which avoids a
      // division by zero.
      if (t->width != 0) uu /= t->width;
      if (t->height != 0) vv /= t->height;
    }
    *u = uu, *v = vv, *q = 1.0;
    FINISH(S_OK);
  }
  const Face* f_;
  UvMap front_, back_;  // worked out once for the helper
};

// DisplayElement speaks for the front side: a face with a back material alone reports no material
// there, and its back is found through GetBackMaterial.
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
  // The helper is not used: the mesh carries points and normals, and texture coordinates come from
  // the helper's own functions. GetTexturedMesh gives the same mesh, but under its own operation
  // name, so a rule can fail one and not the other.
  HRESULT GetMesh(int32_t flags, FaceUvHelper* /*uv_helper*/, FaceMesh** mesh) override {
    return MakeMesh("ModelFace.GetMesh", flags, mesh);
  }
  HRESULT GetBackMaterial(ModelMaterial** material) override {
    return GiveMaterial("ModelFace.GetBackMaterial", f_->back_material, material);
  }
  HRESULT GetFrontMaterial(ModelMaterial** material) override {
    return GiveMaterial("ModelFace.GetFrontMaterial", f_->front_material, material);
  }
  // The helper depends on the face alone. The flags, the writer access and the texture number are
  // accepted and have no effect on it.
  HRESULT GetUvHelper(int32_t /*front_textured*/, int32_t /*back_textured*/, TextureWriterAccess* /*access*/,
                      int32_t /*texture_index*/, FaceUvHelper** helper) override {
    return GiveObject("ModelFace.GetUvHelper", helper, [this] { return new UvHelperObject(doc(), f_); });
  }
  HRESULT GetTexturedMesh(int32_t flags, FaceUvHelper* /*uv_helper*/, FaceMesh** mesh) override {
    return MakeMesh("ModelFace.GetTexturedMesh", flags, mesh);
  }

 private:
  HRESULT MakeMesh(const char* operation, int32_t flags, FaceMesh** mesh) {
    // Just the normals bit of `flags` matters; other bits are ignored. The mesh object carries the
    // face's id as its owner.
    return GiveObject(operation, mesh, [&] { return new MeshObject(doc(), f_, (flags & kMeshNormals) != 0); });
  }
  HRESULT GiveMaterial(const char* operation, int material, ModelMaterial** out) {
    return GiveObject(operation, out, [&] { return NewMaterial(doc(), material); });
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
  HRESULT IsSmooth(int32_t* v) override { return GiveFlag("ModelEdge.IsSmooth", v, e_->smooth); }
  HRESULT IsSoft(int32_t* v) override { return GiveFlag("ModelEdge.IsSoft", v, e_->soft); }
  HRESULT GetStartPoint(ModelPoint** point) override {
    return GiveObject("ModelEdge.GetStartPoint", point, [this] { return NewPoint(doc(), owner(), e_->start); });
  }
  HRESULT GetEndPoint(ModelPoint** point) override {
    return GiveObject("ModelEdge.GetEndPoint", point, [this] { return NewPoint(doc(), owner(), e_->end); });
  }
  HRESULT GetFaces(ItemCollection** faces) override {
    return GiveCollection("ModelEdge.GetFaces", faces, [this] {
      // The list holds pointers to faces, so the maker gets a pointer to such a pointer and
      // follows it once. These are the faces resolved after loading and not the face_ids.
      return ElementItems(doc(), e_->faces, [](const Doc& d, const Face* const* f) { return NewFace(d, *f); });
    });
  }

 private:
  const Edge* e_;
};

ModelEdge* NewEdge(const Doc& doc, const Edge* edge) { return new EdgeObject(doc, edge); }

// ---- the texture writer --------------------------------------------------------

class TextureWriterObject final : public ObjectBase, public TextureWriter, public TextureWriterAccess {
 public:
  // Has no texture list of its own: textures are kept in the document state, so two writers of one
  // document see the same list and the same numbers.
  explicit TextureWriterObject(Doc doc) : ObjectBase(std::move(doc), kNoOwner, "TextureWriter") {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override {
    if (iid == IID_IUnknown || iid == IID_TextureWriter) return static_cast<TextureWriter*>(this);
    if (iid == IID_TextureWriterAccess) return static_cast<TextureWriterAccess*>(this);
    return nullptr;
  }
  // A nonzero `front` picks the front material. A side without a texture gives success with index
  // 0, which the functions that take an index refuse.
  HRESULT LoadFaceTexture(ModelFace* face, int32_t front, int32_t* index) override {
    return LoadTexture<FaceObject>("TextureWriter.LoadFaceTexture", face, index, [&](const FaceObject& f) {
      return MaterialIndex(front ? f.face()->front_material : f.face()->back_material);
    });
  }
  HRESULT LoadImageTexture(ModelImage* image, int32_t* index) override {
    return LoadTexture<ImageObject>("TextureWriter.LoadImageTexture", image, index, [this](const ImageObject& i) {
      return i.image()->has_texture ? doc()->OfImage(i.image()) : 0;
    });
  }
  // Takes the general ModelEntity interface, so other kinds of entity can be passed; Unwrap finds
  // that they are not instances and the call gives E_INVALIDARG. Only the instance's own material
  // counts, not those of the faces in its definition.
  HRESULT LoadInstanceTexture(ModelEntity* instance, int32_t* index) override {
    return LoadTexture<InstanceObject>("TextureWriter.LoadInstanceTexture", instance, index,
                                       [this](const InstanceObject& i) { return MaterialIndex(i.instance()->material); });
  }
  HRESULT GetTextureCount(int32_t* count) override {
    return GiveValue("TextureWriter.GetTextureCount", count, doc()->textures.size());
  }
  // The name is the one WriteAllTextures uses for the file, with the number added where another
  // entry had it already. It has no folder.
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
    // The folder must exist beforehand; it is not created. This is tested once, before the first
    // file.
    if (!IsFolder(narrow)) return E_FAIL;
    // One picture that fails does not stop the others: the loop goes on, the files written so far
    // stay, and the call reports E_FAIL at the end.
    HRESULT hr = S_OK;
    for (const TextureEntry& e : doc()->textures) {
      const Picture& p = e.picture();
      // A texture without a file name of its own is not written.
      if (e.name.empty() || !WritePngFile(JoinFolder(narrow, e.name), p.width, p.height, p.Rgb())) hr = E_FAIL;
    }
    FINISH(hr);
  }
  // Writes one picture under the full path the caller gives; the name kept in the list is not
  // used.
  HRESULT WriteTexture(int32_t index, const OLECHAR* path) override {
    if (path == nullptr) return E_POINTER;
    INJECT("TextureWriter.WriteTexture");
    if (!ValidIndex(index)) return E_INVALIDARG;
    FINISH(SavePicture(doc()->textures[static_cast<size_t>(index - 1)].picture(), path));
  }
  HRESULT LoadGroupTexture(ModelGroup* group, int32_t* index) override {
    return LoadTexture<GroupObject>("TextureWriter.LoadGroupTexture", group, index,
                                    [this](const GroupObject& g) { return MaterialIndex(g.group()->material); });
  }
  HRESULT LoadLayerTexture(ModelLayer* layer, int32_t* index) override {
    return LoadTexture<LayerObject>("TextureWriter.LoadLayerTexture", layer, index,
                                    [this](const LayerObject& l) { return MaterialIndex(l.layer()->material); });
  }

 private:
  // The texture index of an entity handed in: `index_of` takes it from our
  // own object behind the pointer (none of ours: E_INVALIDARG).
  template <class T, class IndexOf>
  HRESULT LoadTexture(const char* operation, IUnknown* entity, int32_t* index, IndexOf index_of) {
    // The rules are asked before the entity is examined, so a call with a null or wrong entity is
    // still counted. *index is written on success and otherwise left as it was.
    CHECK_OUT(index);
    INJECT(operation);
    const T* object = Unwrap<T>(entity);
    if (object == nullptr) return E_INVALIDARG;
    *index = index_of(*object);
    FINISH(S_OK);
  }
  // Chains the two lookups, material to texture to number. No material and no texture both arrive
  // at OfTexture as null and give 0.
  int32_t MaterialIndex(int material) { return doc()->OfTexture(doc()->MaterialTexture(material)); }
  // Numbers start at 1, so 0, the answer for "no texture", is not valid here. The callers then
  // subtract 1 to reach the entry.
  bool ValidIndex(int32_t index) const { return index >= 1 && static_cast<size_t>(index) <= doc()->textures.size(); }
};

// ---- the view, the host, the document, the application ----------------------------

class ViewObject final : public ObjectBase, public ModelView {
 public:
  explicit ViewObject(Doc doc) : ObjectBase(std::move(doc), kNoOwner, "ModelView") {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override { return iid == IID_IUnknown ? static_cast<ModelView*>(this) : nullptr; }
  // Both pointers are checked first, so the size is written whole or not at all. The object exists
  // just for models with has_view set.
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
  // Each call makes a new writer over the document's common texture list. The cast names one of
  // the writer's two IUnknown bases, the same one its Find gives, and without it the conversion
  // would be ambiguous.
  HRESULT GetTextureWriter(IUnknown** writer) override {
    return GiveObject("DocumentHost.GetTextureWriter", writer,
                      [this] { return static_cast<TextureWriter*>(new TextureWriterObject(doc())); });
  }
  // A model without a view gives null with success, so callers must test the pointer and not only
  // the result.
  HRESULT GetCurrentView(ModelView** view) override {
    return GiveObject("ViewProvider.GetCurrentView", view,
                      [this] { return model().has_view ? new ViewObject(doc()) : nullptr; });
  }
};

class DocumentObject final : public ObjectBase,
                             public ModelDocument,
                             public ContainerPart,
                             public ThumbnailPart,
                             public AttributesPart {
 public:
  // `doc` is a reference here and is copied into ObjectBase, since the parts read the model
  // through it afterwards. Releasing the document does not end the model while another object
  // still holds the state.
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
    // Without a thumbnail the interface is not found at all (E_NOINTERFACE), so callers learn of
    // its absence by the query. A definition offers its thumbnail without such a test.
    if (iid == IID_ThumbnailSource && model().has_thumbnail) return static_cast<ThumbnailSource*>(this);
    return nullptr;
  }
  HRESULT GetDocumentHost(DocumentHost** host) override {
    return GiveObject("ModelDocument.GetDocumentHost", host, [this] { return new HostObject(doc()); });
  }
  // The makers carry indexes from 0 up to the list's size, so NewMaterial's null case does not
  // occur for this collection.
  HRESULT GetMaterials(ItemCollection** materials) override {
    return GiveCollection("ModelDocument.GetMaterials", materials,
                          [this] { return IndexItems(doc(), model().materials.size(), NewMaterial); });
  }
  HRESULT GetLayers(ItemCollection** layers) override {
    return GiveCollection("ModelDocument.GetLayers", layers,
                          [this] { return IndexItems(doc(), model().layers.size(), NewLayer); });
  }
  HRESULT GetOptionsManager(OptionsManager** options) override {
    return GiveObject("ModelDocument.GetOptionsManager", options, [this] { return new OptionsManagerObject(doc()); });
  }
  HRESULT GetComponentDefinitions(ItemCollection** definitions) override {
    return GiveCollection("ModelDocument.GetComponentDefinitions", definitions,
                          [this] { return IndexItems(doc(), model().definitions.size(), NewDefinition); });
  }
  HRESULT GetCamera(ModelCamera** camera) override {
    return GiveObject("ModelDocument.GetCamera", camera,
                      [this] { return model().has_camera ? NewCamera(doc(), owner(), model().camera) : nullptr; });
  }
  HRESULT GetPages(ItemCollection** pages) override {
    return GiveCollection("ModelDocument.GetPages", pages, [this] { return ElementItems(doc(), model().pages, NewPage); });
  }
};

class ApplicationObject final : public ObjectBase, public ReaderApplication {
 public:
  // There is no document yet, hence no rules and no model: model() must not be called on this
  // object, and its QueryInterface is not subject to failure rules.
  ApplicationObject() : ObjectBase(nullptr, kNoOwner, "ReaderApplication") {}
  STANDIN_IUNKNOWN
  void* Find(const GUID& iid) override {
    return iid == IID_IUnknown || iid == IID_ReaderApplication ? static_cast<ReaderApplication*>(this) : nullptr;
  }
  // Loads the file, wraps the model in a fresh state and hands out the document object. Opening
  // the same path twice gives two independent documents with their own counters and texture lists.
  HRESULT OpenModel(const OLECHAR* path, ModelDocument** document) override {
    CHECK_OUT(document);
    *document = nullptr;
    if (path == nullptr) return E_POINTER;
    const std::string narrow = platform::WideToNarrow(path);
    std::string error;
    HRESULT code = E_FAIL;
    // Must come before the rules, as they are part of the model file: a file that cannot be loaded
    // gives LoadModel's code, and a rule cannot change that.
    auto model = LoadModel(narrow, &error, &code);
    if (model == nullptr) {
      std::fprintf(stderr, "VMK_SketchUpReader_60: %s\n", error.c_str());
      return code;
    }
    auto state = std::make_shared<DocState>();
    // Sized from `model` before the next line moves it away; after the move the pointer would be
    // null.
    state->calls.assign(model->failures.size(), 0);
    state->model = std::move(model);
    // Asked on the new state directly, because the application's own Check has no document to ask.
    // The state is new, so the counter of a matching rule is 1 here.
    const Injection inj = state->Check("ReaderApplication.OpenModel", kNoOwner, nullptr);
    // The state is released on this return and the model with it, and *document stays null.
    if (inj.stop) return inj.code;
    *document = new DocumentObject(state);
    return inj.Replace(S_OK);
  }
};

}  // namespace

// The new object's first reference goes to the caller, who ends its life with Release.
IUnknown* NewApplication() { return static_cast<ReaderApplication*>(new ApplicationObject()); }

}  // namespace skp_standin
