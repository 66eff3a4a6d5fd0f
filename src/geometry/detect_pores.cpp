/*
 * Lists the pores of an SDF on one execution space: it builds the grid with its periodicity,
 * requires 32-bit voxel indices, and passes SummitPeaks' peaks to listPores.
 */
#include "geometry/drivers.hpp"
#include "geometry/pore_kernels.hpp"

namespace pnm {

std::vector<Pore> detectPoresView(const SdfView& sdf, std::array<int, 3> dims,
                                  std::array<float, 3> origin, std::array<float, 3> spacing,
                                  Periodic periodic) {
  const GridGeo g = makeGrid(dims, periodic);
  requireInt32Voxels(g.size());
  const Exec exec;
  return listPores(exec, g, SummitPeaks{g, sdf}, sdf, origin, spacing);
}

}  // namespace pnm
