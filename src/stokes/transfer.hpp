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
#include "stokes/cell_map.hpp"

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
  // The fine cells of coarse cell J of the extended grid, [first, first + count): the extra
  // layer of a non-periodic axis holds the fine extra layer.
  KOKKOS_FORCEINLINE_FUNCTION void children(int J, int& first, int& count) const {
    if (!periodic && J == nc) {
      first = nf;
      count = 1;
    } else {
      first = firstCell(J);
      count = cellCount(J);
    }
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

// The transfer between two levels: the axis maps and both levels' cell maps.
struct Transfer {
  AxisMap axis[3];
  CellMap fine, coarse;
};

// Calls body(q, weight) for every fine a-face q that coarse a-face Q prolongs into (the
// support of Q's column of the prolongation), with its weight.
template <class Body>
KOKKOS_INLINE_FUNCTION void forEachFineFace(const AxisMap m[3], int a, const int Q[3],
                                            const Body& body) {
  const int t1 = (a + 1) % 3, t2 = (a + 2) % 3;
  int normal[3];
  double weight[3];
  int count = 0;
  normal[count] = m[a].onFace(Q[a]);
  weight[count++] = 1.0;
  for (int side = -1; side <= 1; side += 2) {
    int i = normal[0] + side;
    if (m[a].inside(i)) {
      normal[count] = i;
      weight[count++] = 0.5;
    }
  }
  int q[3];
  for (int k = 0; k < count; ++k) {
    q[a] = normal[k];
    for (int j = 0; j < m[t1].cellCount(Q[t1]); ++j) {
      q[t1] = m[t1].firstCell(Q[t1]) + j;
      for (int l = 0; l < m[t2].cellCount(Q[t2]); ++l) {
        q[t2] = m[t2].firstCell(Q[t2]) + l;
        body(q, weight[k]);
      }
    }
  }
}

}  // namespace pnm::stokes
