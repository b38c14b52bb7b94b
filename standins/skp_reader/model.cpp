// Reading model files (FORMAT.md) into the model.
#include "standins/skp_reader/model.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "platform/paths.h"
#include "standins/skp_reader/json_document.h"
#include "standins/skp_reader/triangulate.h"

namespace skp_standin {

// The root of the vector's product with itself, so (3, 4, 0) has length 5.
double Length(const Vec3& v) { return std::sqrt(Dot(v, v)); }

// A vector of length 0 gives Vec3{} instead of a division by zero. FaceUvSide relies on this: it
// tests the length of the result to find two points that coincide.
Vec3 Normalized(const Vec3& v) {
  const double length = Length(v);
  return length > 0 ? v * (1.0 / length) : Vec3{};
}

// Treats p as a row vector: x is weighted by m[0..2], y by m[4..6], z by m[8..10], and m[12..14]
// is the move added at the end. m[3], m[7], m[11] and m[15] are not read, so there is no
// perspective division.
Vec3 Matrix::Apply(const Vec3& p) const {
  return {m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12], m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13],
          m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14]};
}

// The first point becomes both ends of the box. Until then min and max mean nothing, which is why
// the flag, not their values, says whether there is a box.
void Box::Add(const Vec3& p) {
  if (empty) {
    min = max = p;
    empty = false;
    return;
  }
  min = {std::min(min.x, p.x), std::min(min.y, p.y), std::min(min.z, p.z)};
  max = {std::max(max.x, p.x), std::max(max.y, p.y), std::max(max.z, p.z)};
}

// Adds the axis-aligned box around the transformed corners, not a turned box, so a turned box
// grows: a unit square turned by 45 degrees about z becomes about 1.414 wide. An empty box adds
// nothing; its min and max would otherwise pull in a point that no entity has.
void Box::Add(const Box& other, const Matrix& transform) {
  if (other.empty) return;
  // The bits of i choose the corner: bit 0 is x, bit 1 is y, bit 2 is z. For i = 5 (binary 101)
  // that is max x, min y, max z.
  for (int i = 0; i < 8; ++i) {
    const Vec3 corner{(i & 1) ? other.max.x : other.min.x, (i & 2) ? other.max.y : other.min.y,
                      (i & 4) ? other.max.z : other.min.z};
    Add(transform.Apply(corner));
  }
}

// Paints the picture from its colours alone, row by row from y = 0, three bytes a pixel with no
// padding between rows. A 4 by 2 picture gives 24 bytes.
std::vector<uint8_t> Picture::Rgb() const {
  std::vector<uint8_t> rgb;
  rgb.reserve(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  // At least one colour is needed, since the palette's size is the divisor in the loop below;
  // without colours the picture is plain grey.
  const std::vector<uint32_t> palette = colors.empty() ? std::vector<uint32_t>{0x808080} : colors;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The colour depends on x + y, so the colours run in diagonals. With two colours, pixels
      // (0,0) and (1,1) take the first and (1,0) and (0,1) the second: a checkerboard.
      const uint32_t c = palette[static_cast<size_t>(x + y) % palette.size()];
      // The lowest byte is red, as ColorOf packs it, so the bytes go out in the order red, green,
      // blue: 0x0080FF becomes 255, 128, 0.
      rgb.push_back(static_cast<uint8_t>(c & 0xFF));
      rgb.push_back(static_cast<uint8_t>((c >> 8) & 0xFF));
      rgb.push_back(static_cast<uint8_t>((c >> 16) & 0xFF));
    }
  }
  return rgb;
}

// A given mesh replaces the loops altogether. Otherwise the points of the outer loop and of the
// inner loops count, in the order MeshPoint walks them: an outer loop of 4 and one hole of 3 make
// 7.
size_t MeshPointCount(const Face& face) {
  if (face.given_mesh) return face.given_mesh->points.size();
  size_t count = face.outer.size();
  for (const auto& loop : face.inner) count += loop.size();
  return count;
}

// Here i counts from 0, through the outer loop and then the inner loops one after the other. With
// an outer loop of 4 points and a hole of 3, i = 5 is reduced by 4 and gives the hole's point 1.
const Vec3& MeshPoint(const Face& face, size_t i) {
  if (face.given_mesh) return face.given_mesh->points[i];
  if (i < face.outer.size()) return face.outer[i];
  i -= face.outer.size();
  for (const auto& loop : face.inner) {
    if (i < loop.size()) return loop[i];
    i -= loop.size();
  }
  return face.outer.at(i);  // out of range: callers check the number first
}

// A given mesh has one normal per point, since ReadFace either checks their number or fills them
// in, so i may be any valid point index. Without a mesh the face is flat, and i does not matter.
const Vec3& MeshNormal(const Face& face, size_t i) {
  return face.given_mesh ? face.given_mesh->normals[i] : face.normal;
}

size_t MeshPolygonCount(const Face& face) {
  return face.given_mesh ? face.given_mesh->polygons.size() : face.triangles.size();
}

// Polygons of a given mesh keep the number of corners the model file lists for them; those made by
// triangulation have three.
size_t MeshCornerCount(const Face& face, size_t polygon) {
  return face.given_mesh ? face.given_mesh->polygons[polygon].size() : 3;
}

// In a given mesh the corners are point numbers counted from 1, because ReadFace accepts 1 up to
// the number of points. MeshPoint counts from 0, so a corner of 3 there means MeshPoint(face, 2).
int32_t MeshCorner(const Face& face, size_t polygon, size_t corner) {
  return face.given_mesh ? face.given_mesh->polygons[polygon][corner] : face.triangles[polygon][corner];
}

// A map given for the wanted side wins. Otherwise both sides get the same plane: origin at the
// first point, u along the first edge, v square to u within the face. With the normal (0, 0, 1)
// and a first edge of (2, 0, 0), u is (1, 0, 0) and v is (0, 1, 0).
UvMap FaceUvSide(const Face& face, bool front) {
  if (face.uv) {
    const UvMap& given = front ? face.uv->front : face.uv->back;
    if (given.given) return given;
  }
  UvMap plane;
  // The outer loop comes first, and the mesh's points stand in when there is none. With neither,
  // this is the empty outer loop, and the next line returns before shape[0] is read.
  const std::vector<Vec3>& shape = !face.outer.empty() || !face.given_mesh ? face.outer : face.given_mesh->points;
  if (shape.empty()) return plane;
  plane.origin = shape[0];
  Vec3 u = shape.size() > 1 ? Normalized(shape[1] - shape[0]) : Vec3{1, 0, 0};
  // The first two points may coincide, which leaves u with no direction; the x axis stands in, so
  // that the cross product below has something to work with.
  if (Length(u) == 0) u = {1, 0, 0};
  plane.u_axis = u;
  plane.v_axis = Normalized(Cross(face.normal, u));
  return plane;
}

// ---- bounding boxes --------------------------------------------------------

Box FaceBox(const Face& face) {
  Box box;
  // A box stated in the model file is taken as it is, without comparing it with the points.
  if (face.has_box) return face.box;
  for (const Vec3& p : face.outer) box.Add(p);
  // The mesh counts only for a face without an outer loop. Where both are given, mesh points lying
  // beyond the loop do not widen the box.
  if (face.outer.empty()) {
    if (face.given_mesh) {
      for (const Vec3& p : face.given_mesh->points) box.Add(p);
    }
  }
  return box;
}

// A stated box wins here too; otherwise the two ends span it, in whichever order they come, since
// Box::Add sorts the coordinates.
Box EdgeBox(const Edge& edge) {
  if (edge.has_box) return edge.box;
  Box box;
  box.Add(edge.start);
  box.Add(edge.end);
  return box;
}

// The result is in the coordinates of the container that holds the image: the flat rectangle from
// (0, 0, 0) to (width, height, 0) has already gone through the image's transform. That is why
// ContainerBox adds it with a plain Matrix().
Box ImageBox(const Image& image) {
  if (image.has_box) return image.box;
  Box local;
  local.Add(Vec3{0, 0, 0});
  local.Add(Vec3{image.width, image.height, 0});
  Box box;
  box.Add(local, image.transform);
  return box;
}

// The result is in the definition's own coordinates, before the instance's transform, which
// ContainerBox applies. The instance's definition must be a valid index; ReadContainer sets it
// from the definitions' names.
Box InstanceBox(const Model& model, const Instance& instance) {
  if (instance.has_box) return instance.box;
  const size_t d = static_cast<size_t>(instance.definition);
  // The tables are empty until WorkOutDefinitionBoxes sizes them, and a definition's flag stays
  // false until its box is stored, so both are checked before the stored box is used. Otherwise
  // the box is worked out anew from the entities.
  if (d < model.definition_box_known.size() && model.definition_box_known[d]) return model.definition_boxes[d];
  return ContainerBox(model, model.definitions[d].entities);
}

