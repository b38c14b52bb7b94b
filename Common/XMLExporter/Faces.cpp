// Faces: effective materials, texture coordinates and the polygons of the
// triangulated mesh.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "Common/XMLExporter/ExportText.h"
#include "Common/XMLExporter/ReaderCalls.h"
#include "Common/XMLExporter/XMLExporter.h"
#include "platform/ascii.h"
#include "platform/paths.h"
#include "platform/files.h"
#include "tessel/temp_folders.h"

namespace {

// The pieces of a "<TextureCoord ...>" line around its numbers.
const char kFrontUv[] = " <TextureCoord front=\"true\" u=\"";
const char kBackUv[] = " <TextureCoord front=\"false\" u=\"";
const char kUvV[] = "\" v=\"";
const char kUvQ[] = "\"     q=\"";
const char kUvEnd[] = "\" />\n";

// Opens the file instead of only looking for its name, so one that cannot be read counts as
// missing.
bool ReadableFileExists(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  std::fclose(file);
  return true;
}

// The two names without their last four characters agree, ignoring case.
bool SameImageName(const std::string& a, const std::string& b) {
  // Names of four characters or fewer have nothing left to compare. "wood.jpg" and "WOOD.png"
  // agree as "wood", but "wood.jpeg" leaves "wood." and differs from "wood.jpg".
  if (a.size() <= 4 || b.size() <= 4) return false;
  return platform::EqualNoCaseAscii(a.substr(0, a.size() - 4), b.substr(0, b.size() - 4));
}

}  // namespace

namespace {
// The most names and outcomes kept; past it they are forgotten and worked
// out anew, so that a model of many textures takes no more room.
constexpr size_t kMostKept = 64;
}  // namespace

// The result refers into m_entries, so it holds only until the next call, which may clear or
// extend the list. A caller that needs it longer must copy it.
const std::string& CTextureNameMemo::FilePart(BSTR name) {
  // The key is the full counted length, including characters after an embedded 0, although
  // ModelText cuts the name there.
  const size_t length = name ? SysStringLen(name) : 0;
  for (const Entry& entry : m_entries) {
    if (entry.name.size() == length && std::equal(entry.name.begin(), entry.name.end(), name)) return entry.file_part;
  }
  if (m_entries.size() == kMostKept) m_entries.clear();
  m_entries.push_back({std::u16string(name ? name : u"", length), TextureFilePart(ModelText(name))});
  return m_entries.back().file_part;
}

// Gives the file name for the face's F_UV_File line, or an empty string when the line is to be
// left out. The caller must have checked that m_pTextureWriter is set, as it is used here without
// a test.
std::string CXMLExporter::FaceTextureFile(BSTR name, const std::string& front_texture_name, int32_t front_index) {
  const std::string& file_part = m_textureNames.FilePart(name);
  for (const SettledFaceTexture& settled : m_settledFaceTextures) {
    if (settled.file_part == file_part && settled.front_name == front_texture_name) return settled.file;
  }
  // Settled: the outcome cannot change while the geometry is written, as
  // files in the image folder only come, and none goes, until the next
  // clean-up. An outcome that depends on a file still missing is not.
  bool settled = true;
  std::string file = file_part;
  // A face texture that has the same name as the front material's texture gives no file of its
  // own.
  if (SameImageName(file, front_texture_name)) file.clear();
  // The folder is joined to the file name as it stands, so it has to end with its separator.
  const std::string folder = get_temporary_image_directory();
  if (folder.empty()) {
    file.clear();
    settled = false;
  }
  if (!file.empty() && !platform::PathExists(folder + file)) {
    file.clear();
    settled = false;
  }
  // With PNG output "brick.jpg" becomes "brick.png". The texture is written only if that file
  // cannot be opened yet, and the outcome is not kept, so the next face with this texture looks
  // for the file again.
  if (!file.empty() && m_bWriteTexturesAsPng && !platform::EqualNoCaseAscii(GetFileExtension(file), ".png")) {
    file = platform::RemoveExtension(file) + ".png";
    const std::string path = folder + file;
    if (!ReadableFileExists(path)) {
      m_pTextureWriter->WriteTexture(front_index, platform::NarrowToWide(path).c_str());
      settled = false;
    }
  }
  // Only the returned name is trimmed. The file checks above used the name with its blanks.
  file = TrimText(file);
  if (settled) {
    if (m_settledFaceTextures.size() == kMostKept) m_settledFaceTextures.clear();
    m_settledFaceTextures.push_back({file_part, front_texture_name, file});
  }
  return file;
}

