#pragma once
// Grid transfers between two multigrid levels, along one axis at a time.
//
// Along an axis that is coarsened, coarse cell J holds fine cells 2J and 2J + 1 (only 2J
// when that is the last fine cell of an odd extent), so any extent coarsens, periodic or
// not. Coarse face I is fine face 2I (the box face n of a non-periodic axis is fine face n).
// The prolongation of a face velocity is the MAC one: a fine face on a coarse face takes its
// value, a fine face inside a coarse cell (an odd one) the mean of the two coarse faces
// along its axis, and across its axis each fine face takes the value of the coarse face it
// lies in. Pressures are constant over a coarse cell. Restrictions are the transposes. So
// the coarse divergence is exactly the summed fine divergence: the interior faces of a
// coarse cell cancel, and a coarse face's divergence weight is the sum of its fine faces'.
// A closed fine face takes nothing: the prolongation writes only open faces.

#include <Kokkos_Core.hpp>

#include "geometry/grid.hpp"

namespace pnm::stokes {

struct AxisMap {
  int nf, nc;      // fine and coarse cells
  bool halved;     // coarsened along this axis
  bool periodic;

  static AxisMap make(int nf, bool periodic, bool halve) {
    return {nf, halve ? (nf + 1) / 2 : nf, halve, periodic};
  }

  // The fine face on coarse face I.
  KOKKOS_FORCEINLINE_FUNCTION int onFace(int I) const {
    if (!halved) return I;
    if (!periodic && I == nc) return nf;
    return 2 * I;
  }

  // Whether fine face i (any integer; wrapped along a periodic axis) lies inside a coarse
  // cell, between its two fine cells.
  KOKKOS_FORCEINLINE_FUNCTION bool inside(int& i) const {
    if (!halved) return false;
    if (periodic) {
      i = GridGeo::wrap(i, nf);
    } else if (i < 1 || i > nf - 1) {
      return false;
    }
    return (i & 1) == 1;
  }

  // The coarse faces a fine face i takes its value from: one with weight 1, or two with
  // weight 1/2. Returns their count.
  KOKKOS_FORCEINLINE_FUNCTION int parents(int i, int& I0, int& I1) const {
    if (!halved) {
      I0 = i;
      return 1;
    }
    if (!periodic && i == nf) {
      I0 = nc;
      return 1;
    }
    I0 = i / 2;
    if ((i & 1) == 0) return 1;
    I1 = I0 + 1;
    if (periodic && I1 == nc) I1 = 0;
    return 2;
  }

  KOKKOS_FORCEINLINE_FUNCTION int parentCell(int j) const { return halved ? j / 2 : j; }
  KOKKOS_FORCEINLINE_FUNCTION int firstCell(int J) const { return halved ? 2 * J : J; }
  KOKKOS_FORCEINLINE_FUNCTION int cellCount(int J) const {
    return halved ? (2 * J + 1 < nf ? 2 : 1) : 1;
  }

  // A difference of coarse coordinates as a stencil offset -1, 0 or +1; 2 when it is none.
  // On a periodic axis of two coarse cells the one neighbour is +1.
  KOKKOS_FORCEINLINE_FUNCTION int offset(int d) const {
    if (!periodic) return (d >= -1 && d <= 1) ? d : 2;
    d = GridGeo::wrap(d, nc);
    if (d == 0) return 0;
    if (d == 1) return 1;
    if (d == nc - 1) return -1;
    return 2;
  }
};

}  // namespace pnm::stokes
