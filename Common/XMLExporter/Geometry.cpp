// The geometry walk: component instances, groups, placed images, faces and
// edge lines, every position in world coordinates.
#include <algorithm>
#include <cmath>

#include "Common/XMLExporter/ExportText.h"
#include "Common/XMLExporter/ReaderCalls.h"
#include "Common/XMLExporter/XMLExporter.h"
#include "Common/progress/ReportProgress.h"
#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tessel/reporter.h"
#include "tessel/temp_folders.h"

// The reference is taken by value, so callers move theirs in and the point is released on return.
// Without a point the default CPoint3d is returned, and result codes of the getters are not
// checked.
CPoint3d PointFromModelPoint(ComRef<ModelPoint> point) {
  CPoint3d result;
  if (!point) return result;
  point->GetX(&result.x);
  point->GetY(&result.y);
  point->GetZ(&result.z);
  return result;
}

namespace {

// T without its translation: for vectors.
CMatrix44 RotationPart(const CMatrix44& m) {
  CMatrix44 r = m;
  r.m[12] = r.m[13] = r.m[14] = 0.0;
  return r;
}

// The component thumbnails are left out when the running program is the
// PDF-producing one.
bool ThumbnailsWanted() {
  // The program's own path does not change while it runs.
  static const bool wanted = platform::ToUpperAscii(platform::OwnProgramPath()).find("PDF") == std::string::npos;
  return wanted;
}

// The point that a strict getter of an entity gives (0, 0, 0 for none).
template <class Entity>
CPoint3d StrictPoint(Entity* entity, HRESULT (Entity::*get)(ModelPoint**)) {
  CheckHResult hr;
  ComRef<ModelPoint> point;
  hr = (entity->*get)(point.Out());
  return PointFromModelPoint(std::move(point));
}

void TraceGroup(const char* text, int line) {
  trace_reporter.set_trace_location(cl_location("Common/XMLExporter", line, "CXMLExporter::WriteFacesAndEdges"), 0);
  trace_reporter.trace("%s", text);
}

}  // namespace

// Compares addresses only, so the path and the argument must both come from ObjectIdentity.
bool CXMLExporter::OnDefinitionPath(const void* definition) const {
  return std::find(m_definitionPath.begin(), m_definitionPath.end(), definition) != m_definitionPath.end();
}

// COM gives the same IUnknown pointer for an object whichever of its interfaces is asked, while
// other interface pointers to it may differ. An object that does not answer is known by the
// pointer passed in.
const void* CXMLExporter::ObjectIdentity(IUnknown* object) {
  IUnknown* identity = nullptr;
  if (FAILED(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))) || identity == nullptr)
    return object;
  // The caller holds the object, so its identity stays valid without this reference.
  identity->Release();
  return identity;
}

void CXMLExporter::ReportWalkProgress() {
  // Each list's share of the whole is its parent's share split evenly, so
  // the value grows steadily also when all the work lies in nested lists.
  double done = 0.0, share = 1.0;
  // With levels {1, 4} and {1, 2}, the first adds 1/4 and leaves a share of 1/4, and the second
  // adds 1/8. So done is 0.375 and the value below is 50 + 15 = 65. The second number must not be
  // 0.
  for (const std::pair<int, int>& level : m_walkLevels) {
    done += share * level.first / level.second;
    share /= level.second;
  }
  // The walk fills the range from 50 to 90 of the whole progress.
  const int value = 50 + static_cast<int>(40.0 * done);
  // Nested lists can give a lower value than one already reported. Only a higher one goes out, so
  // the progress never runs backwards, and equal values cost no call.
  if (value <= m_nWalkProgress) return;
  m_nWalkProgress = value;
  ReportProgress(m_strProgressPath, value, "Writing XML Geometry");
}

void CXMLExporter::WriteGeometry() {
  // A walk that ended on a failed call leaves its levels behind, and they would distort the shares
  // of this one.
  m_walkLevels.clear();
  m_nWalkProgress = 50;
  ComRef<EntityContainer> container = StrictQuery<EntityContainer>(m_pDocument, IID_EntityContainer);
  Print("<Geometry>\n");
  OpenBlock();
  WriteFacesAndEdges(std::move(container));
  CloseBlock();
  Print("</Geometry>\n");
}

