#pragma once
// The geometry of the pore network without a flow field: the pores and basins of the
// watershed segmentation, and one throat per pair of basins and periodic image, made of
// every voxel face between a voxel of one basin and a voxel of the other through which the
// first basin reaches that copy of the second.

#include <array>
#include <cstdint>
#include <vector>

#include "flow/pore_basins.hpp"
#include "flow/throat_sets.hpp"
#include "geometry/grid.hpp"
#include "geometry/pore.hpp"

namespace pnm {

struct NetworkGeometryResult {
  std::vector<Pore> pores;                   // pores[k] is basin k+1
  std::vector<std::int64_t> pore_voxels;     // voxels of each basin
  std::vector<std::uint8_t> pore_box_faces;  // six flags per basin, -z, +z, -y, +y, -x, +x
  std::vector<int> throats;                  // (a, b) per throat, flattened, a < b
  std::vector<int> throat_image;             // z, y, x per throat: the copy of b reached
  std::vector<double> throat_area;           // summed face area
  // z, y, x per throat: the area of its faces across that axis, the projection of the
  // throat's surface on the plane normal to it.
  std::vector<double> throat_projected_area;
  std::vector<double> throat_radius;         // largest face-centre SDF
  // z, y, x per basin: the mean position of its voxels, each at its periodic image nearest
  // to the basin's peak voxel.
  std::vector<double> pore_centroid;
  std::vector<double> pore_surface_area;     // smooth area of the basin's faces on solid
  std::vector<double> throat_perimeter;      // smooth length of the throat's edges on solid
  // Two per throat: the sums over its faces of d times the face's area and of d^2 times it,
  // d the SDF at the face's centre (0 where negative), the distance to the wall.
  std::vector<double> throat_wall_distance_moments;
  // z, y, x per throat: the centre of its widest face (the one with throat_radius, the
  // lowest face id among equals), at its periodic image nearest to the peak of a.
  std::vector<double> throat_centre;
};

// Everything above but the segmentation, for basins already segmented: `segmentation` holds
// the labels and peak[k] the key voxel of basin k+1 (segmentInto's).
void measureNetworkGeometry(const Exec& exec, const GridGeo& g, const SdfView& sdf,
                            const IntView& segmentation, const IntView& peak,
                            std::array<float, 3> origin, std::array<float, 3> spacing,
                            NetworkGeometryResult& result);

// The throats of merged entries (mergedThroats), appended to the result's throat arrays, in a
// grid of extents `dims` (x, y, z) whose basins have their peaks at `anchors`.
void addThroats(const std::vector<ThroatEntry>& entries, const std::array<Index, 3>& dims,
                Periodic periodic, const Anchors& anchors, std::array<float, 3> origin,
                std::array<float, 3> spacing, NetworkGeometryResult& result);

// Each basin's centroid (z, y, x), its peak voxel's position plus the mean offset of its
// voxels (`offsets`, three cell sums per basin, BasinExtent's), and its interface area, from
// the fixed-point weights of its faces (`surface`, three per basin).
void addBasinShapes(const Anchors& anchors, const std::vector<std::int64_t>& voxels,
                    const std::int64_t* offsets, const std::int64_t* surface,
                    std::array<float, 3> spacing, NetworkGeometryResult& result);

// Writes the segmentation labels (segmentInto's) into `segmentation`, Nx*Ny*Nz values, every
// one written. Throats ascend by (a, b) and then by image z, y, x. Runs synchronously; every
// View is released when it returns.
NetworkGeometryResult extractNetworkGeometry(const SdfView& sdf, std::array<int, 3> dims,
                                             std::array<float, 3> origin,
                                             std::array<float, 3> spacing, Periodic periodic,
                                             const IntView& segmentation);

}  // namespace pnm