void CXMLExporter::WriteFaceTag(int front_material_id, int back_material_id, int layer_id) {
  // Made of pieces: each brings its own indentation into the line. The
  // pieces are written straight into the file's block as one line.
  const size_t indent = IndentWidth();
  // The fixed texts take 5 + 16 + 15 + 8 + 2 = 46 characters. Each number takes at most 11 and its
  // closing quote 1, so three take 36. That makes 82 of the 160 beside the indentation; a new
  // attribute must be counted in here.
  char* o = LineRoom(5 * indent + 32 + 128);  // five pieces, three numbers
  auto piece = [&o, indent](const char* text, size_t size) {
    o = PutIndent(o, indent);
    std::memcpy(o, text, size);
    o += size;
  };
  auto number = [&o](int value) {
    // The longest int, -2147483648, has 11 characters, so 16 are enough and the conversion cannot
    // fail. No terminating 0 is written.
    o = std::to_chars(o, o + 16, value).ptr;
    *o++ = '"';
  };
  piece("<Face", 5);
  // The id -1 stands for none, and the attribute is then left out; the same holds for the two
  // below.
  if (front_material_id != -1) {
    piece(" frontMaterial=\"", 16);
    number(front_material_id);
  }
  if (back_material_id != -1) {
    piece(" backMaterial=\"", 15);
    number(back_material_id);
  }
  if (layer_id != -1) {
    piece(" layer=\"", 8);
    number(layer_id);
  }
  piece(">\n", 2);
  LineDone(o);
}

