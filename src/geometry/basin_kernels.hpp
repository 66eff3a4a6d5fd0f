#pragma once
// Pore basins: every pore voxel (solid voxels too, for the flow labels) walks by steepest ascent
// over its 26 neighbours (fewer at the box face of a non-periodic axis) until no neighbour
// beats it, at most 512 moves; the voxel where the walk ends keys the basin. The
// relabelling then turns the raw keys (flat indices of walk ends and of grain roots) into
// dense ids numbered by each basin's or grain's first voxel in flat order.
//
// The step. One move goes to the voxel of the 3x3x3 block with the largest SDF, ties going
// to the larger flat index: the maximum of the block under the order of (value, index)
// pairs, which does not depend on the visiting order. A pair is packed into one 64-bit key
// (the value's bits made monotone in the high word, the index in the low word), so the
// maximum is a plain integer maximum; -0 counts as +0, as it compares equal. The block
// maximum is separable: a row kernel takes the maximum of each x column over the nine
// neighbour rows once, four columns per SIMD step, into a scratch row, and each voxel
// takes the maximum of three adjacent columns from there.
//
// The walk. The first move of every voxel is computed once, as a move map; a walk then
// follows the map, one load per move, until it reaches a fixed point (a voxel no neighbour
// beats) or has made 512 moves, or until it meets a voxel whose own walk has ended within
// the moves it has left. The ends are exactly those of the step-by-step walk.
//
// The relabelling. Keys of basins (pore voxels where walks end) and roots of grains (deep
// solid markers) are disjoint sets of voxels, so one voxel-indexed scratch array maps each
// of them to a dense slot: slots are numbered in flat order of the key voxels by a count
// per row, a scan over the rows and a fill. The first voxel of every slot is an atomic
// minimum into a slot-sized array, its id the rank of that first voxel among the slots of
// its kind (a sort of the slots on the host), so the ids need no voxel-sized arrays and do
// not depend on the thread count.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "geometry/atomics.hpp"
#include "geometry/grid.hpp"
#include "geometry/simd.hpp"

