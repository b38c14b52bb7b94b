// The transform of 16 doubles: its point transform and its product.
#include "Common/geometry/CMatrix44.h"

#include <gtest/gtest.h>

namespace {

TEST(CMatrix44Test, TransformMultipliesByElement15AndIgnoresTheLastColumn) {
  CMatrix44 m;
  m.m[3] = 7.0;
  m.m[7] = 8.0;
  m.m[11] = 9.0;
  m.m[12] = 1.0;
  m.m[13] = 2.0;
  m.m[14] = 3.0;
  m.m[15] = 2.0;
  const CPoint3d p = m.TransformPoint(CPoint3d(1.0, 1.0, 1.0));
  EXPECT_DOUBLE_EQ(p.x, 4.0);
  EXPECT_DOUBLE_EQ(p.y, 6.0);
  EXPECT_DOUBLE_EQ(p.z, 8.0);
}

TEST(CMatrix44Test, MultiplyAppliesTheArgumentFirst) {
  // a: translate by (10, 0, 0); b: scale by 2. a.Multiply(b) = b * a:
  // scale first, then translate.
  CMatrix44 a;
  a.m[12] = 10.0;
  CMatrix44 b;
  b.m[0] = b.m[5] = b.m[10] = 2.0;
  const CPoint3d p = a.Multiply(b).TransformPoint(CPoint3d(1.0, 1.0, 1.0));
  EXPECT_DOUBLE_EQ(p.x, 12.0);
  EXPECT_DOUBLE_EQ(p.y, 2.0);
  EXPECT_DOUBLE_EQ(p.z, 2.0);
  a = a.Multiply(a);  // the result may replace an operand
  EXPECT_DOUBLE_EQ(a.m[12], 20.0);
}

TEST(CMatrix44Test, MultiplyIsRowByRowOfTheArgumentTimesThisMatrix) {
  // c(r, k) = sum over j of b(r, j) * a(j, k), elements stored row by row.
  double a_values[16];
  double b_values[16];
  for (int i = 0; i < 16; ++i) {
    a_values[i] = i + 1;
    b_values[i] = i + 17;
  }
  const CMatrix44 a(a_values);
  const CMatrix44 b(b_values);
  const CMatrix44 c = a.Multiply(b);
  struct Case {
    int row, column;
    double value;
  };
  for (const Case& e : {Case{0, 0, 538}, Case{1, 2, 830}, Case{3, 1, 996}, Case{0, 3, 760}, Case{2, 0, 762}}) {
    EXPECT_DOUBLE_EQ(c.m[4 * e.row + e.column], e.value) << e.row << "," << e.column;
  }
}

}  // namespace
