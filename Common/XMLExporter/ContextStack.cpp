// The open contexts of the geometry walk.
#include "Common/XMLExporter/ReaderCalls.h"
#include "Common/XMLExporter/XMLExporter.h"

namespace {

// A null transform gives the default matrix. Otherwise the array starts with that matrix's values,
// so GetMatrix is never handed unset numbers.
CMatrix44 MatrixOf(ModelTransform* transform) {
  CMatrix44 matrix;
  if (!transform) return matrix;
  double values[16];
  matrix.Get(values);
  CheckHResult hr;
  hr = transform->GetMatrix(values);
  matrix.Set(values);
  return matrix;
}

// The layer of a drawable entity (strict calls; null when it has none).
ComRef<ModelLayer> LayerOf(IUnknown* entity) {
  CheckHResult hr;
  ComRef<DisplayElement> element = StrictQuery<DisplayElement>(entity, IID_DisplayElement);
  ComRef<ModelLayer> layer;
  if (element) hr = element->GetLayer(layer.Out());
  return layer;
}

// Searches from the innermost entry outwards: {A, null, B, null} gives B. The result holds its own
// reference, so a later Pop does not take the object from the caller.
template <class T>
ComRef<T> LastNonNull(const std::vector<ComRef<T>>& entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (*it) return *it;
  }
  return ComRef<T>();
}

}  // namespace

CContextStack::CContextStack(bool layer_material) : m_bLayerMaterial(layer_material) {}

CContextStack::~CContextStack() {
  m_transforms.clear();
  m_frontMaterials.clear();
  m_backMaterials.clear();
  m_layers.clear();
}

// Each entry is already multiplied with those before it: after pushes of A and then B, the last
// entry is A's entry multiplied by B. GetTransform therefore only reads the last entry, and Pop
// needs no inverse.
void CContextStack::PushTransform(const CMatrix44& m) { m_transforms.push_back(GetTransform().Multiply(m)); }

void CContextStack::PushEntity(const CMatrix44& transform, IUnknown* entity) {
  // Everything is read first, so that a failed call leaves the four
  // arrays in step.
  CheckHResult hr;
  ComRef<DisplayElement> element = StrictQuery<DisplayElement>(entity, IID_DisplayElement);
  ComRef<ModelMaterial> material;
  ComRef<ModelLayer> layer;
  if (element) {
    int32_t has_material = 0;
    hr = element->HasMaterial(&has_material);
    // Asked for only when there is one. Otherwise the material stays null, which LastNonNull
    // passes over in favour of an outer context.
    if (has_material) hr = element->GetMaterial(material.Out());
    hr = element->GetLayer(layer.Out());
  }
  PushTransform(transform);
  // The entity gives one material, so it stands for both sides until a face further in brings its
  // own.
  m_frontMaterials.push_back(material);
  m_backMaterials.push_back(material);
  m_layers.push_back(layer);
}

void CContextStack::PushComponentInstance(ModelComponentInstance* instance) {
  CheckHResult hr;
  ComRef<ModelTransform> transform;
  hr = instance->GetTransform(transform.Out());
  PushEntity(MatrixOf(transform.Get()), instance);
}

void CContextStack::PushGroup(ModelGroup* group) {
  CheckHResult hr;
  ComRef<ModelTransform> transform;
  hr = group->GetTransform(transform.Out());
  PushEntity(MatrixOf(transform.Get()), group);
}

// A material getter that fails counts as no own material, so that side inherits. The layer is read
// by strict calls, and before the first push, so that a failure there leaves the arrays in step.
void CContextStack::PushFace(ModelFace* face) {
  ComRef<ModelMaterial> front;
  ComRef<ModelMaterial> back;
  if (FAILED(face->GetFrontMaterial(front.Out()))) front.Reset();
  if (FAILED(face->GetBackMaterial(back.Out()))) back.Reset();
  ComRef<ModelLayer> layer = LayerOf(face);
  PushTransform(CMatrix44());
  m_frontMaterials.push_back(front);
  m_backMaterials.push_back(back);
  m_layers.push_back(layer);
}

void CContextStack::PushEdge(ModelEdge* edge) {
  ComRef<ModelLayer> layer = LayerOf(edge);
  PushTransform(CMatrix44());
  // An edge has no materials, but the null entries must be pushed: Pop takes one entry from each
  // array.
  m_frontMaterials.emplace_back();
  m_backMaterials.emplace_back();
  m_layers.push_back(layer);
}

void CContextStack::Pop() {
  if (!m_transforms.empty()) m_transforms.pop_back();
  if (!m_frontMaterials.empty()) m_frontMaterials.pop_back();
  if (!m_backMaterials.empty()) m_backMaterials.pop_back();
  if (!m_layers.empty()) m_layers.pop_back();
}

CMatrix44 CContextStack::GetTransform() const {
  if (m_transforms.empty()) return CMatrix44();
  return m_transforms.back();
}

ComRef<ModelLayer> CContextStack::TopNonNull() const { return LastNonNull(m_layers); }

// In layer mode the materials of the entities are ignored: both sides get the material of the
// innermost layer, or null when no context has a layer.
ComRef<ModelMaterial> CContextStack::EffectiveMaterial(const std::vector<ComRef<ModelMaterial>>& side) const {
  if (!m_bLayerMaterial) return LastNonNull(side);
  ComRef<ModelMaterial> material;
  ComRef<ModelLayer> layer = TopNonNull();
  if (layer) {
    CheckHResult hr;
    hr = layer->GetMaterial(material.Out());
  }
  return material;
}

ComRef<ModelMaterial> CContextStack::GetFrontMaterial() const { return EffectiveMaterial(m_frontMaterials); }

ComRef<ModelMaterial> CContextStack::GetBackMaterial() const { return EffectiveMaterial(m_backMaterials); }