namespace {

// Each definition's box once, after the boxes of the definitions it uses
// (a definition may use the one below it many times, level after level).
void WorkOutDefinitionBoxes(Model* model) {
  const size_t n = model->definitions.size();
  // Both tables get their full size before the walk, because ContainerBox reads them through
  // InstanceBox while they are still being filled.
  model->definition_boxes.assign(n, Box());
  model->definition_box_known.assign(n, false);
  // Declared ahead of its body because work_out and uses call each other.
  std::function<void(const Container&)> uses;
  // Without the stored boxes the work would double with each level that uses the next one twice:
  // 20 such levels would walk the lowest definition about a million times. The recursion ends
  // because CheckCycles has already refused definitions that hold themselves.
  auto work_out = [&](size_t d) {
    if (model->definition_box_known[d]) return;
    uses(model->definitions[d].entities);
    model->definition_boxes[d] = ContainerBox(*model, model->definitions[d].entities);
    model->definition_box_known[d] = true;
  };
  // Looks through groups as well, since an instance inside a group needs its definition's box just
  // as much as one directly in the container.
  uses = [&](const Container& c) {
    for (const Instance& i : c.instances) work_out(static_cast<size_t>(i.definition));
    for (const Group& g : c.groups) uses(*g.entities);
  };
  for (size_t d = 0; d < n; ++d) work_out(d);
}

}  // namespace

// Like InstanceBox, this answers in the group's own coordinates, whether the box was stated or
// worked out; the caller still has to apply the group's transform.
Box GroupBox(const Model& model, const Group& group) {
  if (group.has_box) return group.box;
  return ContainerBox(model, *group.entities);
}

// The box is in the container's own coordinates. Faces, edges and images already are, so they pass
// through a plain Matrix(), while the boxes of groups and instances are moved by their transforms.
// A container with nothing in it gives an empty box, which adds nothing one level up.
Box ContainerBox(const Model& model, const Container& container) {
  Box box;
  for (const Face& f : container.faces) box.Add(FaceBox(f), Matrix());
  for (const Edge& e : container.edges) box.Add(EdgeBox(e), Matrix());
  for (const Image& i : container.images) box.Add(ImageBox(i), Matrix());
  for (const Group& g : container.groups) box.Add(GroupBox(model, g), g.transform);
  for (const Instance& i : container.instances) box.Add(InstanceBox(model, i), i.transform);
  return box;
}

// ---- reading ----------------------------------------------------------------

namespace {

// Thrown by Fail and caught in ParseModel, which puts the file's path in front. It does not derive
// from std::exception, so it has a catch clause of its own there.
struct LoadError {
  std::string where;  // a JSON pointer
  std::string what;
};

// Where a value stands: a chain of keys and indexes on the stack, made into
// JSON pointer text ("/entities/faces/3/outer") only for a message.
class Where {
 public:
  Where() = default;  // the document
  // Keeps the address of the parent and a view of the key, with no copies. Loops therefore name
  // the list's place in a local such as materials_path before they build the places of its items;
  // a temporary parent serves only within one full expression.
  Where(const Where& parent, std::string_view key) : parent_(&parent), key_(key) {}
  Where(const Where& parent, size_t index) : parent_(&parent), index_(index), is_index_(true) {}
  // Builds the text from the document down by asking the parent first. The document itself gives
  // an empty text, which ParseModel shows as "/".
  std::string Text() const {
    if (parent_ == nullptr) return std::string();
    std::string text = parent_->Text();
    text += '/';
    if (is_index_)
      text += std::to_string(index_);
    else
      text.append(key_);
    return text;
  }

 private:
  const Where* parent_ = nullptr;
  std::string_view key_;
  size_t index_ = 0;
  bool is_index_ = false;
};

// The form with a ready text is for places fixed in the code, such as "/format", and for those
// kept past the reading, such as InstanceRef::path, when the chain of Where objects is gone.
[[noreturn]] void Fail(const std::string& where, const std::string& what) { throw LoadError{where, what}; }
[[noreturn]] void Fail(const Where& where, const std::string& what) { throw LoadError{where.Text(), what}; }

// The place of a member or item; it refers to `parent`, which must outlive it.
Where Child(const Where& parent, std::string_view key) { return Where(parent, key); }
Where Child(const Where& parent, size_t index) { return Where(parent, index); }

// The words complete the "found ..." part of a message. Both integer types get the same words,
// since the difference between them is only how the number is held.
const char* TypeName(JsonValue j) {
  using T = JsonValue::Type;
  switch (j.type()) {
    case T::kNull: return "null";
    case T::kBool: return "a flag";
    case T::kInteger:
    case T::kUnsigned: return "an integer";
    case T::kFloat: return "a number";
    case T::kString: return "a text";
    case T::kList: return "a list";
    case T::kObject: return "an object";
  }
  return "something else";
}

// Gives messages such as "expected a number, found a text".
[[noreturn]] void Expected(const Where& path, const char* what, JsonValue got) {
  Fail(path, std::string("expected ") + what + ", found " + TypeName(got));
}

// Reading one JSON object: values by key, with the path for messages, and
// a check that no unknown key is left.
class Obj {
 public:
  // Anything but an object is refused here, so the other methods can rely on j_ having members.
  Obj(JsonValue j, const Where& path) : j_(j), path_(path) {
    if (!j_.is_object()) Expected(path_, "an object", j_);
    // Each object is asked for its keys one by one: the members of all but
    // the largest are gathered once.
    for (const JsonMembers::Member& member : j_.Members()) {
      // The array holds 16 members. A 17th sets kept_ to kMany, which sends Get back to the
      // document's own search; an object of exactly 16 is still answered from the array.
      if (kept_ == kKept) {
        kept_ = kMany;
        break;
      }
      members_[kept_++] = member;
    }
  }
  // Throws when an unknown key is present. The key "comment" is accepted in every object that is
  // checked here, whatever its value, and is not read.
  void Allow(std::initializer_list<std::string_view> keys) {
    // A few keys each: compared in place, with nothing built per object. Of
    // several unknown keys the first in byte order is named.
    std::string_view unknown;
    // A flag of its own, because an unknown key may be the empty text, which could not be told
    // from "none found" by looking at the view alone.
    bool any_unknown = false;
    for (const auto& [key, value] : j_.Members()) {
      bool allowed = key == "comment";
      for (std::string_view k : keys) allowed = allowed || key == k;
      // Keeps the smallest unknown key, so with both "zeta" and "beta" unknown the message names
      // "beta", wherever they stand in the object.
      if (!allowed && (!any_unknown || key < unknown)) unknown = key, any_unknown = true;
    }
    if (any_unknown) Fail(Child(path_, unknown), "unknown key \"" + std::string(unknown) + "\"");
  }
  // True for a member whose value is null as well. So "camera": null counts as given, and its
  // reader then fails with "expected an object, found null".
  bool Has(const char* key) const {
    JsonValue v;
    return Get(key, &v);
  }
  // The member of that key, or false.
  bool Get(const char* key, JsonValue* v) const {
    if (kept_ == kMany) return j_.Find(key, v);
    // From the end: the last of a key given twice counts.
    const std::string_view wanted(key);
    for (size_t i = kept_; i-- > 0;) {
      if (members_[i].key == wanted) {
        *v = members_[i].value;
        return true;
      }
    }
    return false;
  }
  // A missing key gives a null value, not an error. Callers ask Has or Require first where the
  // difference matters.
  JsonValue At(const char* key) const {
    JsonValue v;
    Get(key, &v);
    return v;
  }
  // The place returned points at this object's path_, so it must not outlive the Obj. Where a
  // place is kept for later, as for edge_face_refs_, its Text() is taken instead.
  Where PathOf(const char* key) const { return Child(path_, key); }
  const Where& path() const { return path_; }

  // Checks that the key is there, not its type; the method that reads the value does that.
  void Require(const char* key) const {
    if (!Has(key)) Fail(path_, std::string("missing key \"") + key + "\"");
  }
  double Number(const char* key, double fallback) const {
    JsonValue v;
    if (!Get(key, &v)) return fallback;
    if (!v.is_number()) Expected(PathOf(key), "a number", v);
    return v.Number();
  }
  // The fallback is returned without a range check, so it may lie outside low .. high. ReadFailure
  // uses this: "call" must be at least 1 when given, and 0 then means that it was not.
  int64_t Integer(const char* key, int64_t fallback, int64_t low, int64_t high) const {
    JsonValue v;
    if (!Get(key, &v)) return fallback;
    return IntegerOf(v, PathOf(key), low, high);
  }
  bool Flag(const char* key, bool fallback) const {
    JsonValue v;
    if (!Get(key, &v)) return fallback;
    if (!v.is_boolean()) Expected(PathOf(key), "true or false", v);
    return v.Flag();
  }
  std::string Text(const char* key, const std::string& fallback) const {
    JsonValue v;
    if (!Get(key, &v)) return fallback;
    if (!v.is_string()) Expected(PathOf(key), "a text", v);
    return std::string(v.Text());
  }
  Vec3 Point(const char* key, const Vec3& fallback) const {
    JsonValue v;
    if (!Get(key, &v)) return fallback;
    return PointOf(v, PathOf(key));
  }
  uint32_t Color(const char* key, uint32_t fallback) const {
    JsonValue v;
    if (!Get(key, &v)) return fallback;
    return ColorOf(v, PathOf(key));
  }
  // A missing key gives an empty list, so callers can take its size and loop over it without
  // asking Has.
  JsonValue List(const char* key) const {
    JsonValue v;
    if (!Get(key, &v)) return JsonValue::EmptyList();
    if (!v.is_array()) Expected(PathOf(key), "a list", v);
    return v;
  }

