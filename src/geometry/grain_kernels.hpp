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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "geometry/atomics.hpp"
#include "geometry/grid.hpp"
#include "geometry/simd.hpp"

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
// A marker whose left neighbour in the row (x - 1, not across the seam) is a marker too
// is already in that neighbour's tree, and so are the forward neighbours the two share,
// in columns x - 1 and x: it only joins those of column x + 1.
template <class LabelView>
void cclMergeMarkers(const Exec& exec, const GridGeo& geo, const LabelView& labels) {
  const GridGeo g = geo;
  Kokkos::parallel_for(
      "pnm::merge_markers", rowPolicy(exec, g), KOKKOS_LAMBDA(std::size_t r) {
        const GridGeo::Rows rows = g.rows(Index(r));
        bool leftIsMarker = false;
        for (int x = 0; x < g.nx; ++x) {
          const int i = int(rows.centre() + x);
          const int a = Kokkos::atomic_load(&labels(i));
          const bool shared = leftIsMarker;
          leftIsMarker = a != -1;
          if (a == -1) continue;
          const int xs[3] = {g.xMinus(x), x, g.xPlus(x)};
          const auto join = [&](Index q) {
            const int b = Kokkos::atomic_load(&labels(q));
            if (b == -1 || b == Kokkos::atomic_load(&labels(i))) return;
            unite(labels, i, int(q));
          };
          for (int k = 6; k < 9; ++k)  // dz = +1, every dy
            for (int dx = shared ? 2 : 0; dx < 3; ++dx) join(rows.at[k] + xs[dx]);
          for (int dx = shared ? 2 : 0; dx < 3; ++dx) join(rows.at[5] + xs[dx]);  // dz = 0, dy = +1
          join(rows.at[4] + xs[2]);                                               // +x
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

// One row of a flood sweep (floodSweep), the voxels from base to base + nx - 1 with the
// neighbour rows `at` (GridGeo::Rows). Returns whether it labelled a voxel. Voxels whose
// three columns need no wrap go eight at once: a group with no voxel to label (pore space,
// or solid labelled already, most of the grid) costs two loads.
PNM_SIMD_CLONES inline bool floodRow(const GridGeo& g, const float* sdf, const Index* at,
                                     int current, int* labels, int* tags) {
  const Index base = at[4];
  bool any = false;
  // Labels of earlier sweeps are >= 0; the others count as the largest unsigned, through a
  // mask rather than a branch the data would decide.
  const auto take = [&](Index c, unsigned best) {
    if (best == ~0u) return;
    labels[c] = int(best);
    std::atomic_ref<int>(tags[c]).store(current, std::memory_order_relaxed);
    any = true;
  };
  const auto voxel = [&](int x) {
    const Index c = base + x;
    if (!(sdf[c] < 0.0f) ||
        std::atomic_ref<int>(tags[c]).load(std::memory_order_relaxed) != unlabelledTag)
      return;
    const int xs[3] = {g.xMinus(x), x, g.xPlus(x)};
    unsigned best = ~0u;
    for (int k = 0; k < 9; ++k)
      for (int dx = 0; dx < 3; ++dx) {
        const Index q = at[k] + xs[dx];
        const int tag = std::atomic_ref<int>(tags[q]).load(std::memory_order_relaxed);
        const unsigned earlier = 0u - unsigned(tag < current);
        const unsigned v = unsigned(labels[q]) | ~earlier;
        best = v < best ? v : best;
      }
    take(c, best);
  };

  // Lane loads are plain loads, and race with the tag stores of other rows (as the scalar
  // label loads do), which only ever write this sweep's tag over unlabelledTag: either
  // value reads as "not earlier", and the label beside it is then ignored. Aligned 4-byte
  // lanes are not torn on the targets this builds for.
  using Ints = Lanes<std::int32_t>;
  using Floats = Lanes<float>;
  constexpr int lanes = laneCount<std::int32_t>;
  voxel(0);
  int x = 1;
  for (; x + lanes < g.nx; x += lanes) {
    const Index c = base + x;
    Floats v;
    Ints tag;
    std::memcpy(&v, sdf + c, sizeof v);
    std::memcpy(&tag, tags + c, sizeof tag);
    const Ints open = (v < 0.0f) & (tag == unlabelledTag);
    bool anyOpen = false;
    for (int j = 0; j < lanes; ++j) anyOpen |= open[j] != 0;
    if (!anyOpen) continue;
    Ints best = ~Ints{};
    for (int k = 0; k < 9; ++k)
      for (int dx = -1; dx <= 1; ++dx) {
        const Index q = at[k] + x + dx;
        Ints neighbourTag, label;
        std::memcpy(&neighbourTag, tags + q, sizeof neighbourTag);
        std::memcpy(&label, labels + q, sizeof label);
        const Ints value = label | ~(neighbourTag < current);
        best = (Lanes<std::uint32_t>)value < (Lanes<std::uint32_t>)best ? value : best;
      }
    for (int j = 0; j < lanes; ++j)
      if (open[j] != 0) take(c + j, unsigned(best[j]));
  }
  for (; x < g.nx; ++x) voxel(x);
  return any;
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
        if (floodRow(g, sdf.data(), rows.at, sweep, labels.data(), tags.data())) any = 1;
      },
      Kokkos::BOr<int>(changed));
  exec.fence();
  return changed != 0;
}

}  // namespace kernels
}  // namespace pnm
