#include <algorithm>
#include <cstdint>

#include "geometry/drivers.hpp"
#include "geometry/topology_kernels.hpp"

namespace pnm {

std::vector<int> extractTopologyView(const ConstIntView& labels, std::array<int, 3> dims,
                                     Periodic periodic) {
  const GridGeo g = makeGrid(dims, periodic);
  const Exec exec;
  const int slots = exec.space.concurrency();
  // Room for a pair per 64 voxels per set to start with, and four times more on each retry,
  // up to room for every face of the grid (3 per voxel), which cannot overflow.
  const auto bitsFor = [](Index entries) {
    int bits = 12;
    while ((Index(1) << bits) < entries) ++bits;
    return bits;
  };
  const int most = bitsFor(2 * 3 * g.size() + 2);
  int bits = std::min(bitsFor(g.size() / 64), most);

  std::vector<std::uint64_t> keys;
  for (;; bits = std::min(bits + 2, most)) {
    const PairTable sets("pairSets", std::size_t(slots), std::size_t(1) << bits);
    const IntView used("pairSetSizes", std::size_t(slots));
    const PairTable recent("recentPairs", std::size_t(slots), std::size_t(1) << recentPairBits);
    if (!kernels::boundaryPairs(exec, g, labels, sets, used, recent, bits)) continue;
    for (int s = 0; s < slots; ++s)
      for (std::size_t e = 0; e < sets.extent(1); ++e)
        if (sets(s, e) != 0) keys.push_back(sets(s, e));
    break;
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  std::vector<int> result(2 * keys.size());
  for (std::size_t r = 0; r < keys.size(); ++r) {
    result[2 * r] = int(std::uint32_t(keys[r] >> 32) ^ 0x80000000u);
    result[2 * r + 1] = int(std::uint32_t(keys[r]) ^ 0x80000000u);
  }
  return result;
}

}  // namespace pnm
