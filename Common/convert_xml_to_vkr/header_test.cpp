// The header pass and the header-table handlers, line by line.
#include "tests/support/convert_test_support.h"
#include "Common/convert_xml_to_vkr/header_pass.h"
#include "Common/convert_xml_to_vkr/header_tables.h"
#include "Common/convert_xml_to_vkr/luminaires.h"
#include "Common/convert_xml_to_vkr/scene_writer.h"
#include "Common/convert_xml_to_vkr/xml_getters.h"
#include "tessel/text_files.h"

namespace vkr_test {
namespace {

// Runs the header code on small XML texts and checks the conversion state or the scene lines it
// leaves. The test framework builds a new fixture for each test, so cs_ starts fresh, but within
// one test it carries over from call to call.
class HeaderTest : public ConversionTest {
 protected:
  void run_header_pass_on(const std::string& xml) {
    write_file(root_ + "/header.xml", xml);
    cl_input_file file;
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(file.open(root_ + "/header.xml"));
    run_header_pass(cs_, file);
  }

  // Feeds the lines to the header-table handlers in pass 1; the scene lines.
  std::vector<std::string> table_lines(const std::vector<std::string>& lines) {
    const std::string path = root_ + "/tables.vkr";
    {
      // The inner scope ends the life of the output file before read_file reads the same path, and
      // the writer is stopped while the file still exists.
      cl_output_file out;
      // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
      // value.
      EXPECT_TRUE(out.open(path));
      start_scene_writer(&out);
      cs_.pass_number = 1;
      for (const std::string& line : lines) {
        // The handlers compare whole lines and line starts, so the text has to be trimmed first.
        cs_.replace_line(trim_text(line));
        handle_header_tables(cs_);
      }
      stop_scene_writer();
    }
    return crlf_lines(read_file(path));
  }

