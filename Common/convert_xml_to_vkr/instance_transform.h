// A transform line of sixteen numbers, read into a matrix, with its
// translation and its decomposition into scales and a rotation.
#pragma once
#include <string>
#include <string_view>

#include "Common/geometry/CMatrix44.h"
#include "Common/geometry/CPoint3d.h"

struct instance_transform {
  CPoint3d point_a;      // zero after a reset, read by nothing
  CPoint3d point_b;      // zero after a reset, read by nothing
  CMatrix44 matrix;      // M, the parsed transform
  CMatrix44 second;      // set by a reset only
  CMatrix44 rotation;    // R, filled by decompose_transform
  bool flag = false;     // false after a reset, set by nothing

  instance_transform() { reset(); }

  // The two points zero; every matrix all zeros with elements 0, 5 and 10
  // at 1 (element 15 stays 0).
  void reset();

  // Resets, then reads up to sixteen white-space separated numbers into
  // M0, M4, M8, M3, M1, M5, M9, M7, M2, M6, M10, M11, M12, M13, M14, M15;
  // missing numbers keep the reset values.
  void parse_transform_text(std::string_view text);

  // The scales of M's first three columns (the first one negated when the
  // transform mirrors); fills R with the normalised columns.
  CPoint3d decompose_transform();

  // (M12, M13, M14).
  CPoint3d get_translation() const;
};