// The face must already be pushed on m_context: its effective materials and the world transform
// are read from there. Each polygon of the mesh becomes a Face element of its own, with the same
// ids.
void CXMLExporter::WriteFace(ComRef<ModelFace> face) {
  if (!face) return;
  CheckHResult hr;

  ComRef<DisplayElement> element = StrictQuery<DisplayElement>(face.Get(), IID_DisplayElement);
  // Starts as visible and the result code is not checked, so a reader that gives no answer does
  // not hide the face.
  int32_t visible = 1;
  if (element) element->IsVisible(&visible);
  if (visible == 0) return;

  // Without the layers option the id stays -1: the tag then has no layer attribute, and the
  // layer's visibility is not looked at.
  int layer_id = -1;
  if (m_pOptions && m_pOptions->m_bLayers && element) {
    ComRef<ModelLayer> layer;
    hr = element->GetLayer(layer.Out());
    layer_id = GetEntityId(layer.Get());
    if (layer) {
      int32_t layer_visible = 1;
      layer->IsVisible(&layer_visible);
      // A face on a hidden layer is still written when views are included and all layers are
      // loaded.
      if (layer_visible == 0 && !(m_bIncludeViews && m_bLoadAllLayers)) return;
    }
  }

  // The face's own materials.
  bool own_front = false, own_back = false;
  int32_t front_alpha = 0, back_alpha = 0;
  {
    // Only materials set on the face itself count here. Whether a side has one decides below
    // between own and inherited texture coordinates, and whether one side lends its material to
    // the other.
    ComRef<ModelMaterial> front;
    face->GetFrontMaterial(front.Out());
    if (front) {
      own_front = true;
      front->UsesAlpha(&front_alpha);
    }
    ComRef<ModelMaterial> back;
    face->GetBackMaterial(back.Out());
    if (back) {
      own_back = true;
      back->UsesAlpha(&back_alpha);
    }
  }

  // The effective materials, inherited from the contexts around the face.
  int front_id = -1, back_id = -1;
  int32_t front_textured = 0, back_textured = 0;
  bool front_from_back = false;
  double texture_width = 1.0, texture_height = 1.0;
  std::string front_texture_name;
  if (m_pOptions && m_pOptions->m_bMaterials) {
    ComRef<ModelMaterial> front = m_context.GetFrontMaterial();
    if (front) {
      hr = front->IsTexture(&front_textured);
      front_id = GetEntityId(front.Get());
      ComRef<ModelTexture> texture;
      hr = front->GetTexture(texture.Out());
      if (texture) {
        BstrHolder file_name;
        hr = texture->GetFileName(file_name.Out());
        // A copy is taken here, since the reference from FilePart does not outlast the next call.
        front_texture_name = m_textureNames.FilePart(file_name.Get());
        texture->GetWidth(&texture_width);
        texture->GetHeight(&texture_height);
      }
    }
    // A front material with alpha on a face without an own back material serves for both sides.
    // Once back_id is set, the context is not asked for a back material.
    if (own_front && !own_back && front_alpha) {
      back_id = front_id;
      back_textured = 1;
    }
    if (back_id == -1) {
      ComRef<ModelMaterial> back = m_context.GetBackMaterial();
      if (back) {
        hr = back->IsTexture(&back_textured);
        back_id = GetEntityId(back.Get());
      }
      // The reverse case: the back material serves for the front as well. front_from_back then
      // makes the corner loop take the front coordinates from the back side.
      if (own_back && !own_front && back_alpha) {
        front_id = back_id;
        front_textured = 1;
        front_from_back = true;
      }
    }
  }

  // Texture indexes and the helper that gives texture coordinates.
  int32_t front_index = 0, back_index = 0;
  ComRef<FaceUvHelper> uv_helper;
  if (m_pTextureWriter) {
    ComRef<TextureWriterAccess> access = StrictQuery<TextureWriterAccess>(m_pTextureWriter.Get(), IID_TextureWriterAccess);
    // Both sides are loaded first, because GetUvHelper needs front_index.
    hr = m_pTextureWriter->LoadFaceTexture(face.Get(), 1, &front_index);
    hr = m_pTextureWriter->LoadFaceTexture(face.Get(), 0, &back_index);
    hr = face->GetUvHelper(front_textured ? 1 : 0, back_textured ? 1 : 0, access.Get(), front_index, uv_helper.Out());
  }

  ComRef<FaceMesh> mesh;
  if (front_textured || back_textured) {
    face->GetTexturedMesh(7, uv_helper.Get(), mesh.Out());
  } else {
    face->GetMesh(4, nullptr, mesh.Out());
  }
  // Stays 0 when no mesh was given, so such a face writes no element at all.
  int32_t polygon_count = 0;
  if (mesh) hr = mesh->GetPolygonCount(&polygon_count);

  std::string face_texture_file;
  // In this case face_texture_file also stays empty, and no F_UV_File line is written.
  if (m_nCurrentLayerMaterialId != -1 && layer_id == m_nLayer0Id) {
    // Colour by layer: a face on "Layer0" takes the material of the
    // enclosing top-level instance's layer.
    front_id = back_id = m_nCurrentLayerMaterialId;
  } else if (m_pTextureWriter) {
    BstrHolder name;
    m_pTextureWriter->GetTextureFileName(front_index, name.Out());
    face_texture_file = FaceTextureFile(name.Get(), front_texture_name, front_index);
  }

  const CMatrix44 world = m_context.GetTransform();
  // Elements 12 to 14 hold the translation. A normal is a direction and must turn with the face
  // but not move: under a plain shift by (10, 0, 0) the normal (0, 0, 1) has to stay as it is.
  const CMatrix44 rotation = [&world] {
    CMatrix44 r = world;
    r.m[12] = r.m[13] = r.m[14] = 0.0;
    return r;
  }();

  // The reader counts polygons and their corners from 1, so both loops include the count itself.
  for (int32_t polygon = 1; polygon <= polygon_count; ++polygon) {
    int32_t point_count = 0;
    hr = mesh->GetPolygonPointCount(polygon, &point_count);
    WriteFaceTag(front_id, back_id, layer_id);
    if (!face_texture_file.empty()) Print("<F_UV_File \"%s\" >\n", face_texture_file.c_str());
    OpenBlock();
    for (int32_t corner = 1; corner <= point_count; ++corner) {
      OpenBlock();
      ComRef<ModelPoint> point_object;
      hr = mesh->GetPolygonPoint(polygon, corner, point_object.Out());
      // The local point is kept beside the world position, because the helper's UV calls below
      // take the point in the face's own coordinates.
      const CPoint3d local = PointFromModelPoint(std::move(point_object));
      const CPoint3d position = world.TransformPoint(local);
      PrintFixedXyz("<Vertex x=\"", position.x, "\" y=\"", position.y, "\" z=\"", position.z, "\">\n");

      int32_t point_index = 0;
      hr = mesh->GetPolygonPointIndex(polygon, corner, &point_index);
      ComRef<ModelPoint> normal_object;
      // A missing normal does not end the export; the corner is written without its VertexNormal
      // line.
      if (SUCCEEDED(mesh->GetNormal(point_index, normal_object.Out())) && normal_object) {
        const CPoint3d normal = rotation.TransformPoint(PointFromModelPoint(std::move(normal_object)));
        PrintFixedXyz(" <VertexNormal> x=\"", normal.x, "\" y=\"", normal.y, "\" z=\"", normal.z, "\" />\n");
      }

      double front_u_divisor = 1.0, front_v_divisor = 1.0;
      double back_u_divisor = 1.0, back_v_divisor = 1.0;
      // Coordinates of an inherited texture are divided by the texture's size: u = 24 with a width
      // of 12 is written as 2. With an own material the divisor stays 1 and u goes out unchanged.
      if (front_textured && !own_front) {
        PrintLine(" <UsingInheritedFrontTexture/>\n");
        front_u_divisor = texture_width;
        front_v_divisor = texture_height;
      }
      if (back_textured && !own_back) {
        PrintLine(" <UsingInheritedBackTexture/>\n");
        back_u_divisor = texture_width;
        back_v_divisor = texture_height;
      }

      double u = 0.0, v = 0.0, q = 0.0;
      // A failed call may have set some of the values, so the three are zeroed together. Without a
      // helper they are still 0.
      if (uv_helper && FAILED(uv_helper->GetFrontUVQ(local.x, local.y, local.z, &u, &v, &q))) u = v = q = 0.0;
      // Each corner gets exactly one front line, either here or from the back values below, and it
      // comes before the back line in both cases.
      if (!front_from_back) {
        PrintFixedXyz(kFrontUv, u / front_u_divisor, kUvV, v / front_v_divisor, kUvQ, q, kUvEnd);
      }
      double bu = 0.0, bv = 0.0, bq = 0.0;
      if (uv_helper && FAILED(uv_helper->GetBackUVQ(local.x, local.y, local.z, &bu, &bv, &bq))) bu = bv = bq = 0.0;
      if (front_from_back) {
        PrintFixedXyz(kFrontUv, bu / back_u_divisor, kUvV, bv / back_v_divisor, kUvQ, bq, kUvEnd);
      }
      PrintFixedXyz(kBackUv, bu / back_u_divisor, kUvV, bv / back_v_divisor, kUvQ, bq, kUvEnd);
      PrintLine("</Vertex>\n");
      CloseBlock();
    }
    CloseBlock();
    PrintLine("</Face>\n");
  }
}