// Returns whether the entity is to be written. An entity that is no DisplayElement passes, with
// the layer id -1. Where the answer is false, the id may not have been read yet.
bool CXMLExporter::PassesVisibility(IUnknown* entity, int* layer_id) {
  CheckHResult hr;
  *layer_id = -1;
  ComRef<DisplayElement> element = StrictQuery<DisplayElement>(entity, IID_DisplayElement);
  if (!element) return true;
  // Starts as visible; the result code is not checked, so a missing answer does not hide the
  // entity.
  int32_t visible = 1;
  element->IsVisible(&visible);
  if (visible == 0) return false;
  ComRef<ModelLayer> layer;
  hr = element->GetLayer(layer.Out());
  *layer_id = GetEntityId(layer.Get());
  if (layer) {
    int32_t layer_visible = 1;
    layer->IsVisible(&layer_visible);
    // Entities on hidden layers are kept only when views are included and all layers are loaded.
    if (layer_visible == 0 && !(m_bIncludeViews && m_bLoadAllLayers)) return false;
  }
  return true;
}

// Writes one list of entities in a fixed order: instances, groups, images, faces, edges. It calls
// itself through WriteComponentInstance and WriteGroup, and m_context must already hold the
// contexts around the list.
void CXMLExporter::WriteFacesAndEdges(ComRef<EntityContainer> container) {
  if (!container) return;
  CheckHResult hr;

  ComRef<ItemCollection> instances;
  hr = container->GetComponentInstances(instances.Out());
  const int instance_count = StrictCount(instances.Get());
  // Only the top-level list has the depth value 0; the counter counts every
  // list entered since the document began.
  const int depth = m_nListCounter++;
  // The level is kept as an index, not as a reference, because nested lists append to m_walkLevels
  // and may move its elements.
  const size_t level = m_walkLevels.size();
  // An empty list counts as one step, which keeps the divisions in ReportWalkProgress valid.
  m_walkLevels.emplace_back(0, instance_count > 1 ? instance_count : 1);
  ForEachItem<ModelComponentInstance>(instances.Get(), instance_count, [&](ModelComponentInstance* instance) {
    WriteComponentInstance(instance, depth);
    // The last instance is not counted here, as groups, images, faces and edges still follow. With
    // 4 instances the count goes 1, 2, 3 and reaches 4 only at the end of the list.
    if (m_walkLevels[level].first + 1 < m_walkLevels[level].second) {
      ++m_walkLevels[level].first;
      ReportWalkProgress();
    }
  });

  ComRef<ItemCollection> groups;
  hr = container->GetGroups(groups.Out());
  ForEachItem<ModelGroup>(groups.Get(), [this](ModelGroup* group) { WriteGroup(group); });

  ComRef<ItemCollection> images;
  hr = container->GetImages(images.Out());
  ForEachItem<ModelImage>(images.Get(), [this](ModelImage* image) { WriteImage(image); });

  if (m_pOptions && m_pOptions->m_bFaces) {
    ComRef<ItemCollection> faces;
    hr = container->GetFaces(faces.Out());
    ForEachDrawnItem<ModelFace>(faces.Get(), [this](ComRef<ModelFace> face) {
      // WriteFace reads materials and transform from the context, so the face must be on top while
      // it is written and be removed before the next one.
      m_context.PushFace(face.Get());
      WriteFace(face);
      m_context.Pop();
    });
  }

  // Edges depend on their own switch, not on the faces option above.
  if (m_bIncludeEdgeLines) {
    ComRef<ItemCollection> edges;
    hr = container->GetEdges(edges.Out());
    ForEachDrawnItem<ModelEdge>(edges.Get(), [this](ComRef<ModelEdge> edge) {
      m_context.PushEdge(edge.Get());
      WriteEdgeLine(edge.Get());
      m_context.Pop();
    });
  }
  // The list is reported as complete while its level still exists. After the level is removed, the
  // parent's own count takes over.
  m_walkLevels[level].first = m_walkLevels[level].second;
  ReportWalkProgress();
  m_walkLevels.pop_back();
}

