#pragma once
// Where the unknowns of one multigrid level live: packed by cell, over the cells that hold
// any, so that every vector of the solver is a fraction of the grid's size and every kernel
// visits the pore space only.
//
// A level's cells are extended by one layer along each non-periodic axis: cell (x, y, z)
// owns the velocities through its -x, -y and -z faces and its pressure, so along a
// non-periodic axis the +box face of the last cell belongs to a cell of that extra layer (a
// "virtual" cell, which has no pressure). A cell that owns an open face or has a pressure
// gets a packed number k, and its four unknowns are entries 4k (u), 4k + 1 (v), 4k + 2 (w)
// and 4k + 3 (p) of every vector of the level; an unknown that does not exist (a closed
// face of a pore cell, the pressure of a virtual cell) holds 0 in every vector. Every
// per-cell array has one cell more, the absent cell, number `count`, which holds 0 in
// every vector and every coefficient: a kernel reads it for a cell that is not numbered,
// so that it reads without testing. On the
// finest level the numbered cells are the pore cells and the virtual cells of open outlet
// faces, so one lookup finds all of a cell's unknowns and no bit of the solid is touched.
//
// Kernels walk rows along x. Rows of one colour (CellMap::rowColour) are three or more rows
// apart along y or z, farther than any kernel of stokes/level_kernels.hpp reads from the
// cells it writes, so the rows of one colour are swept in parallel and the cells of a row in
// order, and the results do not depend on the thread count.

#include <Kokkos_Core.hpp>

#include <cstdint>
#include <vector>

#include "stokes/mac_grid.hpp"

namespace pnm::stokes {

using NumberView = Kokkos::View<std::int32_t*, Kokkos::HostSpace>;
using VectorView = Kokkos::View<float*, Kokkos::HostSpace>;

struct CellMap {
  MacGrid grid;
  int ext[3];           // extended extents: n, or n + 1 along a non-periodic axis
  NumberView number;    // per extended cell, x fastest: packed number, or -1
  Index count = 0;      // numbered cells; the absent cell is number count

  std::size_t slots() const { return std::size_t(4 * (count + 1)); }  // entries per vector

  static int extent(const MacGrid& g, int axis) { return g.n[axis] + (g.periodic[axis] ? 0 : 1); }

  KOKKOS_FORCEINLINE_FUNCTION Index cellIndex(int x, int y, int z) const {
    return (Index(z) * ext[1] + y) * ext[0] + x;
  }
  Index cells() const { return Index(ext[0]) * ext[1] * ext[2]; }
  Index rows() const { return Index(ext[1]) * ext[2]; }

  // The numbers of the cells around one row (y, z): rows y - 1 .. y + 2 and z - 1 .. z + 2,
  // x offsets -1 .. +2, wrapped along periodic axes; -1 beyond the extended box.
  struct Frame {
    Index base[4][4];  // [dz + 1][dy + 1]: index of x = 0 in that row, -1 beyond the box
    int ex;
    bool px;
    NumberView number;
    KOKKOS_FORCEINLINE_FUNCTION std::int32_t at(int x, int dx, int dy, int dz) const {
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
      return number(b + xx);
    }
  };

  // The cells at some offsets (-1 .. +2 along each axis) from one cell, looked up once and
  // read by offset: the packed number of each, with the absent cell (see below) for none.
  struct Neighbourhood {
    std::int32_t n[64];
    KOKKOS_FORCEINLINE_FUNCTION static constexpr int slot(int dx, int dy, int dz) {
      return ((dz + 1) * 4 + dy + 1) * 4 + dx + 1;
    }
    template <int DX, int DY, int DZ>
    KOKKOS_FORCEINLINE_FUNCTION std::int32_t at() const {
      static_assert(DX >= -1 && DX <= 2 && DY >= -1 && DY <= 2 && DZ >= -1 && DZ <= 2);
      return n[slot(DX, DY, DZ)];
    }
    template <int DX, int DY, int DZ>
    KOKKOS_FORCEINLINE_FUNCTION void fill(const Frame& f, int x, std::int32_t absent) {
      const std::int32_t j = f.at(x, DX, DY, DZ);
      n[slot(DX, DY, DZ)] = j < 0 ? absent : j;
    }
  };

