#pragma once
// The geometry drivers. Each runs synchronously on the calling thread: it creates its
// execution instance and Views, launches its kernels one after another with a fence after
// each, copies the results to host containers and releases every View before returning.
// `periodic` says, per axis x, y, z, whether the grid wraps around; along an axis that does
// not, nothing crosses the box faces.

#include <array>
#include <vector>

#include "geometry/grid.hpp"
#include "geometry/pore.hpp"

namespace pnm {

// Strict local SDF maxima with their refined centres, every one, in flat-index order of
// their peak voxels.
std::vector<Pore> detectPoresView(const FloatView& sdf, std::array<int, 3> dims,
                                  std::array<float, 3> origin, std::array<float, 3> spacing,
                                  Periodic periodic);

// Watershed labels: basins 1..P, grains -1..-G, 0 for unreached solid. When peaks is not
// null it receives every voxel's basin key (the end of its walk).
IntView segmentVolumeView(const FloatView& sdf, std::array<int, 3> dims,
                          std::array<float, 3> spacing, IntView* peaks, Periodic periodic);

// Sorted, unique (a, b), a < b, of labels that share a voxel face, flattened.
std::vector<int> extractTopologyView(const IntView& labels, std::array<int, 3> dims,
                                     Periodic periodic);

// Throws when a grid has more voxels than the segmentation's int32 indices can address.
void requireInt32Voxels(Index voxels);

}  // namespace pnm
