#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "geometry/basin_kernels.hpp"
#include "geometry/drivers.hpp"
#include "geometry/grain_kernels.hpp"

namespace pnm {

void requireInt32Voxels(Index voxels) {
  if (voxels > Index(std::numeric_limits<int>::max()))
    throw std::runtime_error(
        "SDF grid has more than 2147483647 voxels; the segmentation stores voxel indices as "
        "32-bit integers");
}

namespace {

bool flagRaised(const CounterView& changed) { return changed() != 0; }

// Marks the deep solid, joins the markers into 26-connected components (each labelled by
// its smallest flat index) and floods those labels through the remaining
// solid. Returns the grain label of every voxel, -1 where no grain reached.
IntView labelGrains(const Exec& exec, const GridGeo& g, const FloatView& sdf, float threshold,
                    IntView labels, const CounterView& changed) {
  const std::size_t n = std::size_t(g.size());
  kernels::initMarkers(exec, g, sdf, threshold, labels);
  exec.fence();

  do {
    Kokkos::deep_copy(changed, 0);
    kernels::cclMergeMarkers(exec, g, labels, changed);
    exec.fence();
    kernels::cclFlatten(exec, labels, n);
    exec.fence();
  } while (flagRaised(changed));

  IntView labelsN("labelsN", n);
  do {
    Kokkos::deep_copy(changed, 0);
    Kokkos::deep_copy(labelsN, labels);
    kernels::floodSweep(exec, g, sdf, labels, labelsN, changed);
    exec.fence();
    std::swap(labels, labelsN);
  } while (flagRaised(changed));
  return labels;
}

}  // namespace

IntView segmentVolumeView(const FloatView& sdf, std::array<int, 3> dims,
                          std::array<float, 3> spacing, IntView* peaks, Periodic periodic) {
  const GridGeo g = makeGrid(dims, periodic);
  requireInt32Voxels(g.size());
  const std::size_t n = std::size_t(g.size());
  const Exec exec;

  const float threshold = -1.5f * std::min({spacing[0], spacing[1], spacing[2]});
  IntView labels("labels", n);
  IntView roots("roots", n);
  CounterView changed("changed");
  labels = labelGrains(exec, g, sdf, threshold, labels, changed);

  kernels::gradientWalk(exec, g, sdf, false,
                        KOKKOS_LAMBDA(Index s, Index e) { roots(s) = int(e); });
  exec.fence();

  IntView seg("seg", n);
  IntView minPoreIdx("minPoreIdx", n), minSolidIdx("minSolidIdx", n);
  IntView poreFirst("poreFirst", n), solidFirst("solidFirst", n);
  IntView poreRank("poreRank", n), solidRank("solidRank", n);
  IntView poreId("poreId", n), solidId("solidId", n);
  Kokkos::deep_copy(minPoreIdx, std::numeric_limits<int>::max());
  Kokkos::deep_copy(minSolidIdx, std::numeric_limits<int>::max());

  kernels::relabelMin(exec, n, sdf, roots, labels, minPoreIdx, minSolidIdx);
  exec.fence();
  kernels::relabelFirst(exec, n, sdf, roots, labels, minPoreIdx, minSolidIdx, poreFirst,
                        solidFirst);
  exec.fence();
  kernels::exclusiveScan(exec, "pnm::relabel_porescan", n, poreFirst, poreRank);
  kernels::exclusiveScan(exec, "pnm::relabel_solidscan", n, solidFirst, solidRank);
  exec.fence();
  kernels::relabelAssign(exec, n, roots, labels, poreFirst, solidFirst, poreRank, solidRank,
                         poreId, solidId);
  exec.fence();
  kernels::relabelSeg(exec, n, sdf, roots, labels, poreId, solidId, seg);
  exec.fence();

  if (peaks != nullptr) *peaks = roots;
  return seg;
}

}  // namespace pnm
