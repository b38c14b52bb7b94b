// The XML line getters: the values they take out of one trimmed line, and
// the neutral values for absent or malformed input.
#include "Common/convert_xml_to_vkr/xml_getters.h"

#include "Common/convert_xml_to_vkr/entity_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Each line goes through all three getters, so a 0 in the table also checks that an absent
// attribute reads as 0. The getters search for the bare name and "=" and take the quotes off
// afterwards, which is why an unquoted value is found and still gives nothing.
TEST(XmlGetters, IntegerAttributes) {
  struct Case {
    const char* line;
    int id, count, index;
  } cases[] = {
      {"<Layer id=\"42\">", 42, 0, 0},
      {"<Layer name=\"x\">", 0, 0, 0},              // no id at all
      {"<Layer id=42>", 0, 0, 0},                   // unquoted value
      {"<Def guid=\"7\" id=\"9\">", 7, 0, 0},      // "id=" found at the end of guid
      {"<Point index=\"-2\" count=\"5\">", 0, 5, -2},
      {"<L id=\"12abc\">", 12, 0, 0},               // a number followed by text
      {"<L id=\"\">", 0, 0, 0},                     // empty quoted value
      {"<L id=\"99999999999\">", INT_MAX, 0, 0},    // clamped, never undefined
      {"<L id=\"-99999999999\">", INT_MIN, 0, 0},
      {"<L id=", 0, 0, 0},                          // key at the very end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // For the value 99999999999 the eleven digits fit the direct path of text_to_int, which holds
    // them in 64 bits and only then clamps to INT_MAX. For 12abc the digit loop stops at the "a"
    // and keeps 12.
    EXPECT_EQ(get_id_attribute(c.line), c.id);
    EXPECT_EQ(get_count_attribute(c.line), c.count);
    EXPECT_EQ(get_index_attribute(c.line), c.index);
  }
}

// text_to_int reads up to 18 digits itself and hands longer runs to strtol, so the list has
// numbers on both sides of that limit: 999999999999999999 has 18 digits, 1000000000000000000 has
// 19. Leading zeros count as digits, so the padded 42 takes the strtol way and must still give 42.
TEST(XmlGetters, IntegersReadAsStrtolReadsThem) {
  // strtol's value clamped to the int range, for every kind of text.
  std::vector<std::string> texts = {"", " ", "-", "+", "+-1", "-+1", "0", "-0", "+7", " \t\n-12x", "0x1A", "1e3",
                                    "2147483647", "2147483648", "-2147483648", "-2147483649", "999999999999999999",
                                    "1000000000000000000", "9223372036854775807", "9223372036854775808",
                                    "-9223372036854775809", "00000000000000000000042", "12 34", "\v5", "x5"};
  // A fixed seed makes a failing text come back on the next run.
  std::mt19937_64 random(17);
  for (int k = 0; k < 3000; ++k) {
    // The random shift of 0 to 62 bits spreads the magnitudes: without it nearly all numbers would
    // have 18 or 19 digits and few would fall inside the int range.
    const int64_t n = static_cast<int64_t>(random()) >> (random() % 63);
    texts.push_back(std::string(random() % 3, ' ') + std::to_string(k % 2 == 0 ? n : -n));
  }
  for (const std::string& text : texts) {
    // strtol itself stops at the limits of long, so 9223372036854775808 is already cut to the
    // largest value where long has 64 bits. The comparison below then brings it to the int range.
    const long want = std::strtol(text.c_str(), nullptr, 10);
    EXPECT_EQ(text_to_int(text), want > INT_MAX ? INT_MAX : want < INT_MIN ? INT_MIN : static_cast<int>(want)) << text;
  }
}

TEST(XmlGetters, TextAndNumberAttributes) {
  EXPECT_EQ(get_name_attribute("<SkpComponentDefinition name=\"  a b  \" >"), "a b");
  // With the opening quote removed, the closing one stands at position 0, which unquote_view
  // treats like a missing value.
  EXPECT_EQ(get_name_attribute("<X name=\"\" >"), "");
  EXPECT_EQ(get_name_attribute("<X name=\"open >"), "");  // closing quote missing
  EXPECT_EQ(get_value_attribute("<Option name=\"A\" value=\" 50% \" />"), "50%");
  // The text 48.5000 becomes the whole number 485000 with four places, and 485000 / 10000 gives
  // 48.5.
  EXPECT_DOUBLE_EQ(get_width_attribute("<Size width=\" 48.5000\" height=\"24.2500\" />"), 48.5);
  EXPECT_DOUBLE_EQ(get_height_attribute("<Size width=\" 48.5000\" height=\"24.2500\" />"), 24.25);
  EXPECT_DOUBLE_EQ(get_height_attribute("<Size width=\"1\" />"), 0.0);
}

