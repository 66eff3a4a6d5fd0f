#pragma once
// Smooth measures of the pore-solid interface from voxel faces and edges, with the SDF's
// gradient as the surface normal.
//
// A voxel face across axis a lies between a pore and a solid voxel wherever a line of voxel
// centres along a crosses the surface, so the faces across a count the surface's projection
// on the plane normal to a: N_a h_b h_c ~ integral of |n_a| dA. Weighting each face by |n_a|
// at that face turns the count into sum_a integral of n_a^2 dA = A, the area itself, where a
// plain face count gives 1 to 1.7 times it. The same holds one dimension down for a curve:
// the voxel edges along b on a staircase that follows it count integral of |t_b| ds / h_b,
// t the curve's unit tangent, and weighting each edge by |t_b| gives the curve's length.
//
// Each weight lies in [0, 1] and is summed as a fixed-point integer (FixedPoint units), so
// the sums are exact and independent of the order of the additions, hence of the thread
// count and of how the grid is cut.

#include <Kokkos_Core.hpp>

#include <cstdint>

#include "geometry/grid.hpp"

namespace pnm {

// One unit of weight in the fixed-point sums: 2^24, a resolution of 6e-8 per face, and room
// for 2^39 whole faces in an int64.
inline constexpr double FixedPoint = 16777216.0;

KOKKOS_INLINE_FUNCTION std::int64_t toFixed(double weight) {
  return std::int64_t(weight * FixedPoint + 0.5);
}

// Differences reach this many cells to either side. The SDF of a binary image is a staircase
// near the surface, where one-cell differences see the voxel faces rather than the surface;
// three cells out its level sets are smooth. Spheres of radius 3 to 20 cells then come out
// within 3 %, from an image as from an exact SDF.
inline constexpr int SlopeReach = 3;

// The lowest and highest coordinate along an axis of extent n that a difference centred
// between c and c + offset may reach: `reach` cells beyond each, cut at the box faces of a
// non-periodic axis, and kept to less than one period on a periodic one.
struct SlopeSpan {
  int lo, hi;
};
KOKKOS_FORCEINLINE_FUNCTION SlopeSpan slopeSpan(int c, int offset, int n, bool periodic) {
  int reach = SlopeReach;
  if (periodic) {
    while (reach > 0 && offset + 2 * reach >= n) --reach;
    return {c - reach, c + offset + reach};
  }
  const int lo = c - reach, hi = c + offset + reach;
  return {lo < 0 ? 0 : lo, hi >= n ? n - 1 : hi};
}

// The SDF's derivative along `axis` at voxel (x, y, z) (offset 0) or at the face between it
// and its + neighbour (offset 1), by a difference over up to SlopeReach cells to either
// side; 0 where the axis has no room for one.
template <class SdfV>
KOKKOS_FORCEINLINE_FUNCTION double sdfSlope(const GridGeo& g, const SdfV& sdf, int x, int y, int z,
                                       int axis, int offset, double h) {
  const int n = axis == 0 ? g.nx : axis == 1 ? g.ny : g.nz;
  const int c = axis == 0 ? x : axis == 1 ? y : z;
  const SlopeSpan s = slopeSpan(c, offset, n, g.periodic[axis]);
  if (s.hi <= s.lo || !(h > 0.0)) return 0.0;
  // The span lies within one period of the box: one step wraps it, no division needed.
  const int lo = s.lo < 0 ? s.lo + n : s.lo, hi = s.hi >= n ? s.hi - n : s.hi;
  const Index stride = axis == 0 ? 1 : axis == 1 ? Index(g.nx) : Index(g.nx) * g.ny;
  const Index base = (Index(z) * g.ny + y) * g.nx + x - Index(c) * stride;
  const double below = sdf(base + Index(lo) * stride);
  const double above = sdf(base + Index(hi) * stride);
  return (above - below) / (double(s.hi - s.lo) * h);
}

// |n_a| for the face between voxel (x, y, z) and its + neighbour along a, n the SDF's unit
// gradient there: the difference across the face along a, the mean of the two voxels'
// differences along the other axes (either voxel's alone is biased by the surface's
// curvature, one way on each side). Where the SDF is flat the face gets 2/3, the weight
// that makes a face count of an unknown orientation unbiased on average.
template <class SdfV>
KOKKOS_FORCEINLINE_FUNCTION double surfaceFaceWeight(const GridGeo& g, const SdfV& sdf, int x,
                                                     int y, int z, int a, const double h[3]) {
  const int fx = a == 0 && x + 1 == g.nx ? 0 : x + (a == 0);
  const int fy = a == 1 && y + 1 == g.ny ? 0 : y + (a == 1);
  const int fz = a == 2 && z + 1 == g.nz ? 0 : z + (a == 2);
  double grad[3];
  for (int k = 0; k < 3; ++k)
    grad[k] = k == a ? sdfSlope(g, sdf, x, y, z, k, 1, h[k])
                     : 0.5 * (sdfSlope(g, sdf, x, y, z, k, 0, h[k]) +
                              sdfSlope(g, sdf, fx, fy, fz, k, 0, h[k]));
  const double norm = Kokkos::sqrt(grad[0] * grad[0] + grad[1] * grad[1] + grad[2] * grad[2]);
  if (!(norm > 0.0) || !Kokkos::isfinite(norm)) return 2.0 / 3.0;
  return Kokkos::fabs(grad[a]) / norm;
}

// |t_b| for an edge along b on the line where a throat meets the solid: t is that line's
// unit tangent, across both the SDF's gradient and the throat's normal (the direction from
// one pore to the other). An edge count along b measures the integral of |t_b| ds; so
// weighted, the edges of every axis add up to the line's length, and the edges of the
// steps that a throat's staircase of faces makes along its normal count for little. Where
// the tangent vanishes the edge gets pi/4, the unbiased weight of an edge count of unknown
// orientation in a plane.
KOKKOS_INLINE_FUNCTION double perimeterEdgeWeight(const double grad[3], const double normal[3],
                                                  int b) {
  const double t[3] = {grad[1] * normal[2] - grad[2] * normal[1],
                       grad[2] * normal[0] - grad[0] * normal[2],
                       grad[0] * normal[1] - grad[1] * normal[0]};
  const double norm = Kokkos::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
  if (!(norm > 0.0) || !Kokkos::isfinite(norm)) return 0.7853981633974483;
  return Kokkos::fabs(t[b]) / norm;
}

}  // namespace pnm
