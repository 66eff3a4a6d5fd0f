#pragma once
// Label adjacency: every voxel compares its label with its +x, +y and +z neighbours, so
// each face of the periodic grid is seen exactly once, and appends (min, max) for every
// pair of different labels through a bounded append. Slot positions are 64-bit, so the
// buffer of 3 pairs per voxel is addressable on grids of any size.

#include "geometry/grid.hpp"

namespace pnm::kernels {

template <class Geo, class LabelView, class PairView, class Counter>
void boundaryPairs(const Exec& exec, const Geo& geo, const LabelView& labels,
                   const PairView& pairs, const Counter& counter, Index capacity) {
  const Geo g = geo;
  Kokkos::parallel_for(
      "pnm::boundary_pairs", gridPolicy(exec, g), KOKKOS_LAMBDA(int i, int j, int k) {
        const int x = i + g.shift, y = j + g.shift, z = k + g.shift;
        const int a = labels(g.index(x, y, z));
        const Index next[3] = {g.index(x + 1, y, z), g.index(x, y + 1, z), g.index(x, y, z + 1)};
        for (const Index q : next) {
          const int b = labels(q);
          if (b == a) continue;
          const Index s = Kokkos::atomic_fetch_add(&counter(), Index(1));
          if (s >= capacity) continue;
          pairs(2 * s) = a < b ? a : b;
          pairs(2 * s + 1) = a < b ? b : a;
        }
      });
}

}  // namespace pnm::kernels
