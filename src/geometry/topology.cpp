#include <algorithm>
#include <cstdint>

#include "geometry/drivers.hpp"
#include "geometry/topology_kernels.hpp"

namespace pnm {
namespace {

// Orders like (a, b) compared as signed pairs: a in the high half, b with its sign bit
// flipped in the low half, so one 64-bit sort and unique replace a pair sort.
std::uint64_t pairKey(int a, int b) {
  return (std::uint64_t(std::uint32_t(a) ^ 0x80000000u) << 32) |
         std::uint64_t(std::uint32_t(b) ^ 0x80000000u);
}

int highLabel(std::uint64_t key) { return int(std::uint32_t(key >> 32) ^ 0x80000000u); }
int lowLabel(std::uint64_t key) { return int(std::uint32_t(key) ^ 0x80000000u); }

}  // namespace

std::vector<int> extractTopologyView(const IntView& labels, std::array<int, 3> dims,
                                     Periodic periodic) {
  const GridGeo g = makeGrid(dims, periodic);
  const Index capacity = 3 * g.size();
  IntView pairs("pairs", 2 * capacity);
  Kokkos::View<Index, Kokkos::HostSpace> count("cnt");
  Kokkos::deep_copy(count, Index(0));

  const Exec exec;
  kernels::boundaryPairs(exec, g, labels, pairs, count, capacity);
  exec.fence();

  const Index m = std::min(count(), capacity);
  std::vector<std::uint64_t> keys(static_cast<std::size_t>(m));
  for (Index s = 0; s < m; ++s) keys[s] = pairKey(pairs(2 * s), pairs(2 * s + 1));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  std::vector<int> result(2 * keys.size());
  for (std::size_t r = 0; r < keys.size(); ++r) {
    result[2 * r] = highLabel(keys[r]);
    result[2 * r + 1] = lowLabel(keys[r]);
  }
  return result;
}

}  // namespace pnm
