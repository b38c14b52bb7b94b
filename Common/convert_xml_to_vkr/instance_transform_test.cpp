/*
 * Checks the parsing and the decomposition of instance_transform on short literal texts. The
 * parsing tests compare all sixteen elements, including those that a text leaves out. The
 * decomposition tests parse first and then look at both the returned scales and the rotation left
 * in the object.
 */
#include "Common/convert_xml_to_vkr/instance_transform.h"

#include <gtest/gtest.h>

namespace {

TEST(InstanceTransform, ParseStoresTheNumbersColumnByColumn) {
  instance_transform t;
  // Sixteen different numbers make any swap of two elements show up.
  t.parse_transform_text("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16");
  // Text order 1..16 lands in M0, M4, M8, M3, M1, M5, M9, M7, M2, M6, M10,
  // M11, M12, M13, M14, M15.
  const double expected[16] = {1, 5, 9, 4, 2, 6, 10, 8, 3, 7, 11, 12, 13, 14, 15, 16};
  for (int i = 0; i < 16; ++i) EXPECT_DOUBLE_EQ(expected[i], t.matrix.m[i]) << "element " << i;
  const CPoint3d translation = t.get_translation();
  EXPECT_DOUBLE_EQ(13, translation.x);
  EXPECT_DOUBLE_EQ(14, translation.y);
  EXPECT_DOUBLE_EQ(15, translation.z);
}

TEST(InstanceTransform, ShortOrBrokenTextKeepsTheResetValues) {
  instance_transform t;
  t.parse_transform_text("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16");
  // The object is reused on purpose: the first parse filled all the elements, so a missing reset
  // would leave old numbers behind. Here 7.5 goes to M0 and -2 to M4, and the 9 after the word is
  // not read.
  t.parse_transform_text("  7.5  -2 oops 9");  // parse resets first; stops at "oops"
  const double expected[16] = {7.5, 0, 0, 0, -2, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
  for (int i = 0; i < 16; ++i) EXPECT_DOUBLE_EQ(expected[i], t.matrix.m[i]) << "element " << i;
  for (const CMatrix44* m : {&t.second, &t.rotation}) {
    EXPECT_EQ(1.0, m->m[0]);
    EXPECT_EQ(1.0, m->m[5]);
    EXPECT_EQ(1.0, m->m[10]);
    EXPECT_EQ(0.0, m->m[15]);
  }
}

TEST(InstanceTransform, DecomposeGivesScalesAndNormalisedRotation) {
  struct Case {
    const char* text;
    CPoint3d scales;
    double r0, r4, r8;  // first column of R
  };
  // The second case also carries a translation of 5, 6, 7, which must not change the scales.
  const Case cases[] = {
      {"1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1", {1, 1, 1}, 1, 0, 0},
      {"2 0 0 0 0 3 0 0 0 0 4 0 5 6 7 1", {2, 3, 4}, 1, 0, 0},
      // A mirror: the first column is negated.
      {"-1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1", {-1, 1, 1}, 1, 0, 0},
      {"-2 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1", {-2, 1, 1}, 1, 0, 0},
  };
  for (const Case& c : cases) {
    instance_transform t;
    t.parse_transform_text(c.text);
    const CPoint3d s = t.decompose_transform();
    EXPECT_DOUBLE_EQ(c.scales.x, s.x) << c.text;
    EXPECT_DOUBLE_EQ(c.scales.y, s.y) << c.text;
    EXPECT_DOUBLE_EQ(c.scales.z, s.z) << c.text;
    // R0 is 1 for the mirrored cases too, since the sign moves into the scale: -2 divided by -2.
    EXPECT_DOUBLE_EQ(c.r0, t.rotation.m[0]) << c.text;
    EXPECT_DOUBLE_EQ(c.r4, t.rotation.m[4]) << c.text;
    EXPECT_DOUBLE_EQ(c.r8, t.rotation.m[8]) << c.text;
    EXPECT_DOUBLE_EQ(1.0, t.rotation.m[5]) << c.text;
  }
}

// Column 0 is all zeros, so its scale is 0 and dividing by it is skipped. The rotation keeps (1,
// 0, 0) there, which still forms a right-handed frame, so no scale is negated.
TEST(InstanceTransform, ZeroScaleLeavesItsColumnAtTheResetValues) {
  instance_transform t;
  t.parse_transform_text("0 0 0 0 0 2 0 0 0 0 2 0 0 0 0 1");
  const CPoint3d s = t.decompose_transform();
  EXPECT_EQ(0.0, s.x);
  EXPECT_EQ(2.0, s.y);
  EXPECT_EQ(2.0, s.z);
  EXPECT_EQ(1.0, t.rotation.m[0]);
  EXPECT_EQ(0.0, t.rotation.m[4]);
}

}  // namespace
