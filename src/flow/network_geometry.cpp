/*
 * Builds the network geometry on top of a watershed segmentation. extractNetworkGeometry segments
 * the SDF into basins. measureNetworkGeometry then refines each basin's pore, counts its voxels
 * and box faces, and collects per-face throat entries. Those entries are merged into one record
 * per basin pair and image, and the integer and fixed-point sums become physical areas, lengths,
 * moments and positions. Basin k+1 is index k in every per-basin array. The basins' peak anchors
 * are the reference for periodic images, both for throat centres and for pore centroids.
 */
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

// Sorting by (pair, image) brings all entries of one throat together. Since pair holds a in its
// high 32 bits and b in its low ones, the output ascends by a, then b, then image code.
std::vector<ThroatEntry> mergedThroats(std::vector<ThroatEntry> entries) {
  const auto key = [](const ThroatEntry& e) { return std::make_pair(e.pair, e.image); };
  std::sort(entries.begin(), entries.end(),
            [&](const ThroatEntry& l, const ThroatEntry& r) { return key(l) < key(r); });
  std::vector<ThroatEntry> merged;
  for (const ThroatEntry& e : entries) {
    // A new key opens a record. A repeated key is folded into the last record: it adds its face
    // counts, perimeters and wall-distance sums, and keepWidest decides whether its widest face
    // replaces the record's.
    if (merged.empty() || key(merged.back()) != key(e)) {
      merged.push_back(e);
      continue;
    }
    ThroatEntry& total = merged.back();
    for (int a = 0; a < 3; ++a) {
      total.faces[a] += e.faces[a];
      total.perimeter[a] += e.perimeter[a];
    }
    for (int k = 0; k < 2; ++k) total.wallDistance[k] += e.wallDistance[k];
    keepWidest(total, e.radius, e.widest);
  }
  return merged;
}

std::vector<ThroatEntry> mergedThroats(const ThroatTables& tables) {
  std::vector<ThroatEntry> entries;
  // A slot whose pair is 0 holds no entry and is skipped.
  for (std::size_t s = 0; s < tables.extent(0); ++s)
    for (std::size_t e = 0; e < tables.extent(1); ++e)
      if (tables(s, e).pair != 0) entries.push_back(tables(s, e));
  return mergedThroats(std::move(entries));
}

void addThroats(const std::vector<ThroatEntry>& entries, const std::array<Index, 3>& dims,
                Periodic periodic, const Anchors& anchors, std::array<float, 3> origin,
                std::array<float, 3> spacing, NetworkGeometryResult& result) {
  const double h[3] = {spacing[0], spacing[1], spacing[2]};
  // Area of one face across each axis: a face across x spans y by z, so with spacing (1, 2, 3) the
  // areas are 6, 3 and 2.
  const double area[3] = {h[1] * h[2], h[0] * h[2], h[0] * h[1]};
  const double period[3] = {double(dims[0]) * h[0], double(dims[1]) * h[1],
                            double(dims[2]) * h[2]};
  const std::vector<double>* anchor[3] = {&anchors.x, &anchors.y, &anchors.z};
  const SectionUnits units = sectionUnits(spacing);
  for (const ThroatEntry& total : entries) {
    const int code = total.image;
    const int a = int(total.pair >> 32);
    result.throats.push_back(a);
    result.throats.push_back(int(total.pair & 0xffffffffu));
    // The image code packs three offsets in -1..1 as base-3 digits, z most significant. Code 13 is
    // the same copy (0, 0, 0); code 14 gives z = 0, y = 0, x = +1.
    result.throat_image.push_back(code / 9 - 1);
    result.throat_image.push_back(code / 3 % 3 - 1);
    result.throat_image.push_back(code % 3 - 1);
    result.throat_area.push_back(double(total.faces[0]) * area[0] +
                                 double(total.faces[1]) * area[1] +
                                 double(total.faces[2]) * area[2]);
    // Pushed from k = 2 down to 0 so the projected areas come out z, y, x like the other
    // per-throat triples.
    for (int k = 2; k >= 0; --k)
      result.throat_projected_area.push_back(double(total.faces[k]) * area[k]);
    result.throat_radius.push_back(total.radius);
    // Perimeter and wall-distance sums arrive scaled by FixedPoint (SquareFixedPoint for the
    // squared moment); dividing turns them back into lengths and moments.
    result.throat_perimeter.push_back(
        (double(total.perimeter[0]) * h[0] + double(total.perimeter[1]) * h[1] +
         double(total.perimeter[2]) * h[2]) / FixedPoint);
    const double h3 = units.cell * units.cell * units.cell;
    std::vector<double>& moments = result.throat_wall_distance_moments;
    moments.push_back(double(total.wallDistance[0]) / FixedPoint * h3);
    moments.push_back(double(total.wallDistance[1]) / SquareFixedPoint * h3 * units.cell);
    // The widest face's centre, at its copy nearest to the peak of a.
    const Index cell = total.widest / 3;
    // widest packs 3 * cell + axis; for example, 32 is axis 2 (z) of cell 10. The cell is then
    // unpacked as the flat index x + nx * (y + ny * z).
    const int axis = int(total.widest % 3);
    const Index coord[3] = {cell % dims[0], (cell / dims[0]) % dims[1], cell / (dims[0] * dims[1])};
    double centre[3];
    for (int k = 0; k < 3; ++k) {
      // Along its own axis the face sits half a cell past the cell's sample, between the cell and
      // its + neighbour. On the other two axes it sits at the sample.
      centre[k] = double(origin[k]) + (double(coord[k]) + (k == axis ? 0.5 : 0.0)) * h[k];
      // On a periodic axis the centre moves to the copy nearest basin a's peak, which is anchor
      // index a - 1. The period test skips an axis whose length comes out zero.
      if (periodic[k] && period[k] > 0.0) {
        const double from = (*anchor[k])[a - 1];
        centre[k] = from + minImage(centre[k] - from, period[k]);
      }
    }
    for (int k = 2; k >= 0; --k) result.throat_centre.push_back(centre[k]);
  }
}

