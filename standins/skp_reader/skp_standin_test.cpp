// The stand-in reader's own pieces: PNG files, model files and their errors,
// and the triangulation of faces.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/testing_scratch.h"
#include "standins/skp_reader/model.h"
#include "standins/skp_reader/png_writer.h"
#include "standins/skp_reader/triangulate.h"

namespace skp_standin {
namespace {

// Reads a PNG file back to its size and pixels with libpng; false unless it
// holds 8-bit RGB pixels as written.
bool DecodePng(const std::vector<uint8_t>& png, int* width, int* height, std::vector<uint8_t>* rgb) {
  // The libpng simplified reader expects a zeroed structure with its version set before the first
  // call, and it refuses a structure of another version.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
  // The format found at this point describes the file itself, so a file with alpha, a palette,
  // grey only or 16-bit channels fails here instead of being converted without notice.
  if (image.format != PNG_FORMAT_RGB) {
    // Starting the read gives the image state to release. Finishing the read releases it whether
    // it succeeds or not, so only this way out in between has to free it.
    png_image_free(&image);
    return false;
  }
  // The buffer holds tightly packed rows, which the stride of 0 in the next call also means: a
  // picture of 3 by 2 takes 18 bytes.
  rgb->assign(PNG_IMAGE_SIZE(image), 0);
  if (!png_image_finish_read(&image, nullptr, rgb->data(), 0, nullptr)) return false;
  *width = static_cast<int>(image.width);
  *height = static_cast<int>(image.height);
  return true;
}

// Encodes pictures of three sizes and decodes them with libpng instead of code of this library, so
// a mistake made alike in writing and reading can't hide. The sizes go from a single pixel to one
// large enough to show compression.
TEST(Png, FilesReadBackToTheirPixels) {
  for (const auto& size : {std::pair<int, int>{1, 1}, std::pair<int, int>{3, 2}, std::pair<int, int>{200, 120}}) {
    Picture picture;
    picture.width = size.first;
    picture.height = size.second;
    picture.colors = {0x0000FF, 0x00FF00, 0xFF0000};
    const std::vector<uint8_t> rgb = picture.Rgb();
    ASSERT_EQ(rgb.size(), static_cast<size_t>(size.first * size.second * 3));
    const std::vector<uint8_t> png = EncodePng(size.first, size.second, rgb);
    int w = 0, h = 0;
    std::vector<uint8_t> back;
    ASSERT_TRUE(DecodePng(png, &w, &h, &back));
    EXPECT_EQ(w, size.first);
    EXPECT_EQ(h, size.second);
    EXPECT_EQ(back, rgb);
    // The pattern is compressed to a small part of its pixels' bytes.
    if (rgb.size() > 10000) {
      // Only 200 by 120 gets here: its 72000 bytes of pixels must fit in fewer than 3600. For a
      // tiny picture the fixed parts of a PNG file outweigh the pixels, so no limit is set there.
      EXPECT_LT(png.size(), rgb.size() / 20);
    }
  }
  // Pixel (x, y) takes colour (x + y) % 3; 0x0000FF is red.
  Picture picture;
  picture.width = 2;
  picture.height = 2;
  picture.colors = {0x0000FF, 0x00FF00, 0xFF0000};
  // Rows run from the top row on, three bytes a pixel: (0,0) is red, (1,0) and (0,1) both take
  // colour 1, green, and (1,1) takes colour 2, where 0xFF0000 is blue. The lowest byte of a colour
  // is its red part.
  const std::vector<uint8_t> expected = {255, 0, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255};
  EXPECT_EQ(picture.Rgb(), expected);
}

// The first write shows that the folder can be written to, so the second one fails only because
// its subfolder does not exist. The writer must report that and not create the folder.
TEST(Png, AFileThatCannotBeWrittenLeavesNothing) {
  vmk_testing::ScratchFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string good = folder.file("a.png");
  EXPECT_TRUE(WritePngFile(good, 1, 1, {1, 2, 3}));
  EXPECT_TRUE(std::ifstream(good).good());
  const std::string missing = folder.file("missing/b.png");
  EXPECT_FALSE(WritePngFile(missing, 1, 1, {1, 2, 3}));
  EXPECT_FALSE(std::ifstream(missing).good());
}

// Gives the text a fixed path, the one the expected messages below begin with. A null result means
// failure, with the reason in error.
std::unique_ptr<Model> Parse(const std::string& text, std::string* error) {
  return ParseModel(text, "models/m.skp", error);
}

// Runs a table of faulty texts, each with the part of the message it must give. Syntax errors are
// placed by line and column, errors of content by the path of keys and list positions down to the
// value.
TEST(ModelFile, ErrorsNameTheFileAndThePlace) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"{\"format\": \"vmk-model\",\n  \"layers\": [,]}", "models/m.skp:2:14: syntax error: "},
      {"", "models/m.skp:1:1: syntax error: "},
      {"{\"format\": \"vmk-model\",\n  \"layers\": [1 2]}",
       "models/m.skp:2:16: syntax error: syntax error while parsing array - unexpected number literal; expected ']'"},
      {"{\"format\": \"vmk-model\", \"zeta\": 1, \"beta\": 2}", "models/m.skp: at /beta: unknown key \"beta\""},
      {"[]", "models/m.skp: at /: expected an object, found a list"},
      {"{}", "models/m.skp: at /: missing key \"format\""},
      {"{\"format\": \"other\"}", "models/m.skp: at /format: expected \"vmk-model\""},
      {"{\"format\": \"vmk-model\", \"colour\": 1}", "models/m.skp: at /colour: unknown key \"colour\""},
      {"{\"format\": \"vmk-model\", \"materials\": [{\"name\": \"a\", \"alpha\": \"x\"}]}",
       "models/m.skp: at /materials/0/alpha: expected a number, found a text"},
      {"{\"format\": \"vmk-model\", \"materials\": [{\"name\": \"a\", \"color\": [1, 2, 300]}]}",
       "models/m.skp: at /materials/0/color/2: value out of range 0 .. 255"},
      {"{\"format\": \"vmk-model\", \"materials\": [{\"name\": \"a\"}, {\"name\": \"a\"}]}",
       "models/m.skp: at /materials/1/name: a second material named \"a\""},
      {"{\"format\": \"vmk-model\", \"layers\": [{\"name\": \"L\", \"material\": \"none\"}]}",
       "models/m.skp: at /layers/0/material: no material named \"none\""},
      {"{\"format\": \"vmk-model\", \"entities\": {\"faces\": [{\"outer\": [[0, 0, 0], [1, 0, 0]]}]}}",
       "models/m.skp: at /entities/faces/0/outer: a loop needs at least 3 points"},
      {"{\"format\": \"vmk-model\", \"entities\": {\"faces\": [{\"outer\": [[0, 0], [1, 0, 0], [1, 1, 0]]}]}}",
       "models/m.skp: at /entities/faces/0/outer/0: expected [x, y, z], found a list"},
      {"{\"format\": \"vmk-model\", \"layers\": [{\"id\": 4, \"name\": \"A\"}, {\"id\": 4, \"name\": \"B\"}]}",
       "models/m.skp: at /layers/1/id: the id 4 is given twice"},
      {"{\"format\": \"vmk-model\", \"entities\": {\"instances\": [{\"definition\": \"X\"}]}}",
       "models/m.skp: at /entities/instances/0/definition: no definition named \"X\""},
      {"{\"format\": \"vmk-model\", \"definitions\": ["
       "{\"name\": \"A\", \"entities\": {\"instances\": [{\"definition\": \"B\"}]}},"
       "{\"name\": \"B\", \"entities\": {\"groups\": [{\"entities\": {}}], \"instances\": [{\"definition\": \"A\"}]}}]}",
       "would hold itself"},
      {"{\"format\": \"vmk-model\", \"options\": [{\"options\": [{\"key\": \"k\", \"type\": \"DATE\", \"value\": \"2004-13-01 00:00:00\"}]}]}",
       "models/m.skp: at /options/0/options/0/value: expected a date"},
      {"{\"format\": \"vmk-model\", \"options\": [{\"options\": [{\"key\": \"k\", \"type\": \"I2\", \"value\": 40000}]}]}",
       "models/m.skp: at /options/0/options/0/value: value out of range"},
      {"{\"format\": \"vmk-model\", \"materials\": [{\"name\": \"a\", \"alpha\": 1e400}]}",
       "models/m.skp: syntax error: number overflow parsing '1e400'"},
      {"{\"format\": \"vmk-model\", \"options\": [{\"options\": [{\"key\": \"k\", \"type\": \"I8\", \"value\": 9223372036854775807.0}]}]}",
       "models/m.skp: at /options/0/options/0/value: value out of range"},
      {"{\"format\": \"vmk-model\", \"options\": [{\"options\": [{\"key\": \"k\", \"type\": \"I8\", \"value\": 9223372036854775808}]}]}",
       "models/m.skp: at /options/0/options/0/value: value out of range"},
      {"{\"format\": \"vmk-model\", \"options\": [{\"options\": [{\"key\": \"k\", \"type\": \"I8\", \"value\": -1e19}]}]}",
       "models/m.skp: at /options/0/options/0/value: value out of range"},
      {"{\"format\": \"vmk-model\", \"materials\": [{\"name\": \"a\", \"texture\": {\"file\": \"a.jpg\", \"writer_name\": \"x/..\"}}]}",
       "models/m.skp: at /materials/0/texture/writer_name: expected a file name"},
      {"{\"format\": \"vmk-model\", \"materials\": [{\"name\": \"a\", \"texture\": {\"file\": \"a.jpg\", \"writer_name\": \".\"}}]}",
       "models/m.skp: at /materials/0/texture/writer_name: expected a file name"},
      {"{\"format\": \"vmk-model\", \"failures\": [{\"operation\": \"GetName\"}]}",
       "models/m.skp: at /failures/0/operation: expected \"Interface.Operation\""},
      {"{\"format\": \"vmk-model\", \"failures\": [{\"operation\": \"A.B\", \"result\": \"E_WHAT\"}]}",
       "models/m.skp: at /failures/0/result: unknown result \"E_WHAT\""},
      {"{\"format\": \"vmk-model\", \"entities\": {\"edges\": [{\"start\": [0, 0, 0], \"end\": [1, 0, 0], \"faces\": [99]}]}}",
       "models/m.skp: at /entities/edges/0/faces/0: no face with the id 99"},
  };
  // Builds 300 groups inside each other with every bracket closed, so the text is valid JSON and
  // only the limit on depth can refuse it.
  std::string deep = "{\"format\": \"vmk-model\", \"entities\": ";
  for (int i = 0; i < 300; ++i) deep += "{\"groups\": [{\"entities\": ";
  deep += "{}";
  for (int i = 0; i < 300; ++i) deep += "}]}";
  deep += "}";
  std::string error;
  EXPECT_EQ(Parse(deep, &error), nullptr);
  EXPECT_NE(error.find("groups nested deeper than 200"), std::string::npos) << error;
  for (const Case& c : cases) {
    // A fresh string for each case, hiding the outer one, so a message left by an earlier case
    // can't satisfy this one.
    std::string error;
    EXPECT_EQ(Parse(c.text, &error), nullptr) << c.text;
    // Searches for a part and not the whole, since some expected texts stop before the JSON
    // parser's own wording or hold only the telling words.
    EXPECT_NE(error.find(c.message), std::string::npos) << "got: " << error;
  }
}

