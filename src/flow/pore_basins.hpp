#pragma once
// The pore of every basin of the watershed segmentation, shared by the network drivers:
// the voxel that keys the basin (its peak), the refined centre and radius there, the
// anchor (the peak voxel's position, to which throat offsets are referred), and the
// basin's voxel count and the box faces it reaches.

#include <array>
#include <cstdint>
#include <vector>

#include "geometry/grid.hpp"
#include "geometry/pore.hpp"

namespace pnm {

struct PoreBasins {
  IntView seg;               // segmentation labels: basins 1..P, grains negative, 0 debris
  IntView roots;             // every voxel's walk end, the key of a pore voxel's basin
  IntView peak;              // peak[k]: flat index of the voxel that keys basin k+1
  std::vector<Pore> pores;   // pores[k] is basin k+1; P = pores.size()
};

// Segments the SDF and gives every basin its peak and pore. With no basin, peak is empty
// and so are the pores.
PoreBasins findPoreBasins(const Exec& exec, const GridGeo& g, const FloatView& sdf,
                          std::array<float, 3> origin, std::array<float, 3> spacing);

struct Anchors {
  std::vector<double> x, y, z;  // peak-voxel positions of the basins
};

Anchors peakAnchors(const GridGeo& g, const IntView& peak, std::array<float, 3> origin,
                    std::array<float, 3> spacing);

struct BasinExtent {
  std::vector<std::int64_t> voxels;  // number of voxels of basin k+1
  // Six flags per basin, columns -z, +z, -y, +y, -x, +x: the basin has a voxel in the
  // first or last layer of cells along that axis.
  std::vector<std::uint8_t> boxFaces;
};

BasinExtent basinExtent(const Exec& exec, const GridGeo& g, const IntView& seg,
                        std::size_t basins);

}  // namespace pnm
