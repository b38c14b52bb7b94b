/*
 * Pins the command-line parser with a table of literal lines and the builder with exact expected
 * strings, then chains the two. Each table row carries one line and the value expected for every
 * field of the parsed result, and a single loop feeds the rows through the parser. The rows share
 * no state, so their order is free and a new rule needs just a new row. The chained test covers
 * what neither half shows alone: that the quotes the builder adds are the ones the parser takes
 * off again.
 */
#include "converter/command_line.h"

#include <gtest/gtest.h>

namespace {

// Rows fill this by position. Three neighbouring strings and four neighbouring flags have the same
// type, so swapped values still compile and show up only as a failing or wrongly passing row.
struct ParseCase {
  const char* name;
  // Starts with the program token, as the parser expects; a row without it would have its model
  // taken for the program.
  const char* line;
  // An absent path is written as "", never as a null pointer, because the test compares it with a
  // std::string.
  const char* model;
  const char* output;
  const char* progress;
  // Same order as the flags in HalvornCommandLine: " -e", " -incl_views", " -incl_edge_lines", "
  // -load_all_layers".
  bool embed, views, edges, layers;
};

// Several rows fix results that look odd but are intended. Outside quotes a switch is cut as plain
// text, blank included: taking " -e" out of "/m/x -export.skp" joins "/m/x" and "xport.skp" to
// "/m/xxport.skp". Only the first occurrence is cut, so with "-incl_views -incl_views a.skp b.vkr"
// the second one becomes the model and a.skp the output, while at the end of the line the leftover
// word is dropped.
const ParseCase kParseCases[] = {
    {"quoted paths with views and progress",
     R"("C:\prog\Halvorn.exe" "C:\m\a b.skp" "C:\o\a.vkr" -incl_views -progress C:\p.txt)",
     R"(C:\m\a b.skp)", R"(C:\o\a.vkr)", R"(C:\p.txt)", false, true, false, false},
    {"all four switches anywhere after the program",
     "/bin/Halvorn -incl_edge_lines /m/a.skp -e /o/a.vkr -load_all_layers -incl_views",
     "/m/a.skp", "/o/a.vkr", "", true, true, true, true},
    {"unquoted output ending the line is taken", "/bin/Halvorn /m/a.skp /o/a.vkr", "/m/a.skp",
     "/o/a.vkr", "", false, false, false, false},
    {"unquoted output before the progress switch is taken",
     "/bin/Halvorn /m/a.skp /o/a.vkr -progress /p/p.txt", "/m/a.skp", "/o/a.vkr", "/p/p.txt", false,
     false, false, false},
    {"text after the output token is ignored", "/bin/Halvorn /m/a.skp /o/a.vkr extra words",
     "/m/a.skp", "/o/a.vkr", "", false, false, false, false},
    {"unquoted model ending the line is taken", "/bin/Halvorn /m/a.skp", "/m/a.skp", "", "", false,
     false, false, false},
    {"unquoted model before the progress switch is taken", "/bin/Halvorn /m/a.skp -progress /p/p.txt",
     "/m/a.skp", "", "/p/p.txt", false, false, false, false},
    {"trailing switch word is no model", "/bin/Halvorn -incl_views -incl_views", "", "", "", false,
     true, false, false},
    {"trailing blank after a model alone", "/bin/Halvorn /m/a.skp ", "/m/a.skp", "", "", false, false,
     false, false},
    {"switch inside a quoted model path is kept", R"("/bin/Halvorn" "C:\my -export\a.skp" out.vkr)",
     R"(C:\my -export\a.skp)", "out.vkr", "", false, false, false, false},
    {"switch after a quoted path still counts", R"(/bin/Halvorn "/m/my -e/a.skp" out.vkr -e)",
     "/m/my -e/a.skp", "out.vkr", "", true, false, false, false},
    {"unquoted text keeps plain substring matching", "/bin/Halvorn /m/x -export.skp out.vkr",
     "/m/xxport.skp", "out.vkr", "", true, false, false, false},
    {"switch inside a quoted output path is kept",
     R"(/bin/Halvorn a.skp "/o/x -incl_views -load_all_layers.vkr")", "a.skp",
     "/o/x -incl_views -load_all_layers.vkr", "", false, false, false, false},
    {"progress switch inside quotes is not a switch", R"(/bin/Halvorn "/m/a -progress b.skp" o.vkr)",
     "/m/a -progress b.skp", "o.vkr", "", false, false, false, false},
    {"quote inside an unquoted word opens no quoted token",
     R"(/bin/Halvorn /m/a"b.skp o.vkr -e -progress /p/p.txt)", R"(/m/a"b.skp)", "o.vkr", "/p/p.txt",
     true, false, false, false},
    {"quoted tokens right after each other", R"("/bin/Halvorn""/m/a -e.skp""/o/b -e.vkr" -e)",
     "/m/a -e.skp", "/o/b -e.vkr", "", true, false, false, false},
    {"quoted progress path loses one pair of quotes",
     R"(/bin/Halvorn a.skp b.vkr -progress "/p/a b.txt")", "a.skp", "b.vkr", "/p/a b.txt", false,
     false, false, false},
    {"switch inside a quoted progress path is kept",
     R"(/bin/Halvorn a.skp b.vkr -progress "/p/my -e -incl_views/p.txt")", "a.skp", "b.vkr",
     "/p/my -e -incl_views/p.txt", false, false, false, false},
    {"progress path takes the rest of the line", "/bin/Halvorn a.skp b.vkr -progress /p/x.txt more",
     "a.skp", "b.vkr", "/p/x.txt more", false, false, false, false},
    {"switches are cut before the progress path is read",
     "/bin/Halvorn a.skp b.vkr -progress /p/x.txt -incl_views", "a.skp", "b.vkr", "/p/x.txt", false,
     true, false, false},
    {"progress switch without a path", "/bin/Halvorn a.skp b.vkr -progress", "a.skp",
     "b.vkr", "", false, false, false, false},
    {"switch given twice leaves its second occurrence", "/bin/Halvorn a.skp b.vkr -e -e", "a.skp",
     "b.vkr", "", true, false, false, false},
    {"second occurrence of a switch can become a token",
     "/bin/Halvorn -incl_views -incl_views a.skp b.vkr", "-incl_views", "a.skp", "", false, true,
     false, false},
    {"empty quoted output gives no output", R"(/bin/Halvorn a.skp "")", "a.skp", "", "", false, false,
     false, false},
    {"quoted model alone gives no output", R"(/bin/Halvorn "/m/a b.skp")", "/m/a b.skp", "", "",
     false, false, false, false},
    {"program path only", "/bin/Halvorn", "", "", "", false, false, false, false},
    {"program path with a switch only", "/bin/Halvorn -e", "", "", "", true, false, false, false},
    {"quoted program path only", R"("/opt/a b/Halvorn")", "", "", "", false, false, false, false},
    {"surrounding white space and runs of blanks", "  \t/bin/Halvorn   a.skp    b.vkr \r\n", "a.skp",
     "b.vkr", "", false, false, false, false},
    {"trailing progress switch is no output", "Halvorn room.skp -progress", "room.skp", "", "",
     false, false, false, false},
    {"repeated switch is no output", "Halvorn room.skp -e -e", "room.skp", "", "", true, false,
     false, false},
    {"repeated switch after a blank is no output", "Halvorn room.skp -incl_views -incl_views ",
     "room.skp", "", "", false, true, false, false},
    {"quoted switch word is no output either", R"(Halvorn room.skp "-load_all_layers")",
     "room.skp", "", "", false, false, false, false},
    {"unclosed quote leaves the tokens empty", R"(/bin/Halvorn "a.skp b.vkr)", "", "", "", false,
     false, false, false},
};

