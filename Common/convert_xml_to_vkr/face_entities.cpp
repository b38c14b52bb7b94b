// Faces: the exporter's "<Face " elements and the older dialect's faces with
// their indexed polygon points, collected into vertex records and written as
// a triangle or a quadrilateral entity.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Common/convert_xml_to_vkr/entity_handlers.h"
#include "Common/convert_xml_to_vkr/entity_support.h"
#include "Common/convert_xml_to_vkr/scene_writer.h"
#include "Common/convert_xml_to_vkr/xml_getters.h"
#include "tessel/text_format.h"

using entity::element;
using entity::equal;
using entity::prefix;
using entity::xyz_attributes;

namespace {

// Steps common to "<Face " and the older "<SkpFace ": a fresh face record and
// the face values back at their start.
void start_face_record(conversion_state& cs) {
  cs.current_face.reset(new face_rec());
  cs.current_face->id = get_id_attribute(cs.line);
  cs.current_layer_name = "0";
  cs.front_material_name.clear();
  cs.back_material_name.clear();
}

void start_face(conversion_state& cs) {
  start_face_record(cs);
  cs.front_uv_file.clear();
  cs.inherited_front = false;
  cs.inherited_back = false;

  const int front = get_front_material_attribute(cs.line);
  if (front > 0) entity::find_material_name(cs, front, cs.front_material_name);
  const int back = get_back_material_attribute(cs.line);
  if (back > 0) entity::find_material_name(cs, back, cs.back_material_name);
  cs.current_layer_id = get_layer_attribute(cs.line);
  if (cs.current_layer_id > 0) entity::find_layer_name(cs, cs.current_layer_id, cs.current_layer_name);

  cs.current_face->active = true;
  cs.vertex_list.clear();
  cs.front_uv_points.clear();
  cs.back_uv_points.clear();
  cs.ps.in_polygon_mesh = true;
  cs.ps.in_polygon = true;
  cs.ps.in_skp_face = true;
}

void write_points(const char* format_label, const std::vector<vertex_rec>& vertices,
                  CPoint3d vertex_rec::*member) {
  // "    %s%zu: %.9g %.9g %.9g " with the label, the number and the point,
  // written straight into the scene file: these are most of a scene's lines.
  const size_t label = std::strlen(format_label);
  for (size_t i = 0; i < vertices.size(); ++i) {
    const CPoint3d& p = vertices[i].*member;
    char* o = scene_line_room(4 + label + 24 + 3 * (40 + 1) + 1);
    if (o == nullptr) return;
    std::memcpy(o, "    ", 4);
    std::memcpy(o + 4, format_label, label);
    o = std::to_chars(o + 4 + label, o + 4 + label + 24, i + 1).ptr;
    *o++ = ':';
    *o++ = ' ';
    o += write_general(o, p.x, 9);
    *o++ = ' ';
    o += write_general(o, p.y, 9);
    *o++ = ' ';
    o += write_general(o, p.z, 9);
    *o++ = ' ';
    scene_line_done(o);
  }
}

void write_polygon_rows(const std::vector<vertex_rec>& vertices) {
  write_points("Pnt", vertices, &vertex_rec::position);
  write_points("Normal", vertices, &vertex_rec::normal);
  write_points("FUV_Pnt", vertices, &vertex_rec::front_uv);
  write_points("BUV_Pnt", vertices, &vertex_rec::back_uv);
  // Not computed from the vertices: the ray tracer works the plane out.
  write_scene_text("    Plane EQ: 0 0 1 -10 ");
}

// The lines of a face entity come by the hundred thousand: they are built
// without a format, with the bytes the formats in the comments give.

// "  %s %s" with the label and the text made scene-safe (as "%s", up to a
// NUL byte in the text).
void write_label_text(const char* label, const std::string& text) {
  const std::string_view shown(text.c_str());
  const size_t length = std::strlen(label);
  char* o = shown.find('\n') == std::string_view::npos ? scene_line_room(length + shown.size()) : nullptr;
  if (o == nullptr) {
    std::string& line = begin_scene_line();
    line += label;
    append_scene_safe(line, shown);
    end_scene_line();
    return;
  }
  std::memcpy(o, label, length);
  o += length;
  for (const char c : shown) *o++ = c == '{' ? '(' : c == '}' ? ')' : c;
  scene_line_done(o);
}

// "  %s %d" with the label and the number.
void write_label_number(const char* label, int value) {
  const size_t length = std::strlen(label);
  char* o = scene_line_room(length + 16);
  if (o == nullptr) return;
  std::memcpy(o, label, length);
  scene_line_done(std::to_chars(o + length, o + length + 16, value).ptr);
}

void write_triangle(const conversion_state& cs) {
  write_scene_text("");
  write_scene_text("Entity:");
  write_scene_text("  Flags: 0x3");
  write_label_text("  Layer: ", cs.current_layer_name);
  write_label_number("  LayerId: ", cs.current_layer_id);
  write_scene_text(cs.inherited_front ? "  InheritedFrontAttr: 1" : "  InheritedFrontAttr: 0");
  write_scene_text(cs.inherited_back ? "  InheritedBackAttr: 1" : "  InheritedBackAttr: 0");
  write_label_text("  Attr: ", cs.front_material_name);
  write_label_text("  BackAttr: ", cs.back_material_name);
  write_label_text("  FrontUVfile: ", cs.front_uv_file);
  write_scene_text("  Polygon:");
  write_scene_text("    Flags: 0x4");
  write_scene_text("    #EDGES: 3");
  write_scene_text("    Sub Factor: 1");
  write_polygon_rows(cs.vertex_list);
}

void write_quadrilateral(const conversion_state& cs) {
  write_scene_text("");
  write_scene_text("Entity:");
  write_scene_text("  #COLOR: 367;170");
  write_scene_text("  #MATERIAL: top");
  write_scene_text("  Flags: 0x4");
  write_label_text("  Layer: ", cs.current_layer_name);
  write_label_number("  LayerId: ", cs.current_layer_id);
  write_scene_text("  Attr:Color_170");
  write_scene_text("  Polygon:");
  write_scene_text("    Flags: 0x2");
  write_scene_text("    #EDGES: 3");
  write_scene_text("    Sub Factor: 1");
  write_polygon_rows(cs.vertex_list);
}

void write_face_entity(conversion_state& cs) {
  // Faces of a luminaire without a material of their own take the
  // luminaire's lamp layer as their material.
  const std::string match_head = text_before(cs.match_name, 4);
  if (cs.ps.in_luminaire_block && (match_head == "LVS_" || match_head == "lvs_")) {
    cs.front_material_name = trim_text(cs.front_material_name);
    if ((cs.front_material_name.empty() || text_before(cs.front_material_name, 4) == "lvs_") &&
        text_before(cs.current_layer_name, 4) == "lvs_")
      cs.front_material_name = cs.current_layer_name;
  }
  if (cs.vertex_list.size() == 3)
    write_triangle(cs);
  else if (cs.vertex_list.size() == 4)
    write_quadrilateral(cs);
  cs.ps.in_polygon = false;
}

// The older dialect's face elements; true when the line was one of them.
bool read_older_face_element(conversion_state& cs) {
  parse_state& ps = cs.ps;
  face_rec* face = cs.current_face.get();
  if (prefix(cs, "<SkewAngle ")) return true;
  if (prefix(cs, "<Layer ")) {
    cs.current_layer_name = get_name_attribute(cs.line);
    if (face) face->layer_name = cs.current_layer_name;
    return true;
  }
  if (prefix(cs, "<Material ")) {
    const std::string name = get_name_attribute(cs.line);
    if (face) face->material_name = name;
    if (!name.empty()) entity::find_material_by_name(cs, name, cs.front_material_name);
    return true;
  }
  if (prefix(cs, "<SkpFrontMaterial ")) {
    entity::find_material_name(cs, get_id_attribute(cs.line), cs.front_material_name);
    return true;
  }
  if (prefix(cs, "<SkpBackMaterial ")) {
    entity::find_material_name(cs, get_id_attribute(cs.line), cs.back_material_name);
    return true;
  }
  if (element(cs, "<Visible>")) {
    if (face) face->active = get_element_bool(cs.line);
    return true;
  }
  if (element(cs, "<Normal>")) {
    if (face) {
      face->has_normal = true;
      face->normal = parse_xyz(cs.line, " ");
    }
    return true;
  }
  if (prefix(cs, "<PolygonMesh ")) {
    cs.vertex_list.clear();
    cs.front_uv_points.clear();
    cs.back_uv_points.clear();
    if (face && face->active) ps.in_polygon_mesh = true;
    return true;
  }
  if (equal(cs, "</PolygonMesh>")) {
    ps.in_polygon_mesh = false;
    return true;
  }
  return false;
}

// An indexed point of an older polygon: "<Point index="k">x,y,z</Point>".
// Its index |k| - 1 picks the texture points; a negative k marks the point.
line_result read_indexed_point(conversion_state& cs) {
  const int64_t k = get_index_attribute(cs.line);
  const size_t open = cs.line.find('>');
  if (open == std::string::npos) return line_result::end_line;
  const size_t close = cs.line.find('<', open + 1);
  if (close == std::string::npos) return line_result::end_line;
  const std::string text(cs.line.substr(open + 1, close - open - 1));

  vertex_rec vertex;
  vertex.position = parse_xyz(text, ",");
  vertex.indexed = k >= 0 ? 1 : 0;
  const int64_t i = (k < 0 ? -k : k) - 1;
  if (i >= 0) {
    const uint64_t index = static_cast<uint64_t>(i);
    if (cs.front_uv_points.size() > index) vertex.front_uv = cs.front_uv_points[index];
    if (cs.back_uv_points.size() > index) vertex.back_uv = cs.back_uv_points[index];
  }
  cs.vertex_list.push_back(vertex);
  cs.replace_line(text);
  return line_result::pass_on;
}

// A "<TextureCoord " line's u and v, as the front or back texture point
// by its front flag.
void read_texture_coord(std::string_view line, vertex_rec& vertex) {
  const entity::texture_coord coord = entity::texture_coord_attributes(line);
  CPoint3d& uv = coord.front ? vertex.front_uv : vertex.back_uv;
  uv.x = coord.u;
  uv.y = coord.v;
}

// A "<Vertex ", "<VertexNormal>" or "<TextureCoord " line of a mesh; false
// for any other line.
bool read_vertex_line(conversion_state& cs) {
  if (prefix(cs, "<Vertex ")) {
    vertex_rec vertex;
    vertex.position = xyz_attributes(cs.line);
    cs.vertex_list.push_back(vertex);
  } else if (prefix(cs, "<VertexNormal>")) {
    if (!cs.vertex_list.empty()) cs.vertex_list.back().normal = xyz_attributes(cs.line);
  } else if (prefix(cs, "<TextureCoord ")) {
    if (!cs.vertex_list.empty()) read_texture_coord(cs.line, cs.vertex_list.back());
  } else {
    return false;
  }
  return true;
}

// The lines of a face's mesh.
line_result read_mesh_line(conversion_state& cs) {
  parse_state& ps = cs.ps;

  if (equal(cs, "<Points>")) {
    ps.in_points = true;
    return line_result::pass_on;
  }
  if (equal(cs, "</Points>")) {
    ps.in_points = false;
    return line_result::pass_on;
  }
  if (ps.in_points) return line_result::pass_on;  // the mesh's point table

  if (read_vertex_line(cs)) return line_result::pass_on;
  if (equal(cs, "<UsingInheritedFrontTexture/>")) {
    cs.inherited_front = true;
  } else if (equal(cs, "<UsingInheritedBAckTexture/>")) {
    cs.inherited_back = true;
  } else if (equal(cs, "<Polygon>")) {
    cs.vertex_list.clear();
    ps.in_polygon = true;
  } else if (equal(cs, "</Polygon>") || equal(cs, "</Face>")) {
    write_face_entity(cs);
  } else if (equal(cs, "<FrontUVPoints>")) {
    ps.in_front_uv_points = true;
    cs.front_uv_points.clear();
  } else if (equal(cs, "</FrontUVPoints>")) {
    ps.in_front_uv_points = false;
  } else if (equal(cs, "<BackUVPoints>")) {
    ps.in_back_uv_points = true;
    cs.back_uv_points.clear();
  } else if (equal(cs, "</BackUVPoints>")) {
    ps.in_back_uv_points = false;
  } else if ((ps.in_front_uv_points || ps.in_back_uv_points) && prefix(cs, "<Point>")) {
    const CPoint3d point = parse_xyz(get_element_text(cs.line), ",");
    (ps.in_front_uv_points ? cs.front_uv_points : cs.back_uv_points).push_back(point);
  } else if (equal(cs, "<VertexNormals>")) {
    ps.in_vertex_normals = true;
  } else if (equal(cs, "</VertexNormals>")) {
    ps.in_vertex_normals = false;
  } else if (ps.in_polygon && prefix(cs, "<Point ")) {
    return read_indexed_point(cs);
  }
  return line_result::pass_on;
}

}  // namespace