// The two views reach the same width by different ways: 5 then 40 in a pair, and 1 to 40 in a row
// followed by a height.
TEST(ModelFile, AKeyGivenTwiceTakesItsLastValue) {
  // In a small object and in one of many members.
  std::string many;
  for (int width = 1; width <= 40; ++width) many += "\"width\": " + std::to_string(width) + ", ";
  for (const std::string& view : {std::string("\"width\": 5, \"width\": 40"), many + "\"height\": 3"}) {
    std::string error;
    // The format is doubled as well: if its first value counted, the text would be refused, as the
    // table of errors above shows for "other".
    auto model = Parse("{\"format\": \"other\", \"format\": \"vmk-model\", \"view\": {" + view + "}}", &error);
    ASSERT_NE(model, nullptr) << error;
    EXPECT_EQ(model->view_width, 40);
  }
}

// Guards against reading integers by way of a double, which has 53 bits of precision and would
// turn the largest I8 into 2^63. A number written as a real, such as 4.0e18, is still taken when
// it is whole and in range.
TEST(ModelFile, IntegersKeepTheirExactValueAtTheEndsOfTheirRange) {
  std::string error;
  auto model = Parse(
      "{\"format\": \"vmk-model\", \"options\": [{\"options\": ["
      "{\"key\": \"max\", \"type\": \"I8\", \"value\": 9223372036854775807},"
      "{\"key\": \"min\", \"type\": \"I8\", \"value\": -9223372036854775808},"
      "{\"key\": \"big\", \"type\": \"I8\", \"value\": 4.0e18},"
      "{\"key\": \"u\", \"type\": \"UI4\", \"value\": 4294967295}]}]}",
      &error);
  ASSERT_NE(model, nullptr) << error;
  const std::vector<Value>& values = model->options.at(0).options;
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0].integer, INT64_MAX);
  EXPECT_EQ(values[1].integer, INT64_MIN);
  EXPECT_EQ(values[2].integer, 4000000000000000000);
  // The largest UI4 doesn't fit in a signed 32-bit integer, so this also shows that the value is
  // kept in a wider one.
  EXPECT_EQ(values[3].integer, 4294967295);
}