TEST(ParseHalvornCommandLine, Cases) {
  for (const ParseCase& c : kParseCases) {
    // Every row fails at the same source lines, so the row's name is what tells them apart.
    SCOPED_TRACE(c.name);
    HalvornCommandLine parsed = ParseHalvornCommandLine(c.line);
    // The checks are non-fatal, so one bad row hides neither its other fields nor the rows after
    // it.
    EXPECT_EQ(parsed.model_path, c.model);
    EXPECT_EQ(parsed.output_path, c.output);
    EXPECT_EQ(parsed.progress_path, c.progress);
    // Flags expected to be false are compared too, which catches a switch wrongly matched inside a
    // quoted path.
    EXPECT_EQ(parsed.embed_textures, c.embed);
    EXPECT_EQ(parsed.include_views, c.views);
    EXPECT_EQ(parsed.include_edge_lines, c.edges);
    EXPECT_EQ(parsed.load_all_layers, c.layers);
  }
}

TEST(BuildCommandLine, QuotesEmptyAndBlankArguments) {
  // The expected text holds a real tab between x and y, since a raw string knows no \t; an editor
  // that turns tabs into blanks breaks this check. The empty argument must appear as "" or it
  // would vanish from the line.
  EXPECT_EQ(BuildCommandLine({"/bin/Halvorn", "/m/a b.skp", "", "x\ty", "-e"}),
            R"(/bin/Halvorn "/m/a b.skp" "" "x	y" -e)");
  EXPECT_EQ(BuildCommandLine({"/bin/Halvorn"}), "/bin/Halvorn");
}

TEST(BuildCommandLine, RoundTripsThroughTheParser) {
  // "-progress" comes after both paths because its value runs to the end of the line.
  HalvornCommandLine parsed = ParseHalvornCommandLine(BuildCommandLine(
      {"/opt/v k/Halvorn", "/m/my -export/a b.skp", "/o/out dir/a.vkr", "-incl_views", "-progress",
       "/p/p q.txt"}));
  // Were " -e" matched inside the quotes, this would read "/m/myxport/a b.skp" and embed_textures
  // would be true.
  EXPECT_EQ(parsed.model_path, "/m/my -export/a b.skp");
  EXPECT_EQ(parsed.output_path, "/o/out dir/a.vkr");
  EXPECT_EQ(parsed.progress_path, "/p/p q.txt");
  EXPECT_TRUE(parsed.include_views);
  EXPECT_FALSE(parsed.embed_textures);
}

}  // namespace
