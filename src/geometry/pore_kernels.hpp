#pragma once
// Pore detection: a pore is a voxel with a positive SDF that is a strict maximum over its
// 26 neighbours (fewer at the box faces of a non-periodic axis), ties between equal values
// going to the higher flat index. Its centre is refined below the voxel size by the
// squared-SDF-weighted mean offset of the 3x3x3 block, restricted to the voxels that exist;
// its radius is the SDF value at the peak.
//
// Detection counts first and fills second: one pass counts the peaks of every x-row of the
// grid, a prefix scan over the rows gives each row the slot of its first peak, and a second
// pass over the rows that hold peaks writes their records from there, in x order. Every
// peak is kept, in flat-index order, whatever the number of threads. A peak is a voxel that
// the steepest-ascent step of the basin walk leaves in place, so the segmentation, which
// computes that step anyway, finds the pores in its move map.

#include <array>
#include <cstdint>
#include <vector>

#include "geometry/basin_kernels.hpp"
#include "geometry/grid.hpp"
#include "geometry/pore.hpp"

namespace pnm {

// Centre and radius of the pore at voxel (x, y, z). Weights and sums are float32, summed
// in stencil order (dz outermost, then dy, then dx); a non-positive value weighs nothing,
// and so does NaN, and so does a neighbour beyond a non-periodic box face, which does not
// exist. The 1e-6 guard on the weight sum is absolute, not scale-relative. A grid that is a
// block of a larger one gives the block's offset in it (x, y, z): the centre is placed at the
// voxel's position in the larger grid.
template <class SdfView>
KOKKOS_INLINE_FUNCTION Pore refinedPore(const GridGeo& g, const SdfView& sdf, int x, int y, int z,
                                        const std::array<float, 3>& origin,
                                        const std::array<float, 3>& spacing,
                                        const std::array<Index, 3>& offset = {0, 0, 0}) {
  const GridGeo::Block b = g.block(x, y, z);
  float sw = 0.0f, sx = 0.0f, sy = 0.0f, sz = 0.0f;
  for (int dz = b.lo[2]; dz <= b.hi[2]; ++dz)
    for (int dy = b.lo[1]; dy <= b.hi[1]; ++dy)
      for (int dx = b.lo[0]; dx <= b.hi[0]; ++dx) {
        const float v = sdf(b.at(dx, dy, dz));
        const float w = v > 0.0f ? v * v : 0.0f;
        sw += w;
        sx += w * float(dx);
        sy += w * float(dy);
        sz += w * float(dz);
      }
  float ox = 0.0f, oy = 0.0f, oz = 0.0f;
  if (sw > 1e-6f) {
    ox = sx / sw;
    oy = sy / sw;
    oz = sz / sw;
  }
  return Pore{(float(x + offset[0]) + ox) * spacing[0] + origin[0],
              (float(y + offset[1]) + oy) * spacing[1] + origin[1],
              (float(z + offset[2]) + oz) * spacing[2] + origin[2], sdf(b.at(0, 0, 0))};
}

// Peaks found by the SDF's own block maxima: a voxel with a positive SDF that is the best
// of its block under the steepest-ascent order (a larger value, or an equal value at a
// larger flat index, beats a voxel). A neighbour that wraps onto the voxel itself never
// beats it, and neither does a neighbour beyond a non-periodic box face, which the row
// stencil replaces by a voxel of the block.
struct SummitPeaks {
  GridGeo g;
  SdfView sdf;
  template <class Visit>
  KOKKOS_INLINE_FUNCTION void forPeaks(const GridGeo::Rows& rows, const Visit& visit) const {
    const Index base = rows.centre();
    const SdfView& values = sdf;
    forRowSummits(g, values, rows, [&](int x, std::uint64_t summit) {
      if (summitIndex(summit) == int(base + x) && values(base + x) > 0.0f) visit(x);
    });
  }
};

// Peaks read from a move map of the walk: the fixed points with a positive SDF.
struct FixedPointPeaks {
  SdfView sdf;
  IntView next;
  int nx;
  template <class Visit>
  KOKKOS_INLINE_FUNCTION void forPeaks(const GridGeo::Rows& rows, const Visit& visit) const {
    const Index base = rows.centre();
    for (int x = 0; x < nx; ++x)
      if (next(base + x) == int(base + x) && sdf(base + x) > 0.0f) visit(x);
  }
};

namespace kernels {

// The number of peaks in every row.
template <class Peaks, class CountView>
void countPeaks(const Exec& exec, const GridGeo& geo, const Peaks& peaks, const CountView& rowPeaks) {
  const GridGeo g = geo;
  Kokkos::parallel_for(
      "pnm::extract_pores", rowPolicy(exec, g), KOKKOS_LAMBDA(std::size_t r) {
        int found = 0;
        peaks.forPeaks(g.rows(Index(r)), [&](int) { ++found; });
        rowPeaks(r) = found;
      });
}

// Writes the pores of every row that holds peaks, from the row's first slot on, in x order.
template <class Peaks, class CountView, class PoreView>
void writePores(const Exec& exec, const GridGeo& geo, const Peaks& peaks, const SdfView& sdf,
                const CountView& rowPeaks, const CountView& rowSlots,
                std::array<float, 3> origin, std::array<float, 3> spacing, const PoreView& pores) {
  const GridGeo g = geo;
  Kokkos::parallel_for(
      "pnm::write_pores", rowPolicy(exec, g), KOKKOS_LAMBDA(std::size_t r) {
        if (rowPeaks(r) == 0) return;
        const GridGeo::Rows rows = g.rows(Index(r));
        Index slot = rowSlots(r);
        peaks.forPeaks(rows, [&](int x) {
          pores(slot++) = refinedPore(g, sdf, x, rows.y, rows.z, origin, spacing);
        });
      });
}

}  // namespace kernels

// Every peak's pore, in flat-index order: a count per row, a scan, and a fill.
template <class Peaks>
std::vector<Pore> listPores(const Exec& exec, const GridGeo& g, const Peaks& peaks,
                            const SdfView& sdf, std::array<float, 3> origin,
                            std::array<float, 3> spacing) {
  const std::size_t rows = std::size_t(g.rowCount());
  const IntView rowPeaks = uninitialized<int>("rowPeaks", rows);
  const IntView rowSlots = uninitialized<int>("rowSlots", rows);
  kernels::countPeaks(exec, g, peaks, rowPeaks);
  exec.fence();
  kernels::exclusiveScan(exec, "pnm::pore_slots", rows, rowPeaks, rowSlots);
  exec.fence();
  const Index count = rows == 0 ? 0 : Index(rowSlots(rows - 1)) + rowPeaks(rows - 1);
  std::vector<Pore> pores(static_cast<std::size_t>(count));
  const Kokkos::View<Pore*, Kokkos::HostSpace, Kokkos::MemoryUnmanaged> out(pores.data(), pores.size());
  kernels::writePores(exec, g, peaks, sdf, rowPeaks, rowSlots, origin, spacing, out);
  exec.fence();
  return pores;
}

}  // namespace pnm