TEST(ModelFile, MissingFilesAndFoldersAreNoModels) {
  std::string error;
  HRESULT code = S_OK;
  EXPECT_EQ(LoadModel("/nonexistent/folder/m.skp", &error, &code), nullptr);
  // This is the Windows code for a file that is not found, kept apart from the general failure a
  // folder gives below.
  EXPECT_EQ(code, static_cast<HRESULT>(0x80070002u));
  EXPECT_NE(error.find("/nonexistent/folder/m.skp"), std::string::npos);
  // On Linux a folder can be opened for reading and fails only when it is read, so a check of the
  // opening alone would miss this case.
  EXPECT_EQ(LoadModel("/tmp", &error, &code), nullptr);
  EXPECT_EQ(code, E_FAIL);
  EXPECT_EQ(error, "cannot read model file /tmp: it is a folder");
}

// Gives as little as the format allows and checks what is filled in: a layer, material flags, ids,
// a guid and the faces that edges belong to.
TEST(ModelFile, DefaultsIdsAndNamesAreFilledIn) {
  std::string error;
  auto model = Parse(R"({"format": "vmk-model",
    "materials": [{"name": "Glass", "alpha": 0.5}, {"id": 7, "name": "Tex", "texture": {"file": "C:\\t\\b.jpg"}}],
    "definitions": [{"name": "D"}],
    "entities": {"faces": [{"outer": [[0, 0, 0], [2, 0, 0], [2, 3, 0]], "front_material": "Glass"}],
                 "edges": [{"start": [2, 0, 0], "end": [0, 0, 0]}, {"start": [5, 5, 5], "end": [6, 6, 6]}]}})",
                     &error);
  ASSERT_NE(model, nullptr) << error;
  // A model without layers gets Layer0, and entities stand on the first layer.
  ASSERT_EQ(model->layers.size(), 1u);
  EXPECT_EQ(model->layers[0].name, "Layer0");
  EXPECT_EQ(model->entities.faces[0].layer, 0);
  // Material defaults.
  const Material& glass = model->materials[0];
  // The text sets only an alpha of 0.5, and the flag follows from it.
  EXPECT_TRUE(glass.uses_alpha);
  EXPECT_TRUE(glass.is_color);
  EXPECT_FALSE(glass.is_texture);
  const Material& tex = model->materials[1];
  EXPECT_TRUE(tex.is_texture);
  EXPECT_FALSE(tex.is_color);
  // A texture that names a file but no colours gets a picture of one plain grey.
  EXPECT_EQ(tex.texture->picture.colors, std::vector<uint32_t>{0x808080});
  // Ids: unique, counting on after the largest given.
  std::set<int32_t> ids = {glass.id, tex.id, model->layers[0].id, model->definitions[0].id,
                           model->entities.faces[0].id, model->entities.edges[0].id, model->entities.edges[1].id};
  EXPECT_EQ(ids.size(), 7u);
  EXPECT_EQ(tex.id, 7);
  // The set is sorted, so its first member is the smallest id, the given 7, and the second is the
  // smallest of those made. Glass comes before the material with the 7 and still gets a larger id,
  // so the given ids must be known before others are handed out.
  EXPECT_GT(*std::next(ids.begin()), 7);
  // A guid in braces has 32 digits, 4 hyphens and 2 braces, 38 characters together.
  EXPECT_EQ(model->definitions[0].guid.size(), 38u);
  // An edge on a face's loop knows the face; another edge knows none.
  ASSERT_EQ(model->entities.edges[0].faces.size(), 1u);
  // The edge runs from (2,0,0) to (0,0,0), against the first side of the loop, so the match must
  // not depend on direction. The pointer is to the face inside the model's own list, so that list
  // must not move its faces once edges are linked.
  EXPECT_EQ(model->entities.edges[0].faces[0], &model->entities.faces[0]);
  EXPECT_TRUE(model->entities.edges[1].faces.empty());
}