  // Accepts a number written with a fraction if it is whole: 4.0 gives 4, while 4.5 fails. Both
  // ends of the range are allowed, so for 0 .. 255 the value 255 passes and 256 fails.
  static int64_t IntegerOf(JsonValue v, const Where& path, int64_t low, int64_t high) {
    if (!v.is_number_integer() && !(v.is_number_float() && std::floor(v.Number()) == v.Number())) {
      Expected(path, "an integer", v);
    }
    // Compared as integers: a double of 2^63 or an unsigned value above
    // INT64_MAX has no 64-bit signed form, and is out of every range here.
    bool in_range = false;
    int64_t value = 0;
    if (v.is_number_unsigned()) {
      const uint64_t u = v.Unsigned();
      // Checked before the cast, since a value above INT64_MAX would turn negative and could then
      // slip into a range that allows negative numbers.
      in_range = u <= static_cast<uint64_t>(INT64_MAX);
      value = in_range ? static_cast<int64_t>(u) : 0;
    } else if (v.is_number_integer()) {
      value = v.Integer();
      in_range = true;
    } else {
      const double d = v.Number();
      // The lower bound is -2^63, which is INT64_MIN and allowed. The upper is 2^63, one above
      // INT64_MAX, and so excluded. Casting a double outside these bounds is undefined in C++,
      // hence the test before the cast.
      in_range = d >= -9223372036854775808.0 && d < 9223372036854775808.0;
      value = in_range ? static_cast<int64_t>(d) : 0;
    }
    if (!in_range || value < low || value > high) {
      Fail(path, "value out of range " + std::to_string(low) + " .. " + std::to_string(high));
    }
    return value;
  }
  // Takes exactly three numbers, whole or not, and names the index of the first that is none.
  static Vec3 PointOf(JsonValue v, const Where& path) {
    if (!v.is_array() || v.size() != 3) Fail(path, std::string("expected [x, y, z], found ") + TypeName(v));
    double xyz[3];
    for (const auto& [i, item] : v.Items()) {
      if (!item.is_number()) Expected(Child(path, i), "a number", item);
      xyz[i] = item.Number();
    }
    return {xyz[0], xyz[1], xyz[2]};
  }
  // Packs red into the lowest byte, then green, then blue, by shifting item i by 8 * i: [255, 128,
  // 0] becomes 0x0080FF. The range check on each part keeps one from spilling into the next.
  static uint32_t ColorOf(JsonValue v, const Where& path) {
    if (!v.is_array() || v.size() != 3) Fail(path, std::string("expected [red, green, blue], found ") + TypeName(v));
    uint32_t c = 0;
    for (const auto& [i, item] : v.Items()) c |= static_cast<uint32_t>(IntegerOf(item, Child(path, i), 0, 255)) << (8 * i);
    return c;
  }

 private:
  // kMany is 17, a count the array cannot reach, so one field holds both the number of members and
  // the mark for "too many".
  static constexpr size_t kKept = 16, kMany = kKept + 1;
  JsonValue j_;
  JsonMembers::Member members_[kKept];
  size_t kept_ = 0;  // kMany: none kept
  // A copy of the place itself, so a temporary may be passed to the constructor; its parent is
  // still held by address and must outlive this object.
  Where path_;
};

// Looks for one key without building an Obj. For a value that is no object it answers false.
bool HasKey(JsonValue v, const char* key) {
  JsonValue member;
  return v.is_object() && v.Find(key, &member);
}

class Loader {
 public:
  // One Loader serves one model, since the ids and names it has seen add up. The calls go in the
  // order Load, NumberNow, AfterNumbering. In between it holds pointers into the model's vectors,
  // so those must not grow or be replaced until the last call is done.
  explicit Loader(Model* model) : model_(model) {}

  void Load(JsonValue root) {
    const Where top;
    Obj doc(root, top);
    // The full set of top-level keys; a new section has to be added here as well as read below, or
    // files that have it are refused.
    doc.Allow({"format", "version", "view", "thumbnail", "camera", "options", "attributes", "materials", "layers",
               "definitions", "pages", "entities", "failures"});
    doc.Require("format");
    if (doc.Text("format", "") != "vmk-model") Fail("/format", "expected \"vmk-model\"");
    // A missing version counts as 1. Numbers from 0 to 1000 other than 1 get this message, and
    // those beyond get the range message from Integer.
    if (doc.Integer("version", 1, 0, 1000) != 1) Fail("/version", "only version 1 is known");

    if (doc.Has("view")) {
      Obj view(doc.At("view"), doc.PathOf("view"));
      view.Allow({"width", "height"});
      // Set by the key alone: an empty "view" object still counts as a view, with width and height
      // 0.
      model_->has_view = true;
      model_->view_width = static_cast<int32_t>(view.Integer("width", 0, 0, INT32_MAX));
      model_->view_height = static_cast<int32_t>(view.Integer("height", 0, 0, INT32_MAX));
    }
    if (doc.Has("thumbnail")) {
      model_->has_thumbnail = true;
      model_->thumbnail = ReadPicture(doc.At("thumbnail"), doc.PathOf("thumbnail"), 0xC8C8C8, 64, 48);
    }
    if (doc.Has("camera")) {
      model_->has_camera = true;
      model_->camera = ReadCamera(doc.At("camera"), doc.PathOf("camera"));
    }
    JsonValue providers = doc.List("options");
    const Where providers_path = doc.PathOf("options");
    for (const auto& [i, provider] : providers.Items()) {
      Obj p(provider, Child(providers_path, i));
      p.Allow({"name", "options"});
      OptionsProviderData data;
      data.name = p.Text("name", "");
      JsonValue options = p.List("options");
      const Where options_path = p.PathOf("options");
      for (const auto& [k, option] : options.Items()) data.options.push_back(ReadValue(option, Child(options_path, k)));
      model_->options.push_back(std::move(data));
    }
    model_->attributes = ReadAttributes(doc.List("attributes"), doc.PathOf("attributes"));

    // Materials first, then layers (which name materials), then definitions
    // by name (bodies later, since instances may name any definition).
    JsonValue materials = doc.List("materials");
    // The room is reserved first because the loop stores the address of each new material's id.
    // Were the vector to move while growing, the addresses in unnumbered_ would point to freed
    // memory.
    model_->materials.reserve(materials.size());
    const Where materials_path = doc.PathOf("materials");
    for (const auto& [i, material] : materials.Items()) {
      model_->materials.push_back(ReadMaterial(material, Child(materials_path, i)));
      if (!HasKey(material, "id")) unnumbered_.push_back(&model_->materials.back().id);
    }
    for (size_t i = 0; i < model_->materials.size(); ++i) {
      // The index in the vector is what layers, faces, groups and instances keep as their
      // material, so two materials of one name would leave a reference by name unclear.
      if (!material_index_.emplace(model_->materials[i].name, static_cast<int>(i)).second) {
        const Where material_path = Child(materials_path, i);
        Fail(Child(material_path, "name"), "a second material named \"" + model_->materials[i].name + "\"");
      }
    }
    JsonValue layers = doc.List("layers");
    // Reserved for the same reason as the materials, since addresses of ids are kept. The extra
    // place is for the "Layer0" added below when the file gives no layers.
    model_->layers.reserve(layers.size() + 1);
    const Where layers_path = doc.PathOf("layers");
    for (const auto& [i, item] : layers.Items()) {
      Obj l(item, Child(layers_path, i));
      l.Allow({"id", "name", "visible", "color", "material"});
      l.Require("name");
      Layer layer;
      layer.id = ReadId(l);
      layer.name = l.Text("name", "");
      layer.visible = l.Flag("visible", true);
      layer.color = l.Color("color", 0xFFFFFF);
      layer.material = MaterialRef(l, "material");
      if (!layer_index_.emplace(layer.name, static_cast<int>(i)).second) {
        Fail(l.PathOf("name"), "a second layer named \"" + layer.name + "\"");
      }
      model_->layers.push_back(std::move(layer));
      if (!l.Has("id")) unnumbered_.push_back(&model_->layers.back().id);
    }
    // Entities that name no layer get layer index 0, so there must be at least one layer.
    if (model_->layers.empty()) {
      Layer layer;
      layer.name = "Layer0";
      layer_index_.emplace(layer.name, 0);
      model_->layers.push_back(std::move(layer));
      unnumbered_.push_back(&model_->layers.back().id);
    }
    JsonValue definitions = doc.List("definitions");
    // Sized once and not grown again: ReadDefinition works out a definition's index from its
    // address, and pointers to definitions, their ids and their faces are kept until
    // AfterNumbering.
    model_->definitions.resize(definitions.size());
    const Where definitions_path = doc.PathOf("definitions");
    // This pass takes only the names. An instance in the first definition can then name the last
    // one, whose body has not been read.
    for (const auto& [i, definition] : definitions.Items()) {
      Obj d(definition, Child(definitions_path, i));
      d.Require("name");
      const std::string name = d.Text("name", "");
      if (!definition_index_.emplace(name, static_cast<int>(i)).second) {
        Fail(d.PathOf("name"), "a second definition named \"" + name + "\"");
      }
    }
    // The second pass reads the bodies, with definition_index_ complete.
    for (const auto& [i, definition] : definitions.Items())
      ReadDefinition(definition, Child(definitions_path, i), &model_->definitions[i]);

    JsonValue pages = doc.List("pages");
    model_->pages.reserve(pages.size());
    const Where pages_path = doc.PathOf("pages");
    for (const auto& [i, page] : pages.Items()) {
      model_->pages.push_back(ReadPage(page, Child(pages_path, i)));
      if (!HasKey(page, "id")) unnumbered_.push_back(&model_->pages.back().id);
    }
    // Read after materials, layers and definitions, whose names the entities use.
    // current_definition_ is -1 by now, so instances found here have no owner.
    if (doc.Has("entities")) ReadContainer(doc.At("entities"), doc.PathOf("entities"), &model_->entities);
    JsonValue failures = doc.List("failures");
    const Where failures_path = doc.PathOf("failures");
    for (const auto& [i, failure] : failures.Items()) model_->failures.push_back(ReadFailure(failure, Child(failures_path, i)));

    // Comes once instance_refs_ is complete. It has to pass before WorkOutDefinitionBoxes runs,
    // which would recurse without end on a definition that holds itself.
    CheckCycles();
  }

