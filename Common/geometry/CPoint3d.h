// A point or vector of three doubles, shared by the export and the scene
// conversion. Building one from a reader point is the exporter's business;
// this type knows nothing of the model reader.
#pragma once
#include <cmath>

class CPoint3d {
 public:
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;

  CPoint3d() = default;
  CPoint3d(double x_value, double y_value, double z_value) : x(x_value), y(y_value), z(z_value) {}

  // (-x, -y, -z).
  CPoint3d Negate() const { return CPoint3d(-x, -y, -z); }

  // True when any component compares unequal; a component that is not a
  // number never compares equal, so it counts as a difference.
  bool Differs(const CPoint3d& other) const { return !(x == other.x) || !(y == other.y) || !(z == other.z); }

  // result := a x b. The operands are read before the result is stored, so
  // the result may be one of them.
  static void CrossProduct(CPoint3d& result, const CPoint3d& a, const CPoint3d& b) {
    const double rx = a.y * b.z - a.z * b.y;
    const double ry = a.z * b.x - a.x * b.z;
    const double rz = a.x * b.y - a.y * b.x;
    result = CPoint3d(rx, ry, rz);
  }

  // Scales the vector to the given length; a zero vector stays unchanged.
  // A vector whose length is not a number is not zero, so it is scaled too.
  void SetLength(double length) {
    const double n = std::sqrt(x * x + y * y + z * z);
    if (n != 0.0) {
      const double factor = length / n;
      x *= factor;
      y *= factor;
      z *= factor;
    }
  }
};
