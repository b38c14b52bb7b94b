// Triangulation of a planar face with holes (ear clipping after joining
// each hole to the outer loop).
#pragma once
#include <vector>

#include "standins/skp_reader/model.h"

namespace skp_standin {

// The loops' points become the mesh's points (outer first, then each inner
// loop, numbered from 1); the triangles turn the way of `normal`. Every point
// gets `normal`.
Mesh Triangulate(const std::vector<Vec3>& outer, const std::vector<std::vector<Vec3>>& inner, const Vec3& normal);
// The same triangles alone, over the loops' points numbered as above.
std::vector<std::array<int32_t, 3>> TriangulateLoops(const std::vector<Vec3>& outer,
                                                   const std::vector<std::vector<Vec3>>& inner, const Vec3& normal);

// The normal of a loop (Newell's method), of unit length; zero for a
// degenerate loop.
Vec3 LoopNormal(const std::vector<Vec3>& loop);

}  // namespace skp_standin