 private:
  // Ids share one set across materials, layers, definitions, pages, entities and attributes, so a
  // face and a layer cannot both be given the id 7. The 0 returned for a missing id is a
  // placeholder until NumberEntities; a given 0 is recorded like any other id.
  int32_t ReadId(const Obj& o) {
    if (!o.Has("id")) return 0;  // numbered later
    const int64_t id = o.Integer("id", 0, INT32_MIN, INT32_MAX);
    if (!ids_.insert(static_cast<int32_t>(id)).second) Fail(o.PathOf("id"), "the id " + std::to_string(id) + " is given twice");
    return static_cast<int32_t>(id);
  }
  // Entities without an id are numbered after loading, counting on from the
  // largest id given.
  void Number(const Obj& o, int32_t* id) {
    if (!o.Has("id")) unnumbered_.push_back(id);
  }
  void NumberIfUnset(JsonValue object, int32_t* id) {
    if (!HasKey(object, "id")) unnumbered_.push_back(id);
  }
  // With the ids 5 and 12 given and two left out, those two get 13 and 14, in the order of
  // unnumbered_. With no ids given, or only negative ones, the count starts at 1.
  void NumberEntities() {
    int64_t next = 1;
    for (int32_t id : ids_) next = std::max<int64_t>(next, static_cast<int64_t>(id) + 1);
    for (int32_t* id : unnumbered_) *id = static_cast<int32_t>(next++);
  }

  // Gives the index of the material, or -1 for none. A null counts as none here, although Has
  // would report the key as present.
  int MaterialRef(const Obj& o, const char* key) {
    JsonValue v;
    if (!o.Get(key, &v) || v.is_null()) return -1;
    if (!v.is_string()) Expected(o.PathOf(key), "a text", v);
    auto it = material_index_.find(v.Text());
    if (it == material_index_.end()) Fail(o.PathOf(key), "no material named \"" + std::string(v.Text()) + "\"");
    return it->second;
  }
  // Unlike a material, a layer cannot be null: what stands here must be the name of a layer
  // already read.
  int LayerRef(JsonValue v, const Where& path) {
    if (!v.is_string()) Expected(path, "a layer name", v);
    auto it = layer_index_.find(v.Text());
    if (it == layer_index_.end()) Fail(path, "no layer named \"" + std::string(v.Text()) + "\"");
    return it->second;
  }

  // The size and colour passed in are the caller's defaults, used for keys that are left out.
  // Sizes that are given must lie in 1 .. 4096.
  Picture ReadPicture(JsonValue j, const Where& path, uint32_t color, int width, int height) {
    Obj o(j, path);
    o.Allow({"width", "height", "colors"});
    Picture picture;
    picture.width = static_cast<int>(o.Integer("width", width, 1, 4096));
    picture.height = static_cast<int>(o.Integer("height", height, 1, 4096));
    ReadColors(o, &picture, color);
    return picture;
  }
  // Leaves at least one colour in the picture: the fallback goes in when the list is missing or
  // empty.
  void ReadColors(const Obj& o, Picture* picture, uint32_t color) {
    JsonValue colors = o.List("colors");
    for (const auto& [i, item] : colors.Items()) picture->colors.push_back(Obj::ColorOf(item, Child(o.PathOf("colors"), i)));
    if (picture->colors.empty()) picture->colors.push_back(color);
  }

  // The defaults are those of a new Camera: each value is passed as its own fallback and so stays
  // as it was when its key is missing.
  Camera ReadCamera(JsonValue j, const Where& path) {
    Obj o(j, path);
    o.Allow({"eye", "target", "up", "direction", "parallel", "fov", "height", "aspect", "near", "far", "fov_is_height",
             "image_width"});
    Camera c;
    c.eye = o.Point("eye", c.eye);
    c.target = o.Point("target", c.target);
    c.up = o.Point("up", c.up);
    // The eye and target must have been read by now, as the default direction runs from one to the
    // other: eye (0, 0, 0) and target (0, 5, 0) give (0, 1, 0). A given direction is taken as
    // written, without being brought to length 1.
    c.direction = o.Point("direction", Normalized(c.target - c.eye));
    c.parallel = o.Flag("parallel", c.parallel);
    c.fov = o.Number("fov", c.fov);
    c.height = o.Number("height", c.height);
    c.aspect = o.Number("aspect", c.aspect);
    c.near_distance = o.Number("near", c.near_distance);
    c.far_distance = o.Number("far", c.far_distance);
    c.fov_is_height = o.Flag("fov_is_height", c.fov_is_height);
    c.image_width = o.Number("image_width", c.image_width);
    return c;
  }

  // Reads one typed value. The type may be left out when the JSON value shows it; where it is
  // given, it decides what the value must look like and what range it has.
  Value ReadValue(JsonValue j, const Where& path) {
    Obj o(j, path);
    o.Allow({"key", "type", "value", "byref", "array"});
    o.Require("key");
    Value value;
    value.key = o.Text("key", "");
    value.byref = o.Flag("byref", false);
    value.array = o.Flag("array", false);
    JsonValue v;  // null when not given
    o.Get("value", &v);
    const Where vpath = o.PathOf("value");
    std::string type = o.Text("type", "");
    // Integers are tested before numbers in general because they are numbers too: 5 becomes I4 and
    // 5.5 becomes R8. A larger integer such as 3000000000 then fails the I4 range, so it needs its
    // type named, and so does a VECTOR, since a list is taken as a POINT.
    if (type.empty()) {
      if (v.is_boolean()) {
        type = "BOOL";
      } else if (v.is_number_integer()) {
        type = "I4";
      } else if (v.is_number()) {
        type = "R8";
      } else if (v.is_string()) {
        type = "BSTR";
      } else if (v.is_array()) {
        type = "POINT";
      } else {
        Fail(path, "a value needs \"type\" or a \"value\" that shows its type");
      }
    }
    using K = Value::Kind;
    if (type == "I2") {
      value.kind = K::kI2, value.integer = Obj::IntegerOf(v, vpath, INT16_MIN, INT16_MAX);
    } else if (type == "I4") {
      value.kind = K::kI4, value.integer = Obj::IntegerOf(v, vpath, INT32_MIN, INT32_MAX);
    } else if (type == "UI4") {
      // Goes up to 4294967295, more than a signed 32-bit number holds; the range is checked in 64
      // bits.
      value.kind = K::kUI4, value.integer = Obj::IntegerOf(v, vpath, 0, UINT32_MAX);
    } else if (type == "I8") {
      value.kind = K::kI8, value.integer = Obj::IntegerOf(v, vpath, INT64_MIN, INT64_MAX);
    } else if (type == "R4" || type == "R8") {
      if (!v.is_number()) Expected(vpath, "a number", v);
      value.kind = type == "R4" ? K::kR4 : K::kR8, value.number = v.Number();
    } else if (type == "BOOL") {
      if (!v.is_boolean()) Expected(vpath, "true or false", v);
      value.kind = K::kBool, value.flag = v.Flag();
    } else if (type == "BSTR") {
      if (!v.is_string()) Expected(vpath, "a text", v);
      value.kind = K::kBstr, value.text = v.Text();
    } else if (type == "DATE") {
      value.kind = K::kDate;
      // A number is taken as the date value itself, without conversion; only a text goes through
      // PartsToDate.
      if (v.is_number()) {
        value.number = v.Number();
      } else if (v.is_string()) {
        platform::DateTimeParts parts;
        char tail = 0;
        // The %c at the end catches anything after the seconds: "2020-01-02 03:04:05" fills 6
        // fields and passes, the same text with a "Z" fills 7 and fails, and one without seconds
        // fills 5 and fails. The copy into a std::string gives sscanf the closing zero byte that a
        // view does not promise.
        if (std::sscanf(std::string(v.Text()).c_str(), "%d-%d-%d %d:%d:%d%c", &parts.year, &parts.month, &parts.day,
                        &parts.hour, &parts.minute, &parts.second, &tail) != 6 ||
            !platform::PartsToDate(parts, &value.number)) {
          Fail(vpath, "expected a date \"YYYY-MM-DD HH:MM:SS\" or a number");
        }
      } else {
        Expected(vpath, "a date text or a number", v);
      }
    } else if (type == "POINT" || type == "VECTOR") {
      value.kind = type == "POINT" ? K::kPoint : K::kVector, value.point = Obj::PointOf(v, vpath);
    } else if (type == "OBJECT") {
      // For this type and the next two, "value" is not looked at, whether it is given or not.
      value.kind = K::kObject;
    } else if (type == "NULL_OBJECT") {
      value.kind = K::kNullObject;
    } else if (type == "EMPTY") {
      value.kind = K::kEmpty;
    } else {
      Fail(o.PathOf("type"), "unknown value type \"" + type + "\"");
    }
    return value;
  }

