// A tiny in-process model for the exporter's tests: a document whose one
// component definition may contain an instance of itself (the stand-in
// reader refuses such models), which answers most calls with success and
// nothing, and which counts the thumbnail writes.
#pragma once
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "SketchUpReader/SkpInterfaces.h"

namespace fake_reader {

// Reference counting and the interface table shared by the fakes.
template <class Self>
class Counted {
 public:
  uint32_t AddRefImpl() { return ++m_count; }
  // Uses the value the decrement returned and never reads the counter again: only one caller can
  // see 0, and the counter is gone once `self` is deleted. `self` is passed in because this
  // counter is a member of the fake, not its base.
  uint32_t ReleaseImpl(Self* self) {
    const uint32_t left = --m_count;
    if (left == 0) delete self;
    return left;
  }

 private:
  // Starts at 1: whoever creates the object owns that reference and must release it or hand it on.
  std::atomic<uint32_t> m_count{1};
};

// One pair of overrides serves every interface a fake derives from, so all its interface pointers
// share a single count.
#define FAKE_IUNKNOWN(Self)                                   \
  uint32_t AddRef() override { return m_ref.AddRefImpl(); }   \
  uint32_t Release() override { return m_ref.ReleaseImpl(this); } \
  Counted<Self> m_ref;

// Each call allocates a new string, which by the BSTR convention belongs to the caller that
// receives it.
inline BSTR Text(const char* text) { return platform::AllocBstr(text); }

// Success with one out value.
template <class T, class V>
HRESULT Give(T* out, V value) {
  *out = value;
  return S_OK;
}

// A fixed list that holds its own reference on each item, so the items stay alive as long as the
// list does, even if their definition is unlinked meanwhile. Null items are not allowed, as the
// constructor calls AddRef on each.
class FakeList : public ItemCollection {
 public:
  explicit FakeList(std::vector<IUnknown*> items) : m_items(std::move(items)) {
    for (IUnknown* item : m_items) item->AddRef();
  }
  virtual ~FakeList() {
    for (IUnknown* item : m_items) item->Release();
  }
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    *object = nullptr;
    if (iid == IID_IUnknown) {
      *object = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  FAKE_IUNKNOWN(FakeList)
  HRESULT GetCount(int32_t* count) override { return Give(count, static_cast<int32_t>(m_items.size())); }
  HRESULT GetItem(int32_t index, IUnknown** item) override {
    *item = nullptr;
    // The negative check comes first, since a negative index cast to size_t would become a huge
    // number. On failure the out value stays null.
    if (index < 0 || static_cast<size_t>(index) >= m_items.size()) return DISP_E_BADINDEX;
    *item = m_items[static_cast<size_t>(index)];
    (*item)->AddRef();
    return S_OK;
  }

 private:
  std::vector<IUnknown*> m_items;
};

// The new list's first reference goes to the caller. `items` comes by value, so a member passed in
// is copied and its owner keeps its own.
inline HRESULT GiveList(std::vector<IUnknown*> items, ItemCollection** list) {
  *list = new FakeList(std::move(items));
  return S_OK;
}

class FakeDefinition;

// An instance keeps a counted reference on its definition. Put into that same definition it forms
// a cycle, which reference counting alone never frees.
class FakeInstance : public ModelComponentInstance, public DisplayElement, public ModelEntity {
 public:
  FakeInstance(int id, FakeDefinition* definition);
  virtual ~FakeInstance();
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    *object = nullptr;
    // IUnknown is reached by a named base, as several interfaces lead to it. Taking the same path
    // each time gives the same pointer, which COM uses to tell whether two interfaces belong to
    // one object.
    if (iid == IID_IUnknown) *object = static_cast<IUnknown*>(static_cast<ModelComponentInstance*>(this));
    if (iid == IID_DisplayElement) *object = static_cast<DisplayElement*>(this);
    if (iid == IID_ModelEntity) *object = static_cast<ModelEntity*>(this);
    if (!*object) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  FAKE_IUNKNOWN(FakeInstance)
  HRESULT GetDefinition(ModelComponentDefinition** definition) override;
  // Success and nothing: the identity is taken.
  HRESULT GetTransform(ModelTransform** transform) override { return Give(transform, nullptr); }
  HRESULT IsVisible(int32_t* visible) override { return Give(visible, 1); }
  HRESULT HasMaterial(int32_t* has) override { return Give(has, 0); }
  HRESULT GetMaterial(ModelMaterial** material) override { return Give(material, nullptr); }
  HRESULT GetLayer(ModelLayer** layer) override { return Give(layer, nullptr); }
  HRESULT GetBoundingBox(ModelBoundingBox** box) override { return Give(box, nullptr); }
  HRESULT GetEntityId(int32_t* id) override { return Give(id, m_id); }
  HRESULT GetTypeName(BSTR* name) override { return Give(name, Text("ComponentInstance")); }

