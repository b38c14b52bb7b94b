// Conversions of fixture XML files that exercise the scene entities: the
// exporter's echoed instances, images and faces, and the older dialect's
// groups, instances, sections, faces and edges. Each is compared byte for
// byte with its golden scene file.
#include "Common/convert_xml_to_vkr/convert_test_support.h"

namespace vkr_test {
namespace {

TEST_F(ConversionTest, ExporterEntitiesMatchTheirGoldenScene) {
  // An instance with attributes, box, transform and an inheriting face; a
  // group with an edge line; two images; faces of 3, 4 and 5 vertices, one
  // closed twice; a face on a layer the table does not know.
  int result = -2;
  const std::string scene = convert_fixture("entities_faces", false, &result);
  EXPECT_EQ(result, 0);
  expect_golden("entities_faces", scene);
  EXPECT_TRUE(messages_.empty()) << messages_.front();
}

TEST_F(ConversionTest, InstanceEchoAndLuminaireFacesMatchTheirGoldenScene) {
  // Faces before, inside and after a lamp instance; a bounding box written
  // in other cases; a nested instance without a name; a stray option line.
  int result = -2;
  const std::string scene = convert_fixture("entities_instances", false, &result);
  EXPECT_EQ(result, 0);
  expect_golden("entities_instances", scene);
  EXPECT_TRUE(messages_.empty()) << messages_.front();
}

TEST_F(ConversionTest, OlderDialectMatchesItsGoldenScene) {
  // Definitions with a face, a Transform of their own, an instance of
  // themselves and a group; top-level openings, vertex and edge tables (an
  // edge of the largest id), nested and hidden groups, a group holding a
  // group of its own id, instances with "#RIROT:", indexed polygons with
  // texture points and a hidden face.
  int result = -2;
  const std::string scene = convert_fixture("legacy_model", false, &result);
  EXPECT_EQ(result, 0);
  expect_golden("legacy_model", scene);
  EXPECT_TRUE(messages_.empty()) << messages_.front();
}

}  // namespace
}  // namespace vkr_test
