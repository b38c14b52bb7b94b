/*
 * Cuts a flat face with holes into triangles by clipping ears. The loops are projected to two
 * dimensions, the outer one is turned counter-clockwise and the holes clockwise, and each hole is
 * then joined to the outline by a bridge, which leaves one ring to clip. Through all of this the
 * points are known by their number, outer loop first and then the inner loops in order, so the
 * triangles can be turned to the normal in space at the end. Numbers count from 0 inside and from
 * 1 in the result.
 */
#include "standins/skp_reader/triangulate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace skp_standin {

namespace {

struct P2 {
  double x, y;
};

// Twice the signed area of the triangle o, a, b: positive for a left turn. With o (0,0), a (1,0)
// and b (0,1) it is 1.
double Cross2(const P2& o, const P2& a, const P2& b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

bool Same(const P2& a, const P2& b) { return std::fabs(a.x - b.x) < 1e-12 && std::fabs(a.y - b.y) < 1e-12; }

// Positive when the loop runs counter-clockwise, which decides below whether it is reversed.
double SignedArea(const std::vector<P2>& pts, const std::vector<int>& loop) {
  double area = 0.0;
  for (size_t i = 0; i < loop.size(); ++i) {
    const P2& a = pts[loop[i]];
    const P2& b = pts[loop[(i + 1) % loop.size()]];
    area += a.x * b.y - b.x * a.y;
  }
  return area * 0.5;
}

// Proper crossing of segments ab and cd (touching at an end does not count).
bool SegmentsCross(const P2& a, const P2& b, const P2& c, const P2& d) {
  const double d1 = Cross2(a, b, c), d2 = Cross2(a, b, d), d3 = Cross2(c, d, a), d4 = Cross2(c, d, b);
  return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

// Needs a, b, c counter-clockwise. The small negative limit counts points on the border as inside.
bool InTriangle(const P2& p, const P2& a, const P2& b, const P2& c) {
  const double e = -1e-12;
  return Cross2(a, b, p) >= e && Cross2(b, c, p) >= e && Cross2(c, a, p) >= e;
}

// Joins a hole (clockwise) into the polygon (counter-clockwise) by a bridge
// from the hole's rightmost point to the nearest polygon point it can see.
void JoinHole(const std::vector<P2>& pts, std::vector<int>* polygon, const std::vector<int>& hole,
              const std::vector<std::vector<int>>& other_holes) {
  size_t h = 0;
  for (size_t i = 1; i < hole.size(); ++i) {
    if (pts[hole[i]].x > pts[hole[h]].x) h = i;
  }
  const P2& hp = pts[hole[h]];
  std::vector<size_t> order(polygon->size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto distance = [&](size_t i) {
    const P2& p = pts[(*polygon)[i]];
    return (p.x - hp.x) * (p.x - hp.x) + (p.y - hp.y) * (p.y - hp.y);
  };
  // Nearest first, so the search below can stop at the first point in sight.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return distance(a) < distance(b); });
  // A bridge may cross no edge and pass through no other point: through a
  // point it could run along the inside of a hole.
  auto blocked = [&](const P2& v, const std::vector<int>& loop) {
    for (size_t i = 0; i < loop.size(); ++i) {
      const P2& a = pts[loop[i]];
      const P2& b = pts[loop[(i + 1) % loop.size()]];
      if (SegmentsCross(hp, v, a, b)) return true;
      // Catches a point lying on the bridge itself: the cross product is about zero, with a
      // tolerance that grows with the length, and the dot product is negative only between the
      // ends. For a bridge from (0,0) to (4,0), the point (2,0) gives -4 and blocks, while (6,0)
      // gives 12 and doesn't.
      if (!Same(a, hp) && !Same(a, v) && std::fabs(Cross2(hp, v, a)) < 1e-12 * (1 + (v.x - hp.x) * (v.x - hp.x) + (v.y - hp.y) * (v.y - hp.y)) &&
          (a.x - hp.x) * (a.x - v.x) + (a.y - hp.y) * (a.y - v.y) < 0) {
        return true;
      }
    }
    return false;
  };
  // If no point is in sight, the nearest one is used all the same.
  size_t chosen = order.empty() ? 0 : order[0];
  for (size_t candidate : order) {
    const P2& v = pts[(*polygon)[candidate]];
    bool ok = !blocked(v, *polygon) && !blocked(v, hole);
    for (const auto& other : other_holes) ok = ok && !blocked(v, other);
    if (ok) {
      chosen = candidate;
      break;
    }
  }
  // Walks to the chosen corner, once around the hole and back, so both bridge ends appear twice.
  // Polygon 0 1 2 3 with hole 4 5 6 7, joined from 2 to 5, becomes 0 1 2 5 6 7 4 5 2 3.
  std::vector<int> joined(polygon->begin(), polygon->begin() + static_cast<std::ptrdiff_t>(chosen) + 1);
  for (size_t i = 0; i <= hole.size(); ++i) joined.push_back(hole[(h + i) % hole.size()]);
  joined.push_back((*polygon)[chosen]);
  joined.insert(joined.end(), polygon->begin() + static_cast<std::ptrdiff_t>(chosen) + 1, polygon->end());
  *polygon = joined;
}

}  // namespace

// Sums over all sides (Newell's method), so a concave corner or points in a line do no harm. A
// counter-clockwise square of side 4 in the xy plane sums to (0,0,32), which becomes (0,0,1).
Vec3 LoopNormal(const std::vector<Vec3>& loop) {
  Vec3 n;
  for (size_t i = 0; i < loop.size(); ++i) {
    const Vec3& a = loop[i];
    const Vec3& b = loop[(i + 1) % loop.size()];
    n.x += (a.y - b.y) * (a.z + b.z);
    n.y += (a.z - b.z) * (a.x + b.x);
    n.z += (a.x - b.x) * (a.y + b.y);
  }
  return Normalized(n);
}

Mesh Triangulate(const std::vector<Vec3>& outer, const std::vector<std::vector<Vec3>>& inner, const Vec3& normal) {
  Mesh mesh;
  size_t count = outer.size();
  for (const auto& loop : inner) count += loop.size();
  mesh.points.reserve(count);
  mesh.points = outer;
  // This order must match the numbering in TriangulateLoops, whose triangles refer to these
  // points.
  for (const auto& loop : inner) mesh.points.insert(mesh.points.end(), loop.begin(), loop.end());
  mesh.normals.assign(mesh.points.size(), normal);
  for (const auto& t : TriangulateLoops(outer, inner, normal)) mesh.polygons.push_back({t[0], t[1], t[2]});
  return mesh;
}

std::vector<std::array<int32_t, 3>> TriangulateLoops(const std::vector<Vec3>& outer,
                                                   const std::vector<std::vector<Vec3>>& inner, const Vec3& normal) {
  // Every list sized once: most faces are a few points each, so their
  // allocations would cost more than the clipping.
  std::vector<std::array<int32_t, 3>> polygons;
  if (outer.size() < 3) return polygons;
  size_t count = outer.size();
  for (const auto& loop : inner) count += loop.size();
  // Point i of the loops, numbered outer first, then each inner loop.
  auto point = [&](size_t i) -> const Vec3& {
    if (i < outer.size()) return outer[i];
    i -= outer.size();
    for (const auto& loop : inner) {
      if (i < loop.size()) return loop[i];
      i -= loop.size();
    }
    return outer[0];  // not reached: every number is of a point
  };

  // Project on the plane of the two axes that the normal least points along.
  const double ax = std::fabs(normal.x), ay = std::fabs(normal.y), az = std::fabs(normal.z);
  // Dropping the axis with the largest part of the normal keeps the face from collapsing to a
  // line: a wall facing along y keeps z and x.
  std::vector<P2> pts;
  pts.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const Vec3& p = point(i);
    if (az >= ax && az >= ay) {
      pts.push_back({p.x, p.y});
    } else if (ay >= ax) {
      pts.push_back({p.z, p.x});
    } else {
      pts.push_back({p.y, p.z});
    }
  }

  std::vector<int> polygon;
  polygon.reserve(count + 2 * inner.size());
  for (size_t i = 0; i < outer.size(); ++i) polygon.push_back(static_cast<int>(i));
  if (SignedArea(pts, polygon) < 0) std::reverse(polygon.begin(), polygon.end());

  std::vector<std::vector<int>> holes;
  int next = static_cast<int>(outer.size());
  for (const auto& loop : inner) {
    std::vector<int> hole;
    // The number moves on even for a loop that is then skipped for having under 3 points, or later
    // holes would refer to the wrong points.
    for (size_t i = 0; i < loop.size(); ++i) hole.push_back(next++);
    if (hole.size() < 3) continue;
    if (SignedArea(pts, hole) > 0) std::reverse(hole.begin(), hole.end());
    holes.push_back(hole);
  }
  // The hole reaching furthest right is joined first, and later ones may then bridge to it as part
  // of the polygon.
  std::sort(holes.begin(), holes.end(), [&](const std::vector<int>& a, const std::vector<int>& b) {
    auto right = [&](const std::vector<int>& h) {
      double x = pts[h[0]].x;
      for (int i : h) x = std::max(x, pts[i].x);
      return x;
    };
    return right(a) > right(b);
  });
  for (size_t i = 0; i < holes.size(); ++i) {
    std::vector<std::vector<int>> rest(holes.begin() + static_cast<std::ptrdiff_t>(i) + 1, holes.end());
    JoinHole(pts, &polygon, holes[i], rest);
  }

  auto emit = [&](int a, int b, int c) {
    const Vec3& pa = point(static_cast<size_t>(a));
    const Vec3 tn = Cross(point(static_cast<size_t>(b)) - pa, point(static_cast<size_t>(c)) - pa);
    // The ring is counter-clockwise only in the projection, which may be the reverse of the
    // direction around the normal, so the turn is settled here in space.
    if (Dot(tn, normal) < 0) std::swap(b, c);
    polygons.push_back({a + 1, b + 1, c + 1});
  };

  polygons.reserve(polygon.size() > 2 ? polygon.size() - 2 : 0);
  std::vector<int> ring = std::move(polygon);
  size_t guard = 0;
  while (ring.size() > 3 && guard < ring.size()) {
    bool clipped = false;
    for (size_t i = 0; i < ring.size(); ++i) {
      const size_t ip = (i + ring.size() - 1) % ring.size(), in = (i + 1) % ring.size();
      const P2 &a = pts[ring[ip]], &b = pts[ring[i]], &c = pts[ring[in]];
      if (Cross2(a, b, c) <= 1e-12) continue;  // reflex or flat
      bool ear = true;
      for (size_t j = 0; j < ring.size() && ear; ++j) {
        if (j == ip || j == i || j == in) continue;
        const P2& p = pts[ring[j]];
        // Bridge ends stand in the ring twice. The copy of a corner lies on the triangle's border
        // and would otherwise forbid the ear.
        if (Same(p, a) || Same(p, b) || Same(p, c)) continue;
        if (InTriangle(p, a, b, c)) ear = false;
      }
      if (!ear) continue;
      emit(ring[ip], ring[i], ring[in]);
      ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(i));
      clipped = true;
      // The positions have shifted after the removal, so the search starts again on the shorter
      // ring.
      break;
    }
    // A loop that has no ear left (degenerate input) is finished as a fan.
    guard = clipped ? 0 : guard + 1;
    if (!clipped) {
      // A ring of 5 gives 3 triangles here, as clipping would. Emptying it afterwards ends the
      // loop and keeps the last step from adding another.
      for (size_t i = 1; i + 1 < ring.size(); ++i) emit(ring[0], ring[i], ring[i + 1]);
      ring.clear();
    }
  }
  if (ring.size() == 3) emit(ring[0], ring[1], ring[2]);
  return polygons;
}

}  // namespace skp_standin
