// The model of the stand-in reader: what a model file holds (FORMAT.md),
// read once by LoadModel and never changed afterwards.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/com.h"

namespace skp_standin {

struct Vec3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

inline Vec3 operator-(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator+(const Vec3& a, const Vec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator*(const Vec3& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline double Dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 Cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double Length(const Vec3& v);
Vec3 Normalized(const Vec3& v);  // the zero vector stays zero

// 16 doubles, row by row, points as row vectors, translation in 12..14.
struct Matrix {
  double m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  Vec3 Apply(const Vec3& p) const;
};

struct Box {
  bool empty = true;
  Vec3 min, max;
  void Add(const Vec3& p);
  void Add(const Box& other, const Matrix& transform);  // the 8 corners transformed
};

// A made-up picture: pixel (x, y) takes colors[(x + y) % n].
struct Picture {
  int width = 4;
  int height = 4;
  std::vector<uint32_t> colors;  // 0x00BBGGRR
  std::vector<uint8_t> Rgb() const;
};

// An option or attribute entry value.
struct Value {
  enum class Kind { kEmpty, kI2, kI4, kUI4, kI8, kR4, kR8, kBool, kBstr, kDate, kPoint, kVector, kObject, kNullObject };
  std::string key;
  Kind kind = Kind::kEmpty;
  bool byref = false;
  bool array = false;
  int64_t integer = 0;
  double number = 0.0;  // R4, R8, DATE
  bool flag = false;
  std::string text;
  Vec3 point;
};

struct Attribute {
  enum class Kind { kDictionary, kFaceUv, kOther };
  int32_t id = 0;
  Kind kind = Kind::kDictionary;
  std::string name;       // dictionaries
  std::string type_name;  // others
  std::vector<Value> entries;
  int32_t count = 0;
};

struct OptionsProviderData {
  std::string name;
  std::vector<Value> options;
};

struct Texture {
  std::string file;
  double width = 1.0;
  double height = 1.0;
  Picture picture;
  std::string writer_name;
};

struct Material {
  int32_t id = 0;
  std::string name;
  uint32_t color = 0x808080;
  double alpha = 1.0;
  bool uses_alpha = false;
  bool is_color = true;
  bool is_texture = false;
  std::unique_ptr<Texture> texture;
};

struct Layer {
  int32_t id = 0;
  std::string name;
  bool visible = true;
  uint32_t color = 0xFFFFFF;
  int material = -1;  // index into Model::materials
};

struct Camera {
  Vec3 eye{0, -240, 60};
  Vec3 target{0, 0, 60};
  Vec3 up{0, 0, 1};
  Vec3 direction{0, 1, 0};
  bool parallel = false;
  double fov = 35.0;
  double height = 100.0;
  double aspect = 1.5;
  double near_distance = 1.0;
  double far_distance = 100000.0;
  bool fov_is_height = true;
  double image_width = 0.0;
};

struct Page {
  int32_t id = 0;
  std::string name;
  bool has_camera = false;
  Camera camera;
  bool use_camera = false;
  bool use_rendering_options = true;
  bool use_shadow_info = true;
  bool use_sketch_cs = false;
  bool use_hidden = true;
  bool use_hidden_layers = true;
  std::vector<int> hidden_layers;  // indexes into Model::layers
};

struct Container;

// What every drawable entity has.
struct EntityBase {
  int32_t id = 0;
  int layer = 0;  // index into Model::layers
  bool visible = true;
  bool has_box = false;
  Box box;  // given in the file
};

struct UvMap {
  bool given = false;
  Vec3 origin, u_axis, v_axis;
};

struct Mesh {
  std::vector<Vec3> points;
  std::vector<std::vector<int32_t>> polygons;  // point indexes from 1
  std::vector<Vec3> normals;                   // per point
};

struct FaceUv {
  UvMap front, back;
};

// Faces are most of a model: what most of them share is not stored with
// each (their texture axes by default, a mesh over their own loops).
struct Face : EntityBase {
  std::vector<Vec3> outer;
  std::vector<std::vector<Vec3>> inner;
  int front_material = -1;
  int back_material = -1;
  Vec3 normal;
  std::unique_ptr<FaceUv> uv;  // the texture axes given; null: the defaults
  // The mesh given, or null: then the triangulation over the loops' points
  // (outer, then each inner loop), each with the face normal.
  std::unique_ptr<Mesh> given_mesh;
  std::vector<std::array<int32_t, 3>> triangles;  // point numbers from 1
};

// A face's mesh: its points and their normals (numbered from 0), its
// polygons and their corners (from 0; each a point number from 1).
size_t MeshPointCount(const Face& face);
const Vec3& MeshPoint(const Face& face, size_t i);
const Vec3& MeshNormal(const Face& face, size_t i);
size_t MeshPolygonCount(const Face& face);
size_t MeshCornerCount(const Face& face, size_t polygon);
int32_t MeshCorner(const Face& face, size_t polygon, size_t corner);
// A side's texture axes: those given, or by default in the face's plane
// (origin its first point, u along its first side, v = normal x u).
UvMap FaceUvSide(const Face& face, bool front);

struct Edge : EntityBase {
  Vec3 start, end;
  bool smooth = false;
  bool soft = false;
  std::vector<int32_t> face_ids;
  std::vector<const Face*> faces;  // resolved after loading
};

struct Image : EntityBase {
  std::string file;
  double width = 1.0;
  double height = 1.0;
  int32_t pixel_width = 4;
  int32_t pixel_height = 4;
  double rotation = 0.0;
  Vec3 origin;
  Vec3 normal{0, 0, 1};
  Matrix transform;
  bool has_texture = true;
  Picture picture;
};

struct Instance : EntityBase {
  int definition = 0;  // index into Model::definitions
  Matrix transform;
  int material = -1;
  std::vector<Attribute> attributes;
};

struct Group : EntityBase {
  std::string name;
  Matrix transform;
  int material = -1;
  std::unique_ptr<Container> entities;
};

struct Container {
  std::vector<Instance> instances;
  std::vector<Group> groups;
  std::vector<Image> images;
  std::vector<Face> faces;
  std::vector<Edge> edges;
};

struct Definition {
  int32_t id = 0;
  std::string name;
  std::string guid;
  bool internal = false;
  std::string path;
  Vec3 insertion_point;
  Picture thumbnail;
  std::vector<Attribute> attributes;
  Container entities;
};

// One failure-injection rule.
struct FailureRule {
  std::string operation;   // "Interface.Operation"
  std::string interface_name;  // for QueryInterface rules; empty: any
  bool has_id = false;
  int32_t id = 0;
  HRESULT result = E_FAIL;
  bool null_result = false;
  int64_t call = 0;   // 0: every matching call
  int64_t times = 1;  // with `call`
};

struct Model {
  std::string path;
  bool has_view = false;
  int32_t view_width = 0;
  int32_t view_height = 0;
  bool has_thumbnail = false;
  Picture thumbnail;
  bool has_camera = false;
  Camera camera;
  std::vector<OptionsProviderData> options;
  std::vector<Attribute> attributes;
  std::vector<Material> materials;
  std::vector<Layer> layers;
  std::vector<Definition> definitions;
  std::vector<Page> pages;
  Container entities;
  std::vector<FailureRule> failures;
  // The box of each definition's entities, worked out once after loading
  // (definitions nest, and each level may use the one below many times).
  std::vector<Box> definition_boxes;
  std::vector<bool> definition_box_known;
};

// Reads a model file. On failure gives null and the message (naming the
// file and the place) in *error, and in *code the result OpenModel returns.
std::unique_ptr<Model> LoadModel(const std::string& path, std::string* error, HRESULT* code);
// The same from a text; `path` only names it in messages. The text is let
// go once it is parsed, before the model is read from it.
std::unique_ptr<Model> ParseModel(std::string text, const std::string& path, std::string* error);

// The bounding box of an entity list in its own coordinates.
Box ContainerBox(const Model& model, const Container& container);
Box InstanceBox(const Model& model, const Instance& instance);
Box GroupBox(const Model& model, const Group& group);
Box FaceBox(const Face& face);
Box EdgeBox(const Edge& edge);
Box ImageBox(const Image& image);

}  // namespace skp_standin
