// The luminaire definition file, the name rule, the luminaire blocks and
// the luminaire-faces marker.
#include "Common/convert_xml_to_vkr/luminaires.h"

#include "tests/support/convert_test_support.h"
#include "Common/convert_xml_to_vkr/scene_writer.h"
#include "tessel/text_files.h"

namespace vkr_test {
namespace {

// Tests get their input and output through real files under root_: CSV text becomes a luminaire
// table, and a callback's scene lines are read back as a list.
class LuminaireTest : public ConversionTest {
 protected:
  std::vector<luminaire_def> read_defs(const std::string& csv) {
    const std::string path = root_ + "/lum.csv";
    write_file(path, csv);
    std::vector<luminaire_def> table;
    get_luminaire_defs(path, table);
    return table;
  }

  // Runs `write` with the scene writer on a fresh file; the lines written.
  template <typename F>
  std::vector<std::string> scene_lines(F write) {
    const std::string path = root_ + "/part.vkr";
    {
      // `out` has its own scope so that it is destroyed before the file is read back; the writer
      // is stopped first because it holds only a pointer to `out`.
      cl_output_file out;
      EXPECT_TRUE(out.open(path));
      start_scene_writer(&out);
      write();
      stop_scene_writer();
    }
    return crlf_lines(read_file(path));
  }
};

TEST_F(LuminaireTest, DefinitionFileRecords) {
  const auto table = read_defs(
      "# comment\n"
      "*,LAMP,first_lamp\n"            // a leading "*" line goes to the next named luminaire
      "lamp1,UNITS,Meters\n"
      "LAMP1,TYPE,point\n"
      "Lamp1,BASEPOINT,1,2,3\n"
      "*  ,FOCUSPOINT,4.5,x,6\n"
      "*,FRAMEX,1,0,0\n"
      "*,FRAMEY,0,1,0\n"
      "*,DIR,0,0,1\n"
      "*,LOCATION,7,8,9\n"
      "*,PT7,5,5,5\n"                  // only PT and PT1 to PT4 have their numbers read
      "*,pt2,1,1\n"                    // a missing number reads as 0
      "*,COLOUR,1,2,3\n"               // unknown keys change nothing
      "\n"
      "  ,LAMP,ignored\n"              // an empty name skips the line
      "LAMP2,LAMP,\"lvs,cl2\"\n"
      "LAMP1,TYPE,Linear\n");
  // Two names give three records: the last LAMP1 line, coming after LAMP2, starts a new record
  // instead of extending the first. The spellings lamp1, LAMP1 and Lamp1 share one record.
  ASSERT_EQ(table.size(), 3u);
  const luminaire_def& a = table[0];
  EXPECT_EQ(a.name, "LAMP1");
  // Units are stored in lower case, while the type keeps its spelling: "point" here, "Linear" in
  // the last record.
  EXPECT_EQ(a.units, "meters");
  EXPECT_EQ(a.type, "point");
  EXPECT_EQ(a.lamp, "first_lamp");
  EXPECT_FALSE(a.base_point.Differs(CPoint3d(1, 2, 3)));
  EXPECT_FALSE(a.focus_point.Differs(CPoint3d(4.5, 0, 6)));
  EXPECT_FALSE(a.frame_x.Differs(CPoint3d(1, 0, 0)));
  EXPECT_FALSE(a.frame_y.Differs(CPoint3d(0, 1, 0)));
  EXPECT_FALSE(a.direction.Differs(CPoint3d(0, 0, 1)));
  // LOCATION, PT7 and pt2 each add a point in line order, whatever number the key carries. PT7
  // still takes its place, at 0, 0, 0, and pt2 with "1,1" becomes 1, 1, 0.
  EXPECT_EQ(a.point_count, 3);
  EXPECT_FALSE(a.points[0].Differs(CPoint3d(7, 8, 9)));
  EXPECT_FALSE(a.points[1].Differs(CPoint3d(0, 0, 0)));
  EXPECT_FALSE(a.points[2].Differs(CPoint3d(1, 1, 0)));
  EXPECT_EQ(a.flags, 0);
  EXPECT_EQ(a.lamp_flags, 0);
  EXPECT_EQ(table[1].name, "LAMP2");
  EXPECT_EQ(table[1].lamp, "lvs,cl2");
  EXPECT_EQ(table[1].point_count, 1);  // no points: one at 0, 0, 0
  // Without a TYPE line the type is "Point", with a capital.
  EXPECT_EQ(table[1].type, "Point");
  EXPECT_EQ(table[2].name, "LAMP1");  // a second LAMP1, which never matches first
  EXPECT_EQ(table[2].type, "Linear");
}

TEST_F(LuminaireTest, AtMostTwentyThreePoints) {
  std::string csv;
  for (int i = 0; i < 30; ++i) csv += "MANY,LOCATION," + std::to_string(i) + ",0,0\n";
  const auto table = read_defs(csv);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].point_count, 23);
  // Line i puts i in x, so the 23rd point, at index 22, holds 22. The lines with i from 23 to 29
  // are dropped, and index 23 keeps its 0.
  EXPECT_EQ(table[0].points[22].x, 22.0);
  EXPECT_EQ(table[0].points[23].x, 0.0);
}

