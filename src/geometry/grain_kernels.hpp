#pragma once
// Solid grains: deep-solid markers, their 26-connected components (joined across the box
// faces of periodic axes only), and the flood of component labels through the rest of the
// solid.
//
// Components are found with a lock-free union-find over the marker voxels. Invariant: a
// marker voxel x holds a parent u <= x, and u == x exactly at roots; non-markers hold -1
// and are never followed. The markers start linked to the smallest marker of their 3x3x3
// block, a forest already (every link goes to a smaller index), so most unions that follow
// find both voxels in one tree. A union finds both roots and hooks the larger under the
// smaller with a compare-and-swap that succeeds only while the larger is still a root;
// when another thread hooked it first, the union starts over from the new roots. So every
// union is done by the end of its call and one pass over the adjacent pairs suffices. Root
// searches halve the path as they go: a voxel that is not a root never becomes one again,
// and a store of its grandparent only moves it closer to its root, so concurrent halvings
// and hooks leave a forest with the same trees. Links only point to smaller indices, so
// the root of a component is its smallest marker voxel, whatever the schedule.
//
// The flood grows every front by one 26-neighbour layer per sweep; a voxel reached by
// several fronts in the same sweep takes the smallest root. A voxel left unlabelled by
// sweep t - 1 has labelled neighbours only from sweep t - 1 (an older one would have
// reached it sooner), so a sweep reads labels tagged with an older sweep than its own and
// ignores those it writes itself: the tags replace a second label buffer and its copy. The
// result does not depend on the thread count or schedule.

#include <cstddef>
#include <limits>

#include "geometry/atomics.hpp"
#include "geometry/grid.hpp"

namespace pnm {

// The root of v's tree, halving the path on the way.
template <class View>
KOKKOS_INLINE_FUNCTION typename View::value_type findRootHalving(const View& parent,
                                                                 typename View::value_type v) {
  for (;;) {
    const auto p = Kokkos::atomic_load(&parent(v));
    if (p == v) return v;
    const auto gp = Kokkos::atomic_load(&parent(p));
    if (gp == p) return p;
    Kokkos::atomic_store(&parent(v), gp);
    v = gp;
  }
}

// Joins the trees of a and b.
template <class View>
KOKKOS_INLINE_FUNCTION void unite(const View& parent, typename View::value_type a,
                                  typename View::value_type b) {
  for (;;) {
    a = findRootHalving(parent, a);
    b = findRootHalving(parent, b);
    if (a == b) return;
    const auto lo = a < b ? a : b, hi = a < b ? b : a;
    if (Kokkos::atomic_compare_exchange(&parent(hi), hi, lo) == hi) return;
  }
}

// Tag of a voxel no flood sweep has labelled.
inline constexpr int unlabelledTag = std::numeric_limits<int>::max();

namespace kernels {

// Unites every marker with the markers among its forward neighbours: the +z layer, then
// the +y row of the centre layer, then +x, one of the two offsets between any 26-adjacent
// pair. Neighbours beyond a non-periodic box face are replaced by voxels of the block.
template <class LabelView>
void cclMergeMarkers(const Exec& exec, const GridGeo& geo, const LabelView& labels) {
  const GridGeo g = geo;
  Kokkos::parallel_for(
      "pnm::merge_markers", rowPolicy(exec, g), KOKKOS_LAMBDA(std::size_t r) {
        const GridGeo::Rows rows = g.rows(Index(r));
        for (int x = 0; x < g.nx; ++x) {
          const int i = int(rows.centre() + x);
          const int a = Kokkos::atomic_load(&labels(i));
          if (a == -1) continue;
          const int xs[3] = {g.xMinus(x), x, g.xPlus(x)};
          const auto join = [&](Index q) {
            const int b = Kokkos::atomic_load(&labels(q));
            if (b == -1 || b == Kokkos::atomic_load(&labels(i))) return;
            unite(labels, i, int(q));
          };
          for (int k = 6; k < 9; ++k)  // dz = +1, every dy
            for (int dx = 0; dx < 3; ++dx) join(rows.at[k] + xs[dx]);
          for (int dx = 0; dx < 3; ++dx) join(rows.at[5] + xs[dx]);  // dz = 0, dy = +1
          join(rows.at[4] + xs[2]);                                   // +x
        }
      });
}

// Replaces every non-negative entry by its root; negative entries stay. With no union
// running, a concurrent halving only swaps a parent for an ancestor. The flood's tags are
// set on the way: 0 for a marker, unlabelledTag for every other voxel.
template <class IdView, class TagView>
void cclFlatten(const Exec& exec, const IdView& ids, const TagView& tags) {
  Kokkos::parallel_for(
      "pnm::flatten", rangePolicy(exec, ids.extent(0)), KOKKOS_LAMBDA(std::size_t i) {
        const int v = Kokkos::atomic_load(&ids(i));
        tags(i) = v < 0 ? unlabelledTag : 0;
        if (v < 0) return;
        Kokkos::atomic_store(&ids(i), findRootHalving(ids, v));
      });
}

// Replaces every non-negative entry of a union-find forest by its root; negative entries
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

// Sweep `sweep` (1, 2, ...) of the flood: every unlabelled voxel with a negative SDF takes
// the smallest label among its neighbours labelled by an earlier sweep (tag < sweep), and
// is tagged with this sweep. Returns whether any voxel was labelled.
template <class SdfView, class LabelView, class TagView>
bool floodSweep(const Exec& exec, const GridGeo& geo, const SdfView& sdf, const LabelView& labels,
                const TagView& tags, int sweep) {
  const GridGeo g = geo;
  int changed = 0;
  Kokkos::parallel_reduce(
      "pnm::flood", rowPolicy(exec, g),
      KOKKOS_LAMBDA(std::size_t r, int& any) {
        const GridGeo::Rows rows = g.rows(Index(r));
        const int current = sweep;
        for (int x = 0; x < g.nx; ++x) {
          const Index c = rows.centre() + x;
          if (!(sdf(c) < 0.0f) || Kokkos::atomic_load(&tags(c)) != unlabelledTag) continue;
          const int xs[3] = {g.xMinus(x), x, g.xPlus(x)};
          // Labels of earlier sweeps are >= 0; the others count as the largest unsigned,
          // through a mask rather than a branch the data would decide.
          unsigned best = ~0u;
          for (int k = 0; k < 9; ++k)
            for (int dx = 0; dx < 3; ++dx) {
              const Index q = rows.at[k] + xs[dx];
              const unsigned earlier = 0u - unsigned(Kokkos::atomic_load(&tags(q)) < current);
              const unsigned v = (unsigned(labels(q)) & earlier) | ~earlier;
              best = v < best ? v : best;
            }
          if (best != ~0u) {
            labels(c) = int(best);
            Kokkos::atomic_store(&tags(c), current);
            any = 1;
          }
        }
      },
      Kokkos::BOr<int>(changed));
  exec.fence();
  return changed != 0;
}

}  // namespace kernels
}  // namespace pnm