  std::vector<Attribute> ReadAttributes(JsonValue list, const Where& path) {
    // Sized at the start and filled by index, so no element moves while the list is being read.
    std::vector<Attribute> attributes(list.size());
    for (const auto& [i, item] : list.Items()) {
      Obj o(item, Child(path, i));
      o.Allow({"id", "kind", "name", "entries", "count", "type_name"});
      Attribute& a = attributes[i];
      a.id = ReadId(o);
      const std::string kind = o.Text("kind", "dictionary");
      if (kind == "dictionary") {
        a.kind = Attribute::Kind::kDictionary;
      } else if (kind == "face_uv") {
        a.kind = Attribute::Kind::kFaceUv;
      } else if (kind == "other") {
        a.kind = Attribute::Kind::kOther;
      } else {
        Fail(o.PathOf("kind"), "expected \"dictionary\", \"face_uv\" or \"other\"");
      }
      a.name = o.Text("name", "");
      a.type_name = o.Text("type_name", "Attribute");
      JsonValue entries = o.List("entries");
      for (const auto& [k, entry] : entries.Items()) a.entries.push_back(ReadValue(entry, Child(o.PathOf("entries"), k)));
      // The count may be stated apart from the entries and is then not compared with them; left
      // out, it is the number of entries read.
      a.count = static_cast<int32_t>(o.Integer("count", static_cast<int64_t>(a.entries.size()), INT32_MIN, INT32_MAX));
    }
    // Ids are taken by address only once the vector stands.
    for (const auto& [i, item] : list.Items()) Number(Obj(item, Child(path, i)), &attributes[i].id);
    return attributes;
  }

  Material ReadMaterial(JsonValue j, const Where& path) {
    Obj o(j, path);
    o.Allow({"id", "name", "color", "alpha", "uses_alpha", "is_color", "is_texture", "texture"});
    o.Require("name");
    Material m;
    m.id = ReadId(o);
    m.name = o.Text("name", "");
    m.color = o.Color("color", 0x808080);
    m.alpha = o.Number("alpha", 1.0);
    // Without the key, an alpha below 1 turns transparency on: 0.5 gives true and 1.0 gives false.
    // The alpha must therefore be read first.
    m.uses_alpha = o.Flag("uses_alpha", m.alpha < 1.0);
    if (o.Has("texture")) {
      Obj t(o.At("texture"), o.PathOf("texture"));
      t.Allow({"file", "width", "height", "pixels", "colors", "writer_name"});
      t.Require("file");
      auto texture = std::make_unique<Texture>();
      texture->file = t.Text("file", "");
      texture->width = t.Number("width", 1.0);
      texture->height = t.Number("height", 1.0);
      // Without "pixels" the picture keeps the size it was made with.
      if (t.Has("pixels")) {
        JsonValue px = t.At("pixels");
        if (!px.is_array() || px.size() != 2) Fail(t.PathOf("pixels"), "expected [width, height]");
        texture->picture.width = static_cast<int>(Obj::IntegerOf(px[0], Child(t.PathOf("pixels"), 0), 1, 4096));
        texture->picture.height = static_cast<int>(Obj::IntegerOf(px[1], Child(t.PathOf("pixels"), 1), 1, 4096));
      }
      // A texture without colours of its own is painted in the material's colour, which has been
      // read above.
      ReadColors(t, &texture->picture, m.color);
      texture->writer_name = t.Text("writer_name", "");
      // Asked by key and not by whether the text is empty: a name left out stays empty, while an
      // empty one that is given is an error.
      if (t.Has("writer_name")) {
        // The writer's folder keeps its files: a name is a file name there.
        texture->writer_name = platform::FileNameWithin(texture->writer_name);
        if (texture->writer_name.empty())
          Fail(t.PathOf("writer_name"), "expected a file name, not \"\", \".\" or \"..\"");
      }
      m.texture = std::move(texture);
    }
    // By default a material is a texture if it has one and a colour if it is no texture. The file
    // may state either flag itself, and the two are not compared.
    m.is_texture = o.Flag("is_texture", m.texture != nullptr);
    m.is_color = o.Flag("is_color", !m.is_texture);
    return m;
  }

  // Accepts either 16 numbers, taken in the order of Matrix::m, or an object of scale, turn and
  // move. The fallback applies only when the key is missing; an empty object gives a transform
  // that changes nothing.
  Matrix ReadTransform(const Obj& o, const char* key, const Matrix& fallback) {
    if (!o.Has(key)) return fallback;
    JsonValue v = o.At(key);
    const Where path = o.PathOf(key);
    Matrix m;
    if (v.is_array()) {
      if (v.size() != 16) Fail(path, "expected 16 numbers");
      for (const auto& [i, item] : v.Items()) {
        if (!item.is_number()) Expected(Child(path, i), "a number", item);
        m.m[i] = item.Number();
      }
      return m;
    }
    Obj t(v, path);
    t.Allow({"translate", "scale", "rotate_z"});
    Vec3 scale{1, 1, 1};
    if (t.Has("scale")) {
      // A single number scales the three axes alike; otherwise a list of three is expected.
      if (t.At("scale").is_number()) {
        const double s = t.At("scale").Number();
        scale = {s, s, s};
      } else {
        scale = t.Point("scale", scale);
      }
    }
    // The angle is given in degrees, while cos and sin take radians.
    const double angle = t.Number("rotate_z", 0.0) * 3.14159265358979323846 / 180.0;
    const Vec3 move = t.Point("translate", Vec3{});
    const double c = std::cos(angle), s = std::sin(angle);
    // Row vectors: p' = p * S * R * T.
    m.m[0] = scale.x * c, m.m[1] = scale.x * s;
    // The point is scaled first, then turned about z, then moved. With scale 2, a turn of 90
    // degrees and a move of (10, 0, 0), the point (1, 0, 0) becomes (2, 0, 0), then (0, 2, 0),
    // then (10, 2, 0), up to rounding.
    m.m[4] = -scale.y * s, m.m[5] = scale.y * c;
    m.m[10] = scale.z;
    m.m[12] = move.x, m.m[13] = move.y, m.m[14] = move.z;
    return m;
  }

  // Reads what faces, edges, images, groups and instances have in common. The caller must still
  // allow these keys in its own list and queue the id for numbering when it is missing.
  void ReadEntityBase(const Obj& o, EntityBase* e) {
    e->id = ReadId(o);
    e->layer = o.Has("layer") ? LayerRef(o.At("layer"), o.PathOf("layer")) : 0;
    e->visible = o.Flag("visible", true);
    if (o.Has("bounding_box")) {
      Obj b(o.At("bounding_box"), o.PathOf("bounding_box"));
      b.Allow({"min", "max"});
      b.Require("min");
      b.Require("max");
      e->has_box = true;
      // Must be cleared along with has_box: Box::Add skips a box marked empty, so the stated box
      // would otherwise be lost on the way up.
      e->box.empty = false;
      e->box.min = b.Point("min", Vec3{});
      e->box.max = b.Point("max", Vec3{});
    }
  }

