#include "flow/network_geometry.hpp"

#include <Kokkos_Core.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "flow/face_geometry.hpp"
#include "flow/pore_basins.hpp"
#include "geometry/drivers.hpp"

// Throats by pair and image, summed in per-slot hash tables.
//
// Each work item is one row of cells. For every face between the cell and its +x, +y or +z
// neighbour whose labels are two different basins it takes the pair, the copy of the
// higher basin that the face reaches (faceImage) and the SDF at the face centre, and adds
// the face to the entry of (pair, image) in the table of its slot: one more face across its
// axis, and the larger radius. The slot comes from a unique token and serves one work item
// at a time, so its table needs no atomics; a face that repeats the entry of the face
// before it along the row, on the same axis, skips the probe. A table that grows past half
// its capacity stops taking faces and raises the overflow flag, and the caller runs the
// pass again with larger tables. The host then merges the tables' entries per (pair,
// image): face counts add up and radii take the maximum, both exact, so the throats do not
// depend on the thread count nor on which slot saw which face.

namespace pnm {
namespace {

// One throat as a slot's table holds it; a zero pair marks an empty entry (basin ids start
// at 1, so no pair has key 0).
struct ThroatEntry {
  std::uint64_t pair = 0;         // pairKey(a, b)
  std::int64_t faces[3] = {0, 0, 0};  // faces across x, y, z
  double radius = 0.0;            // largest face-centre SDF
  int image = 0;                  // imageCode of the copy of b
};

// An image (x, y, z, each -1, 0 or +1) as one number whose order is that of (z, y, x).
KOKKOS_INLINE_FUNCTION int imageCode(const int image[3]) {
  return 9 * (image[2] + 1) + 3 * (image[1] + 1) + (image[0] + 1);
}

// One slot's table: 2^bits entries, linear probing, at most half of them used.
struct ThroatSet {
  ThroatEntry* entries;
  int bits;
  Index* used;