// Writes an instance with its attributes, box and transform, then the contents of its definition.
// A hidden instance, or one without a definition, is left out together with its contents.
void CXMLExporter::WriteComponentInstance(ModelComponentInstance* instance, int depth) {
  CheckHResult hr;
  int layer_id = -1;
  if (!PassesVisibility(instance, &layer_id)) return;

  ComRef<ModelComponentDefinition> definition;
  hr = instance->GetDefinition(definition.Out());
  if (!definition) return;
  BstrHolder name_text;
  hr = definition->GetName(name_text.Out());
  const std::string name = ModelText(name_text.Get());

  const std::string image_folder = get_temporary_image_directory();
  if (ThumbnailsWanted() && !image_folder.empty()) {
    ComRef<ThumbnailSource> thumbnail = StrictQuery<ThumbnailSource>(definition.Get(), IID_ThumbnailSource);
    // The definition's name chooses only the file's name, never its folder.
    const std::string path = image_folder + "VMK_" + SafeFileName(name) + "_thumbnail.png";
    // An existing file is kept. Definitions whose names become equal share the first picture
    // saved: "A/B" and "A:B" both lead to "VMK_A_B_thumbnail.png".
    if (thumbnail && !platform::PathExists(path)) thumbnail->SaveThumbnail(platform::NarrowToWide(path).c_str());
  }

  // WriteFace gives this material to faces on Layer0. A nested instance that is itself on Layer0
  // changes nothing, so its faces keep the material chosen further out. A layer without an entry
  // in m_layerMaterials also leaves the former id in place.
  if (m_bColorByLayer && (depth == 0 || layer_id != m_nLayer0Id)) {
    for (const CLayerMaterialEntry& entry : m_layerMaterials) {
      if (entry.m_nLayerId == layer_id) {
        m_nCurrentLayerMaterialId = entry.m_nMaterialId;
        break;
      }
    }
  }

  Print("<ComponentInstance id=\"%ld\" name=\"%s\" nested_depth=\"%ld\" layer=\"%ld\" >\n",
        static_cast<long>(GetEntityId(instance)), name.c_str(), static_cast<long>(depth), static_cast<long>(layer_id));
  OpenBlock();
  // The attributes are optional: an instance without the ModelEntity interface is written without
  // them.
  if (TryQuery<ModelEntity>(instance, IID_ModelEntity)) WriteAttributes(instance);

  ComRef<EntityContainer> container = StrictQuery<EntityContainer>(definition.Get(), IID_EntityContainer);
  // Pushed before the world transform is read, so that the box corners and the written matrix
  // include the instance's own transform.
  m_context.PushComponentInstance(instance);

  ComRef<DisplayElement> element = StrictQuery<DisplayElement>(instance, IID_DisplayElement);
  ComRef<ModelBoundingBox> box;
  if (element) hr = element->GetBoundingBox(box.Out());
  ComRef<ModelPoint> min_point;
  ComRef<ModelPoint> max_point;
  // The results of the two getters are not checked; a corner that was not given counts as (0, 0,
  // 0).
  if (box) {
    box->GetMinPoint(min_point.Out());
    box->GetMaxPoint(max_point.Out());
  }
  const CPoint3d low = PointFromModelPoint(std::move(min_point));
  const CPoint3d high = PointFromModelPoint(std::move(max_point));
  const CMatrix44 world = m_context.GetTransform();
  const CPoint3d world_low = world.TransformPoint(low);
  const CPoint3d world_high = world.TransformPoint(high);
  // The sizes are taken from the untransformed corners, so a scale in the world transform does not
  // enter into them.
  const double width = high.x - low.x;
  const double length = high.y - low.y;

  Print("<ComponentBoundingBox>\n");
  OpenBlock();
  Print("<World_MinPoint x=\"%8.4lf\" y=\"%8.4lf\" z=\"%8.4lf\">\n", world_low.x, world_low.y, world_low.z);
  Print("<MinPoint x=\"%8.4lf\" y=\"%8.4lf\" z=\"%8.4lf\">\n", low.x, low.y, low.z);
  Print("<World_MaxPoint x=\"%8.4lf\" y=\"%8.4lf\" z=\"%8.4lf\">\n", world_high.x, world_high.y, world_high.z);
  Print("<MaxPoint x=\"%8.4lf\" y=\"%8.4lf\" z=\"%8.4lf\">\n", high.x, high.y, high.z);
  Print("<ComponentHeight value=\"%8.4lf\" >\n", high.z - low.z);
  // The value is the mean of width and length: 4 and 2 give 3.
  Print("<ComponentRadius value=\"%8.4lf\" >\n", (width + length) * 0.5);
  Print("<Component_X_Width value=\"%8.4lf\" >\n", width);
  Print("<Component_Y_Length value=\"%8.4lf\" >\n", length);
  CloseBlock();
  Print("</ComponentBoundingBox>\n");

  WriteComponentTransform(world);

  // A definition that holds itself, directly or further down, is not
  // entered again on the same path: the walk would never end.
  const void* identity = ObjectIdentity(definition.Get());
  // If A holds B and B holds A, the inner A still gets its tag, box and transform but no contents.
  // The identity is removed after the walk, so the same definition can be written in full again
  // for a sibling instance.
  if (!OnDefinitionPath(identity)) {
    m_definitionPath.push_back(identity);
    WriteFacesAndEdges(std::move(container));
    m_definitionPath.pop_back();
  }
  // Must run whether or not the definition was entered, since it matches the push above.
  m_context.Pop();
  CloseBlock();
  Print("</ComponentInstance>\n\n");

  // Cleared only by a top-level instance, so that neither the next one nor the faces lying
  // directly in the top-level list take over its material.
  if (depth == 0) m_nCurrentLayerMaterialId = -1;
}