  // Also reads plain lists of vectors, such as a mesh's points and normals, with a minimum of 0;
  // the loops of a face need 3.
  std::vector<Vec3> ReadLoop(JsonValue v, const Where& path, size_t minimum) {
    if (!v.is_array()) Expected(path, "a list of points", v);
    std::vector<Vec3> loop;
    loop.reserve(v.size());
    for (const auto& [i, point] : v.Items()) loop.push_back(Obj::PointOf(point, Child(path, i)));
    if (loop.size() < minimum) Fail(path, "a loop needs at least " + std::to_string(minimum) + " points");
    return loop;
  }

  // A side left out comes back without "given" being set here, and FaceUvSide then uses its
  // default plane.
  UvMap ReadUv(const Obj& uv, const char* key) {
    UvMap map;
    if (!uv.Has(key)) return map;
    Obj o(uv.At(key), uv.PathOf(key));
    o.Allow({"origin", "u_axis", "v_axis"});
    map.given = true;
    map.origin = o.Point("origin", Vec3{});
    map.u_axis = o.Point("u_axis", Vec3{1, 0, 0});
    map.v_axis = o.Point("v_axis", Vec3{0, 1, 0});
    return map;
  }

  // A face has an outer loop, a mesh or both. The order of the steps matters: loops and mesh
  // points first, then the normal made from them, then what needs the normal.
  void ReadFace(JsonValue j, const Where& path, Face* f) {
    Obj o(j, path);
    o.Allow({"id", "layer", "visible", "bounding_box", "outer", "inner", "front_material", "back_material", "normal", "uv",
             "mesh"});
    ReadEntityBase(o, f);
    // With a mesh the outer loop may be left out; without one the loop is the face's only shape.
    if (!o.Has("mesh")) o.Require("outer");
    if (o.Has("outer")) f->outer = ReadLoop(o.At("outer"), o.PathOf("outer"), 3);
    JsonValue inner = o.List("inner");
    for (const auto& [i, loop] : inner.Items()) f->inner.push_back(ReadLoop(loop, Child(o.PathOf("inner"), i), 3));
    f->front_material = MaterialRef(o, "front_material");
    f->back_material = MaterialRef(o, "back_material");
    if (o.Has("uv")) {
      Obj uv(o.At("uv"), o.PathOf("uv"));
      uv.Allow({"front", "back"});
      f->uv = std::make_unique<FaceUv>();
      f->uv->front = ReadUv(uv, "front");
      f->uv->back = ReadUv(uv, "back");
    }
    // Held apart from the face until the end, because the number check, the normal and the
    // filled-in normals still need the points; they are moved into the mesh last.
    std::vector<Vec3> mesh_points;
    if (o.Has("mesh")) {
      f->given_mesh = std::make_unique<Mesh>();
      Obj m(o.At("mesh"), o.PathOf("mesh"));
      m.Allow({"points", "polygons", "normals"});
      m.Require("points");
      m.Require("polygons");
      mesh_points = ReadLoop(m.At("points"), m.PathOf("points"), 0);
      JsonValue polygons = m.List("polygons");
      const Where polygons_path = m.PathOf("polygons");
      for (const auto& [i, corners] : polygons.Items()) {
        const Where ppath = Child(polygons_path, i);
        if (!corners.is_array()) Expected(ppath, "a list of point numbers", corners);
        std::vector<int32_t> polygon;
        for (const auto& [k, corner] : corners.Items()) {
          // Point numbers count from 1, so a mesh of 4 points allows 1 to 4. With no points the
          // range is 1 .. 0, and no corner can pass.
          polygon.push_back(static_cast<int32_t>(
              Obj::IntegerOf(corner, Child(ppath, k), 1, static_cast<int64_t>(mesh_points.size()))));
        }
        f->given_mesh->polygons.push_back(std::move(polygon));
      }
      if (m.Has("normals")) {
        f->given_mesh->normals = ReadLoop(m.At("normals"), m.PathOf("normals"), 0);
        if (f->given_mesh->normals.size() != mesh_points.size()) Fail(m.PathOf("normals"), "expected one normal per point");
      }
    }
    // May refer to mesh_points, so it must not be used after those are moved into the mesh below.
    const std::vector<Vec3>& shape = f->outer.empty() ? mesh_points : f->outer;
    f->normal = o.Has("normal") ? Normalized(o.Point("normal", Vec3{})) : LoopNormal(shape);
    if (f->given_mesh) {
      // Gives each point the face's normal when none are listed, so that MeshNormal can index the
      // normals for every point.
      if (f->given_mesh->normals.empty()) f->given_mesh->normals.assign(mesh_points.size(), f->normal);
      f->given_mesh->points = std::move(mesh_points);
    } else {
      // Only faces without a mesh are triangulated; for the others the Mesh functions read the
      // given polygons and leave triangles alone.
      f->triangles = TriangulateLoops(f->outer, f->inner, f->normal);
    }
  }

  void ReadContainer(JsonValue j, const Where& path, Container* c) {
    // Groups nest by value; a bound keeps the walks of the model shallow.
    if (++container_depth_ > kMaxNesting) Fail(path, "groups nested deeper than " + std::to_string(kMaxNesting));
    // Takes the depth back when the function ends, by return or by an exception, so that
    // containers standing side by side do not add up.
    struct Leave {
      int* depth;
      ~Leave() { --*depth; }
    } leave{&container_depth_};
    Obj o(j, path);
    o.Allow({"instances", "groups", "images", "faces", "edges"});
    JsonValue faces = o.List("faces");
    // Faces are read before edges, which look for them by their points. This vector and the ones
    // below are sized once, since addresses of their elements are kept in edges and in the lists
    // of the Loader.
    c->faces.resize(faces.size());
    for (const auto& [i, face] : faces.Items()) ReadFace(face, Child(o.PathOf("faces"), i), &c->faces[i]);

    JsonValue edges = o.List("edges");
    c->edges.resize(edges.size());
    const Where edges_path = o.PathOf("edges");
    for (const auto& [i, item] : edges.Items()) {
      Obj e(item, Child(edges_path, i));
      e.Allow({"id", "layer", "visible", "bounding_box", "start", "end", "smooth", "soft", "faces"});
      e.Require("start");
      e.Require("end");
      Edge& edge = c->edges[i];
      ReadEntityBase(e, &edge);
      edge.start = e.Point("start", Vec3{});
      edge.end = e.Point("end", Vec3{});
      edge.smooth = e.Flag("smooth", false);
      edge.soft = e.Flag("soft", false);
      // Ids can be looked up only after the numbering, so the edge and its place are noted for
      // AfterNumbering. The key decides: an edge with an empty "faces" list belongs to no face,
      // and the search by points below is not made for it.
      if (e.Has("faces")) {
        JsonValue ids = e.List("faces");
        for (const auto& [k, id] : ids.Items()) {
          edge.face_ids.push_back(static_cast<int32_t>(Obj::IntegerOf(id, Child(e.PathOf("faces"), k), INT32_MIN, INT32_MAX)));
        }
        edge_face_refs_.push_back({&edge, e.PathOf("faces").Text()});
      } else {
        // Without the key, an edge belongs to the faces of this same container that have it as a
        // side of the outer loop or of a hole. Other containers are not searched, as they have
        // coordinates of their own.
        for (const Face& f : c->faces) {
          if (OnLoop(f.outer, edge) || std::any_of(f.inner.begin(), f.inner.end(),
                                                   [&](const std::vector<Vec3>& l) { return OnLoop(l, edge); })) {
            edge.faces.push_back(&f);
          }
        }
      }
    }

    JsonValue images = o.List("images");
    c->images.resize(images.size());
    const Where images_path = o.PathOf("images");
    for (const auto& [i, item] : images.Items()) {
      Obj m(item, Child(images_path, i));
      m.Allow({"id", "layer", "visible", "bounding_box", "file", "width", "height", "pixel_width", "pixel_height", "rotation",
               "origin", "normal", "transform", "has_texture", "colors"});
      m.Require("file");
      Image& image = c->images[i];
      ReadEntityBase(m, &image);
      image.file = m.Text("file", "");
      image.width = m.Number("width", 1.0);
      image.height = m.Number("height", 1.0);
      image.pixel_width = static_cast<int32_t>(m.Integer("pixel_width", 4, 1, 4096));
      image.pixel_height = static_cast<int32_t>(m.Integer("pixel_height", 4, 1, 4096));
      image.rotation = m.Number("rotation", 0.0);
      image.origin = m.Point("origin", Vec3{});
      image.normal = m.Point("normal", Vec3{0, 0, 1});
      Matrix at_origin;
      // The origin becomes a plain move, used when no "transform" is given. With one, the origin
      // is kept in the image but does not enter its transform.
      at_origin.m[12] = image.origin.x, at_origin.m[13] = image.origin.y, at_origin.m[14] = image.origin.z;
      image.transform = ReadTransform(m, "transform", at_origin);
      image.has_texture = m.Flag("has_texture", true);
      image.picture.width = image.pixel_width;
      image.picture.height = image.pixel_height;
      ReadColors(m, &image.picture, 0x808080);
    }

    JsonValue groups = o.List("groups");
    c->groups.resize(groups.size());
    const Where groups_path = o.PathOf("groups");
    for (const auto& [i, item] : groups.Items()) {
      Obj g(item, Child(groups_path, i));
      g.Allow({"id", "layer", "visible", "bounding_box", "name", "transform", "material", "entities"});
      Group& group = c->groups[i];
      ReadEntityBase(g, &group);
      group.name = g.Text("name", "");
      group.transform = ReadTransform(g, "transform", Matrix());
      group.material = MaterialRef(g, "material");
      // Made even when the group lists no entities, because the walks of the model dereference it
      // without asking.
      group.entities = std::make_unique<Container>();
      if (g.Has("entities")) ReadContainer(g.At("entities"), g.PathOf("entities"), group.entities.get());
    }

    JsonValue instances = o.List("instances");
    c->instances.resize(instances.size());
    const Where instances_path = o.PathOf("instances");
    for (const auto& [i, item] : instances.Items()) {
      Obj n(item, Child(instances_path, i));
      n.Allow({"id", "layer", "visible", "bounding_box", "definition", "transform", "material", "attributes"});
      n.Require("definition");
      Instance& instance = c->instances[i];
      ReadEntityBase(n, &instance);
      const std::string name = n.Text("definition", "");
      auto it = definition_index_.find(name);
      if (it == definition_index_.end()) Fail(n.PathOf("definition"), "no definition named \"" + name + "\"");
      instance.definition = it->second;
      instance.transform = ReadTransform(n, "transform", Matrix());
      instance.material = MaterialRef(n, "material");
      instance.attributes = ReadAttributes(n.List("attributes"), n.PathOf("attributes"));
      // Noted for CheckCycles. For an instance inside a group the owner is still the definition
      // being read, as groups are read within its body.
      instance_refs_.push_back({current_definition_, it->second, n.PathOf("definition").Text()});
    }

    // Ids of entities without one, in the order of the file (now that the
    // vectors stand).
    for (const auto& [i, face] : faces.Items()) NumberIfUnset(face, &c->faces[i].id);
    for (const auto& [i, edge] : edges.Items()) NumberIfUnset(edge, &c->edges[i].id);
    for (const auto& [i, image] : images.Items()) NumberIfUnset(image, &c->images[i].id);
    for (const auto& [i, group] : groups.Items()) NumberIfUnset(group, &c->groups[i].id);
    for (const auto& [i, instance] : instances.Items()) NumberIfUnset(instance, &c->instances[i].id);
  }

