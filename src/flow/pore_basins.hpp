#pragma once
// The pore of every basin of the watershed segmentation, shared by the network drivers:
// the refined centre and radius at the voxel that keys the basin (its peak), the anchor
// (the peak voxel's position, to which throat offsets are referred), and the basin's
// voxel count and the box faces it reaches.

#include <array>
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

// d cells along an axis of extent n, taken on a periodic axis at its image in [-n/2, n/2).
KOKKOS_INLINE_FUNCTION std::int64_t cellOffset(int d, int n, bool periodic) {
  if (!periodic) return d;
  const int r = GridGeo::wrap(d, n);
  return 2 * r >= n ? r - n : r;
}

}  // namespace pnm
