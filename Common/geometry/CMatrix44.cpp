/*
 * Works straight on the flat array m; TransformPoint writes out the same row-vector convention
 * that Multiply loops over, so a change of layout must reach both.
 */
#include "Common/geometry/CMatrix44.h"

CMatrix44::CMatrix44() { SetIdentity(); }

CMatrix44::CMatrix44(const double values[16]) { Set(values); }

CMatrix44::CMatrix44(double m0, double m1, double m2, double m3, double m4, double m5, double m6,
                     double m7, double m8, double m9, double m10, double m11, double m12,
                     double m13, double m14, double m15)
    : m{m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15} {}

void CMatrix44::Set(const double values[16]) {
  for (int i = 0; i < 16; ++i) m[i] = values[i];
}

void CMatrix44::Get(double values[16]) const {
  for (int i = 0; i < 16; ++i) values[i] = m[i];
}

void CMatrix44::SetIdentity() {
  for (int i = 0; i < 16; ++i) m[i] = 0.0;
  m[0] = m[5] = m[10] = m[15] = 1.0;
}

CPoint3d CMatrix44::TransformPoint(const CPoint3d& p) const {
  // The factor m[15] scales the translation too: with m[0] = 1, m[12] = 1, m[15] = 2 and the point
  // (1, 0, 0), x becomes (1 + 1) * 2 = 4.
  return CPoint3d((m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12]) * m[15],
                  (m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13]) * m[15],
                  (m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14]) * m[15]);
}

CMatrix44 CMatrix44::Multiply(const CMatrix44& b) const {
  // c(r, k) = sum over j of b(r, j) * a(j, k), with a = this.
  CMatrix44 c;
  for (int r = 0; r < 4; ++r) {
    for (int k = 0; k < 4; ++k) {
      double sum = 0.0;
      // j runs along row r of b and down column k of this matrix.
      for (int j = 0; j < 4; ++j) sum += b.m[4 * r + j] * m[4 * j + k];
      c.m[4 * r + k] = sum;
    }
  }
  return c;
}