  KOKKOS_FORCEINLINE_FUNCTION Frame frame(int y, int z) const {
    Frame f;
    f.ex = ext[0];
    f.px = grid.periodic[0];
    f.number = number;
    for (int dz = -1; dz <= 2; ++dz)
      for (int dy = -1; dy <= 2; ++dy) {
        int yy = y + dy, zz = z + dz;
        bool ok = true;
        if (grid.periodic[1]) yy = GridGeo::wrap(yy, grid.n[1]);
        else ok = ok && yy >= 0 && yy < ext[1];
        if (grid.periodic[2]) zz = GridGeo::wrap(zz, grid.n[2]);
        else ok = ok && zz >= 0 && zz < ext[2];
        f.base[dz + 1][dy + 1] = ok ? (Index(zz) * ext[1] + yy) * ext[0] : -1;
      }
    return f;
  }

  // The packed number of extended cell q (any integers: wrapped along periodic axes), or -1.
  KOKKOS_FORCEINLINE_FUNCTION std::int32_t at(const int q[3]) const {
    int c[3];
    for (int a = 0; a < 3; ++a) {
      c[a] = grid.periodic[a] ? GridGeo::wrap(q[a], grid.n[a]) : q[a];
      if (c[a] < 0 || c[a] >= ext[a]) return -1;
    }
    return number(cellIndex(c[0], c[1], c[2]));
  }

  // The colour of coordinate c along an axis of n cells for the row sweeps: c mod 3, and
  // along a periodic axis whose n is no multiple of 3 the last one or two cells a colour of
  // their own (3, 4), so that two rows of one colour are at least 3 apart across the seam.
  KOKKOS_FORCEINLINE_FUNCTION static int axisColour(int c, int n, bool periodic) {
    const int whole = 3 * (n / 3);
    return periodic && c >= whole ? 3 + (c - whole) : c % 3;
  }
  static constexpr int colours = 25;
  KOKKOS_FORCEINLINE_FUNCTION int rowColour(int y, int z) const {
    return axisColour(y, grid.n[1], grid.periodic[1]) +
           5 * axisColour(z, grid.n[2], grid.periodic[2]);
  }
};

// The rows of the level's cells (not the extra layers, which hold no pressure) sorted by
// colour: rows[start[c] .. start[c + 1]) are the rows (z * ny + y) of colour c.
struct RowColours {
  Kokkos::View<std::int32_t*, Kokkos::HostSpace> rows;
  std::vector<Index> start;
};

inline RowColours makeRowColours(const CellMap& map) {
  const MacGrid& g = map.grid;
  std::vector<Index> count(CellMap::colours + 1, 0);
  for (int z = 0; z < g.n[2]; ++z)
    for (int y = 0; y < g.n[1]; ++y) ++count[std::size_t(map.rowColour(y, z)) + 1];
  for (int c = 0; c < CellMap::colours; ++c) count[std::size_t(c) + 1] += count[std::size_t(c)];
  RowColours out;
  out.start = count;
  out.rows = Kokkos::View<std::int32_t*, Kokkos::HostSpace>(
      "stokes::row_colours", std::size_t(Index(g.n[1]) * g.n[2]));
  std::vector<Index> next(count.begin(), count.end() - 1);
  for (int z = 0; z < g.n[2]; ++z)
    for (int y = 0; y < g.n[1]; ++y)
      out.rows(next[std::size_t(map.rowColour(y, z))]++) = std::int32_t(z * g.n[1] + y);
  return out;
}

}  // namespace pnm::stokes