// The keys of these getters include the opening quote and the value is not trimmed. Numbers don't
// suffer, because text_to_double skips leading white space, but a boolean must fill the quotes
// exactly, apart from case.
TEST(XmlGetters, QuotedKeyAttributes) {
  EXPECT_EQ(get_front_material_attribute("<Face id=\"1\" frontMaterial=\"7\" backMaterial=\"8\" layer=\"3\">"), 7);
  EXPECT_EQ(get_back_material_attribute("<Face id=\"1\" frontMaterial=\"7\" backMaterial=\"8\" layer=\"3\">"), 8);
  EXPECT_EQ(get_layer_attribute("<Face id=\"1\" frontMaterial=\"7\" backMaterial=\"8\" layer=\"3\">"), 3);
  EXPECT_EQ(get_front_material_attribute("<Face frontMaterial=\"7"), 0);  // closing quote missing
  EXPECT_EQ(get_layer_attribute("<Image >"), 0);
  EXPECT_DOUBLE_EQ(get_double_attribute("x", "<Vertex x=\" -1.2500\" y=\"2\">"), -1.25);
  EXPECT_DOUBLE_EQ(get_double_attribute("z", "<Vertex x=\"1\" y=\"2\">"), 0.0);
  EXPECT_TRUE(get_bool_attribute("isInternal", "<D isInternal=\"TRUE\">"));
  EXPECT_FALSE(get_bool_attribute("isInternal", "<D isInternal=\" true\">"));  // not trimmed
  EXPECT_FALSE(get_bool_attribute("isInternal", "<D isInternal=\"false\">"));

  // Several attributes in one pass read as each getter alone reads them.
  const std::string_view names[] = {"x", "front", "u", "v"};
  // The second line has x=" first at the end of ax=", so x reads 1 and not 2, and its v is never
  // closed. In the third, the blank after x= keeps that attribute from matching, so x reads 4 from
  // inside the value of front.
  for (const char* line : {"<TextureCoord front=\"true\" u=\" 1.5\" v=\"2\"     q=\"1\" />", "<V ax=\"1\" x=\"2\" v=\"3",
                           "<V v=\"\" u=\"=\"\" x= \"1\" front=\"x=\"4\"\">", "", "=\"", "x=\"7\""}) {
    std::string_view texts[4];
    // Up to eight names are read in the single pass; a longer list would fall back to one search
    // per name and test nothing new here.
    get_quoted_attributes(line, names, texts, 4);
    for (size_t k = 0; k < 4; ++k) {
      // Exact equality is right even for doubles, since both sides must convert the same piece of
      // text.
      EXPECT_EQ(text_to_double(texts[k]), get_double_attribute(names[k], line)) << line << " " << names[k];
      EXPECT_EQ(equal_no_case(texts[k], "true"), get_bool_attribute(names[k], line)) << line << " " << names[k];
    }
  }
}

TEST(XmlGetters, PointAttribute) {
  const CPoint3d p = get_point_attribute("position", "<Vertex id=\"1\" position=\"1 2 3\" />");
  EXPECT_EQ(p.x, 1.0);
  EXPECT_EQ(p.y, 2.0);
  EXPECT_EQ(p.z, 3.0);
  // Without the key the getter returns a default CPoint3d before parse_xyz is reached.
  const CPoint3d none = get_point_attribute("position", "<Vertex id=\"1\" />");
  EXPECT_FALSE(none.Differs(CPoint3d()));
}

TEST(XmlGetters, ElementGetters) {
  EXPECT_EQ(get_element_text("<Name> \"Layer0\" </Name>"), "\"Layer0\"");
  EXPECT_EQ(get_element_text("<Name></Name>"), "");
  // Trimming what follows the opening tag leaves the closing tag at position 0, which element_text
  // refuses, so blank and empty elements end the same way.
  EXPECT_EQ(get_element_text("<Name>   </Name>"), "");
  EXPECT_EQ(get_element_text("<Name>no closing tag"), "");
  EXPECT_EQ(get_element_text("<Name a=\"1\">x</Name>"), "");  // attributes make the closing tag unmatched
  EXPECT_EQ(get_element_text("  <Name>x</Name>"), "");        // untrimmed line
  // A ">" as the first byte leaves no room for a tag name and is refused before any closing tag is
  // sought.
  EXPECT_EQ(get_element_text(">x</"), "");
  EXPECT_EQ(get_element_text(""), "");
  EXPECT_EQ(get_element_int("<Count>12</Count>"), 12);
  EXPECT_EQ(get_element_int("<Count>x</Count>"), 0);
  EXPECT_DOUBLE_EQ(get_element_double("<Near>   0.2500 </Near>"), 0.25);
  EXPECT_TRUE(get_element_bool("<Visible> TRUE </Visible>"));
  EXPECT_FALSE(get_element_bool("<Visible> yes </Visible>"));
}