TEST_F(LuminaireTest, MissingFileIsReported) {
  std::vector<luminaire_def> table;
  get_luminaire_defs(root_ + "/none.csv", table);
  EXPECT_TRUE(table.empty());
  ASSERT_EQ(messages_.size(), 2u);
  EXPECT_EQ(messages_[1], "Error: Could not open Luminaire file: " + root_ + "/none.csv");
}

TEST_F(LuminaireTest, NameRule) {
  conversion_state cs;
  // The results below are indices here: LAMP 0, LAMP_2 1, "A B" 2; -1 means no match.
  cs.luminaire_table = read_defs("LAMP,TYPE,Point\nLAMP_2,TYPE,Point\nA B,TYPE,Point\n");
  struct Case {
    const char* name;
    int full, brief;
  } cases[] = {
      {"lamp", 0, 0},       {"Lamp#2", 1, 0},  // the full form sanitises "#" first
      {"Lamp#3", 0, 0},  {"Lamp.2", 1, -1}, {"lamp_2#x", 1, 1},
      {"a b", 2, 2},        {"a-b", -1, -1},   {"Lampe", -1, -1}, {"", -1, -1},
      {"#lamp", -1, -1},    {"LAMP\xe9", -1, -1},
  };
  // For "Lamp#2" the full form looks for LAMP_2 and finds 1, while the short form cuts at "#" and
  // finds LAMP at 0. For "Lamp#3" there is no LAMP_3, so the full form falls back to the part
  // before "#". A dot is sanitised but is no place to cut, so "Lamp.2" matches in the full form
  // alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(match_luminaire_full(cs, c.name), c.full);
    EXPECT_EQ(match_luminaire_short(cs, c.name), c.brief);
  }
  EXPECT_TRUE(is_block_name_char('a'));
  EXPECT_TRUE(is_block_name_char(' '));
  EXPECT_TRUE(is_block_name_char('+'));
  EXPECT_FALSE(is_block_name_char('.'));
  EXPECT_FALSE(is_block_name_char(0xe9));
}

TEST_F(LuminaireTest, SocketFormsOfTheDefinitionBlock) {
  conversion_state cs;
  cs.luminaire_table = read_defs(
      "ONE,BASEPOINT,1,2,3\nONE,LAMP,lamp%s\n"
      "THREE,TYPE,point\nTHREE,PT,1,0,0\nTHREE,PT,2,0,0\nTHREE,PT,3,0,0\n"
      "LINE,TYPE,Linear\nLINE,PT1,1,0,0\nLINE,PT2,2.5,0,0\n");
  cs.match_name = "one";
  // No "}" is expected, as the definition leaves its block open. Each scene_lines call starts the
  // writer at level 0 again, so the open block does not indent the next definition.
  const auto one = scene_lines([&] { write_luminaire_block_definition(cs, 0); });
  const std::vector<std::string> want_one = {
      "", "Block: ONE", "{", "  ## New Luminaire Block Definition", "    Flags: 0x0", "    Base Point: 1 2 3",
      "    Focus Point: 0 0 0", "    Socket:", "      Type: Point", "      Frame: 0 -1 0 -1 0 0 0 0 -1 ",
      "      Location: 0 0 0", "    Lamp Instance:", "      Flags: 0x0", "      Lamp: lamp%s", "      Block: ONE",
      "    ## End of Lamp Instance"};
  EXPECT_EQ(one, want_one);
  EXPECT_TRUE(cs.ps.in_luminaire_block);
  EXPECT_EQ(cs.match_name, "ONE");

  cs.match_name = "three";
  const auto three = scene_lines([&] { write_luminaire_block_definition(cs, 1); });
  // A point luminaire gets one socket per point, but a single lamp instance after them all.
  EXPECT_EQ(std::count(three.begin(), three.end(), "    Socket:"), 3);
  EXPECT_EQ(std::count(three.begin(), three.end(), "      Block: THREE"), 1);
  EXPECT_EQ(three[three.size() - 2], "      Block: THREE");
  EXPECT_NE(std::find(three.begin(), three.end(), "      Location: 3 0 0"), three.end());

  cs.match_name = "line";
  const auto line = scene_lines([&] { write_luminaire_block_definition(cs, 2); });
  const std::vector<std::string> tail(line.begin() + 7, line.end());
  // A linear luminaire puts its points in a single socket, as Npts, Pt1 and Pt2. With no LAMP line
  // the lamp is lvs_cl1.
  const std::vector<std::string> want_line = {
      "    Socket:",      "      Type: Linear",   "      Frame: 0 -1 0 -1 0 0 0 0 -1 ", "      Npts: 2",
      "      Pt1: 1 0 0", "      Pt2: 2.5 0 0",   "    Lamp Instance:",   "      Flags: 0x0",
      "      Lamp: lvs_cl1", "      Block: LINE", "    ## End of Lamp Instance"};
  EXPECT_EQ(tail, want_line);
}