// Adds up the triangles of a mesh, whose corner numbers count from 1. Areas are taken without
// sign, so overlapping or overturned triangles add to the sum and don't cancel out.
double Area(const Mesh& mesh) {
  double area = 0;
  for (const auto& polygon : mesh.polygons) {
    const Vec3& a = mesh.points[static_cast<size_t>(polygon[0] - 1)];
    const Vec3& b = mesh.points[static_cast<size_t>(polygon[1] - 1)];
    const Vec3& c = mesh.points[static_cast<size_t>(polygon[2] - 1)];
    area += Length(Cross(b - a, c - a)) / 2;
  }
  return area;
}

TEST(Triangulation, CoversTheFaceWithoutItsHolesTurningWithItsNormal) {
  struct Case {
    const char* name;
    std::vector<Vec3> outer;
    std::vector<std::vector<Vec3>> inner;
    double area;
  };
  // The flat cases face along z, y and x in turn, so each choice of projection is used. The areas
  // are worked out by hand: the L is 16 - 9 = 7, the wall 60 - 4 = 56.
  const Case cases[] = {
      {"square", {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {0, 4, 0}}, {}, 16},
      {"clockwise square", {{0, 0, 0}, {0, 4, 0}, {4, 4, 0}, {4, 0, 0}}, {}, 16},
      {"L shape (concave)", {{0, 0, 0}, {4, 0, 0}, {4, 1, 0}, {1, 1, 0}, {1, 4, 0}, {0, 4, 0}}, {}, 7},
      {"wall with a hole", {{0, 0, 0}, {10, 0, 0}, {10, 0, 6}, {0, 0, 6}}, {{{2, 0, 2}, {2, 0, 4}, {4, 0, 4}, {4, 0, 2}}}, 56},
      {"two holes",
       {{0, 0, 0}, {0, 10, 0}, {0, 10, 10}, {0, 0, 10}},
       {{{0, 1, 1}, {0, 3, 1}, {0, 3, 3}, {0, 1, 3}}, {{0, 6, 6}, {0, 8, 6}, {0, 8, 9}, {0, 6, 9}}},
       100 - 4 - 6},
      {"sloped roof", {{0, 0, 120}, {360, 0, 120}, {360, 120, 180}, {0, 120, 180}}, {}, 360 * std::sqrt(120.0 * 120 + 60 * 60)},
  };
  for (const Case& c : cases) {
    // The normal comes from the outer loop's own direction, so the clockwise square faces down and
    // its triangles must turn that way too.
    const Vec3 normal = LoopNormal(c.outer);
    const Mesh mesh = Triangulate(c.outer, c.inner, normal);
    size_t points = c.outer.size();
    for (const auto& loop : c.inner) points += loop.size();
    ASSERT_EQ(mesh.points.size(), points) << c.name;
    // A polygon of n corners is cut into n - 2 triangles, and each hole's bridge repeats two
    // corners. The wall has 8 points and one hole: 8 - 2 + 2 = 8 triangles.
    EXPECT_EQ(mesh.polygons.size(), points - 2 + 2 * c.inner.size()) << c.name;
    EXPECT_NEAR(Area(mesh), c.area, 1e-9 * c.area) << c.name;
    for (const auto& polygon : mesh.polygons) {
      ASSERT_EQ(polygon.size(), 3u);
      const Vec3& a = mesh.points[static_cast<size_t>(polygon[0] - 1)];
      const Vec3 turn = Cross(mesh.points[static_cast<size_t>(polygon[1] - 1)] - a, mesh.points[static_cast<size_t>(polygon[2] - 1)] - a);
      // Strictly greater, so a triangle without area fails as well as one turned the wrong way.
      EXPECT_GT(Dot(turn, normal), 0) << c.name;
    }
    for (const Vec3& n : mesh.normals) EXPECT_NEAR(Dot(n, normal), 1.0, 1e-12) << c.name;
  }
}