line_result handle_faces(conversion_state& cs) {
  parse_state& ps = cs.ps;
  if (!ps.in_skp_faces || ps.in_legacy_group || ps.in_edges) return line_result::pass_on;

  // The mesh lines that make most of a file, tested first: no test below
  // takes them but their own.
  if (ps.in_skp_face && ps.in_polygon_mesh && !ps.in_points && read_vertex_line(cs)) return line_result::pass_on;
  if (prefix(cs, "<Face ")) {
    start_face(cs);
    return line_result::pass_on;
  }
  if (prefix(cs, "<SkpFace ")) {
    start_face_record(cs);
    return line_result::pass_on;
  }
  if (equal(cs, "</SkpFace>")) {
    ps.in_skp_face = false;
    cs.current_face.reset();
    return line_result::pass_on;
  }
  if (!ps.in_skp_face) return line_result::pass_on;

  if (prefix(cs, "<F_UV_File ")) {
    // The 11 characters of the tag and the opening quote go; the value
    // runs to the closing quote.
    cs.front_uv_file = unquote_value(text_after(cs.line, 12));
    return line_result::pass_on;
  }
  if (read_older_face_element(cs)) return line_result::pass_on;
  if (ps.in_polygon_mesh) return read_mesh_line(cs);
  return line_result::pass_on;
}
