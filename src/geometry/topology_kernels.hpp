#pragma once
// Label adjacency: every voxel compares its label with its +x, +y and +z neighbours, so
// each face between two voxels is seen exactly once (the box faces of a non-periodic axis
// have no voxel beyond them and are no faces here), and appends (min, max) for every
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
        const GridGeo::Block block = g.block(i + g.shift, j + g.shift, k + g.shift);
        const int a = labels(block.at(0, 0, 0));
        const Index next[3] = {block.at(1, 0, 0), block.at(0, 1, 0), block.at(0, 0, 1)};
        for (int axis = 0; axis < 3; ++axis) {
          if (block.hi[axis] == 0) continue;  // no neighbour beyond a non-periodic box face
          const int b = labels(next[axis]);
          if (b == a) continue;
          const Index s = Kokkos::atomic_fetch_add(&counter(), Index(1));
          if (s >= capacity) continue;
          pairs(2 * s) = a < b ? a : b;
          pairs(2 * s + 1) = a < b ? b : a;
        }
      });
}

}  // namespace pnm::kernels