TEST(Boxes, AreWorkedOutOncePerDefinition) {
  // 40 levels, each using the level below twice: 2^40 walks without the
  // boxes of the definitions kept.
  std::string definitions;
  // Level 0 holds a single edge, and each later level places the one before it twice, the second
  // time moved by 1 along x.
  for (int level = 0; level < 40; ++level) {
    if (level > 0) definitions += ",";
    definitions += "{\"name\": \"L" + std::to_string(level) + "\", \"entities\": {";
    if (level == 0) {
      definitions += "\"edges\": [{\"start\": [0, 0, 0], \"end\": [1, 1, 1]}]";
    } else {
      const std::string below = "L" + std::to_string(level - 1);
      definitions += "\"instances\": [{\"definition\": \"" + below + "\"}, {\"definition\": \"" + below +
                     "\", \"transform\": {\"translate\": [1, 0, 0]}}]";
    }
    definitions += "}}";
  }
  std::string error;
  auto model = Parse("{\"format\": \"vmk-model\", \"definitions\": [" + definitions +
                         "], \"entities\": {\"instances\": [{\"definition\": \"L39\"}]}}",
                     &error);
  ASSERT_NE(model, nullptr) << error;
  const Box box = InstanceBox(*model, model->entities.instances[0]);
  // Level 0 reaches x = 1 and each of the 39 levels above it adds 1, which makes 40. Nothing moves
  // along z, so that side stays at 1.
  EXPECT_EQ(box.max.x, 40);
  EXPECT_EQ(box.max.z, 1);
}