  conversion_state cs_;
};

TEST_F(HeaderTest, InstanceOfALuminaireBlockEndsTheHeaderPass) {
  // The table has to be loaded before the pass, which matches the definition names against it.
  get_luminaire_defs(tracer_ + "vmk_lumbl.csv", cs_.luminaire_table);
  run_header_pass_on(
      "<Option name=\"DisplayShadows\" value=\"true\" />\n"
      "<Option name=\"DisplayShadows\" value=\"FALSE\" />\n"  // the last one wins
      "<SkpComponentDefinitions count=\"2\">\n"
      "<SkpComponentDefinition id=\"21\" name=\"Lvs.Track3\" >\n"  // matched after sanitising
      "<SkpComponentDefinition id=\"22\" name=\"Chair\" >\n"
      "<SkpFaces>\n"
      "<Layer name=\" lvs_cl1 \" />\n"
      "<Material></Material>\n"
      "<Layer name=\"LVS_CL1\" />\n"
      "<Material>lvs_cl1</Material>\n"  // the same name again, other case: once
      "<Layer name=\"lvs_x\" />\n"
      "<Material>Brick</Material>\n"  // a real material: not a luminaire layer
      "</SkpFaces>\n"
      "</SkpComponentDefinitions>\n"
      "<ComponentInstance id=\"1\" name=\"a\" >\n"
      "<ComponentDefinition>22</ComponentDefinition>\n"
      "</ComponentInstance>\n"
      "<ComponentInstance id=\"2\" name=\"b\" >\n"
      "<ComponentDefinition>21</ComponentDefinition>\n"
      "<Option name=\"DisplayShadows\" value=\"true\" />\n"  // never read
      "<SkpCamera>\n<Eye>1 2 3</Eye>\n</SkpCamera>\n");
  // The first instance refers to block 22, an ordinary chair, and does not stop the pass; the
  // second refers to 21 and does. The shadow option and the camera after it therefore leave sun_on
  // false and the eye at its default.
  EXPECT_TRUE(cs_.model_has_luminaires);
  EXPECT_FALSE(cs_.sun_on);
  EXPECT_FALSE(cs_.eye.Differs(CPoint3d()));
  ASSERT_EQ(cs_.luminaire_block_list.size(), 1u);
  EXPECT_EQ(cs_.luminaire_block_list[0].id, 21);
  // The first spelling stands, with its blanks trimmed.
  EXPECT_EQ(cs_.luminaire_layer_names, std::vector<std::string>{"lvs_cl1"});
}

TEST_F(HeaderTest, CameraDirectionGivesTheSunAngles) {
  run_header_pass_on("<SkpCamera>\n<Direction>0 0 -1</Direction>\n</SkpCamera>\n");
  // EXPECT_EQ compares doubles exactly, so even a reordered calculation with a tiny rounding
  // difference can fail here.
  EXPECT_EQ(cs_.sun_angles[0], 0.0);
  EXPECT_EQ(cs_.sun_angles[1], 0.4);
  EXPECT_EQ(cs_.sun_angles[2], 15.0);
  EXPECT_EQ(cs_.sun_angles[3], 60.0);
  // Puts back a fresh state, so the second run cannot pass on values left by the first.
  conversion_state zero;
  cs_ = std::move(zero);
  run_header_pass_on("<SkpCamera>\n<Direction>0 0 0</Direction>\n</SkpCamera>\n");
  // A direction of zero length still has to give these fixed numbers.
  EXPECT_EQ(cs_.sun_angles[0], -90.0);
  EXPECT_EQ(cs_.sun_angles[1], 0.374978726);
  EXPECT_EQ(cs_.sun_angles[3], 0.0);
}

TEST_F(HeaderTest, ViewAngleFixedResults) {
  // A quarter of pi, where the standard atan2 gives 0 for two zeros, so view_angle cannot simply
  // be replaced by it.
  EXPECT_DOUBLE_EQ(view_angle(0, 0), 0.7853981633974483);
  EXPECT_DOUBLE_EQ(view_angle(0, 5), 0.0);
  EXPECT_DOUBLE_EQ(view_angle(0, -5), 3.141592653589793);
  EXPECT_DOUBLE_EQ(view_angle(5, 0), 3.141592653589793 / 2);
  EXPECT_DOUBLE_EQ(view_angle(-5, 0), -3.141592653589793 / 2);
  EXPECT_DOUBLE_EQ(view_angle(1, 1), 3.141592653589793 / 4);
}

TEST_F(HeaderTest, AttributeFileSectionsOfLuminaireLayersAreCopied) {
  cs_.tracer_folder = tracer_;
  // Upper case on purpose: the section in the file is named lvs_cl1 and has to be found all the
  // same.
  cs_.luminaire_layer_names = {"LVS_CL1"};
  const auto lines = table_lines({"<SkpMaterials count=\"0\">", "</SkpMaterials>"});
  // Seven lines reach the blank line after the table's end, just before the closing brace. The
  // copied lines show two blanks for the open block and two from the copy's format, in front of
  // the file's own indentation.
  const std::vector<std::string> head(lines.begin(), lines.begin() + 7);
  const std::vector<std::string> want = {"Attribute Table:", "{", "    Attr: lvs_cl1", "      Flags: 0x1",
                                         "      Glow: 1 1 0.9 500", "  Table End", ""};
  EXPECT_EQ(head, want);
}

TEST_F(HeaderTest, MissingSourceFileStillClosesTheSourceTable) {
  cs_.tracer_folder = tracer_;
  std::filesystem::remove(tracer_ + "vmk_lumsr.txt");
  const auto lines = table_lines({"<SkpMaterials count=\"0\">", "</SkpMaterials>"});
  ASSERT_GE(lines.size(), 2u);
  // This table's end is written without an extra blank line, so it stands directly above the last
  // brace. A scene level of 0 shows that each opened block was closed.
  EXPECT_EQ(lines[lines.size() - 2], "  Table End");
  EXPECT_EQ(lines.back(), "}");
  EXPECT_EQ(scene_level(), 0);
  ASSERT_EQ(messages_.size(), 2u);
  EXPECT_EQ(messages_[1], "Error: Could not open Luminaire file: " + tracer_ + "vmk_lumsr.txt");
}

TEST_F(HeaderTest, LayerTableLines) {
  const auto lines = table_lines({
      "<SkpLayers count=\"2\">",
      "<Name> \"stray\" </Name>",  // outside a layer: ignored
      "<Layer id=\"4\">",
      "<Name> \"Roof\" </Name>",
      "<Color> #000080 </Color>",
      "<Visible> TRUE </Visible>",
      "</Layer>",
      "<Layer id=\"5\">",
      "<Name>",  // a short name line gives an empty name
      "</SkpLayers>",  // inside an open layer: a layer line, the table stays open
      "</Layer>",
      "</SkpLayers>",
  });
  // Layer 5 has no colour or visibility line and so repeats Roof's 0x0080 and 1. The first entry
  // is the blank line written ahead of the heading.
  const std::vector<std::string> want = {
      "", "Layer Table:", "{", "    Layer: Roof", "      LayerId: 4", "      Flags: 0x2300", "      Attr:",
      "      Focus Point: 0 0 0", "      Layer Color: 0x0080", "      Layer Visible: 1", "    Layer: ",
      "      LayerId: 5", "      Flags: 0x2300", "      Attr:", "      Focus Point: 0 0 0",
      "      Layer Color: 0x0080", "      Layer Visible: 1", "  Table End", "", "}"};
  EXPECT_EQ(lines, want);
  ASSERT_EQ(cs_.layer_list.size(), 2u);
  EXPECT_EQ(cs_.layer_list[0].name, "Roof");
  EXPECT_EQ(cs_.layer_list[1].id, 5);
}

}  // namespace
}  // namespace vkr_test