// The search key is "<Color> #" with its blank, and at most six characters after it go to strtol
// in base 16. It stops at the first character that is no hexadecimal digit, so a shorter number is
// read as it stands.
TEST(XmlGetters, ColourElement) {
  EXPECT_EQ(get_color_element("<Color> #ff8000 </Color>"), 0xff8000);
  EXPECT_EQ(get_color_element("<Color> #0000ff </Color>"), 0xff);
  EXPECT_EQ(get_color_element("<Color> #1234567 </Color>"), 0x123456);  // six digits at most
  EXPECT_EQ(get_color_element("<Color> #ab"), 0xab);                    // line ends sooner
  EXPECT_EQ(get_color_element("<Color>#ff8000</Color>"), 0);            // no "<Color> #"
  EXPECT_EQ(get_color_element("<Color> #zz </Color>"), 0);
}

// The rest is trimmed after each split, so a run of blanks counts as one separator. In "1 2 3 4"
// the last part is "3 4", and the conversion stops at the blank after 3.
TEST(XmlGetters, ParseXyz) {
  struct Case {
    const char* text;
    const char* separator;
    double x, y, z;
  } cases[] = {
      {"  1.0000   -2.5000    3.0000", " ", 1, -2.5, 3},
      {"1 2", " ", 1, 2, 0},
      {"7", " ", 7, 0, 0},
      {"", " ", 0, 0, 0},
      {"   ", " ", 0, 0, 0},
      {"1,2,3", ",", 1, 2, 3},
      {"1 2 3 4", " ", 1, 2, 3},   // a fourth number is ignored
      {",5,6", ",", 0, 0, 0},      // separator first: atof of the whole text
      {"a b c", " ", 0, 0, 0},
      {"1.5 x 2", " ", 1.5, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CPoint3d p = parse_xyz(c.text, c.separator);
    EXPECT_DOUBLE_EQ(p.x, c.x);
    EXPECT_DOUBLE_EQ(p.y, c.y);
    EXPECT_DOUBLE_EQ(p.z, c.z);
  }
}

// Lines of attributes in any order, with stray '=' and quotes, of every
// length around the 16- and 64-byte steps that the one-pass readers take.
std::vector<std::string> attribute_lines() {
  // In the last of these lines x is found at the end of zx and y at the end of yy, giving 1 and 2,
  // while z gets the text x= up to the next quote.
  std::vector<std::string> lines = {
      "", "=", "=\"", "x=\"", "x=\"1", "x=\"1\"", "\"x=\"2\"", "<Vertex x=\" 58.0000\" y=\" 46.0000\" z=\"  0.0000\">",
      "<VertexNormal> x=\"  0.0005\" y=\" -0.0005\" z=\"  1.0000\" />",
      "<TextureCoord front=\"false\" u=\" 10.0000\" v=\"  0.0000\"     q=\"  1.0000\" />",
      "<TextureCoord front=\"TRUE\" u=\"1\" v=\"2\" front=\"false\" u=\"3\"", "<T afront=\"true\" u=\"=\"5\" v=\"",
      "<V zx=\"1\" yy=\"2\" z=\"x=\"3\"\" x=\"4\">"};
  // Pieces are joined blindly, so keys also arise across joints, such as front, = and a quote in
  // turn, or ab running into a name.
  const char* const pieces[] = {"x=\"", "y=\"", "z=\"", "u=\"", "v=\"", "front=\"", "\"", "=", " ", "1.5",
                                "-2.25", "true", "ab", "front", "  0.0000", "\" "};
  std::mt19937_64 random(64);
  for (int k = 0; k < 4000; ++k) {
    std::string line = "<E ";
    // Targets up to 149 bytes let lines reach into a third 64-byte window. Some pairs then
    // straddle a window's end, with "=" at byte 63 and its quote at byte 64, which mark_window
    // must look past its window to see.
    const size_t target = random() % 150;
    while (line.size() < target) line += pieces[random() % (sizeof pieces / sizeof pieces[0])];
    lines.push_back(line);
  }
  return lines;
}

TEST(XmlGetters, OnePassAttributeReadersMatchTheSingleGetters) {
  const std::string_view names[] = {"x", "front", "u", "v", "y", "z"};
  for (const std::string& line : attribute_lines()) {
    SCOPED_TRACE(line);
    std::string_view texts[6];
    get_quoted_attributes(line, names, texts, 6);
    for (size_t k = 0; k < 6; ++k) {
      // ASSERT ends the test at the first line that disagrees, and the trace above names that
      // line.
      ASSERT_EQ(text_to_double(texts[k]), get_double_attribute(names[k], line)) << names[k];
      ASSERT_EQ(equal_no_case(texts[k], "true"), get_bool_attribute(names[k], line)) << names[k];
    }
    // The entity readers are held to the same yardstick as the one-pass reader: the first
    // occurrence of each name, as get_double_attribute finds it.
    const CPoint3d p = entity::xyz_attributes(line);
    ASSERT_EQ(p.x, get_double_attribute("x", line));
    ASSERT_EQ(p.y, get_double_attribute("y", line));
    ASSERT_EQ(p.z, get_double_attribute("z", line));
    const entity::texture_coord uv = entity::texture_coord_attributes(line);
    ASSERT_EQ(uv.front, get_bool_attribute("front", line));
    ASSERT_EQ(uv.u, get_double_attribute("u", line));
    ASSERT_EQ(uv.v, get_double_attribute("v", line));
  }
}

TEST(XmlGetters, TextFunctions) {
  EXPECT_TRUE(starts_with("<Face id=\"1\">", "<Face"));
  EXPECT_TRUE(starts_with("<Face", "<Face"));
  EXPECT_FALSE(starts_with("<Fac", "<Face"));
  EXPECT_FALSE(starts_with("<face", "<Face"));
  EXPECT_EQ(unquote_value(" \"a b\" rest"), "a b");
  EXPECT_EQ(unquote_value("42 />"), "");    // not in quotes
  EXPECT_EQ(unquote_value("\"\" />"), "");  // empty value
  EXPECT_EQ(unquote_value("\"open"), "");   // closing quote missing
  EXPECT_EQ(text_after("abc", 2), "c");
  EXPECT_EQ(text_after("abc", 3), "");
  EXPECT_EQ(text_after("abc", 21), "");     // a short line never throws
  // The counter is an int because a signed char could never reach 128 and the loop would not end.
  // Negative characters become 128 to 255 in is_white_space and must be turned down before the
  // 64-bit mask is shifted.
  for (int c = -128; c < 128; ++c)
    EXPECT_EQ(is_white_space(static_cast<char>(c)), c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r')
        << c;
  EXPECT_TRUE(equal_no_case("</SkpLayers>", "</skplayers>"));
  EXPECT_FALSE(equal_no_case("</SkpLayers>", "</SkpLayers> "));
}

}  // namespace

namespace {

// The texts cover all three ways of reading: 123456789012345 has the 15 digits short_decimal still
// takes, 1234567890123456 goes to from_chars, and 0x1p3 or 1e400 end at strtod.
// 18446744073709551617 is 2^64 + 1, which wraps the digit sum to 1, so only the digit count keeps
// it from being read as 1.
TEST(XmlGetters, NumbersReadAsStrtodReadsThem) {
  // Every text gives the bits that strtod gives, whichever way it is read.
  std::vector<std::string> texts = {"", " ", "1", "-1", "+1", "  1.5000", "-0", "-0.0000", ".5", "-.5", "5.",
                                    ".", "-", "+-1", "1e5", "1e", "1e+", "1.5e-3x", "0x1p3", "0X10", "inf", "-inf",
                                    "nan", "infinity", "1e400", "-1e400", "1e-400", "4.9e-324", "12abc",
                                    "\t 7", "00012.5", "1,5", "  -12.3456  ", "0x", "-0x1A", "0.x", "0x.8",
                                    "0e1", "5E", "123456789012345", "1234567890123456", "-12345678901234.5",
                                    "1.23456789012345", "0.000000000000001", "18446744073709551617"};
  std::mt19937_64 random(42);
  for (int k = 0; k < 3000; ++k) {
    // Random bits taken as a double reach every exponent, and infinities and NaNs too.
    uint64_t bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    char text[64];
    // Huge values in the fixed format are longer than the buffer; snprintf cuts them at 63
    // characters, and both conversions then read the same cut text.
    std::snprintf(text, sizeof text, k % 3 == 0 ? "%8.4lf" : k % 3 == 1 ? "%.17g" : "%g", v);
    texts.push_back(text);
    // Short decimals as the exporter writes them, up to 15 digits and past.
    const double scale = std::pow(10.0, static_cast<int>(random() % 16) - 4);
    // The scale runs from 1e-4 to 1e11 and the places from 0 to 7, so the digit counts fall on
    // both sides of the limit of 15.
    std::snprintf(text, sizeof text, "%.*f", static_cast<int>(random() % 8),
                  (static_cast<double>(random() % 2000001) - 1000000.0) * scale);
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    const double want = std::strtod(text.c_str(), nullptr);
    const double got = text_to_double(text);
    // Comparing bytes tells -0 from 0 and lets a NaN match itself, neither of which == would do.
    EXPECT_EQ(std::memcmp(&want, &got, sizeof got), 0) << "[" << text << "] " << want << " " << got;
  }
}

}  // namespace