namespace pnm {

inline constexpr int maxWalkMoves = 512;

// (value, index) as one key whose unsigned order is the order of the pairs.
KOKKOS_FORCEINLINE_FUNCTION std::uint64_t summitKey(float value, Index q) {
  const float canonical = value + 0.0f;  // -0 + 0 is +0
  std::uint32_t bits;
  std::memcpy(&bits, &canonical, sizeof bits);
  bits ^= (bits >> 31) != 0 ? 0xffffffffu : 0x80000000u;
  return (std::uint64_t(bits) << 32) | std::uint64_t(std::uint32_t(q));
}

KOKKOS_FORCEINLINE_FUNCTION int summitIndex(std::uint64_t key) { return int(std::uint32_t(key)); }

// The largest key of column x over the nine rows around a row.
template <class Sdf>
KOKKOS_FORCEINLINE_FUNCTION std::uint64_t columnSummit(const Sdf& sdf, const GridGeo::Rows& rows,
                                                       int x) {
  std::uint64_t best = 0;
  for (int k = 0; k < 9; ++k) {
    const Index q = rows.at[k] + x;
    const std::uint64_t key = summitKey(sdf(q), q);
    best = key > best ? key : best;
  }
  return best;
}

// Calls visit(x, summit) for every voxel x of the row, summit being the key of the best
// voxel of its block. Each column maximum is computed once and slides along the row.
template <class Sdf, class Visit>
KOKKOS_FORCEINLINE_FUNCTION void forRowSummits(const GridGeo& g, const Sdf& sdf,
                                               const GridGeo::Rows& rows, const Visit& visit) {
  const int nx = g.nx;
  const std::uint64_t first = columnSummit(sdf, rows, 0);
  std::uint64_t left = g.xMinus(0) == 0 ? first : columnSummit(sdf, rows, g.xMinus(0));
  std::uint64_t mid = first;
  for (int x = 0; x < nx; ++x) {
    const int xp = g.xPlus(x);
    const std::uint64_t right = xp == x ? mid : xp == 0 ? first : columnSummit(sdf, rows, xp);
    std::uint64_t best = mid > left ? mid : left;
    best = right > best ? right : best;
    visit(x, best);
    left = mid;
    mid = right;
  }
}

namespace kernels {

// The nine-row half of the block stencil for a whole row, the columns before they slide:
// for every x the largest key of column x over the nine rows around the row (`at`, as in
// GridGeo::Rows) and its smallest marker, the flat index of a voxel with an SDF below the
// threshold (the largest int if none). The keys are stored with the top bit flipped, so
// that their unsigned order is the signed order in which AVX2 compares 64-bit lanes; the
// low word, the flat index, stays as it is. Four columns go at once.
PNM_SIMD_CLONES inline void rowColumns(const float* sdf, const Index* at, int nx, float threshold,
                                       std::int64_t* summits, int* markers) {
  constexpr std::int64_t flip = std::numeric_limits<std::int64_t>::min();
  constexpr int none = std::numeric_limits<int>::max();
  const Quad<std::int32_t> step = {0, 1, 2, 3}, noMarker = {none, none, none, none};
  int x = 0;
  for (; x + 4 <= nx; x += 4) {
    Lanes<std::int64_t> best = {flip, flip, flip, flip};
    Quad<std::int32_t> marker = noMarker;
    for (int k = 0; k < 9; ++k) {
      const Index q = at[k] + x;
      Quad<float> v;
      std::memcpy(&v, sdf + q, sizeof v);
      const Quad<float> canonical = v + 0.0f;
      Quad<std::int32_t> bits;
      std::memcpy(&bits, &canonical, sizeof bits);
      // summitKey's high word with its top bit flipped: every bit but the top one flipped
      // for a negative value, none for a positive one.
      const Quad<std::int32_t> high = bits ^ ((bits >> 31) & 0x7fffffff);
      const Quad<std::int32_t> index = int(q) + step;
      const Lanes<std::int64_t> key =
          (__builtin_convertvector(high, Lanes<std::int64_t>) << 32) |
          __builtin_convertvector((Quad<std::uint32_t>)index, Lanes<std::int64_t>);
      best = key > best ? key : best;
      const Quad<std::int32_t> candidate = v < threshold ? index : noMarker;
      marker = candidate < marker ? candidate : marker;
    }
    std::memcpy(summits + x, &best, sizeof best);
    std::memcpy(markers + x, &marker, sizeof marker);
  }
  for (; x < nx; ++x) {
    std::uint64_t best = 0;
    int marker = none;
    for (int k = 0; k < 9; ++k) {
      const Index q = at[k] + x;
      const std::uint64_t key = summitKey(sdf[q], q);
      best = key > best ? key : best;
      const int candidate = sdf[q] < threshold ? int(q) : none;
      marker = candidate < marker ? candidate : marker;
    }
    summits[x] = std::int64_t(best ^ std::uint64_t(flip));
    markers[x] = marker;
  }
}

// The other half: every voxel of the row (flat index base + x) takes the largest summit and
// the smallest marker of the columns x - 1, x and x + 1 (rowColumns), and writes its first
// move and its grain link as markersAndSteps describes. Voxels away from the row's ends,
// whose neighbour columns need no wrap, go four at once.
PNM_SIMD_CLONES inline void slideColumns(const GridGeo& g, const float* sdf, Index base,
                                         float threshold, bool ascendAll,
                                         const std::int64_t* summits, const int* markers,
                                         int* next, int* labels) {
  const auto voxel = [&](int x) {
    const int l = g.xMinus(x), r = g.xPlus(x);
    std::int64_t summit = summits[x] > summits[l] ? summits[x] : summits[l];
    summit = summits[r] > summit ? summits[r] : summit;
    int marker = markers[x] < markers[l] ? markers[x] : markers[l];
    marker = markers[r] < marker ? markers[r] : marker;
    const Index i = base + x;
    const float v = sdf[i];
    next[i] = ascendAll || v > 0.0f ? summitIndex(std::uint64_t(summit)) : int(i);
    labels[i] = v < threshold ? marker : -1;
  };
  const Quad<std::int32_t> step = {0, 1, 2, 3}, unlinked = {-1, -1, -1, -1};
  const std::int32_t climbAll = ascendAll ? -1 : 0;
  voxel(0);
  int x = 1;
  for (; x + 4 < g.nx; x += 4) {
    Lanes<std::int64_t> left, mid, right;
    std::memcpy(&left, summits + x - 1, sizeof left);
    std::memcpy(&mid, summits + x, sizeof mid);
    std::memcpy(&right, summits + x + 1, sizeof right);
    Lanes<std::int64_t> summit = mid > left ? mid : left;
    summit = right > summit ? right : summit;
    Quad<std::int32_t> markerLeft, markerMid, markerRight;
    std::memcpy(&markerLeft, markers + x - 1, sizeof markerLeft);
    std::memcpy(&markerMid, markers + x, sizeof markerMid);
    std::memcpy(&markerRight, markers + x + 1, sizeof markerRight);
    Quad<std::int32_t> marker = markerMid < markerLeft ? markerMid : markerLeft;
    marker = markerRight < marker ? markerRight : marker;

    const Index i = base + x;
    Quad<float> v;
    std::memcpy(&v, sdf + i, sizeof v);
    const Quad<std::int32_t> self = int(i) + step;
    const Quad<std::int32_t> summitAt = (Quad<std::int32_t>)__builtin_convertvector(
        (Lanes<std::uint64_t>)summit, Quad<std::uint32_t>);
    const Quad<std::int32_t> climbs = (v > 0.0f) | climbAll;
    const Quad<std::int32_t> move = climbs != 0 ? summitAt : self;
    const Quad<std::int32_t> link = v < threshold ? marker : unlinked;
    std::memcpy(next + i, &move, sizeof move);
    std::memcpy(labels + i, &link, sizeof link);
  }
  for (; x < g.nx; ++x) voxel(x);
}

// The first move of the walk from every voxel: the best voxel of its block, the voxel
// itself where the walk stops. With ascendAll every voxel ascends; otherwise only pore
// voxels (SDF > 0) move and every other voxel is a fixed point.
//
// The same pass reads the block for the grain stage: every deep-solid marker (SDF below
// the threshold) is linked to the smallest marker of its block, itself included, and every
// other voxel gets -1 (geometry/grain_kernels.hpp).
//
// A row's columns go into a scratch row of the work item's slot, then slide along it.
template <class SdfView, class LabelView, class NextView>
void markersAndSteps(const Exec& exec, const GridGeo& geo, const SdfView& sdf, float threshold,
                     bool ascendAll, const LabelView& labels, const NextView& next) {
  const GridGeo g = geo;
  const std::size_t slots =
      std::min(std::size_t(exec.space.concurrency()), std::size_t(g.rowCount()));
  const Kokkos::View<std::int64_t**, Kokkos::LayoutRight, Kokkos::HostSpace> summits(
      std::string("column summits"), slots, std::size_t(g.nx));
  const Kokkos::View<int**, Kokkos::LayoutRight, Kokkos::HostSpace> markers(
      std::string("column markers"), slots, std::size_t(g.nx));
  const SlotToken token(int(slots), exec.space);
  Kokkos::parallel_for(
      "pnm::gradient_step", rowPolicy(exec, g), KOKKOS_LAMBDA(std::size_t r) {
        const GridGeo::Rows rows = g.rows(Index(r));
        const int slot = token.acquire();
        rowColumns(sdf.data(), rows.at, g.nx, threshold, &summits(slot, 0), &markers(slot, 0));
        slideColumns(g, sdf.data(), rows.centre(), threshold, ascendAll, &summits(slot, 0),
                     &markers(slot, 0), next.data(), labels.data());
        token.release(slot);
      });
}

// Follows the move map from every start to where its walk ends, at most 512 moves, and
// writes the end into `ends`. Returns whether a walk was cut by the limit on a voxel that is
// not a fixed point. Pore voxels (SDF > 0) walk; with solidToo the solid voxels whose entry
// in `ends` is not -1 walk as well. The other entries of `ends` are left as they are.
//
// Walks share their ends. `moves` (voxel-sized) records after each walk's end how many
// moves it made, with a release store; a walk stops at the first voxel whose count it reads
// (with an acquire load) as known and takes that voxel's end when the two walks together
// stay within the limit, and goes on move by move otherwise. A count within the limit
// means that walk ended on a fixed point, so the end taken is the one the walk would have
// reached itself, whichever walks finished first. On entry `moves` must read as unknown
// (any value above the limit) at every voxel a walk can reach: with solidToo every voxel;
// otherwise the pore voxels and the voxels the pore walks climb onto (NaN, which ranks
// above every number).
template <class SdfView, class NextView>
bool followWalks(const Exec& exec, const SdfView& sdf, const NextView& next, const NextView& ends,
                 const NextView& moves, bool solidToo) {
  int cut = 0;
  Kokkos::parallel_reduce(
      "pnm::gradient_path", rangePolicy(exec, next.extent(0)),
      KOKKOS_LAMBDA(std::size_t s, int& anyCut) {
        if (!(sdf(s) > 0.0f) && (!solidToo || ends(s) == -1)) return;
        int cur = int(s), made = 0;
        for (; made < maxWalkMoves; ++made) {
          if (made > 0) {
            const int known = std::atomic_ref<int>(moves(cur)).load(std::memory_order_acquire);
            if (known >= 0 && known <= maxWalkMoves - made) {
              cur = ends(cur);
              made += known;
              break;
            }
          }
          const int best = next(cur);
          if (best == cur) break;
          cur = best;
        }
        ends(s) = cur;
        std::atomic_ref<int>(moves(s)).store(made, std::memory_order_release);
        anyCut |= next(cur) != cur ? 1 : 0;
      },
      Kokkos::BOr<int>(cut));
  exec.fence();
  return cut != 0;
}

}  // namespace kernels

// What the relabelling hands back besides the labels.
struct BasinTable {
  int basins = 0;                // P: basin ids 1..P
  int grains = 0;                // G: grain ids -1..-G
  std::vector<int> basinKeys;    // basinKeys[b - 1]: the key voxel of basin b
};

namespace kernels {

// Marks in `slot` (voxel-indexed) every voxel that keys a basin or roots a grain with 1,
// every other voxel with 0. `keys` holds, for a pore voxel, the end of its walk; for any
// other voxel the root of its grain, or -1. A key voxel keys itself unless a walk was cut
// at the move limit: the voxels where cut walks stopped are marked in a second pass.
template <class SdfView, class IntV>
void markKeys(const Exec& exec, const SdfView& sdf, const IntV& keys, const IntV& slot, bool cut) {
  const std::size_t n = keys.extent(0);
  Kokkos::parallel_for(
      "pnm::relabel_mark", rangePolicy(exec, n),
      KOKKOS_LAMBDA(std::size_t i) { slot(i) = keys(i) == int(i) ? 1 : 0; });
  exec.fence();
  if (!cut) return;
  Kokkos::parallel_for(
      "pnm::relabel_mark_cut", rangePolicy(exec, n), KOKKOS_LAMBDA(std::size_t i) {
        if (!(sdf(i) > 0.0f)) return;
        const int k = keys(i);
        if (keys(k) != k) Kokkos::atomic_store(&slot(k), 1);
      });
  exec.fence();
}

// Per row, the number of marked basin keys (pore voxels) and grain roots.
template <class SdfView, class IntV>
void countKeys(const Exec& exec, const GridGeo& geo, const SdfView& sdf, const IntV& slot,
               const IntV& rowBasins, const IntV& rowGrains) {
  const GridGeo g = geo;
  Kokkos::parallel_for(
      "pnm::relabel_count", rowPolicy(exec, g), KOKKOS_LAMBDA(std::size_t r) {
        const Index base = Index(r) * g.nx;
        int basins = 0, grains = 0;
        for (int x = 0; x < g.nx; ++x) {
          const Index i = base + x;
          if (slot(i) == 0) continue;
          if (sdf(i) > 0.0f) ++basins; else ++grains;
        }
        rowBasins(r) = basins;
        rowGrains(r) = grains;
      });
}

// Replaces every mark by the key's slot among the keys of its kind, in flat order, and
// records the key voxel of every basin slot.
template <class SdfView, class IntV>
void assignSlots(const Exec& exec, const GridGeo& geo, const SdfView& sdf, const IntV& slot,
                 const IntV& firstBasin, const IntV& firstGrain, const IntV& basinKey) {
  const GridGeo g = geo;
  Kokkos::parallel_for(
      "pnm::relabel_slots", rowPolicy(exec, g), KOKKOS_LAMBDA(std::size_t r) {
        const Index base = Index(r) * g.nx;
        int basin = firstBasin(r), grain = firstGrain(r);
        for (int x = 0; x < g.nx; ++x) {
          const Index i = base + x;
          if (slot(i) == 0) continue;
          if (sdf(i) > 0.0f) {
            basinKey(basin) = int(i);
            slot(i) = basin++;
          } else {
            slot(i) = grain++;
          }
        }
      });
}

// The first voxel (smallest flat index) carrying each basin slot and each grain slot. The
// minima start at the largest int. A thread visits its voxels in increasing order, so after
// its first voxel of a slot the atomic minimum is a load and a comparison.
template <class SdfView, class IntV>
void firstVoxels(const Exec& exec, const SdfView& sdf, const IntV& keys, const IntV& slot,
                 const IntV& basinFirst, const IntV& grainFirst) {
  Kokkos::parallel_for(
      "pnm::relabel_first", rangePolicy(exec, keys.extent(0)), KOKKOS_LAMBDA(std::size_t i) {
        const int k = keys(i);
        if (sdf(i) > 0.0f)
          atomicLower(&basinFirst(slot(k)), int(i));
        else if (k >= 0)
          atomicLower(&grainFirst(slot(k)), int(i));
      });
}

// seg(i): the id of the basin or grain of voxel i, 0 for solid no grain reached.
template <class SdfView, class IntV, class SegView>
void writeLabels(const Exec& exec, const SdfView& sdf, const IntV& keys, const IntV& slot,
                 const IntV& basinId, const IntV& grainId, const SegView& seg) {
  Kokkos::parallel_for(
      "pnm::relabel_seg", rangePolicy(exec, keys.extent(0)), KOKKOS_LAMBDA(std::size_t i) {
        const int k = keys(i);
        seg(i) = sdf(i) > 0.0f ? basinId(slot(k)) : k < 0 ? 0 : grainId(slot(k));
      });
}

// Exclusive prefix sum in int32. Not fenced: the caller fences after the last scan.
template <class IntV>
void exclusiveScan(const Exec& exec, const char* label, std::size_t n, const IntV& flags,
                   const IntV& ranks) {
  Kokkos::parallel_scan(
      label, rangePolicy(exec, n), KOKKOS_LAMBDA(std::size_t i, int& running, bool final) {
        if (final) ranks(i) = running;
        running += flags(i);
      });
}

}  // namespace kernels

// The ids of slots ordered by their first voxels: rank + 1 for basins, -(rank + 1) for
// grains.
inline std::vector<int> idsByFirstVoxel(const IntView& first, int sign) {
  const std::size_t n = first.extent(0);
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int a, int b) { return first(a) < first(b); });
  std::vector<int> id(n);
  for (std::size_t rank = 0; rank < n; ++rank) id[std::size_t(order[rank])] = sign * int(rank + 1);
  return id;
}

