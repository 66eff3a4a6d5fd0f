#pragma once
// Where the MAC fields keep their faces. The a-velocity and the a-openness (a = x, y, z)
// hold face i along a, the face between cells i-1 and i, at position i along a; the other
// two axes are the cell grid's. Along a periodic axis the field has the cell grid's shape
// and face N is face 0. Along a non-periodic axis it has N+1 faces: faces 0 and N are the
// box's own faces, the -a face of the first cell and the +a face of the last.

#include "geometry/grid.hpp"

namespace pnm {

struct MacFaces {
  bool periodic[3];
  Index row[3], plane[3];  // y and z strides of the x-, y- and z-fields

  // The -a face of cell (x, y, z). On a non-periodic axis the coordinate along a may be N,
  // which gives the +a box face of the last cell.
  KOKKOS_INLINE_FUNCTION Index lower(int a, int x, int y, int z) const {
    return Index(z) * plane[a] + Index(y) * row[a] + x;
  }

  // The +a face of cell (x, y, z). On a periodic axis it is the -a face of the neighbour,
  // whose flat cell index is `next`, since the field has the cell grid's shape there.
  KOKKOS_INLINE_FUNCTION Index upper(int a, int x, int y, int z, Index next) const {
    if (periodic[a]) return next;
    return lower(a, x + (a == 0), y + (a == 1), z + (a == 2));
  }
};

// The extents {x, y, z} of the a-field.
inline std::array<int, 3> macFieldDims(const GridGeo& g, int a) {
  std::array<int, 3> dims{g.nx, g.ny, g.nz};
  if (!g.periodic[a]) dims[a] += 1;
  return dims;
}

inline MacFaces macFaces(const GridGeo& g) {
  MacFaces faces{};
  for (int a = 0; a < 3; ++a) {
    const std::array<int, 3> dims = macFieldDims(g, a);
    faces.periodic[a] = g.periodic[a];
    faces.row[a] = dims[0];
    faces.plane[a] = Index(dims[0]) * dims[1];
  }
  return faces;
}

// Column of the box face of axis a (0 = x, 1 = y, 2 = z) on side `plus` in the per-basin
// boundary table, whose columns are -z, +z, -y, +y, -x, +x.
KOKKOS_INLINE_FUNCTION int boxFaceColumn(int a, bool plus) { return 2 * (2 - a) + (plus ? 1 : 0); }

}  // namespace pnm
