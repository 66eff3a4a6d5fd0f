#include "geometry/basin_kernels.hpp"
#include "geometry/drivers.hpp"
#include "geometry/pore_kernels.hpp"

namespace pnm {

std::vector<Pore> detectPoresView(const FloatView& sdf, std::array<int, 3> dims,
                                  std::array<float, 3> origin, std::array<float, 3> spacing,
                                  Periodic periodic) {
  const GridGeo g = makeGrid(dims, periodic);
  requireInt32Voxels(g.size());
  const std::size_t rows = std::size_t(g.ny) * std::size_t(g.nz);
  const Exec exec;

  IntView rowPeaks("rowPeaks", rows), rowSlots("rowSlots", rows);
  kernels::countPeaks(exec, g, sdf, rowPeaks);
  exec.fence();
  kernels::exclusiveScan(exec, "pnm::pore_slots", rows, rowPeaks, rowSlots);
  exec.fence();

  const Index count = rows == 0 ? 0 : Index(rowSlots(rows - 1)) + rowPeaks(rows - 1);
  Kokkos::View<Pore*, Kokkos::HostSpace> pores("pores", std::size_t(count));
  kernels::writePores(exec, g, sdf, rowPeaks, rowSlots, origin, spacing, pores);
  exec.fence();
  return std::vector<Pore>(pores.data(), pores.data() + count);
}

}  // namespace pnm
