#pragma once
// Solid grains: deep-solid markers, their 26-connected components (joined across the box
// faces of periodic axes only), and the flood of component labels through the rest of the
// solid.
//
// Components are found with a lock-free union-find over the marker voxels (a parallel
// variant of the classic hook-and-compress connected-component labelling). Invariant: a
// marker voxel x holds a parent u <= x, and u == x exactly at roots; non-markers hold -1
// and are never followed. Unions only lower a root's entry, through a compare-and-swap
// minimum, so parent chains strictly decrease and never form a cycle. Parents are read with
// relaxed loads while other threads lower them: a stale value is still an ancestor, so a
// root search ends at a root, and a union missed because of it is redone in the next pass
// (the pass still raises the change flag). Each merge pass is followed by a full flatten.
//
// The flood is Jacobi double-buffered: a sweep reads one label buffer and writes the other,
// so each sweep grows every front by exactly one 26-neighbour layer, and a voxel reached by
// several fronts in the same sweep takes the smallest root. The result does not depend on
// the thread count or schedule.

#include <cstddef>

#include "geometry/atomics.hpp"
#include "geometry/grid.hpp"

namespace pnm::kernels {

template <class Geo, class SdfView, class LabelView>
void initMarkers(const Exec& exec, const Geo& geo, const SdfView& sdf, float threshold,
                 const LabelView& labels) {
  const Geo g = geo;
  Kokkos::parallel_for(
      "pnm::init_markers", gridPolicy(exec, g), KOKKOS_LAMBDA(int x, int y, int z) {
        const Index i = g.index(x + g.shift, y + g.shift, z + g.shift);
        labels(i) = sdf(i) < threshold ? int(i) : -1;
      });
}

// Calls visit(dx, dy, dz) for the forward offsets of a block that exist: one of the two
// offsets between any 26-adjacent pair, 13 inside the box. The +z layer, then the +y row of
// the centre layer, then +x.
template <class Visit>
KOKKOS_INLINE_FUNCTION void forForwardOffsets(const GridGeo::Block& b, const Visit& visit) {
  if (b.hi[2] > 0)
    for (int dy = b.lo[1]; dy <= b.hi[1]; ++dy)
      for (int dx = b.lo[0]; dx <= b.hi[0]; ++dx) visit(dx, dy, 1);
  if (b.hi[1] > 0)
    for (int dx = b.lo[0]; dx <= b.hi[0]; ++dx) visit(dx, 1, 0);
  if (b.hi[0] > 0) visit(1, 0, 0);
}

template <class Geo, class LabelView, class Flag>
void cclMergeMarkers(const Exec& exec, const Geo& geo, const LabelView& labels,
                     const Flag& changed) {
  const Geo g = geo;
  Kokkos::parallel_for(
      "pnm::merge_markers", gridPolicy(exec, g), KOKKOS_LAMBDA(int x, int y, int z) {
        const GridGeo::Block block = g.block(x, y, z);
        const int a = Kokkos::atomic_load(&labels(block.at(0, 0, 0)));
        if (a == -1) return;
        forForwardOffsets(block, [&](int dx, int dy, int dz) {
          const int b = Kokkos::atomic_load(&labels(block.at(dx, dy, dz)));
          if (b == -1 || b == a) return;
          const int ra = findRoot(labels, a);
          const int rb = findRoot(labels, b);
          if (ra == rb) return;
          const int lo = ra < rb ? ra : rb;
          const int hi = ra < rb ? rb : ra;
          atomicLower(&labels(hi), lo);
          Kokkos::atomic_store(&changed(), 1);
        });
      });
}

// Replaces every non-negative entry by the root its parent chain ends at; negative entries
// stay. No union runs concurrently, so a rewrite only swaps a parent for an ancestor.
template <class IdView>
void cclFlatten(const Exec& exec, const IdView& ids, std::size_t n) {
  Kokkos::parallel_for(
      "pnm::flatten", rangePolicy(exec, n), KOKKOS_LAMBDA(std::size_t i) {
        const auto v = Kokkos::atomic_load(&ids(i));
        if (v < 0) return;
        Kokkos::atomic_store(&ids(i), findRoot(ids, v));
      });
}

template <class Geo, class SdfView, class LabelView, class Flag>
void floodSweep(const Exec& exec, const Geo& geo, const SdfView& sdf, const LabelView& labels,
                const LabelView& labelsN, const Flag& changed) {
  const Geo g = geo;
  Kokkos::parallel_for(
      "pnm::flood", gridPolicy(exec, g), KOKKOS_LAMBDA(int i, int j, int k) {
        const int x = i + g.shift, y = j + g.shift, z = k + g.shift;
        const GridGeo::Block b = g.block(x, y, z);
        const Index c = b.at(0, 0, 0);
        if (!(sdf(c) < 0.0f) || labels(c) != -1) return;
        int best = -1;
        for (int dz = b.lo[2]; dz <= b.hi[2]; ++dz)
          for (int dy = b.lo[1]; dy <= b.hi[1]; ++dy)
            for (int dx = b.lo[0]; dx <= b.hi[0]; ++dx) {
              if (dx == 0 && dy == 0 && dz == 0) continue;
              const int v = labels(b.at(dx, dy, dz));
              if (v != -1 && (best == -1 || v < best)) best = v;
            }
        if (best != -1) {
          labelsN(c) = best;
          Kokkos::atomic_store(&changed(), 1);
        }
      });
}

}  // namespace pnm::kernels
