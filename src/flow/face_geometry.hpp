#pragma once
// What one voxel face between two basins says about the throat it belongs to: its offset
// from a basin's anchor reduced to the nearest periodic image, the copy of the far pore it
// reaches, the key of its pair of basins, and the SDF at its centre.

#include <Kokkos_Core.hpp>

namespace pnm {

// d reduced to the periodic image nearest to zero; halves round away from zero.
KOKKOS_INLINE_FUNCTION double minImage(double d, double period) {
  return d - period * Kokkos::round(d / period);
}

// The same for a displacement of d half cells along a periodic axis of n cells, |d| < 2n:
// the image nearest to zero, halves away from zero (d = n gives -n, d = -n gives n), in
// integers and so exact.
KOKKOS_INLINE_FUNCTION long nearestImageHalfCells(long d, long n) {
  return d >= n ? d - 2 * n : d <= -n ? d + 2 * n : d;
}

// Along one periodic axis of length `period`: the number of periods to add to the position
// of pore b so that it is the copy nearest to the face, seen from pore a. faceOffset is the
// face centre minus a's anchor, anchorDelta b's anchor minus a's. The face is taken at its
// image nearest to a, and b at its copy nearest to that. Since the face is within half a
// period of a and b's anchor within one period less a cell, the image is -1, 0 or +1. 0
// when the period is zero, and whenever rounding has swamped the cell size (an origin some
// 1e7 cells or more from the grid) and the quotient lands outside [-1, 1].
KOKKOS_INLINE_FUNCTION int faceImage(double faceOffset, double anchorDelta, double period) {
  const double image = Kokkos::round((minImage(faceOffset, period) - anchorDelta) / period);
  return Kokkos::fabs(image) <= 1.0 ? int(image) : 0;
}

// The labels p and q of two basins as one key, the lower in the high word: keys order as
// the pairs (a, b), a < b, do.
KOKKOS_INLINE_FUNCTION long pairKey(int p, int q) {
  const long lo = p < q ? p : q;
  const long hi = p < q ? q : p;
  return (lo << 32) | hi;
}

// The SDF at the centre of the face between two voxels: the mean of their values.
KOKKOS_INLINE_FUNCTION double faceCentreSdf(float a, float b) {
  return (double(a) + double(b)) / 2.0;
}

}  // namespace pnm