TEST_F(LuminaireTest, LampInstanceBlockAndMarker) {
  conversion_state cs;
  cs.luminaire_table = read_defs("LVS_A,LOCATION,0,0,-1\n");
  cs.marker_path = root_ + "/no_lum_faces";
  cs.match_name = "lvs_a";
  const auto lines = scene_lines([&] {
    write_lamp_instance_block(cs, 0, "  1 0 0 0 0 1 0 0 0 0 1 0 5 6 7 1  ");
  });
  const std::vector<std::string> want = {
      "", "{", "  ## 5.0 Luminaire Block Instance", "  LightComponent:", "    lamp_name: LVS_A",
      "    lamp_transform: 1 0 0 0 0 1 0 0 0 0 1 0 5 6 7 1", "    Flags: 0x0", "    Base Point: 0 0 0",
      "    Focus Point: 0 0 0", "    Socket:", "      Type: Point", "      Frame: 0 -1 0 -1 0 0 0 0 -1 ",
      "      Location: 0 0 -1", "    Lamp Instance:", "      Flags: 0x0", "      Lamp: lvs_cl1",
      "  EndOfLight: LVS_A", "  ## End of Lamp Instance", "}"};
  EXPECT_EQ(lines, want);
  // The flag outlives the closed block, so that lines read later are still known to belong to this
  // lamp instance.
  ASSERT_TRUE(cs.ps.in_luminaire_block);

  // With the marker: the luminaire's own geometry ends at the marker step,
  // its closing lines pass, and the flag ends with the instance.
  write_file(cs.marker_path, "");
  struct Step {
    const char* line;
    line_result result;
    bool flag_after;
  } steps[] = {
      {"</ComponentTransform>", line_result::pass_on, true},
      {"<Face id=\"1\" frontMaterial=\"0\">", line_result::end_line, true},
      {"<ComponentInstance id=\"9\" name=\"bulb\" >", line_result::end_line, true},
      {"</ComponentTransform>", line_result::end_line, true},   // the nested instance's
      {"</ComponentInstance>", line_result::end_line, true},    // the nested instance's
      {"</Face>", line_result::end_line, true},
      {"</ComponentInstance>", line_result::pass_on, false},    // the lamp instance's own
      {"<Face id=\"2\" frontMaterial=\"0\">", line_result::pass_on, false},
  };
  // The rows form one sequence, since cs carries its state from line to line. The nested
  // instance's closing lines are ended, so that only the closing line matching the lamp instance
  // passes and clears the flag.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.line);
    cs.line = s.line;
    EXPECT_EQ(handle_luminaire_faces_marker(cs), s.result);
    EXPECT_EQ(cs.ps.in_luminaire_block, s.flag_after);
  }

  // A definition's flag holds until its end line; without the marker nothing ends.
  cs.ps.in_luminaire_block = true;
  cs.line = "<Face id=\"3\">";
  EXPECT_EQ(handle_luminaire_faces_marker(cs), line_result::end_line);
  // The same line gives the other result once the file is gone: the marker is looked up on the
  // call and not remembered.
  std::filesystem::remove(cs.marker_path);
  EXPECT_EQ(handle_luminaire_faces_marker(cs), line_result::pass_on);
}

}  // namespace
}  // namespace vkr_test
