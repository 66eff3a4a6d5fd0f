#pragma once
// The pore of every basin of the watershed segmentation, shared by the network drivers:
// the refined centre and radius at the voxel that keys the basin (its peak), the anchor
// (the peak voxel's position, to which throat offsets are referred), and the basin's
// voxel count and the box faces it reaches.

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "geometry/grid.hpp"
#include "geometry/pore.hpp"

namespace pnm {

// pores[k], the pore of basin k+1, refined at its key voxel peak[k] (segmentInto's basin
// keys).
std::vector<Pore> basinPores(const Exec& exec, const GridGeo& g, const SdfView& sdf,
                             const IntView& peak, std::array<float, 3> origin,
                             std::array<float, 3> spacing);

struct Anchors {
  std::vector<double> x, y, z;  // peak-voxel positions of the basins
};

Anchors peakAnchors(const GridGeo& g, const IntView& peak, std::array<float, 3> origin,
                    std::array<float, 3> spacing);

// The same from the basins' key voxels given as grid flat indices of a grid of `dims`
// (x, y, z) cells, 64-bit: a grid chunked past 2^31 voxels.
Anchors keyAnchors(const Index* keys, std::size_t basins, const std::array<Index, 3>& dims,
                   std::array<float, 3> origin, std::array<float, 3> spacing);

// The cell (x, y, z) of every basin's peak voxel, one View per axis.
struct PeakCells {
  IntView x, y, z;
};

PeakCells peakCells(const GridGeo& g, const IntView& peak);

struct BasinExtent {
  std::vector<std::int64_t> voxels;  // number of voxels of basin k+1
  // Six flags per basin, columns -z, +z, -y, +y, -x, +x: the basin has a voxel in the
  // first or last layer of cells along that axis.
  std::vector<std::uint8_t> boxFaces;
  // Three sums per basin, x, y, z: the offsets in cells of its voxels from its peak voxel,
  // each taken at its periodic image nearest to the peak (cellOffset).
  std::vector<std::int64_t> offsets;
};

// Every basin's extent; basin k+1's peak voxel is peak[k].
BasinExtent basinExtent(const Exec& exec, const GridGeo& g, const IntView& seg,
                        const IntView& peak);

// Where a pore's pressure is read: p interpolated trilinearly at the pore's centre from
// the eight cells around it, (x0, y0, z0), (x1, y0, z0), (x0, y1, z0), (x1, y1, z0), then
// the same at z1, with the centre's fractions tx, ty, tz between them.
struct PressureStencil {
  Index cell[8];
  double tx, ty, tz;
};

// The stencil of pore `c` of the basin whose peak voxel is `peak`.
KOKKOS_INLINE_FUNCTION PressureStencil pressureStencil(const GridGeo& g, const Pore& c, Index peak,
                                                       const std::array<float, 3>& origin,
                                                       const std::array<float, 3>& spacing) {
  // On an axis of zero cell size every sample sits at the origin, and the fraction is 0/0;
  // with an origin far larger than the cell, rounding can push it far off the grid. The
  // pore then reads the samples of its own peak cell along that axis.
  const auto pc = g.coords(peak);
  const float peakCell[3] = {float(pc.x), float(pc.y), float(pc.z)};
  const auto fraction = [&](float position, int axis) {
    const float f = (position - origin[axis]) / spacing[axis];
    return Kokkos::isfinite(f) && Kokkos::fabs(f) < 1e9f ? f : peakCell[axis];
  };
  const float fx = fraction(c.x, 0), fy = fraction(c.y, 1), fz = fraction(c.z, 2);
  const float flx = std::floor(fx), fly = std::floor(fy), flz = std::floor(fz);
  const int ix = int(flx), iy = int(fly), iz = int(flz);
  // A periodic axis wraps. A non-periodic one has no sample beyond its ends: a centre lies
  // within them (its refinement only weighs voxels in the box), so a sample index beyond an
  // end has weight zero, or a rounding-sized one, and reads the end.
  const auto sample = [&](int i, int axis, int extent) {
    if (g.periodic[axis]) return GridGeo::wrap(i, extent);
    return i < 0 ? 0 : i >= extent ? extent - 1 : i;
  };
  const int xs[2] = {sample(ix, 0, g.nx), sample(ix + 1, 0, g.nx)};
  const int ys[2] = {sample(iy, 1, g.ny), sample(iy + 1, 1, g.ny)};
  const int zs[2] = {sample(iz, 2, g.nz), sample(iz + 1, 2, g.nz)};
  PressureStencil s;
  for (int k = 0; k < 8; ++k) s.cell[k] = g.index(xs[k & 1], ys[(k >> 1) & 1], zs[k >> 2]);
  s.tx = double(fx) - double(flx);
  s.ty = double(fy) - double(fly);
  s.tz = double(fz) - double(flz);
  return s;
}

// The interpolated pressure from p at the stencil's cells, in the stencil's order.
KOKKOS_INLINE_FUNCTION double interpolatedPressure(const PressureStencil& s, const double (&p)[8]) {
  const double tx = s.tx, ty = s.ty, tz = s.tz;
  double sum = 0.0;
  sum += p[0] * (1 - tx) * (1 - ty) * (1 - tz);
  sum += p[1] * tx * (1 - ty) * (1 - tz);
  sum += p[2] * (1 - tx) * ty * (1 - tz);
  sum += p[3] * tx * ty * (1 - tz);
  sum += p[4] * (1 - tx) * (1 - ty) * tz;
  sum += p[5] * tx * (1 - ty) * tz;
  sum += p[6] * (1 - tx) * ty * tz;
  sum += p[7] * tx * ty * tz;
  return sum;
}

// For a grid read chunk by chunk: the stencil cells of every pore (eight each, grid flat
// indices), and the pores' pressures from p at those cells (eight each, in that order),
// computed as the network flow extraction computes them. peaks[k] is pore k's peak voxel.
std::vector<Index> pressureCells(const GridGeo& g, const std::vector<Pore>& pores,
                                 const Index* peaks, std::array<float, 3> origin,
                                 std::array<float, 3> spacing);
std::vector<double> porePressures(const GridGeo& g, const std::vector<Pore>& pores,
                                  const Index* peaks, const double* values,
                                  std::array<float, 3> origin, std::array<float, 3> spacing);

// d cells along an axis of extent n, taken on a periodic axis at its image in [-n/2, n/2).
KOKKOS_INLINE_FUNCTION std::int64_t cellOffset(int d, int n, bool periodic) {
  if (!periodic) return d;
  const int r = GridGeo::wrap(d, n);
  return 2 * r >= n ? r - n : r;
}

}  // namespace pnm