// Writes the segmentation labels into seg from the merged keys (walk ends of pore voxels,
// grain roots or -1 elsewhere); `scratch` is a free voxel-sized int View, left overwritten.
template <class SdfView, class SegView>
BasinTable relabel(const Exec& exec, const GridGeo& g, const SdfView& sdf, const IntView& keys,
                   const IntView& scratch, bool cut, const SegView& seg) {
  const IntView& slot = scratch;
  const std::size_t rows = std::size_t(g.rowCount());
  kernels::markKeys(exec, sdf, keys, slot, cut);

  BasinTable table;
  IntView basinKey, basinFirst, grainFirst;
  {
    IntView rowBasins = uninitialized<int>("rowBasins", rows);
    IntView rowGrains = uninitialized<int>("rowGrains", rows);
    IntView firstBasin = uninitialized<int>("firstBasin", rows);
    IntView firstGrain = uninitialized<int>("firstGrain", rows);
    kernels::countKeys(exec, g, sdf, slot, rowBasins, rowGrains);
    exec.fence();
    kernels::exclusiveScan(exec, "pnm::relabel_basinscan", rows, rowBasins, firstBasin);
    kernels::exclusiveScan(exec, "pnm::relabel_grainscan", rows, rowGrains, firstGrain);
    exec.fence();
    table.basins = rows == 0 ? 0 : firstBasin(rows - 1) + rowBasins(rows - 1);
    table.grains = rows == 0 ? 0 : firstGrain(rows - 1) + rowGrains(rows - 1);
    basinKey = uninitialized<int>("basinKey", std::size_t(table.basins));
    kernels::assignSlots(exec, g, sdf, slot, firstBasin, firstGrain, basinKey);
    exec.fence();
  }

  basinFirst = IntView(Kokkos::view_alloc(Kokkos::WithoutInitializing, "basinFirst"),
                       std::size_t(table.basins));
  grainFirst = IntView(Kokkos::view_alloc(Kokkos::WithoutInitializing, "grainFirst"),
                       std::size_t(table.grains));
  Kokkos::deep_copy(basinFirst, std::numeric_limits<int>::max());
  Kokkos::deep_copy(grainFirst, std::numeric_limits<int>::max());
  kernels::firstVoxels(exec, sdf, keys, slot, basinFirst, grainFirst);
  exec.fence();

  const std::vector<int> basinIds = idsByFirstVoxel(basinFirst, 1);
  const std::vector<int> grainIds = idsByFirstVoxel(grainFirst, -1);
  table.basinKeys.resize(std::size_t(table.basins));
  for (int s = 0; s < table.basins; ++s)
    table.basinKeys[std::size_t(basinIds[s] - 1)] = basinKey(s);

  const IntView basinId = uploadVector("basinId", basinIds);
  const IntView grainId = uploadVector("grainId", grainIds);
  kernels::writeLabels(exec, sdf, keys, slot, basinId, grainId, seg);
  exec.fence();
  return table;
}

}  // namespace pnm