  // True when the edge is a whole side of the loop, in either direction; an edge along part of a
  // side does not match. Points closer than 1e-9 count as the same, which absorbs rounding in the
  // written numbers.
  static bool OnLoop(const std::vector<Vec3>& loop, const Edge& edge) {
    auto same = [](const Vec3& a, const Vec3& b) { return Length(a - b) < 1e-9; };
    for (size_t i = 0; i < loop.size(); ++i) {
      const Vec3& a = loop[i];
      // The last point is joined to the first: in a loop of 4, i = 3 pairs with (3 + 1) % 4 = 0.
      // An empty loop does not get here, so the divisor is not 0.
      const Vec3& b = loop[(i + 1) % loop.size()];
      if ((same(a, edge.start) && same(b, edge.end)) || (same(a, edge.end) && same(b, edge.start))) return true;
    }
    return false;
  }

  // Here d must be an element of model_->definitions, since its index is worked out from its
  // address.
  void ReadDefinition(JsonValue j, const Where& path, Definition* d) {
    Obj o(j, path);
    o.Allow({"id", "name", "guid", "internal", "path", "insertion_point", "thumbnail", "attributes", "entities"});
    d->id = ReadId(o);
    d->name = o.Text("name", "");
    d->guid = o.Text("guid", "");
    d->internal = o.Flag("internal", false);
    d->path = o.Text("path", "");
    d->insertion_point = o.Point("insertion_point", Vec3{});
    d->thumbnail = o.Has("thumbnail") ? ReadPicture(o.At("thumbnail"), o.PathOf("thumbnail"), 0xA0A0A0, 16, 16) : Picture{16, 16, {0xA0A0A0}};
    d->attributes = ReadAttributes(o.List("attributes"), o.PathOf("attributes"));
    current_definition_ = static_cast<int>(d - model_->definitions.data());
    if (o.Has("entities")) ReadContainer(o.At("entities"), o.PathOf("entities"), &d->entities);
    // Back to "no definition", or the instances at the top level would be counted as part of the
    // last one read.
    current_definition_ = -1;
    // Queued after the body, so a definition without an id gets a higher number than the entities
    // inside it that have none either.
    Number(o, &d->id);
    // The default guid is made from the id, which may not be settled yet, so it has to wait for
    // AfterNumbering.
    if (!o.Has("guid")) unguided_.push_back(d);
  }

  Page ReadPage(JsonValue j, const Where& path) {
    Obj o(j, path);
    o.Allow({"id", "name", "camera", "use_camera", "use_rendering_options", "use_shadow_info", "use_sketch_cs", "use_hidden",
             "use_hidden_layers", "hidden_layers"});
    Page p;
    p.id = ReadId(o);
    p.name = o.Text("name", "");
    if (o.Has("camera")) {
      p.has_camera = true;
      p.camera = ReadCamera(o.At("camera"), o.PathOf("camera"));
    }
    // Follows the presence of a camera unless the file says otherwise.
    p.use_camera = o.Flag("use_camera", p.has_camera);
    p.use_rendering_options = o.Flag("use_rendering_options", true);
    p.use_shadow_info = o.Flag("use_shadow_info", true);
    p.use_sketch_cs = o.Flag("use_sketch_cs", false);
    p.use_hidden = o.Flag("use_hidden", true);
    p.use_hidden_layers = o.Flag("use_hidden_layers", true);
    JsonValue hidden = o.List("hidden_layers");
    for (const auto& [i, layer] : hidden.Items()) p.hidden_layers.push_back(LayerRef(layer, Child(o.PathOf("hidden_layers"), i)));
    return p;
  }

  FailureRule ReadFailure(JsonValue j, const Where& path) {
    Obj o(j, path);
    o.Allow({"operation", "interface", "id", "result", "null", "call", "times"});
    o.Require("operation");
    FailureRule rule;
    rule.operation = o.Text("operation", "");
    if (rule.operation.find('.') == std::string::npos) Fail(o.PathOf("operation"), "expected \"Interface.Operation\"");
    rule.interface_name = o.Text("interface", "");
    // Kept apart from the id, because 0 is both the fallback and an id a file may give.
    rule.has_id = o.Has("id");
    rule.id = static_cast<int32_t>(o.Integer("id", 0, INT32_MIN, INT32_MAX));
    rule.null_result = o.Flag("null", false);
    // A rule that asks for null succeeds by default, and other rules fail with E_FAIL; a stated
    // "result" replaces either.
    rule.result = rule.null_result ? S_OK : E_FAIL;
    if (o.Has("result")) rule.result = ReadResult(o.At("result"), o.PathOf("result"));
    // When the key is left out the value is 0, which the range 1 and up does not allow in the
    // file, so the two cases stay apart.
    rule.call = o.Integer("call", 0, 1, INT64_MAX);
    rule.times = o.Integer("times", 1, 1, INT64_MAX);
    return rule;
  }

  static HRESULT ReadResult(JsonValue v, const Where& path) {
    static const std::map<std::string, HRESULT> kNames = {
        {"S_OK", S_OK},
        {"S_FALSE", S_FALSE},
        {"E_FAIL", E_FAIL},
        {"E_NOINTERFACE", E_NOINTERFACE},
        {"E_POINTER", E_POINTER},
        {"E_INVALIDARG", E_INVALIDARG},
        {"E_NOTIMPL", E_NOTIMPL},
        {"E_OUTOFMEMORY", E_OUTOFMEMORY},
        {"E_UNEXPECTED", E_UNEXPECTED},
        {"E_ACCESSDENIED", E_ACCESSDENIED},
        {"E_ABORT", E_ABORT},
        {"DISP_E_BADINDEX", DISP_E_BADINDEX},
    };
    // Takes the 32-bit code in signed or unsigned form: -2147467259 and 2147500037 both become
    // 0x80004005, since the cast to uint32_t wraps.
    if (v.is_number()) return static_cast<HRESULT>(static_cast<uint32_t>(Obj::IntegerOf(v, path, INT32_MIN, UINT32_MAX)));
    if (!v.is_string()) Expected(path, "a result name or number", v);
    const std::string text(v.Text());
    auto it = kNames.find(text);
    if (it != kNames.end()) return it->second;
    // At most 10 characters leaves at most 8 hex digits, which fit in 32 bits. The check of the
    // digits comes before stoul, which would throw on a text without digits and stop quietly at
    // the first wrong character.
    if (text.size() > 2 && text.size() <= 10 && (text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0) &&
        text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos) {
      return static_cast<HRESULT>(static_cast<uint32_t>(std::stoul(text.substr(2), nullptr, 16)));
    }
    Fail(path, "unknown result \"" + text + "\"");
  }