  // The entry of (pair, image), made when new; null when the table is full.
  KOKKOS_INLINE_FUNCTION ThroatEntry* find(std::uint64_t pair, int image) const {
    const std::uint64_t mask = (std::uint64_t(1) << bits) - 1;
    std::uint64_t h =
        ((pair ^ (std::uint64_t(image) << 58)) * 0x9e3779b97f4a7c15ull) >> (64 - bits);
    for (;;) {
      ThroatEntry& e = entries[h];
      if (e.pair == pair && e.image == image) return &e;
      if (e.pair == 0) {
        if (2 * (*used + 1) > (Index(1) << bits)) return nullptr;
        e.pair = pair;
        e.image = image;
        e.radius = std::numeric_limits<double>::lowest();
        ++*used;
        return &e;
      }
      h = (h + 1) & mask;
    }
  }
};

using ThroatTables = Kokkos::View<ThroatEntry**, Kokkos::LayoutRight, Kokkos::HostSpace>;

}  // namespace

namespace kernels {

// Returns false when a table overflowed. Along a non-periodic axis the image is 0, and the
// last cell's + neighbour is the cell itself (GridGeo::rows), whose equal label adds nothing.
template <class LabelView, class SdfV, class AnchorView>
bool throatTables(const Exec& exec, const GridGeo& geo, const LabelView& seg, const SdfV& sdf,
                  const AnchorView& ancX, const AnchorView& ancY, const AnchorView& ancZ,
                  std::array<float, 3> origin, std::array<float, 3> spacing,
                  const ThroatTables& tables, const Kokkos::View<Index*, Kokkos::HostSpace>& used,
                  int bits) {
  const GridGeo g = geo;
  const double o0[3] = {origin[0], origin[1], origin[2]};
  const double h[3] = {spacing[0], spacing[1], spacing[2]};
  const double period[3] = {g.nx * h[0], g.ny * h[1], g.nz * h[2]};
  const SlotToken token(exec.space);
  int overflow = 0;
  Kokkos::parallel_reduce(
      "pnm::throat_tables", rowPolicy(exec, g),
      KOKKOS_LAMBDA(std::size_t r, int& full) {
        if (full) return;
        const GridGeo::Rows rows = g.rows(Index(r));
        const int slot = token.acquire();
        const ThroatSet set{&tables(slot, 0), bits, &used(slot)};
        ThroatEntry* last[3] = {nullptr, nullptr, nullptr};
        for (int x = 0; x < g.nx && !full; ++x) {
          const Index c = rows.centre() + x;
          const int l0 = seg(c);
          if (l0 <= 0) continue;
          const Index next[3] = {rows.centre() + g.xPlus(x), rows.at[5] + x, rows.at[7] + x};
          const int coord[3] = {x, rows.y, rows.z};
          for (int a = 0; a < 3; ++a) {
            const Index n = next[a];
            const int l1 = seg(n);
            if (l1 <= 0 || l1 == l0) continue;
            const int lo = l0 < l1 ? l0 : l1, hi = l0 < l1 ? l1 : l0;
            const double anchorA[3] = {ancX(lo - 1), ancY(lo - 1), ancZ(lo - 1)};
            const double anchorB[3] = {ancX(hi - 1), ancY(hi - 1), ancZ(hi - 1)};
            int image[3] = {0, 0, 0};
            for (int k = 0; k < 3; ++k) {
              if (!g.periodic[k]) continue;
              const double centre = o0[k] + (double(coord[k]) + (k == a ? 0.5 : 0.0)) * h[k];
              image[k] = faceImage(centre - anchorA[k], anchorB[k] - anchorA[k], period[k]);
            }
            const std::uint64_t pair = std::uint64_t(pairKey(l0, l1));
            const int code = imageCode(image);
            ThroatEntry* e = last[a] != nullptr && last[a]->pair == pair && last[a]->image == code
                                 ? last[a]
                                 : set.find(pair, code);
            if (e == nullptr) {
              full = 1;
              break;
            }
            ++e->faces[a];
            const double radius = faceCentreSdf(sdf(c), sdf(n));
            e->radius = radius > e->radius ? radius : e->radius;
            last[a] = e;
          }
        }
        token.release(slot);
      },
      Kokkos::BOr<int>(overflow));
  exec.fence();
  return overflow == 0;
}

}  // namespace kernels

namespace {

// The throats of every table, merged per (pair, image) and in that order: the faces
// counted per axis give the area, so that the sum does not depend on how the faces were
// split among the tables, and the largest face-centre SDF the radius.
void mergeThroats(const ThroatTables& tables, std::array<float, 3> spacing,
                  NetworkGeometryResult& result) {
  std::vector<ThroatEntry> entries;
  for (std::size_t s = 0; s < tables.extent(0); ++s)
    for (std::size_t e = 0; e < tables.extent(1); ++e)
      if (tables(s, e).pair != 0) entries.push_back(tables(s, e));
  const auto key = [](const ThroatEntry& e) { return std::make_pair(e.pair, e.image); };
  std::sort(entries.begin(), entries.end(),
            [&](const ThroatEntry& l, const ThroatEntry& r) { return key(l) < key(r); });

  const double h[3] = {spacing[0], spacing[1], spacing[2]};
  const double area[3] = {h[1] * h[2], h[0] * h[2], h[0] * h[1]};
  for (std::size_t i = 0; i < entries.size();) {
    std::int64_t faces[3] = {0, 0, 0};
    double radius = entries[i].radius;
    std::size_t j = i;
    for (; j < entries.size() && key(entries[j]) == key(entries[i]); ++j) {
      for (int a = 0; a < 3; ++a) faces[a] += entries[j].faces[a];
      radius = std::max(radius, entries[j].radius);
    }
    const int code = entries[i].image;
    result.throats.push_back(int(entries[i].pair >> 32));
    result.throats.push_back(int(entries[i].pair & 0xffffffffu));
    result.throat_image.push_back(code / 9 - 1);
    result.throat_image.push_back(code / 3 % 3 - 1);
    result.throat_image.push_back(code % 3 - 1);
    result.throat_area.push_back(double(faces[0]) * area[0] + double(faces[1]) * area[1] +
                                 double(faces[2]) * area[2]);
    result.throat_radius.push_back(radius);
    i = j;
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

  // Room for four throats per basin and slot to start with, and four times more on each
  // retry, up to room for every face of the grid (3 per voxel), which cannot overflow.
  const auto bitsFor = [](Index entries) {
    int bits = 10;
    while ((Index(1) << bits) < entries) ++bits;
    return bits;
  };
  const int most = bitsFor(2 * 3 * g.size() + 2);
  const std::size_t slots = std::size_t(exec.space.concurrency());
  for (int bits = std::min(bitsFor(8 * Index(basins)), most);; bits = std::min(bits + 2, most)) {
    const ThroatTables tables("ng::throatTables", slots, std::size_t(1) << bits);
    const Kokkos::View<Index*, Kokkos::HostSpace> used("ng::throatTableSizes", slots);
    if (!kernels::throatTables(exec, g, segmentation, sdf, ancX, ancY, ancZ, origin, spacing,
                               tables, used, bits))
      continue;
    mergeThroats(tables, spacing, result);
    break;
  }
  return result;
}

}  // namespace pnm
