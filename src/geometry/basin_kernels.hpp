#pragma once
// Pore basins: every voxel walks by steepest ascent (descent in the solid) over its 26
// neighbours (fewer at the box face of a non-periodic axis) until no neighbour beats it, at
// most 512 moves; the voxel where the walk ends keys the basin. The relabelling then turns
// the raw keys (flat indices of walk ends and of grain roots) into dense ids numbered by
// each basin's or grain's first voxel in flat order: one atomic-minimum pass, one flag
// pass, two prefix scans and two gathers, so the ordered ids need no sort and do not depend
// on the thread count.

#include <cstddef>
#include <utility>

#include "geometry/atomics.hpp"
#include "geometry/grid.hpp"

namespace pnm::kernels {

inline constexpr int maxWalkMoves = 512;

// The first move of the walk from every voxel: the best voxel of its 3x3x3 block, which is
// the voxel itself where the walk stops. The best is the voxel with the largest SDF
// (smallest when descending), ties going to the larger flat index, so the visiting order
// does not matter. With ascendAll every voxel ascends; otherwise only voxels with a
// positive SDF do.
template <class SdfView, class NextView>
void gradientStep(const Exec& exec, const GridGeo& geo, const SdfView& sdf, bool ascendAll,
                  const NextView& next) {
  const GridGeo g = geo;
  Kokkos::parallel_for(
      "pnm::gradient_step", gridPolicy(exec, g), KOKKOS_LAMBDA(int x, int y, int z) {
        const GridGeo::Block b = g.block(x, y, z);
        const Index cur = b.at(0, 0, 0);
        const bool ascend = ascendAll || sdf(cur) > 0.0f;
        Index best = cur;
        float bv = sdf(cur);
        for (int dz = b.lo[2]; dz <= b.hi[2]; ++dz)
          for (int dy = b.lo[1]; dy <= b.hi[1]; ++dy)
            for (int dx = b.lo[0]; dx <= b.hi[0]; ++dx) {
              const Index q = b.at(dx, dy, dz);
              const float v = sdf(q);
              const bool beats = ascend ? (v > bv || (v == bv && q > best))
                                        : (v < bv || (v == bv && q > best));
              if (beats) {
                best = q;
                bv = v;
              }
            }
        next(cur) = int(best);
      });
}

// Composes the move map with itself: after k rounds, next holds the voxel reached after
// 2^k moves, walk ends being fixed points of the map.
template <class NextView>
void gradientJump(const Exec& exec, const NextView& next, const NextView& jumped) {
  Kokkos::parallel_for(
      "pnm::gradient_jump", rangePolicy(exec, next.extent(0)),
      KOKKOS_LAMBDA(std::size_t i) { jumped(i) = next(next(i)); });
}

// Steepest ascent (descent in the solid) from every voxel over its 26 neighbours,
// ending where no neighbour beats the current voxel or after 512 moves, whichever comes
// first; calls onEnd(start, end) once per voxel. Rather than walking every voxel's path on
// its own (up to 512 stencil evaluations each), the first move of every voxel is computed
// once and the move map is squared nine times: 2^9 = 512 moves, and a walk that stopped
// earlier sits on a fixed point of the map. The ends are exactly those of the step-by-step
// walk. The grid must hold fewer than 2^31 voxels.
template <class SdfView, class OnEnd>
void gradientWalk(const Exec& exec, const GridGeo& geo, const SdfView& sdf, bool ascendAll,
                  const OnEnd& onEnd) {
  const std::size_t n = std::size_t(geo.size());
  IntView next("walkNext", n), jumped("walkJumped", n);
  gradientStep(exec, geo, sdf, ascendAll, next);
  exec.fence();
  static_assert(maxWalkMoves == 1 << 9);
  for (int round = 0; round < 9; ++round) {
    gradientJump(exec, next, jumped);
    exec.fence();
    std::swap(next, jumped);
  }
  Kokkos::parallel_for(
      "pnm::gradient_path", rangePolicy(exec, n),
      KOKKOS_LAMBDA(std::size_t s) { onEnd(Index(s), Index(next(s))); });
}

// Per basin key and per grain root: the smallest flat index carrying it.
template <class SdfView, class IntV>
void relabelMin(const Exec& exec, std::size_t n, const SdfView& sdf, const IntV& roots,
                const IntV& labels, const IntV& minPoreIdx, const IntV& minSolidIdx) {
  Kokkos::parallel_for(
      "pnm::relabel_min", rangePolicy(exec, n), KOKKOS_LAMBDA(std::size_t i) {
        if (sdf(i) > 0.0f)
          atomicLower(&minPoreIdx(roots(i)), int(i));
        else if (labels(i) != -1)
          atomicLower(&minSolidIdx(labels(i)), int(i));
      });
}

template <class SdfView, class IntV>
void relabelFirst(const Exec& exec, std::size_t n, const SdfView& sdf, const IntV& roots,
                  const IntV& labels, const IntV& minPoreIdx, const IntV& minSolidIdx,
                  const IntV& poreFirst, const IntV& solidFirst) {
  Kokkos::parallel_for(
      "pnm::relabel_first", rangePolicy(exec, n), KOKKOS_LAMBDA(std::size_t i) {
        const int self = int(i);
        if (sdf(i) > 0.0f) {
          poreFirst(i) = minPoreIdx(roots(i)) == self ? 1 : 0;
          solidFirst(i) = 0;
        } else {
          poreFirst(i) = 0;
          solidFirst(i) = labels(i) != -1 && minSolidIdx(labels(i)) == self ? 1 : 0;
        }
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

template <class IntV>
void relabelAssign(const Exec& exec, std::size_t n, const IntV& roots, const IntV& labels,
                   const IntV& poreFirst, const IntV& solidFirst, const IntV& poreRank,
                   const IntV& solidRank, const IntV& poreId, const IntV& solidId) {
  Kokkos::parallel_for(
      "pnm::relabel_assign", rangePolicy(exec, n), KOKKOS_LAMBDA(std::size_t i) {
        if (poreFirst(i)) poreId(roots(i)) = poreRank(i) + 1;
        if (solidFirst(i)) solidId(labels(i)) = ~solidRank(i);
      });
}

template <class SdfView, class IntV>
void relabelSeg(const Exec& exec, std::size_t n, const SdfView& sdf, const IntV& roots,
                const IntV& labels, const IntV& poreId, const IntV& solidId, const IntV& seg) {
  Kokkos::parallel_for(
      "pnm::relabel_seg", rangePolicy(exec, n), KOKKOS_LAMBDA(std::size_t i) {
        if (sdf(i) > 0.0f)
          seg(i) = poreId(roots(i));
        else
          seg(i) = labels(i) == -1 ? 0 : solidId(labels(i));
      });
}

}  // namespace pnm::kernels
