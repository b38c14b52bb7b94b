// Conversions of fixture XML files that exercise the scene entities: the
// exporter's echoed instances, images and faces, and the older dialect's
// groups, instances, sections, faces and edges. Each is compared byte for
// byte with its golden scene file.
#include <map>

#include "tests/support/convert_test_support.h"

namespace vkr_test {
namespace {

// The scene lines after the last line holding `after`, up to the end of the
// entities.
std::vector<std::string> entity_lines(const std::string& scene, const char* after) {
  const std::vector<std::string> lines = crlf_lines(scene);
  std::vector<std::string> result;
  bool in_entities = false;
  for (const std::string& line : lines) {
    if (line.find("## End of Entities Section") != std::string::npos) break;
    if (in_entities) result.push_back(line);
    if (line.find(after) != std::string::npos) {
      in_entities = true;
      result.clear();
    }
  }
  return result;
}

// Converts an older-dialect file whose entities section holds `entities`;
// the scene's entity lines after the last line holding `after`.
class EntityConversionTest : public ConversionTest {
 protected:
  std::vector<std::string> convert_entities(const std::string& name, const std::string& entities,
                                            const char* after) {
    const std::string xml =
        "<SkpToXML>\r\n"
        "  <SkpComponentDefinitions count=\"0\">\r\n"
        "  </SkpComponentDefinitions>\r\n"
        "  <SkpEntities>\r\n" +
        entities +
        "  </SkpEntities>\r\n"
        "</SkpToXML>";
    const std::string xml_path = root_ + "/VMK_" + name + ".xml";
    const std::string scene_path = root_ + "/" + name + ".vkr";
    write_file(xml_path, xml);
    EXPECT_EQ(convert_xml_to_vkr(xml_path, tracer_, scene_path, "", 0), 0);
    return entity_lines(read_file(scene_path), after);
  }
};

TEST_F(ConversionTest, EntityFixturesMatchTheirGoldenScenes) {
  struct Fixture {
    const char* name;
    const char* shows;
  };
  const Fixture fixtures[] = {
      {"entities_faces",
       "an instance with attributes, box, transform and an inheriting face; a group with an edge line; two "
       "images; faces of 3, 4 and 5 vertices, one closed twice; a face on a layer the table does not know"},
      {"entities_instances",
       "faces before, inside and after a lamp instance; a bounding box written in other cases; a nested "
       "instance without a name; a stray option line"},
      {"legacy_model",
       "definitions with a face, a Transform of their own, an instance of themselves and a group; top-level "
       "openings, vertex and edge tables (an edge of the largest id), nested and hidden groups, a group "
       "holding a group of its own id, instances with \"#RIROT:\", indexed polygons with texture points and "
       "a hidden face"},
  };
  for (const Fixture& fixture : fixtures) {
    SCOPED_TRACE(std::string(fixture.name) + ": " + fixture.shows);
    int result = -2;
    const std::string scene = convert_fixture(fixture.name, false, &result);
    EXPECT_EQ(result, 0);
    expect_golden(fixture.name, scene);
    EXPECT_TRUE(messages_.empty()) << messages_.front();
    messages_.clear();
  }
}

TEST_F(ConversionTest, EmbeddedTexturesNameImagesByTheirUniqueNames) {
  // The image's file in the image folder has the unique name photo_png; an
  // image without a path line still has no name.
  const std::vector<std::string> lines = crlf_lines(convert_fixture("entities_faces", true));
  const std::vector<std::string> names = {"      Name: photo_png ", "      Name:  "};
  std::vector<std::string> found;
  for (const std::string& line : lines)
    if (line.rfind("      Name:", 0) == 0) found.push_back(line);
  EXPECT_EQ(found, names);
}

TEST_F(EntityConversionTest, ShortLinesAndExtremePointIndexesAreRead) {
  // Values cut off right after their tag read as empty; a point index of the
  // int range's ends picks no texture point; a point line without its text
  // adds no point.
  const std::string entities =
      "    <SkpFaces count=\"1\">\r\n"
      "      <SkpFace id=\"1\">\r\n"
      "        <Face layer=\"0\">\r\n"
      "        <F_UV_File \"\r\n"
      "        <PolygonMesh count=\"1\">\r\n"
      "          <FrontUVPoints>\r\n"
      "            <Point>0.5,0.25,0</Point>\r\n"
      "          </FrontUVPoints>\r\n"
      "          <Polygon>\r\n"
      "            <Point index=\"-2147483648\">1,2,3</Point>\r\n"
      "            <Point index=\"1\"\r\n"
      "            <Point index=\"1\">4,5,6</Point>\r\n"
      "            <Point index=\"2147483647\">7,8,9</Point>\r\n"
      "          </Polygon>\r\n"
      "        </PolygonMesh>\r\n"
      "      </SkpFace>\r\n"
      "      <Image layer=\"0\" >\r\n"
      "      <Width 5\r\n"
      "      <Path x\r\n"
      "      <Rotation 1\r\n"
      "      </Image>\r\n"
      "    </SkpFaces>\r\n";
  const std::vector<std::string> expected = {
      "    ",
      "    Entity:",
      "      Flags: 0x3",
      "      Layer: 0",
      "      LayerId: 0",
      "      InheritedFrontAttr: 0",
      "      InheritedBackAttr: 0",
      "      Attr: ",
      "      BackAttr: ",
      "      FrontUVfile: ",
      "      Polygon:",
      "        Flags: 0x4",
      "        #EDGES: 3",
      "        Sub Factor: 1",
      "        Pnt1: 1 2 3 ",
      "        Pnt2: 4 5 6 ",
      "        Pnt3: 7 8 9 ",
      "        Normal1: 0 0 0 ",
      "        Normal2: 0 0 0 ",
      "        Normal3: 0 0 0 ",
      "        FUV_Pnt1: 0 0 0 ",
      "        FUV_Pnt2: 0.5 0.25 0 ",
      "        FUV_Pnt3: 0 0 0 ",
      "        BUV_Pnt1: 0 0 0 ",
      "        BUV_Pnt2: 0 0 0 ",
      "        BUV_Pnt3: 0 0 0 ",
      "        Plane EQ: 0 0 1 -10 ",
      "    ",
      "    Entity:",
      "      Layer: ",
      "      LayerId: 0",
      "      Image:",
      "      {",
      "        Loc: 0 0 0 ",
      "        Normal: 1 0 0 ",
      "        Name:  ",
      "        Width: 0 ",
      "        Height: 0 ",
      "        Rotation: 0 ",
      "      }",
      "      ImageEnd:",
  };
  EXPECT_EQ(convert_entities("short", entities, "## Faces Section"), expected);
}

TEST_F(EntityConversionTest, GroupEntityWaitsForALongLineAndStrayClosingsStillWrite) {
  // A closing ComponentInstances line without its opening writes its comment
  // and closes a block; of the group transform's lines only the first one
  // longer than 32 characters is taken (the 31-character line is not); a
  // lower-case instance line is not echoed; an unclosed image takes every
  // later line, so the face after it writes nothing.
  const std::string entities =
      "    </ComponentInstances>\r\n"
      "    <SkpGroups count=\"1\">\r\n"
      "      <SkpGroup id=\"7\" name=\"G\">\r\n"
      "        <GroupMaterial name=\"Oak\" />\r\n"
      "        <GroupTransform>\r\n"
      "        <Note>short</Note>\r\n"
      "        1 0 0 0 0 1 0 0 0 0 1 0 4 5 6 1\r\n"
      "        1.0 0.0 0.0 0.0 0.0 1.0 0.0 0.0 0.0 0.0 1.0 0.0 7.0 8.0 9.0 1.0\r\n"
      "        2.0 0.0 0.0 0.0 0.0 2.0 0.0 0.0 0.0 0.0 2.0 0.0 1.0 1.0 1.0 1.0\r\n"
      "        </GroupTransform>\r\n"
      "      </SkpGroup>\r\n"
      "    </SkpGroups>\r\n"
      "    <componentinstance id=\"9\" name=\"x\" >\r\n"
      "    <Geometry>\r\n"
      "    <Image layer=\"0\" >\r\n"
      "    <Face layer=\"0\">\r\n"
      "    <Vertex x=\"0\" y=\"0\" z=\"0\">\r\n"
      "    <Vertex x=\"1\" y=\"0\" z=\"0\">\r\n"
      "    <Vertex x=\"0\" y=\"1\" z=\"0\">\r\n"
      "    </Face>\r\n";
  const std::vector<std::string> expected = {
      "  {",
      "    ## end of ComponentInstances Section",
      "  }",
      "  ## Groups Section, count 1",
      "  {",
      "    ## VMK Group",
      "    Entity:",
      "      Flags: 0x1",
      "      Layer: ",
      "      LayerID: 0",
      "      Attr: Oak",
      "      BackAttr: Oak",
      "      Instance:",
      "      Flags: 0x0",
      "      Block: VMK_Group_7",
      "      Matrix: 1 0 0 0 ",
      "              0 1 0 0 ",
      "              0 0 1 0 ",
      "              7 8 9 1 ",
      "    ## end of SkpGroups Section",
      "  }",
      "  ## Faces Section",
  };
  EXPECT_EQ(convert_entities("stray", entities, "## Geometry Section"), expected);
}

// The older dialect's group blocks of a scene: each block's name with the
// group blocks its entities place.
std::map<std::string, std::vector<std::string>> group_placements(const std::string& scene) {
  std::map<std::string, std::vector<std::string>> placements;
  std::string block;
  for (const std::string& raw : crlf_lines(scene)) {
    const std::string line = raw.substr(std::min(raw.find_first_not_of(' '), raw.size()));
    if (line.rfind("Block: ", 0) == 0 && block.empty()) {
      block = line.substr(7);
      placements[block];
    } else if (line.rfind("## end of group block define, for:", 0) == 0) {
      block.clear();
    } else if (line.rfind("Block: ", 0) == 0) {
      placements[block].push_back(line.substr(7));
    }
  }
  return placements;
}

bool reaches(const std::map<std::string, std::vector<std::string>>& graph, const std::string& from,
             const std::string& to, int depth = 0) {
  if (depth > 16) return true;  // deeper than any fixture: a cycle
  const auto found = graph.find(from);
  if (found == graph.end()) return false;
  for (const std::string& next : found->second)
    if (next == to || reaches(graph, next, to, depth + 1)) return true;
  return false;
}

TEST_F(EntityConversionTest, GroupBlocksNeverPlaceEachOtherInACycle) {
  // Each group holds the next one four columns deeper, and the last holds
  // the first again: the block that would close the cycle places nothing.
  struct Case {
    std::vector<int> ids;
    std::vector<std::pair<std::string, std::string>> kept;
  };
  const Case cases[] = {
      {{65, 66, 65}, {{"VMK_Group_65", "VMK_Group_66"}}},
      {{65, 66, 67, 65}, {{"VMK_Group_65", "VMK_Group_66"}, {"VMK_Group_66", "VMK_Group_67"}}},
      {{65, 65}, {}},
  };
  for (const Case& c : cases) {
    std::string entities = "    <SkpGroups count=\"1\">\r\n", closing;
    for (size_t k = 0; k < c.ids.size(); ++k) {
      const std::string in(6 + 4 * k, ' ');
      entities += in + "<SkpGroup id=\"" + std::to_string(c.ids[k]) + "\" name=\"G\">\r\n" + in +
                  "  <GroupTransform>\r\n" + in +
                  "  1.0 0.0 0.0 0.0 0.0 1.0 0.0 0.0 0.0 0.0 1.0 0.0 7.0 8.0 9.0 1.0\r\n" + in +
                  "  </GroupTransform>\r\n";
      closing = in + "</SkpGroup>\r\n" + closing;
    }
    entities += closing + "    </SkpGroups>\r\n";
    SCOPED_TRACE(entities);
    convert_entities("cycle", entities, "## Geometry Section");
    const auto graph = group_placements(read_file(root_ + "/cycle.vkr"));
    for (const auto& [block, placed] : graph) EXPECT_FALSE(reaches(graph, block, block)) << block;
    for (const auto& [from, to] : c.kept) {
      const auto found = graph.find(from);
      ASSERT_NE(found, graph.end()) << from;
      EXPECT_EQ(found->second, std::vector<std::string>{to}) << from;
    }
  }
}

TEST_F(EntityConversionTest, BracesOfModelTextsNeverOpenOrCloseABlock) {
  // Names, materials, layers, attribute texts and echoed lines that hold
  // braces keep their text with '(' and ')' in their place.
  const std::string entities =
      "    <SkpGroups count=\"1\">\r\n"
      "      <SkpGroup id=\"7\" name=\"G\">\r\n"
      "        <GroupMaterial name=\"Red } } Table End\" />\r\n"
      "        <GroupTransform>\r\n"
      "        1.0 0.0 0.0 0.0 0.0 1.0 0.0 0.0 0.0 0.0 1.0 0.0 7.0 8.0 9.0 1.0\r\n"
      "        </GroupTransform>\r\n"
      "      </SkpGroup>\r\n"
      "    </SkpGroups>\r\n"
      "    <Geometry>\r\n"
      "    <ComponentInstance id=\"3\" name=\"{x}\" >\r\n"
      "    <Attributes count=\"1\">\r\n"
      "    <Option name=\"k{\" value=\"}v\" />\r\n"
      "    </Attributes>\r\n"
      "    </ComponentInstance>\r\n"
      "    <Face layer=\"0\">\r\n"
      "    <Layer name=\"L}\" />\r\n"
      "    <Vertex x=\"0\" y=\"0\" z=\"0\">\r\n"
      "    <Vertex x=\"1\" y=\"0\" z=\"0\">\r\n"
      "    <Vertex x=\"0\" y=\"1\" z=\"0\">\r\n"
      "    </Face>\r\n";
  convert_entities("braces", entities, "## Geometry Section");
  const std::string scene = read_file(root_ + "/braces.vkr");
  expect_balanced_braces(crlf_lines(scene));
  for (const char* text : {"      Attr: Red ) ) Table End\r\n", "<ComponentInstance id=\"3\" name=\"(x)\" >\r\n",
                           "  k(:)v\r\n"}) {
    EXPECT_NE(scene.find(text), std::string::npos) << text;
  }
}

TEST_F(EntityConversionTest, FaceLinesInsideOtherElementsStayWithThoseElements) {
  // Face and mesh lines that stand inside an echoed edge line, bounding box
  // or current view are echoed with it, inside an image record they are
  // read over; a face after them is read as ever.
  const std::string entities =
      "    <Geometry>\r\n"
      "    <EdgeLine id=\"1\">\r\n"
      "    <Vertex x=\"1\" y=\"2\" z=\"3\">\r\n"
      "    </Vertex>\r\n"
      "    </EdgeLine>\r\n"
      "    <ComponentBoundingBox>\r\n"
      "    <TextureCoord front=\"true\" u=\"1\" v=\"2\" />\r\n"
      "    </ComponentBoundingBox>\r\n"
      "    <CurrentView>\r\n"
      "    <Face layer=\"0\">\r\n"
      "    </CurrentView>\r\n"
      "    <Image layer=\"0\" >\r\n"
      "    <Face layer=\"0\">\r\n"
      "    <VertexNormal> x=\"1\" y=\"1\" z=\"1\" />\r\n"
      "    </Face>\r\n"
      "    </Image>\r\n"
      "    <Face layer=\"0\">\r\n"
      "    <Vertex x=\"0\" y=\"0\" z=\"0\">\r\n"
      "    <VertexNormal> x=\"0\" y=\"0\" z=\"1\" />\r\n"
      "    <TextureCoord front=\"true\" u=\"0.5\" v=\"0.25\" />\r\n"
      "    </Vertex>\r\n"
      "    <Vertex x=\"1\" y=\"0\" z=\"0\">\r\n"
      "    <Vertex x=\"0\" y=\"1\" z=\"0\">\r\n"
      "    </Face>\r\n";
  const std::vector<std::string> expected = {
      "    <EdgeLine id=\"1\">",
      "    {",
      "      <Vertex x=\"1\" y=\"2\" z=\"3\">",
      "      </Vertex>",
      "    }",
      "    </EdgeLine>",
      "    <ComponentBoundingBox>",
      "    {",
      "      <TextureCoord front=\"true\" u=\"1\" v=\"2\" />",
      "    }",
      "    </ComponentBoundingBox>",
      "    <CurrentView>",
      "    {",
      "      <Face layer=\"0\">",
      "    }",
      "    </CurrentView>",
      "    ",
      "    Entity:",
      "      Layer: ",
      "      LayerId: 0",
      "      Image:",
      "      {",
      "        Loc: 0 0 0 ",
      "        Normal: 1 0 0 ",
      "        Name:  ",
      "        Width: 0 ",
      "        Height: 0 ",
      "        Rotation: 0 ",
      "      }",
      "      ImageEnd:",
      "    ",
      "    Entity:",
      "      Flags: 0x3",
      "      Layer: 0",
      "      LayerId: 0",
      "      InheritedFrontAttr: 0",
      "      InheritedBackAttr: 0",
      "      Attr: ",
      "      BackAttr: ",
      "      FrontUVfile: ",
      "      Polygon:",
      "        Flags: 0x4",
      "        #EDGES: 3",
      "        Sub Factor: 1",
      "        Pnt1: 0 0 0 ",
      "        Pnt2: 1 0 0 ",
      "        Pnt3: 0 1 0 ",
      "        Normal1: 0 0 1 ",
      "        Normal2: 0 0 0 ",
      "        Normal3: 0 0 0 ",
      "        FUV_Pnt1: 0.5 0.25 0 ",
      "        FUV_Pnt2: 0 0 0 ",
      "        FUV_Pnt3: 0 0 0 ",
      "        BUV_Pnt1: 0 0 0 ",
      "        BUV_Pnt2: 0 0 0 ",
      "        BUV_Pnt3: 0 0 0 ",
      "        Plane EQ: 0 0 1 -10 ",
  };
  EXPECT_EQ(convert_entities("face_lines", entities, "## Faces Section"), expected);
}

}  // namespace
}  // namespace vkr_test
