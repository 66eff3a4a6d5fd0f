#include <algorithm>

#include "geometry/drivers.hpp"
#include "geometry/pore_kernels.hpp"

namespace pnm {

// At most this many pores are returned per call.
constexpr Index maxPoresPerCall = 1'000'000;

std::vector<Pore> detectPoresView(const FloatView& sdf, std::array<int, 3> dims,
                                  std::array<float, 3> origin, std::array<float, 3> spacing,
                                  Periodic periodic) {
  const GridGeo g = makeGrid(dims, periodic);
  // Peaks are never 26-adjacent to each other, so a grid of N voxels cannot hold more than
  // N of them: a buffer of min(N, cap) slots keeps the same slot rule with less memory.
  const Index capacity = std::max<Index>(1, std::min(g.size(), maxPoresPerCall));
  Kokkos::View<Pore*, Kokkos::HostSpace> pores("pores", capacity);
  CounterView counter("counter");
  Kokkos::deep_copy(counter, 0);

  const Exec exec;
  kernels::detectPores(exec, g, sdf, origin, spacing, pores, counter, int(capacity));
  exec.fence();

  const Index found = std::min<Index>(std::max(counter(), 0), capacity);
  return std::vector<Pore>(pores.data(), pores.data() + found);
}

}  // namespace pnm
