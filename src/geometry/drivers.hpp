#pragma once
// The geometry drivers. Each runs synchronously on the calling thread: it creates its
// execution instance and Views, launches its kernels one after another with a fence after
// each, copies the results to host containers and releases every View before returning.
// `periodic` says, per axis x, y, z, whether the grid wraps around; along an axis that does
// not, nothing crosses the box faces. The SDF is only read: a View over the caller's array.

#include <array>
#include <vector>

#include "geometry/grid.hpp"
#include "geometry/pore.hpp"

namespace pnm {

using ConstIntView = Kokkos::View<const int*, Kokkos::HostSpace>;

// Strict local SDF maxima with their refined centres, every one, in flat-index order of
// their peak voxels.
std::vector<Pore> detectPoresView(const SdfView& sdf, std::array<int, 3> dims,
                                  std::array<float, 3> origin, std::array<float, 3> spacing,
                                  Periodic periodic);

// What a segmentation can hand back besides its labels.
struct SegmentExtras {
  // With a voxel-sized View: every pore voxel, and every solid voxel whose entry is not -1,
  // ascends, and the View receives where each walk ended (for a pore voxel, its basin key);
  // the entries of the solid voxels that stay put are left as they are. Otherwise only pore
  // voxels walk.
  IntView ends;
  // With a vector to fill: the pores (as detectPoresView finds them), read from the walk.
  std::vector<Pore>* pores = nullptr;
  std::array<float, 3> origin{};
  // Without grains, the solid is left unlabelled: every voxel that is not pore space gets
  // label 0, and the grain stage does not run. The basins are the same either way.
  bool grains = true;
  // Two voxel-sized int buffers to work in, from memory the caller reuses afterwards, so
  // that no fresh pages are needed for them; allocated here when empty.
  IntView keys, walk;
};

// Watershed labels written into seg (Nx*Ny*Nz values, every one written): basins 1..P,
// grains -1..-G, 0 for unreached solid. Returns the key voxel of every basin, in id order
// (basin b's at b - 1): the peak its walks end on, or where walks cut at the move limit
// stopped.
std::vector<int> segmentInto(const SdfView& sdf, std::array<int, 3> dims,
                             std::array<float, 3> spacing, Periodic periodic, const IntView& seg,
                             const SegmentExtras& extras = {});

// Sorted, unique (a, b), a < b, of labels that share a voxel face, flattened.
std::vector<int> extractTopologyView(const ConstIntView& labels, std::array<int, 3> dims,
                                     Periodic periodic);

// Throws when a grid has more voxels than the segmentation's int32 indices can address.
void requireInt32Voxels(Index voxels);

}  // namespace pnm