// A group holds its entities itself, so there is no definition to follow and no path check. It
// does not change the current layer material, so faces inside keep the one of the enclosing
// instance.
void CXMLExporter::WriteGroup(ModelGroup* group) {
  CheckHResult hr;
  int layer_id = -1;
  if (!PassesVisibility(group, &layer_id)) return;

  BstrHolder name;
  hr = group->GetName(name.Out());
  Print("<GroupInstance id=\"%ld\" name=\"%s\" >\n", static_cast<long>(GetEntityId(group)),
        ModelText(name.Get()).c_str());
  OpenBlock();
  ComRef<EntityContainer> container = StrictQuery<EntityContainer>(group, IID_EntityContainer);
  // Pushed first, so that the matrix written next is the group's world transform and not that of
  // the list around it.
  m_context.PushGroup(group);
  WriteGroupTransform(m_context.GetTransform());
  TraceGroup("Start group instance", 2015);
  WriteFacesAndEdges(std::move(container));
  TraceGroup("End group instance", 2019);
  m_context.Pop();
  CloseBlock();
  Print("</GroupInstance>\n\n");
}

void CXMLExporter::WriteImage(ModelImage* image) {
  CheckHResult hr;
  int layer_id = -1;
  if (!PassesVisibility(image, &layer_id)) return;

  // Images are not pushed: the transform is that of the list holding them.
  const CMatrix44 world = m_context.GetTransform();
  Print("<Image layer=\"%d\" >\n", layer_id);
  OpenBlock();

  const CPoint3d origin = world.TransformPoint(StrictPoint(image, &ModelImage::GetOrigin));
  Print("<Origin x=\"%8.4lf\" y=\"%8.4lf\" z=\"%8.4lf\">\n", origin.x, origin.y, origin.z);

  // The normal is turned but not moved, so the translation is left out.
  const CPoint3d normal = RotationPart(world).TransformPoint(StrictPoint(image, &ModelImage::GetNormal));
  Print("<Normal x=\"%8.4lf\" y=\"%8.4lf\" z=\"%8.4lf\"> \n", normal.x, normal.y, normal.z);

  double width = 0.0, height = 0.0;
  int32_t pixel_width = 0, pixel_height = 0;
  hr = image->GetWidth(&width);
  Print("<Width \"%8.4lf\" >\n", width);
  hr = image->GetHeight(&height);
  Print("<Height \"%8.4lf\" >\n", height);
  hr = image->GetPixelWidth(&pixel_width);
  Print("<PixelWidth \"%ld\" >\n", static_cast<long>(pixel_width));
  hr = image->GetPixelHeight(&pixel_height);
  Print("<PixelHeight \"%ld\" >\n", static_cast<long>(pixel_height));

  int32_t texture_index = 0;
  if (m_pTextureWriter) hr = m_pTextureWriter->LoadImageTexture(image, &texture_index);
  BstrHolder file_text;
  hr = image->GetFileName(file_text.Out());
  // Kept apart, because hr is used again for later calls.
  const HRESULT file_result = hr;
  std::string name = TextureFilePart(ModelText(file_text.Get()));
  // Only a plain S_OK counts; with another success code, such as S_FALSE, the reader's file name
  // is written unchanged. The index can be above 0 only after LoadImageTexture, so
  // m_pTextureWriter is set here.
  if (file_result == S_OK && texture_index > 0) {
    // The texture is saved as PNG and the Path line has to name that file: "photo.jpg" becomes
    // "photo.png".
    name = platform::RemoveExtension(name) + ".png";
    const std::string folder = get_temporary_image_directory();
    if (!folder.empty()) m_pTextureWriter->WriteTexture(texture_index, platform::NarrowToWide(folder + name).c_str());
  }
  Print("<Path \"%s\" >\n", name.c_str());

  double rotation = 0.0;
  hr = image->GetRotation(&rotation);
  Print("<Rotation \"%8.4lf\" >\n", rotation);

  ComRef<ModelTransform> transform;
  hr = image->GetTransform(transform.Out());
  // Zeros are written when the image has no transform. The matrix is the image's own and is not
  // multiplied by the world transform, unlike the origin above.
  double values[16] = {0.0};
  if (transform) transform->GetMatrix(values);
  Print("<ImageTransform> \n");
  OpenBlock();
  WriteTransformNumbers(CMatrix44(values));
  CloseBlock();
  Print("</ImageTransform> \n");

  CloseBlock();
  Print("</Image>\n");
}

