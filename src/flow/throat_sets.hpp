#pragma once
// Throats by pair and image, summed in per-slot hash tables.
//
// Each work item is one row of cells. For every face between the cell and its +x, +y or +z
// neighbour whose labels are two different basins it takes the pair, the copy of the
// higher basin that the face reaches (faceImage) and the SDF at the face centre, and adds
// the face to the entry of (pair, image) in the table of its slot: one more face across its
// axis, and the larger radius. The slot comes from a unique token and serves one work item
// at a time, so its table needs no atomics; a face that repeats the entry of the face
// before it along the row, on the same axis, skips the probe. A table that grows past half
// its capacity stops taking faces and raises the overflow flag, and the caller runs the
// pass again with larger tables. The host then merges the tables' entries per (pair,
// image): face counts add up and radii take the maximum, both exact, so the throats do not
// depend on the thread count nor on which slot saw which face, nor on how the cells were
// split among calls: a chunked extraction runs the pass on blocks of the grid (CellFrame)
// and merges their entries the same way.

#include <Kokkos_Core.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "flow/face_geometry.hpp"
#include "geometry/grid.hpp"

namespace pnm {

// One throat as a slot's table holds it; a zero pair marks an empty entry (basin ids start
// at 1, so no pair has key 0).
struct ThroatEntry {
  std::uint64_t pair = 0;             // pairKey(a, b)
  std::int64_t faces[3] = {0, 0, 0};  // faces across x, y, z
  double radius = 0.0;                // largest face-centre SDF
  int image = 0;                      // imageCode of the copy of b
};

// An image (x, y, z, each -1, 0 or +1) as one number whose order is that of (z, y, x).
KOKKOS_INLINE_FUNCTION int imageCode(const int image[3]) {
  return 9 * (image[2] + 1) + 3 * (image[1] + 1) + (image[0] + 1);
}

// One slot's table: 2^bits entries, linear probing, at most half of them used.
struct ThroatSet {
  ThroatEntry* entries;
  int bits;
  Index* used;