// The first instance stands at (100,100,100), but its box must not show it: only the moves inside
// the definition count.
TEST(Boxes, InstancesAndGroupsTakeTheirContentsInTheirOwnCoordinates) {
  std::string error;
  auto model = Parse(R"({"format": "vmk-model",
    "definitions": [{"name": "D", "entities": {
       "faces": [{"outer": [[0, 0, 0], [1, 0, 0], [1, 1, 0]]}],
       "groups": [{"transform": {"translate": [10, 0, 0]}, "entities": {"edges": [{"start": [0, 0, 0], "end": [0, 0, 5]}]}}]}}],
    "entities": {"instances": [{"definition": "D", "transform": {"translate": [100, 100, 100]}},
                               {"definition": "D", "bounding_box": {"min": [1, 2, 3], "max": [4, 5, 6]}}]}})",
                     &error);
  ASSERT_NE(model, nullptr) << error;
  const Box box = InstanceBox(*model, model->entities.instances[0]);
  EXPECT_EQ(box.min.x, 0);
  // The face reaches x = 1, and the group's edge stands at x = 10 after the group's own move; that
  // edge also gives the height of 5.
  EXPECT_EQ(box.max.x, 10);
  EXPECT_EQ(box.max.y, 1);
  EXPECT_EQ(box.max.z, 5);
  // A box given in the file takes the place of the one worked out from the contents, which would
  // be 0 to 10 along x.
  const Box given = InstanceBox(*model, model->entities.instances[1]);
  EXPECT_EQ(given.min.y, 2);
  EXPECT_EQ(given.max.z, 6);
}

}  // namespace
}  // namespace skp_standin
