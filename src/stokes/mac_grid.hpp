#pragma once
// The staggered (MAC) grid of one multigrid level: cell extents, periodicity, and where the
// velocity faces and the cell pressures are stored.
//
// Unknowns: the a-velocity (a = 0, 1, 2 for x, y, z) on the -a face of every cell, and the
// pressure at every cell. Along a non-periodic axis the a-velocity has one face more, the
// +a box face of the last cell, so its field has n + 1 entries along a (face i lies between
// cells i - 1 and i); along a periodic axis face n is face 0. Every field is flat with x
// fastest, as the NumPy arrays the solver returns.
//
// The velocity stencils of every level fit one 15-point pattern per face: the face itself,
// its two neighbours along a, and for each offset -1, 0, +1 along a the four one-step
// neighbours along the two other axes. Galerkin coarsening with the transfers of
// stokes/transfer.hpp maps that pattern onto itself, so every level stores the same shape.

#include <Kokkos_Core.hpp>

#include <array>
#include <cstdint>

#include "geometry/grid.hpp"

namespace pnm::stokes {

inline constexpr int stencilSize = 15;

// Offsets (along a, along the next axis, along the one after) of each stencil slot.
struct SlotOffset {
  int n, t1, t2;
};

inline constexpr SlotOffset slotOffsets[stencilSize] = {
    {0, 0, 0},   {-1, 0, 0}, {1, 0, 0},                                          // self, along
    {-1, -1, 0}, {-1, 1, 0}, {-1, 0, -1}, {-1, 0, 1},                            // one back
    {0, -1, 0},  {0, 1, 0},  {0, 0, -1},  {0, 0, 1},                             // across
    {1, -1, 0},  {1, 1, 0},  {1, 0, -1},  {1, 0, 1}};                            // one on

KOKKOS_FORCEINLINE_FUNCTION SlotOffset slotOffset(int s) { return slotOffsets[s]; }

// The slot of an offset, or -1 when it is not in the pattern.
KOKKOS_FORCEINLINE_FUNCTION int slotOf(int dn, int dt1, int dt2) {
  if (dt1 == 0 && dt2 == 0) return dn == 0 ? 0 : dn < 0 ? 1 : 2;
  if (dt1 != 0 && dt2 != 0) return -1;
  const int k = dt1 == -1 ? 0 : dt1 == 1 ? 1 : dt2 == -1 ? 2 : 3;
  return 3 + (dn + 1) * 4 + k;
}

struct MacGrid {
  int n[3];           // cells along x, y, z
  bool periodic[3];

  // Extent of the a-field along `axis`.
  KOKKOS_FORCEINLINE_FUNCTION int extent(int a, int axis) const {
    return n[axis] + ((axis == a && !periodic[a]) ? 1 : 0);
  }
  KOKKOS_FORCEINLINE_FUNCTION Index faceIndex(int a, const int q[3]) const {
    return (Index(q[2]) * extent(a, 1) + q[1]) * extent(a, 0) + q[0];
  }
  KOKKOS_FORCEINLINE_FUNCTION Index cellIndex(int x, int y, int z) const {
    return (Index(z) * n[1] + y) * n[0] + x;
  }
  Index faces(int a) const { return Index(extent(a, 0)) * extent(a, 1) * extent(a, 2); }
  Index cells() const { return Index(n[0]) * n[1] * n[2]; }
  Index size(int c) const { return c < 3 ? faces(c) : cells(); }
  // Rows (lines along x) of component c: the a-fields for c = a < 3, the cells for c = 3.
  Index rows(int c) const {
    return c < 3 ? Index(extent(c, 1)) * extent(c, 2) : Index(n[1]) * n[2];
  }
  int rowLength(int c) const { return c < 3 ? extent(c, 0) : n[0]; }

  // The flat indices around one row (y, z) of component c (a < 3: the a-field, 3: the
  // cells), for neighbour lookups along the row without divisions.
  struct RowFrame {
    Index base[3][3];  // [dz + 1][dy + 1]: index of x = 0 in that row, -1 beyond the box
    int ex;
    bool px;
    // The entry at x + dx of the row (dy, dz), or -1 beyond the box.
    KOKKOS_FORCEINLINE_FUNCTION Index at(int x, int dx, int dy, int dz) const {
      const Index b = base[dz + 1][dy + 1];
      if (b < 0) return -1;
      int xx = x + dx;
      if (xx < 0) {
        if (!px) return -1;
        xx += ex;
      } else if (xx >= ex) {
        if (!px) return -1;
        xx -= ex;
      }
      return b + xx;
    }
  };

  KOKKOS_FORCEINLINE_FUNCTION RowFrame rowFrame(int c, int y, int z) const {
    const int ex = c < 3 ? extent(c, 0) : n[0];
    const int ey = c < 3 ? extent(c, 1) : n[1];
    const int ez = c < 3 ? extent(c, 2) : n[2];
    RowFrame f;
    f.ex = ex;
    f.px = periodic[0];
    for (int dz = -1; dz <= 1; ++dz)
      for (int dy = -1; dy <= 1; ++dy) {
        int yy = y + dy, zz = z + dz;
        bool ok = true;
        if (periodic[1]) yy = GridGeo::wrap(yy, n[1]);
        else ok = ok && yy >= 0 && yy < ey;
        if (periodic[2]) zz = GridGeo::wrap(zz, n[2]);
        else ok = ok && zz >= 0 && zz < ez;
        f.base[dz + 1][dy + 1] = ok ? (Index(zz) * ey + yy) * ex : -1;
      }
    return f;
  }

  // Moves coordinate q[axis] of an a-face (a = 3: a cell) by d; false when that leaves the
  // box along a non-periodic axis.
  KOKKOS_FORCEINLINE_FUNCTION bool step(int a, int q[3], int axis, int d) const {
    const int m = a < 3 ? extent(a, axis) : n[axis];
    int c = q[axis] + d;
    if (periodic[axis]) {
      c = GridGeo::wrap(c, n[axis]);
    } else if (c < 0 || c >= m) {
      return false;
    }
    q[axis] = c;
    return true;
  }

  // The a-face at stencil slot s of face q; false when it lies beyond the box.
  KOKKOS_FORCEINLINE_FUNCTION bool neighbour(int a, const int q[3], int s, int out[3]) const {
    const SlotOffset o = slotOffset(s);
    out[0] = q[0];
    out[1] = q[1];
    out[2] = q[2];
    return step(a, out, a, o.n) && step(a, out, (a + 1) % 3, o.t1) &&
           step(a, out, (a + 2) % 3, o.t2);
  }
};

// A field per component: the three face velocities and the cell pressure.
template <class T>
struct Fields {
  Kokkos::View<T*, Kokkos::HostSpace> c[4];
};

template <class T>
Fields<T> makeFields(const std::string& label, const MacGrid& g) {
  Fields<T> f;
  const char* names[4] = {"/u", "/v", "/w", "/p"};
  for (int c = 0; c < 4; ++c)
    f.c[c] = Kokkos::View<T*, Kokkos::HostSpace>(label + names[c], std::size_t(g.size(c)));
  return f;
}

}  // namespace pnm::stokes
