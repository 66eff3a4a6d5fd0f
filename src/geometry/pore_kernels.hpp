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
// peak is kept, in flat-index order, whatever the number of threads.

#include <array>

#include "geometry/grid.hpp"
#include "geometry/pore.hpp"

namespace pnm {

// Centre and radius of the pore at voxel (x, y, z). Weights and sums are float32, summed
// in stencil order (dz outermost, then dy, then dx); a non-positive value weighs nothing,
// and so does NaN, and so does a neighbour beyond a non-periodic box face, which does not
// exist. The 1e-6 guard on the weight sum is absolute, not scale-relative.
template <class SdfView>
KOKKOS_INLINE_FUNCTION Pore refinedPore(const GridGeo& g, const SdfView& sdf, int x, int y, int z,
                                        const std::array<float, 3>& origin,
                                        const std::array<float, 3>& spacing) {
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
  return Pore{(float(x) + ox) * spacing[0] + origin[0], (float(y) + oy) * spacing[1] + origin[1],
              (float(z) + oz) * spacing[2] + origin[2], sdf(b.at(0, 0, 0))};
}

// True when no voxel of the 3x3x3 block around p beats it: a larger value, or an equal
// value at a larger flat index. A neighbour that wraps onto p itself never beats it, and
// neither does a neighbour beyond a non-periodic box face, whose block entry is p itself:
// so this test alone runs over the whole block with constant bounds, which keeps the
// hottest stencil, with its early exit, unrolled.
template <class SdfView>
KOKKOS_INLINE_FUNCTION bool isPeak(const GridGeo& g, const SdfView& sdf, int x, int y, int z) {
  const GridGeo::Block b = g.block(x, y, z);
  const Index p = b.at(0, 0, 0);
  const float gv = sdf(p);
  if (!(gv > 0.0f)) return false;
  for (int dz = -1; dz <= 1; ++dz)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const Index q = b.at(dx, dy, dz);
        if (q == p) continue;
        const float v = sdf(q);
        if (v > gv || (v == gv && q > p)) return false;
      }
  return true;
}

namespace kernels {

// The number of peaks in every x-row; row r holds the voxels of y = r % ny, z = r / ny.
template <class Geo, class SdfView, class CountView>
void countPeaks(const Exec& exec, const Geo& geo, const SdfView& sdf, const CountView& rowPeaks) {
  const Geo g = geo;
  Kokkos::parallel_for(
      "pnm::extract_pores", rangePolicy(exec, std::size_t(g.ny) * std::size_t(g.nz)),
      KOKKOS_LAMBDA(std::size_t r) {
        const int y = int(r % std::size_t(g.ny)) + g.shift;
        const int z = int(r / std::size_t(g.ny)) + g.shift;
        int found = 0;
        for (int i = 0; i < g.nx; ++i) found += isPeak(g, sdf, i + g.shift, y, z) ? 1 : 0;
        rowPeaks(r) = found;
      });
}

// Writes the pores of every row that holds peaks, from the row's first slot on, in x order.
template <class Geo, class SdfView, class CountView, class PoreView>
void writePores(const Exec& exec, const Geo& geo, const SdfView& sdf, const CountView& rowPeaks,
                const CountView& rowSlots, std::array<float, 3> origin,
                std::array<float, 3> spacing, const PoreView& pores) {
  const Geo g = geo;
  Kokkos::parallel_for(
      "pnm::write_pores", rangePolicy(exec, std::size_t(g.ny) * std::size_t(g.nz)),
      KOKKOS_LAMBDA(std::size_t r) {
        if (rowPeaks(r) == 0) return;
        const int y = int(r % std::size_t(g.ny)) + g.shift;
        const int z = int(r / std::size_t(g.ny)) + g.shift;
        Index slot = rowSlots(r);
        for (int i = 0; i < g.nx; ++i) {
          const int x = i + g.shift;
          if (!isPeak(g, sdf, x, y, z)) continue;
          pores(slot++) = refinedPore(g, sdf, GridGeo::wrap(x, g.nx), GridGeo::wrap(y, g.ny),
                                      GridGeo::wrap(z, g.nz), origin, spacing);
        }
      });
}

}  // namespace kernels
}  // namespace pnm
