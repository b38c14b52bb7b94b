// The point operations of CPoint3d.
#include "Common/geometry/CPoint3d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(CPoint3d, NegateAndDiffers) {
  const CPoint3d p(1.0, -2.0, 3.5);
  const CPoint3d n = p.Negate();
  EXPECT_EQ(n.x, -1.0);
  EXPECT_EQ(n.y, 2.0);
  EXPECT_EQ(n.z, -3.5);
  EXPECT_FALSE(p.Differs(CPoint3d(1.0, -2.0, 3.5)));
  EXPECT_TRUE(p.Differs(CPoint3d(1.0, -2.0, 3.25)));
  const CPoint3d nan_point(std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0);
  // A tolerance check such as |a - b| > eps would be false for NaN and fail here.
  EXPECT_TRUE(nan_point.Differs(nan_point));
  EXPECT_FALSE(CPoint3d().Differs(CPoint3d(0.0, 0.0, 0.0)));
}

TEST(CPoint3d, CrossProduct) {
  CPoint3d r;
  CPoint3d::CrossProduct(r, CPoint3d(1, 0, 0), CPoint3d(0, 1, 0));
  EXPECT_FALSE(r.Differs(CPoint3d(0, 0, 1)));
  // x = 2 * 6 - 3 * 5 = -3, y = 3 * 4 - 1 * 6 = 6, z = 1 * 5 - 2 * 4 = -3.
  CPoint3d::CrossProduct(r, CPoint3d(1, 2, 3), CPoint3d(4, 5, 6));
  EXPECT_FALSE(r.Differs(CPoint3d(-3, 6, -3)));
  // The result may be one of the operands.
  CPoint3d a(0, 1, 0);
  // Storing x before computing y would give y = 0 * 0 - 1 * 1 = -1.
  CPoint3d::CrossProduct(a, a, CPoint3d(0, 0, 1));
  EXPECT_FALSE(a.Differs(CPoint3d(1, 0, 0)));
}

TEST(CPoint3d, SetLength) {
  CPoint3d zero;
  // Without the zero guard, 1 / 0 times 0 would give NaN.
  zero.SetLength(1.0);
  EXPECT_FALSE(zero.Differs(CPoint3d()));
  CPoint3d v(3, 4, 0);
  v.SetLength(1.0);
  // The factor 1 / 5 is inexact in binary, hence the tolerant comparison.
  EXPECT_DOUBLE_EQ(v.x, 0.6);
  EXPECT_DOUBLE_EQ(v.y, 0.8);
  EXPECT_EQ(v.z, 0.0);
  CPoint3d w(0, 0, -2);
  // The factor 5 / 2 = 2.5 is exact and positive, so the direction stays.
  w.SetLength(5.0);
  EXPECT_FALSE(w.Differs(CPoint3d(0, 0, -5)));
  CPoint3d bad(std::numeric_limits<double>::quiet_NaN(), 1, 1);
  bad.SetLength(1.0);
  EXPECT_TRUE(std::isnan(bad.y));  // a length that is not a number is not zero
}

}  // namespace
