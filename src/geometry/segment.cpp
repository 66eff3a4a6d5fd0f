#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "geometry/basin_kernels.hpp"
#include "geometry/drivers.hpp"
#include "geometry/grain_kernels.hpp"
#include "geometry/pore_kernels.hpp"

namespace pnm {

void requireInt32Voxels(Index voxels) {
  if (voxels > Index(std::numeric_limits<int>::max()))
    throw std::runtime_error(
        "SDF grid has more than 2147483647 voxels; the segmentation stores voxel indices as "
        "32-bit integers");
}

namespace {

// Joins the deep-solid markers, linked by markersAndSteps, into 26-connected components
// (each labelled by its smallest flat index) and floods those labels through the remaining
// solid. Leaves the grain label of every voxel in `labels`, -1 where no grain reached;
// `tags` is a free voxel-sized buffer, overwritten.
void labelGrains(const Exec& exec, const GridGeo& g, const SdfView& sdf, const IntView& labels,
                 const IntView& tags) {
  kernels::cclMergeMarkers(exec, g, labels);
  exec.fence();
  kernels::cclFlatten(exec, labels, tags);
  exec.fence();
  for (int sweep = 1; kernels::floodSweep(exec, g, sdf, labels, tags, sweep); ++sweep) {
  }
}

// Puts the walk end of every pore voxel into keys, which holds the grain labels elsewhere.
void mergeKeys(const Exec& exec, const SdfView& sdf, const IntView& ends, const IntView& keys) {
  Kokkos::parallel_for(
      "pnm::merge_keys", rangePolicy(exec, keys.extent(0)), KOKKOS_LAMBDA(std::size_t i) {
        if (sdf(i) > 0.0f) keys(i) = ends(i);
      });
  exec.fence();
}

}  // namespace

// Memory: besides the SDF and seg (and the caller's walk ends, when asked for), two
// voxel-sized int Views. `keys` holds the grain labels, then the basin keys as well; `walk`
// the move map, then the relabelling's scratch. seg holds the flood's tags, then the walks'
// move counts, until the labels are written into it. The pore walks write their ends
// straight into keys, unless the caller's View takes the ends of every walk.
std::vector<int> segmentInto(const SdfView& sdf, std::array<int, 3> dims,
                             std::array<float, 3> spacing, Periodic periodic, const IntView& seg,
                             const SegmentExtras& extras) {
  const GridGeo g = makeGrid(dims, periodic);
  requireInt32Voxels(g.size());
  const std::size_t n = std::size_t(g.size());
  const Exec exec;

  // Without grains no voxel is a deep-solid marker, so every grain key stays -1.
  const float threshold = extras.grains ? -1.5f * std::min({spacing[0], spacing[1], spacing[2]})
                                        : -std::numeric_limits<float>::infinity();
  const bool ascendAll = extras.ends.extent(0) == n;
  const IntView keys = extras.keys.extent(0) == n ? extras.keys : uninitialized<int>("keys", n);
  const IntView walk = extras.walk.extent(0) == n ? extras.walk : uninitialized<int>("walk", n);
  kernels::markersAndSteps(exec, g, sdf, threshold, ascendAll, keys, walk);
  exec.fence();
  if (extras.pores != nullptr)
    *extras.pores = listPores(exec, g, FixedPointPeaks{sdf, walk, g.nx}, sdf, extras.origin, spacing);
  // The flood leaves unlabelledTag, which reads as an unknown move count, in the entries
  // of seg at every voxel it does not label: the pore voxels, and any NaN. Without a flood,
  // or when the solid voxels walk as well (their entries hold flood tags, which would read
  // as move counts), every entry is set to it.
  static_assert(unlabelledTag > maxWalkMoves);
  if (extras.grains) labelGrains(exec, g, sdf, keys, seg);
  if (!extras.grains || ascendAll) {
    Kokkos::deep_copy(exec.space, seg, unlabelledTag);
    exec.fence();
  }

  const IntView ends = ascendAll ? extras.ends : keys;
  const bool cut = kernels::followWalks(exec, sdf, walk, ends, seg, ascendAll);
  if (ascendAll) mergeKeys(exec, sdf, ends, keys);

  return relabel(exec, g, sdf, keys, walk, cut, seg).basinKeys;
}

}  // namespace pnm
