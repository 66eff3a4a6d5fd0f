#pragma once
// A chunk of a large grid as the block kernels see it: the chunk's voxels (the inner box)
// with a one-voxel halo, laid out so that the grid's kernels run on the block unchanged.
//
// Along each axis the block holds the distinct grid coordinates of the chunk and its halo,
// sorted: so the flat order of the block's voxels is their flat order in the grid, and
// every tie that a kernel breaks by flat index is broken as in the grid. Where the halo
// wraps around a periodic axis (the first or last chunk along it), sorting puts the far
// side's layer at the other end of the block, and the block wraps around along that axis:
// every inner voxel then has its true neighbours, and only two halo layers, at the ends of
// the sorted run, meet where the grid does not join them. A chunk that spans a whole axis
// has no halo along it and keeps the axis's periodicity. Kernels therefore read only the
// inner voxels' results; the halo voxels are read as neighbours.

#include <array>
#include <cstdint>
#include <vector>

#include "geometry/grid.hpp"

namespace pnm {

struct ChunkFrame {
  GridGeo grid;                            // the block: its extents and wrap-around axes
  int lo[3], hi[3];                        // the inner box, block coordinates x, y, z
  const std::int64_t* global[3];           // grid coordinate of every block coordinate
  Index dims[3];                           // the grid's extents x, y, z
  bool periodic[3];                        // the grid's periodicity

  KOKKOS_INLINE_FUNCTION bool inner(int x, int y, int z) const {
    return x >= lo[0] && x < hi[0] && y >= lo[1] && y < hi[1] && z >= lo[2] && z < hi[2];
  }
  KOKKOS_INLINE_FUNCTION bool innerRow(int y, int z) const {
    return y >= lo[1] && y < hi[1] && z >= lo[2] && z < hi[2];
  }
  KOKKOS_INLINE_FUNCTION Index globalIndex(int x, int y, int z) const {
    return (global[2][z] * dims[1] + global[1][y]) * dims[0] + global[0][x];
  }
  KOKKOS_INLINE_FUNCTION Index globalIndex(Index i) const {
    const auto c = grid.coords(i);
    return globalIndex(c.x, c.y, c.z);
  }
  // Offset of the inner box in the grid: inner block coordinate c is grid coordinate
  // c + offset (the halo's are not, where it wraps).
  Index offset(int axis) const { return global[axis][lo[axis]] - lo[axis]; }

  // Number of halo voxels, and the rank of halo voxel (x, y, z) among them in flat order.
  Index haloCount() const {
    return grid.size() - Index(hi[0] - lo[0]) * (hi[1] - lo[1]) * (hi[2] - lo[2]);
  }
  KOKKOS_INLINE_FUNCTION Index haloRank(int x, int y, int z) const {
    const Index px = grid.nx, plane = Index(grid.nx) * grid.ny;
    const Index hx = hi[0] - lo[0], hy = hi[1] - lo[1], hz = hi[2] - lo[2];
    const Index ringPlane = plane - hx * hy, ringRow = px - hx;
    const auto before = [](Index c, Index l, Index h, Index full, Index ring) {
      const Index inside = c < l ? 0 : (c < h ? c - l : h - l);
      const Index outside = c - inside;
      return outside * full + inside * ring;
    };
    Index rank = before(z, lo[2], hi[2], plane, ringPlane);
    if (z < lo[2] || z >= hi[2]) return rank + Index(y) * px + x;
    rank += before(y, lo[1], hi[1], px, ringRow);
    if (y < lo[1] || y >= hi[1]) return rank + x;
    return rank + (x < lo[0] ? x : x - hx);
  }
};

// The frame over a block with the given layout; the coordinate tables stay the caller's.
inline ChunkFrame makeFrame(const std::array<int, 3>& blockDims, const Periodic& blockPeriodic,
                            const std::array<int, 3>& lo, const std::array<int, 3>& hi,
                            const std::array<const std::int64_t*, 3>& global,
                            const std::array<Index, 3>& dims, const Periodic& periodic) {
  ChunkFrame f{makeGrid(blockDims, blockPeriodic), {}, {}, {}, {}, {}};
  for (int a = 0; a < 3; ++a) {
    f.lo[a] = lo[a];
    f.hi[a] = hi[a];
    f.global[a] = global[a];
    f.dims[a] = dims[a];
    f.periodic[a] = periodic[a];
  }
  return f;
}

}  // namespace pnm
