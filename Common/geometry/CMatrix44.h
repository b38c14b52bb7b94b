// A 4x4 transform of 16 doubles, stored row by row: element (r, c) is
// m[4 * r + c]. Points are row vectors, so the translation stands in m[12],
// m[13] and m[14]. The point transform multiplies its result by m[15] and
// never reads m[3], m[7] or m[11].
#pragma once
#include "Common/geometry/CPoint3d.h"

class CMatrix44 {
 public:
  // The identity.
  CMatrix44();
  // The 16 elements in storage order.
  explicit CMatrix44(const double values[16]);
  CMatrix44(double m0, double m1, double m2, double m3, double m4, double m5, double m6, double m7,
            double m8, double m9, double m10, double m11, double m12, double m13, double m14,
            double m15);

  // Copies 16 doubles in, in storage order.
  void Set(const double values[16]);
  // Copies the 16 doubles out, in storage order.
  void Get(double values[16]) const;
  // m[0], m[5], m[10] and m[15] become 1, all others 0.
  void SetIdentity();

  // ((x, y, z, 1) * M) * m[15], without a division by a homogeneous
  // coordinate; for the usual matrices (m[15] = 1) the affine transform.
  CPoint3d TransformPoint(const CPoint3d& point) const;

  // The product other * this: a point transformed by the result is
  // transformed by `other` first and then by this matrix. Computed into a
  // temporary, so the result may be assigned to either operand.
  CMatrix44 Multiply(const CMatrix44& other) const;

  double m[16];
};