 private:
  int m_id;
  FakeDefinition* m_definition;
};

// Counts of the calls a test looks at.
struct Calls {
  int save_thumbnail = 0;
  int component_instance_lists = 0;
};

// A definition that hands out its instances and counts the calls a test looks at. It takes over
// the reference passed to AddInstance without adding one, so a caller that goes on using the
// instance needs its own. `calls` is not owned and must outlive the definition.
class FakeDefinition : public ModelComponentDefinition, public EntityContainer, public ThumbnailSource,
                       public ModelEntity {
 public:
  FakeDefinition(int id, std::string name, Calls* calls) : m_id(id), m_name(std::move(name)), m_calls(calls) {}
  virtual ~FakeDefinition() {
    for (IUnknown* instance : m_instances) instance->Release();
  }
  // The definition holds instances of the definition given (itself too);
  // those references are dropped by Unlink, which breaks the cycle.
  void AddInstance(FakeInstance* instance) { m_instances.push_back(static_cast<ModelComponentInstance*>(instance)); }
  // With one instance of itself, the definition has two references, the creator's and the
  // instance's. Releasing the instance deletes it, and its destructor drops the second. The list
  // is swapped out first, so the loop works on a local and the destructor finds nothing left to
  // release twice. The caller must hold a reference during the call.
  void Unlink() {
    std::vector<IUnknown*> instances;
    instances.swap(m_instances);
    for (IUnknown* instance : instances) instance->Release();
  }
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    *object = nullptr;
    if (iid == IID_IUnknown) *object = static_cast<IUnknown*>(static_cast<ModelComponentDefinition*>(this));
    if (iid == IID_EntityContainer) *object = static_cast<EntityContainer*>(this);
    if (iid == IID_ThumbnailSource) *object = static_cast<ThumbnailSource*>(this);
    if (iid == IID_ModelEntity) *object = static_cast<ModelEntity*>(this);
    if (!*object) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  FAKE_IUNKNOWN(FakeDefinition)
  HRESULT GetName(BSTR* name) override { return Give(name, Text(m_name.c_str())); }
  // The same GUID for each FakeDefinition, so several in one document differ by name and entity id
  // only.
  HRESULT GetGuid(BSTR* guid) override { return Give(guid, Text("{00000000-0000-4000-8000-000000000005}")); }
  HRESULT IsInternal(int32_t* internal) override { return Give(internal, 1); }
  HRESULT GetPath(BSTR* path) override { return Give(path, nullptr); }
  HRESULT GetInsertionPoint(PointValue** point) override { return Give(point, nullptr); }
  HRESULT GetEdges(ItemCollection** list) override { return GiveList({}, list); }
  HRESULT GetFaces(ItemCollection** list) override { return GiveList({}, list); }
  HRESULT GetImages(ItemCollection** list) override { return GiveList({}, list); }
  HRESULT GetGroups(ItemCollection** list) override { return GiveList({}, list); }
  // The limit counts through `m_calls`, so definitions given the same Calls share it: the first
  // 1000 requests get a list, the 1001st fails.
  HRESULT GetComponentInstances(ItemCollection** list) override {
    // A walk that never ends shows up as a failed export, not a hung test.
    if (++m_calls->component_instance_lists > 1000) {
      *list = nullptr;
      return E_ABORT;
    }
    return GiveList(m_instances, list);
  }
  HRESULT GetThumbnailSize(int32_t* width, int32_t* height) override {
    *width = 16;
    *height = 16;
    return S_OK;
  }
  HRESULT SaveThumbnail(const OLECHAR* path) override {
    // Counted before the file is opened, so an attempt that fails to write counts as well.
    ++m_calls->save_thumbnail;
    std::FILE* file = std::fopen(platform::WideToNarrow(path).c_str(), "wb");
    if (!file) return E_FAIL;
    std::fputs("thumbnail", file);
    std::fclose(file);
    return S_OK;
  }
  HRESULT GetEntityId(int32_t* id) override { return Give(id, m_id); }
  HRESULT GetTypeName(BSTR* name) override { return Give(name, Text("ComponentDefinition")); }

 private:
  int m_id;
  std::string m_name;
  Calls* m_calls;
  std::vector<IUnknown*> m_instances;
};

// Defined down here because the cast and the calls need the complete FakeDefinition.
inline FakeInstance::FakeInstance(int id, FakeDefinition* definition) : m_id(id), m_definition(definition) {
  static_cast<ModelComponentDefinition*>(m_definition)->AddRef();
}
// May delete the definition, if this was the last reference on it.
inline FakeInstance::~FakeInstance() { static_cast<ModelComponentDefinition*>(m_definition)->Release(); }
inline HRESULT FakeInstance::GetDefinition(ModelComponentDefinition** definition) {
  *definition = m_definition;
  (*definition)->AddRef();
  return S_OK;
}

// The document: no host, no options, no camera, no materials or layers;
// its definitions and top-level instances are given.
class FakeDocument : public ModelDocument, public EntityContainer {
 public:
  // Takes over one reference on each item without adding its own; the destructor releases them. A
  // test that uses an item after the document is gone, for instance to call Unlink, needs a
  // reference of its own.
  FakeDocument(std::vector<IUnknown*> definitions, std::vector<IUnknown*> instances)
      : m_definitions(std::move(definitions)), m_instances(std::move(instances)) {}
  virtual ~FakeDocument() {
    // An instance still holds its definition, so a definition released here lives on until its
    // last instance goes.
    for (IUnknown* item : m_definitions) item->Release();
    for (IUnknown* item : m_instances) item->Release();
  }
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    *object = nullptr;
    if (iid == IID_IUnknown) *object = static_cast<IUnknown*>(static_cast<ModelDocument*>(this));
    if (iid == IID_EntityContainer) *object = static_cast<EntityContainer*>(this);
    if (!*object) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  FAKE_IUNKNOWN(FakeDocument)
  HRESULT GetDocumentHost(DocumentHost** host) override { return Give(host, nullptr); }
  // Success with a null list, while the entity getters below give an empty list: the exporter
  // meets both forms of "nothing".
  HRESULT GetMaterials(ItemCollection** list) override { return Give(list, nullptr); }
  HRESULT GetLayers(ItemCollection** list) override { return Give(list, nullptr); }
  HRESULT GetOptionsManager(OptionsManager** options) override { return Give(options, nullptr); }
  HRESULT GetComponentDefinitions(ItemCollection** list) override { return GiveList(m_definitions, list); }
  HRESULT GetCamera(ModelCamera** camera) override { return Give(camera, nullptr); }
  HRESULT GetPages(ItemCollection** list) override { return Give(list, nullptr); }
  HRESULT GetEdges(ItemCollection** list) override { return GiveList({}, list); }
  HRESULT GetFaces(ItemCollection** list) override { return GiveList({}, list); }
  HRESULT GetImages(ItemCollection** list) override { return GiveList({}, list); }
  HRESULT GetGroups(ItemCollection** list) override { return GiveList({}, list); }
  // Top-level instances; these requests are not counted in Calls, unlike those made to a
  // definition.
  HRESULT GetComponentInstances(ItemCollection** list) override { return GiveList(m_instances, list); }

 private:
  std::vector<IUnknown*> m_definitions;
  std::vector<IUnknown*> m_instances;
};

#undef FAKE_IUNKNOWN

}  // namespace fake_reader