void CXMLExporter::WriteTransformNumbers(const CMatrix44& m) {
  // Writes the 16 values on one line. For example, -0.0 and 0.0000004 both come out as
  // 0.000000000; without the test they would be -0.000000000 and 0.000000400.
  for (double value : m.m) {
    // No negative zero and no tiny residue in the file.
    WriteRaw("%8.9lf ", std::fabs(value) < 1e-6 ? 0.0 : value);
  }
  WriteRaw("\n");
}

// The tags are passed as arguments of "%s", so their text is never read as a format.
void CXMLExporter::WriteTransform(const char* open_tag, const char* close_tag, const CMatrix44& m) {
  Print("%s", open_tag);
  OpenBlock();
  // Called by hand, because the numbers go out through WriteRaw and not through Print.
  Indent();
  WriteTransformNumbers(m);
  CloseBlock();
  Print("%s", close_tag);
}

void CXMLExporter::WriteComponentTransform(const CMatrix44& m) {
  WriteTransform("<ComponentTransform>\n", "</ComponentTransform>\n", m);
}

void CXMLExporter::WriteGroupTransform(const CMatrix44& m) {
  WriteTransform("<GroupTransform>\n", "</GroupTransform>\n", m);
}

// The edge must be on top of m_context. PushEdge adds only the default matrix, so the end points
// are placed by the transform of the list that holds the edge.
void CXMLExporter::WriteEdgeLine(ModelEdge* edge) {
  CheckHResult hr;
  ComRef<ItemCollection> faces;
  edge->GetFaces(faces.Out());
  const int face_count = StrictCount(faces.Get());

  ComRef<DisplayElement> element = StrictQuery<DisplayElement>(edge, IID_DisplayElement);
  ComRef<ModelLayer> layer;
  if (element) hr = element->GetLayer(layer.Out());
  const int layer_id = GetEntityId(layer.Get());
  int32_t visible = 1;
  if (element) element->IsVisible(&visible);
  // Visibility is settled before the first line is printed, so a hidden edge leaves no open
  // element behind.
  if (visible == 0) return;
  if (layer) {
    int32_t layer_visible = 1;
    layer->IsVisible(&layer_visible);
    if (layer_visible == 0 && !(m_bIncludeViews && m_bLoadAllLayers)) return;
  }

  int32_t smooth = 0, soft = 0;
  hr = edge->IsSmooth(&smooth);
  hr = edge->IsSoft(&soft);
  Print("<EdgeLine faces=\"%d\" layer=\"%d\"  is_smooth=\"%d\" is_soft=\"%d\">\n", face_count, layer_id,
        static_cast<int>(smooth), static_cast<int>(soft));
  OpenBlock();
  const CMatrix44 world = m_context.GetTransform();
  // Both points are read by strict calls; one that is missing without an error is treated as (0,
  // 0, 0) and still goes through the world transform.
  const CPoint3d start = world.TransformPoint(StrictPoint(edge, &ModelEdge::GetStartPoint));
  Print("<Start x=\"%8.4lf\" y=\"%8.4lf\" z=\"%8.4lf\" />\n", start.x, start.y, start.z);
  const CPoint3d end = world.TransformPoint(StrictPoint(edge, &ModelEdge::GetEndPoint));
  Print("<End x=\"%8.4lf\" y=\"%8.4lf\" z=\"%8.4lf\" />\n", end.x, end.y, end.z);
  CloseBlock();
  Print("</EdgeLine>\n");
}