void addBasinShapes(const Anchors& anchors, const std::vector<std::int64_t>& voxels,
                    const std::int64_t* offsets, const std::int64_t* surface,
                    std::array<float, 3> spacing, NetworkGeometryResult& result) {
  const double h[3] = {spacing[0], spacing[1], spacing[2]};
  const double area[3] = {h[1] * h[2], h[0] * h[2], h[0] * h[1]};
  const std::vector<double>* anchor[3] = {&anchors.x, &anchors.y, &anchors.z};
  const std::size_t basins = voxels.size();
  result.pore_centroid.resize(3 * basins);
  result.pore_surface_area.resize(basins);
  for (std::size_t k = 0; k < basins; ++k) {
    const double count = double(voxels[k]);
    for (int a = 0; a < 3; ++a)
      result.pore_centroid[3 * k + 2 - a] =
          (*anchor[a])[k] + (count > 0.0 ? double(offsets[3 * k + a]) / count : 0.0) * h[a];
    result.pore_surface_area[k] =
        (double(surface[3 * k]) * area[0] + double(surface[3 * k + 1]) * area[1] +
         double(surface[3 * k + 2]) * area[2]) / FixedPoint;
  }
}

void measureNetworkGeometry(const Exec& exec, const GridGeo& g, const SdfView& sdf,
                            const IntView& segmentation, const IntView& peak,
                            std::array<float, 3> origin, std::array<float, 3> spacing,
                            NetworkGeometryResult& result) {
  const std::size_t basins = peak.extent(0);
  result.pores = basinPores(exec, g, sdf, peak, origin, spacing);
  BasinExtent extent = basinExtent(exec, g, segmentation, peak);
  result.pore_voxels = std::move(extent.voxels);
  result.pore_box_faces = std::move(extent.boxFaces);

  // Anchors are built after the extent and uploaded because throatEntries needs them for periodic
  // images. throatEntries also fills surface, so addBasinShapes must run after it.
  const Anchors anchors = peakAnchors(g, peak, origin, spacing);
  const DoubleView ancX = uploadVector("ng::ancX", anchors.x);
  const DoubleView ancY = uploadVector("ng::ancY", anchors.y);
  const DoubleView ancZ = uploadVector("ng::ancZ", anchors.z);
  const SumView surface("ng::surface", 3 * basins);
  const std::vector<ThroatEntry> throats = throatEntries(
      exec, g, wholeGrid(g), segmentation, sdf, ancX, ancY, ancZ, origin, spacing, basins, surface);
  addThroats(throats, {g.nx, g.ny, g.nz}, {g.periodic[0], g.periodic[1], g.periodic[2]}, anchors,
             origin, spacing, result);
  addBasinShapes(anchors, result.pore_voxels, extent.offsets.data(), surface.data(), spacing,
                 result);
}

// Memory: the segmentation's (its two voxel-sized buffers, released when it returns), then
// the throat tables, a few entries per throat and slot.
NetworkGeometryResult extractNetworkGeometry(const SdfView& sdf, std::array<int, 3> dims,
                                             std::array<float, 3> origin,
                                             std::array<float, 3> spacing, Periodic periodic,
                                             const IntView& segmentation) {
  NetworkGeometryResult result;
  // An empty SDF returns an empty result without writing the segmentation.
  if (sdf.extent(0) == 0) return result;
  requireInt32Voxels(makeGrid(dims).size());

  const Exec exec;
  const GridGeo g = makeGrid(dims, periodic);
  const std::vector<int> basinKeys = segmentInto(sdf, dims, spacing, periodic, segmentation);
  // With no basins there is nothing to measure, and the result stays empty past the segmentation
  // labels.
  if (basinKeys.empty()) return result;
  const IntView peak = uploadVector("ng::peak", basinKeys);
  measureNetworkGeometry(exec, g, sdf, segmentation, peak, origin, spacing, result);
  return result;
}

}  // namespace pnm
