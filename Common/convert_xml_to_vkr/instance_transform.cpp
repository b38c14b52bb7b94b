/*
 * Turns the text of a transform into a matrix and splits that matrix into three scales and a
 * rotation. Parsing comes first: it resets all the state and fills the matrix that decomposition
 * and translation then read. Decomposition writes its normalised columns over the reset rotation,
 * so a column it skips shows the reset values.
 */
#include "Common/convert_xml_to_vkr/instance_transform.h"

#include <cmath>
#include <cstdlib>

namespace {

void reset_matrix(CMatrix44& matrix) {
  for (double& element : matrix.m) element = 0.0;
  matrix.m[0] = matrix.m[5] = matrix.m[10] = 1.0;
}

double column_length(const CMatrix44& matrix, int column) {
  const double a = matrix.m[column];
  const double b = matrix.m[column + 4];
  const double c = matrix.m[column + 8];
  return std::sqrt(a * a + b * b + c * c);
}

// The scale must not be zero, which the callers check first. A negative one also turns the column
// round.
void set_column(CMatrix44& target, const CMatrix44& source, int column, double scale) {
  target.m[column] = source.m[column] / scale;
  target.m[column + 4] = source.m[column + 4] / scale;
  target.m[column + 8] = source.m[column + 8] / scale;
}

}  // namespace

void instance_transform::reset() {
  point_a = CPoint3d();
  point_b = CPoint3d();
  reset_matrix(matrix);
  reset_matrix(second);
  reset_matrix(rotation);
  flag = false;
}

void instance_transform::parse_transform_text(std::string_view text) {
  // Entry k is the element that takes the k-th number. Numbers 1 to 3 go to elements 0, 4 and 8,
  // which column_length reads as column 0; numbers 5 to 7 go to column 1 in the same way.
  static const int kOrder[16] = {0, 4, 8, 3, 1, 5, 9, 7, 2, 6, 10, 11, 12, 13, 14, 15};
  reset();
  const std::string terminated(text);  // strtod reads up to a NUL byte
  const char* cursor = terminated.c_str();
  for (int k = 0; k < 16; ++k) {
    char* end = nullptr;
    const double value = std::strtod(cursor, &end);
    if (end == cursor) break;  // no further number
    matrix.m[kOrder[k]] = value;
    cursor = end;
  }
}

CPoint3d instance_transform::decompose_transform() {
  double sx = column_length(matrix, 0);
  const double sy = column_length(matrix, 1);
  const double sz = column_length(matrix, 2);
  if (sx != 0.0) set_column(rotation, matrix, 0, sx);
  if (sy != 0.0) set_column(rotation, matrix, 1, sy);
  if (sz != 0.0) set_column(rotation, matrix, 2, sz);

  // A right-handed frame has (R0 R1 R2) x (R4 R5 R6) close to (R8 R9 R10);
  // a mirrored one points the other way and the sum nearly cancels.
  CPoint3d cross;
  CPoint3d::CrossProduct(cross, CPoint3d(rotation.m[0], rotation.m[1], rotation.m[2]),
                         CPoint3d(rotation.m[4], rotation.m[5], rotation.m[6]));
  const CPoint3d sum(cross.x + rotation.m[8], cross.y + rotation.m[9], cross.z + rotation.m[10]);
  // For unit axes at right angles the sum has length 2 when right-handed and 0 when mirrored, so 1
  // lies midway. With -2, 1, 1 on the diagonal, R0 is first -2 / 2 = -1 and the sum is 0; sx
  // becomes -2 and R0 becomes -2 / -2 = 1.
  if (std::sqrt(sum.x * sum.x + sum.y * sum.y + sum.z * sum.z) < 1.0) {
    sx = -sx;
    if (sx != 0.0) set_column(rotation, matrix, 0, sx);
  }
  return CPoint3d(sx, sy, sz);
}

CPoint3d instance_transform::get_translation() const { return CPoint3d(matrix.m[12], matrix.m[13], matrix.m[14]); }