  // A definition may not hold an instance of itself, directly or deeper.
  void CheckCycles() {
    // For each definition, the definitions its body uses, with the place of each use for the
    // message. Instances at the top level are left out, since nothing can hold the top level.
    std::vector<std::vector<std::pair<int, std::string>>> uses(model_->definitions.size());
    for (const auto& ref : instance_refs_) {
      if (ref.owner >= 0) uses[static_cast<size_t>(ref.owner)].push_back({ref.used, ref.path});
    }
    std::vector<int> state(model_->definitions.size(), 0);  // 0 new, 1 on the way, 2 done
    // Goes depth first and marks the path it is on. If A holds B and B holds A, the visit of A
    // goes on to B, finds A still at 1, and fails at the instance inside B.
    std::function<void(int)> visit = [&](int d) {
      state[static_cast<size_t>(d)] = 1;
      for (const auto& [used, where] : uses[static_cast<size_t>(d)]) {
        if (state[static_cast<size_t>(used)] == 1) {
          Fail(where, "the definition \"" + model_->definitions[static_cast<size_t>(used)].name + "\" would hold itself");
        }
        // A definition already done is not entered again, so one that is used in many places is
        // walked once.
        if (state[static_cast<size_t>(used)] == 0) visit(used);
      }
      state[static_cast<size_t>(d)] = 2;
    };
    // Starts from each definition in turn, so a ring that no entity of the model uses is found as
    // well.
    for (size_t d = 0; d < uses.size(); ++d) {
      if (state[d] == 0) visit(static_cast<int>(d));
    }
  }

 public:
  // After the numbering: the edges' face lists and the definitions' default
  // guids.
  void AfterNumbering() {
    // The faces by id, only for edges that name theirs.
    std::map<int32_t, const Face*> faces;
    if (!edge_face_refs_.empty()) {
      // An edge may name a face anywhere in the model, so the faces of the top level and of the
      // definitions go into one map.
      CollectFaces(model_->entities, &faces);
      for (const Definition& d : model_->definitions) CollectFaces(d.entities, &faces);
    }
    for (const auto& ref : edge_face_refs_) {
      for (size_t k = 0; k < ref.edge->face_ids.size(); ++k) {
        auto it = faces.find(ref.edge->face_ids[k]);
        // Adds the index within the list to the kept place, giving a path such as
        // "/entities/edges/0/faces/1".
        if (it == faces.end()) Fail(ref.path + "/" + std::to_string(k), "no face with the id " + std::to_string(ref.edge->face_ids[k]));
        ref.edge->faces.push_back(it->second);
      }
    }
    for (Definition* d : unguided_) {
      char guid[64];
      // The id fills the last 12 places as hex digits: 26 ends in 00000000001A. A negative id goes
      // through unsigned, so -1 ends in 0000FFFFFFFF.
      std::snprintf(guid, sizeof guid, "{00000000-0000-4000-8000-%012X}", static_cast<unsigned>(d->id));
      d->guid = guid;
    }
  }
  // Has to run after Load, when the given ids are known, and before AfterNumbering, which looks
  // faces up by id and makes guids from ids.
  void NumberNow() { NumberEntities(); }

 private:
  // Goes down into groups but not through instances; the caller passes the bodies of the
  // definitions one by one.
  static void CollectFaces(const Container& c, std::map<int32_t, const Face*>* faces) {
    for (const Face& f : c.faces) (*faces)[f.id] = &f;
    for (const Group& g : c.groups) CollectFaces(*g.entities, faces);
  }

  struct InstanceRef {
    int owner;  // definition index, -1 at the top level
    int used;
    // Kept as text because the chain of Where objects lives on the stack and is gone by the time
    // CheckCycles runs.
    std::string path;
  };
  struct EdgeFaceRef {
    // Points into a container's edges, which are sized before reading and not grown afterwards.
    Edge* edge;
    std::string path;
  };

  Model* model_;
  std::set<int32_t> ids_;
  // Addresses of ids inside the model, in the order in which the numbers are handed out.
  std::vector<int32_t*> unnumbered_;
  std::vector<Definition*> unguided_;
  // With std::less<> the maps can be searched by a string_view, so a lookup builds no std::string.
  std::map<std::string, int, std::less<>> material_index_;
  std::map<std::string, int, std::less<>> layer_index_;
  std::map<std::string, int, std::less<>> definition_index_;
  std::vector<InstanceRef> instance_refs_;
  std::vector<EdgeFaceRef> edge_face_refs_;
  int current_definition_ = -1;
  static constexpr int kMaxNesting = 200;
  int container_depth_ = 0;
};

// Line and column (from 1) of a byte offset.
void LineAndColumn(const std::string& text, size_t offset, size_t* line, size_t* column) {
  *line = 1;
  *column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++*line;
      *column = 1;
    } else {
      ++*column;
    }
  }
}

// "[json.exception.out_of_range.406] number overflow ..." without its
// leading bracket.
std::string WithoutExceptionName(const std::string& what) {
  if (what.empty() || what[0] != '[') return what;
  const size_t close = what.find("] ");
  return close == std::string::npos ? what : what.substr(close + 2);
}

}  // namespace

// Returns the model, or null with *error filled in; on success *error is left alone. Exceptions
// derived from std::exception and LoadErrors are turned into messages here and do not reach the
// caller.
std::unique_ptr<Model> ParseModel(std::string text, const std::string& path, std::string* error) {
  auto model = std::make_unique<Model>();
  model->path = path;
  try {
    // simdjson reads texts below 4 GiB.
    if (text.size() >= UINT32_MAX) {
      *error = path + ": cannot load the model: the file is larger than 4 GiB";
      return nullptr;
    }
    JsonDocument document;
    JsonError syntax;
    if (!document.Parse(text, &syntax)) {
      if (syntax.syntax) {
        size_t line, column;
        // The parser counts bytes from 1 and LineAndColumn takes an offset from 0; a byte of 0
        // stays at the start and does not wrap around.
        LineAndColumn(text, syntax.byte > 0 ? syntax.byte - 1 : 0, &line, &column);
        std::string what = syntax.what;
        // Drops the parser's lead-in up to the first ": ", as the position already stands in front
        // of the message.
        const size_t colon = what.find(": ");
        if (colon != std::string::npos) what = what.substr(colon + 2);
        *error = path + ":" + std::to_string(line) + ":" + std::to_string(column) + ": syntax error: " + what;
      } else {
        // A number that no double holds (1e400), and the like.
        *error = path + ": syntax error: " + WithoutExceptionName(syntax.what);
      }
      return nullptr;
    }
    // The document holds its own copy of every text in it.
    std::string().swap(text);
    Loader loader(model.get());
    loader.Load(document.root());
    loader.NumberNow();
    loader.AfterNumbering();
    // Comes last, when the definitions are complete and known not to hold themselves.
    WorkOutDefinitionBoxes(model.get());
  } catch (const LoadError& e) {
    *error = path + ": at " + (e.where.empty() ? std::string("/") : e.where) + ": " + e.what;
    return nullptr;
  } catch (const std::exception& e) {
    *error = path + ": cannot load the model: " + e.what();
    return nullptr;
  }
  return model;
}

// On failure returns null and sets both *error and *code; on success it writes neither.
std::unique_ptr<Model> LoadModel(const std::string& path, std::string* error, HRESULT* code) {
  struct stat info;
  // Checked on its own because opening a folder as a stream can succeed on some systems and fail
  // only on reading, with a less clear message.
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    *error = "cannot read model file " + path + ": it is a folder";
    *code = E_FAIL;
    return nullptr;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, because the work of building the message may change errno. Denied access gets
    // its own code; other failures to open share one.
    const int err = errno;
    *error = "cannot open model file " + path + ": " + std::strerror(err);
    *code = err == EACCES ? E_ACCESSDENIED : static_cast<HRESULT>(0x80070002u);
    return nullptr;
  }
  // Read in one piece of the file's size (the text is held once, with the
  // room the parser reads past its end).
  std::string text;
  // The size is only a hint for the reservation: the loop below reads to the end of the stream,
  // even if the file has changed or its size is unknown.
  if (::stat(path.c_str(), &info) == 0 && info.st_size > 0)
    text.reserve(static_cast<size_t>(info.st_size) + JsonDocument::kRoomAfterText);
  std::vector<char> chunk(1 << 16);
  // The last piece is usually short: read then reports failure, but gcount tells how much arrived.
  // A file of 100000 bytes comes as 65536 and 34464, and the next try gives 0 and ends the loop.
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
    text.append(chunk.data(), static_cast<size_t>(in.gcount()));
  // The loop ends on a read error just as it does at the end of the file; bad() tells the two
  // apart, so that a text cut short is not parsed as if it were whole.
  if (in.bad()) {
    *error = "cannot read model file " + path;
    *code = E_FAIL;
    return nullptr;
  }
  auto model = ParseModel(std::move(text), path, error);
  if (model == nullptr) *code = E_FAIL;
  return model;
}

}  // namespace skp_standin
