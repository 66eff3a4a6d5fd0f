#include "flow/network_geometry.hpp"

#include <Kokkos_Core.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "flow/pore_basins.hpp"
#include "flow/throat_sets.hpp"
#include "geometry/drivers.hpp"

namespace pnm {

std::vector<ThroatEntry> mergedThroats(const ThroatTables& tables) {
  std::vector<ThroatEntry> entries;
  for (std::size_t s = 0; s < tables.extent(0); ++s)
    for (std::size_t e = 0; e < tables.extent(1); ++e)
      if (tables(s, e).pair != 0) entries.push_back(tables(s, e));
  const auto key = [](const ThroatEntry& e) { return std::make_pair(e.pair, e.image); };
  std::sort(entries.begin(), entries.end(),
            [&](const ThroatEntry& l, const ThroatEntry& r) { return key(l) < key(r); });
  std::vector<ThroatEntry> merged;
  for (const ThroatEntry& e : entries) {
    if (merged.empty() || key(merged.back()) != key(e)) {
      merged.push_back(e);
      continue;
    }
    ThroatEntry& m = merged.back();
    for (int a = 0; a < 3; ++a) m.faces[a] += e.faces[a];
    m.radius = std::max(m.radius, e.radius);
  }
  return merged;
}

namespace {

// The throats in the result's form: the faces counted per axis give the area, so that the
// sum does not depend on how the faces were split among the tables, and the largest
// face-centre SDF the radius.
void addThroats(const std::vector<ThroatEntry>& entries, std::array<float, 3> spacing,
                NetworkGeometryResult& result) {
  const double h[3] = {spacing[0], spacing[1], spacing[2]};
  const double area[3] = {h[1] * h[2], h[0] * h[2], h[0] * h[1]};
  for (const ThroatEntry& e : entries) {
    const int code = e.image;
    result.throats.push_back(int(e.pair >> 32));
    result.throats.push_back(int(e.pair & 0xffffffffu));
    result.throat_image.push_back(code / 9 - 1);
    result.throat_image.push_back(code / 3 % 3 - 1);
    result.throat_image.push_back(code % 3 - 1);
    result.throat_area.push_back(double(e.faces[0]) * area[0] + double(e.faces[1]) * area[1] +
                                 double(e.faces[2]) * area[2]);
    result.throat_radius.push_back(e.radius);
  }
}

}  // namespace

// Memory: the segmentation's (its two voxel-sized buffers, released when it returns), then
// the throat tables, a few entries per throat and slot.
NetworkGeometryResult extractNetworkGeometry(const SdfView& sdf, std::array<int, 3> dims,
                                             std::array<float, 3> origin,
                                             std::array<float, 3> spacing, Periodic periodic,
                                             const IntView& segmentation) {
  NetworkGeometryResult result;
  if (sdf.extent(0) == 0) return result;
  requireInt32Voxels(makeGrid(dims).size());

  const Exec exec;
  const GridGeo g = makeGrid(dims, periodic);
  const std::vector<int> basinKeys = segmentInto(sdf, dims, spacing, periodic, segmentation);
  if (basinKeys.empty()) return result;
  const std::size_t basins = basinKeys.size();
  const IntView peak = uploadVector("ng::peak", basinKeys);
  result.pores = basinPores(exec, g, sdf, peak, origin, spacing);
  BasinExtent extent = basinExtent(exec, g, segmentation, basins);
  result.pore_voxels = std::move(extent.voxels);
  result.pore_box_faces = std::move(extent.boxFaces);

  const Anchors anchors = peakAnchors(g, peak, origin, spacing);
  const DoubleView ancX = uploadVector("ng::ancX", anchors.x);
  const DoubleView ancY = uploadVector("ng::ancY", anchors.y);
  const DoubleView ancZ = uploadVector("ng::ancZ", anchors.z);

  addThroats(throatEntries(exec, g, wholeGrid(g), segmentation, sdf, ancX, ancY, ancZ, origin,
                          spacing, basins),
             spacing, result);
  return result;
}

}  // namespace pnm