  // The entry of (pair, image), made when new; null when the table is full.
  KOKKOS_INLINE_FUNCTION ThroatEntry* find(std::uint64_t pair, int image) const {
    const std::uint64_t mask = (std::uint64_t(1) << bits) - 1;
    std::uint64_t h =
        ((pair ^ (std::uint64_t(image) << 58)) * 0x9e3779b97f4a7c15ull) >> (64 - bits);
    for (;;) {
      ThroatEntry& e = entries[h];
      if (e.pair == pair && e.image == image) return &e;
      if (e.pair == 0) {
        if (2 * (*used + 1) > (Index(1) << bits)) return nullptr;
        e.pair = pair;
        e.image = image;
        e.radius = std::numeric_limits<double>::lowest();
        ++*used;
        return &e;
      }
      h = (h + 1) & mask;
    }
  }
};

using ThroatTables = Kokkos::View<ThroatEntry**, Kokkos::LayoutRight, Kokkos::HostSpace>;

// The cells a face pass visits, and where the grid it runs on lies in the whole grid: cells
// lo to hi - 1 along each axis (x, y, z) of the pass's grid, whose cell c sits at c + offset
// in a whole grid of extents `dims` and periodicity `periodic`. Face centres, images and
// box faces are those of the whole grid.
struct CellFrame {
  int lo[3], hi[3];
  Index offset[3];
  Index dims[3];
  bool periodic[3];
};

// Every cell of g, which is the whole grid.
inline CellFrame wholeGrid(const GridGeo& g) {
  return {{0, 0, 0}, {g.nx, g.ny, g.nz}, {0, 0, 0}, {g.nx, g.ny, g.nz},
          {g.periodic[0], g.periodic[1], g.periodic[2]}};
}

namespace kernels {

// Returns false when a table overflowed. Along a non-periodic axis the image is 0, and the
// last cell's + neighbour is the cell itself (GridGeo::rows), whose equal label adds nothing.
// The anchors are the basins' peak positions, in the whole grid.
template <class LabelView, class SdfV, class AnchorView>
bool throatTables(const Exec& exec, const GridGeo& geo, const CellFrame& frame,
                  const LabelView& seg, const SdfV& sdf, const AnchorView& ancX,
                  const AnchorView& ancY, const AnchorView& ancZ, std::array<float, 3> origin,
                  std::array<float, 3> spacing, const ThroatTables& tables,
                  const Kokkos::View<Index*, Kokkos::HostSpace>& used, int bits) {
  const GridGeo g = geo;
  const CellFrame f = frame;
  const double o0[3] = {origin[0], origin[1], origin[2]};
  const double h[3] = {spacing[0], spacing[1], spacing[2]};
  const double period[3] = {double(f.dims[0]) * h[0], double(f.dims[1]) * h[1],
                            double(f.dims[2]) * h[2]};
  const int rowsY = f.hi[1] - f.lo[1];
  const std::size_t rowCount = std::size_t(rowsY) * std::size_t(f.hi[2] - f.lo[2]);
  const SlotToken token(exec.space);
  int overflow = 0;
  Kokkos::parallel_reduce(
      "pnm::throat_tables", rangePolicy(exec, rowCount),
      KOKKOS_LAMBDA(std::size_t r, int& full) {
        if (full) return;
        const int y = f.lo[1] + int(r % std::size_t(rowsY)), z = f.lo[2] + int(r / std::size_t(rowsY));
        const GridGeo::Rows rows = g.rows(Index(z) * g.ny + y);
        const int slot = token.acquire();
        const ThroatSet set{&tables(slot, 0), bits, &used(slot)};
        ThroatEntry* last[3] = {nullptr, nullptr, nullptr};
        for (int x = f.lo[0]; x < f.hi[0] && !full; ++x) {
          const Index c = rows.centre() + x;
          const int l0 = seg(c);
          if (l0 <= 0) continue;
          const Index next[3] = {rows.centre() + g.xPlus(x), rows.at[5] + x, rows.at[7] + x};
          const Index coord[3] = {x + f.offset[0], y + f.offset[1], z + f.offset[2]};
          for (int a = 0; a < 3; ++a) {
            const Index n = next[a];
            const int l1 = seg(n);
            if (l1 <= 0 || l1 == l0) continue;
            const int lo = l0 < l1 ? l0 : l1, hi = l0 < l1 ? l1 : l0;
            const double anchorA[3] = {ancX(lo - 1), ancY(lo - 1), ancZ(lo - 1)};
            const double anchorB[3] = {ancX(hi - 1), ancY(hi - 1), ancZ(hi - 1)};
            int image[3] = {0, 0, 0};
            for (int k = 0; k < 3; ++k) {
              if (!f.periodic[k]) continue;
              const double centre = o0[k] + (double(coord[k]) + (k == a ? 0.5 : 0.0)) * h[k];
              image[k] = faceImage(centre - anchorA[k], anchorB[k] - anchorA[k], period[k]);
            }
            const std::uint64_t pair = std::uint64_t(pairKey(l0, l1));
            const int code = imageCode(image);
            ThroatEntry* e = last[a] != nullptr && last[a]->pair == pair && last[a]->image == code
                                 ? last[a]
                                 : set.find(pair, code);
            if (e == nullptr) {
              full = 1;
              break;
            }
            ++e->faces[a];
            const double radius = faceCentreSdf(sdf(c), sdf(n));
            e->radius = radius > e->radius ? radius : e->radius;
            last[a] = e;
          }
        }
        token.release(slot);
      },
      Kokkos::BOr<int>(overflow));
  exec.fence();
  return overflow == 0;
}

}  // namespace kernels

// The entries of every table merged per (pair, image), in that order: face counts add up
// and radii take the maximum.
std::vector<ThroatEntry> mergedThroats(const ThroatTables& tables);

// Runs the pass with tables that start with room for four throats per basin and slot and
// grow four times on each overflow, up to room for every face of the grid (3 per voxel),
// which cannot overflow; returns the merged entries.
template <class LabelView, class SdfV, class AnchorView>
std::vector<ThroatEntry> throatEntries(const Exec& exec, const GridGeo& g, const CellFrame& frame,
                                       const LabelView& seg, const SdfV& sdf,
                                       const AnchorView& ancX, const AnchorView& ancY,
                                       const AnchorView& ancZ, std::array<float, 3> origin,
                                       std::array<float, 3> spacing, std::size_t basins) {
  const auto bitsFor = [](Index entries) {
    int bits = 10;
    while ((Index(1) << bits) < entries) ++bits;
    return bits;
  };
  const int most = bitsFor(2 * 3 * g.size() + 2);
  const std::size_t slots = std::size_t(exec.space.concurrency());
  for (int bits = std::min(bitsFor(8 * Index(basins)), most);; bits = std::min(bits + 2, most)) {
    const ThroatTables tables("ng::throatTables", slots, std::size_t(1) << bits);
    const Kokkos::View<Index*, Kokkos::HostSpace> used("ng::throatTableSizes", slots);
    if (kernels::throatTables(exec, g, frame, seg, sdf, ancX, ancY, ancZ, origin, spacing, tables,
                              used, bits))
      return mergedThroats(tables);
  }
}

}  // namespace pnm
