#include "flow/network_geometry.hpp"

#include <Kokkos_Core.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "flow/face_geometry.hpp"
#include "flow/interface_shape.hpp"
#include "flow/pore_basins.hpp"
#include "geometry/drivers.hpp"

// Throats by pair and image, summed in per-slot hash tables, and the pore-solid interface.
//
// Each work item is one row of cells. For every face between the cell and its +x, +y or +z
// neighbour whose labels are two different basins it takes the pair, the copy of the
// higher basin that the face reaches (faceImage) and the SDF at the face centre, and adds
// the face to the entry of (pair, image) in the table of its slot: one more face across its
// axis, and the larger radius with the face that has it (the smallest face id among equal
// radii), and each of the face's four edges where the throat ends against the solid (the
// face being its pair's only one at that edge) adds its weight (flow/interface_shape.hpp)
// to the throat's perimeter, with the direction between the two pores' peaks as the
// throat's normal. Each face also adds its area times the distance to the wall d (the SDF
// at its centre, 0 where negative) and times d^2 to the throat's section integrals. A face
// between a basin and solid adds its normal weight to the basin's surface sums instead.
// Only basin cells are visited: each finds its faces on solid on both sides, and its faces
// on other basins on the + side.
//
// The slot comes from a unique token and serves one work item at a time, so its table needs
// no atomics; a face that repeats the entry of the face before it along the row, on the same
// axis, skips the probe. The surface sums are integers, added atomically once per run of
// faces of one basin along the row. A table that grows past half its capacity stops taking
// faces and raises the overflow flag, and the caller runs the pass again with larger
// tables and cleared sums. The host then merges the tables'
// entries per (pair, image): counts and fixed-point sums add up and the widest face is the
// largest radius with the smallest face id, all exact, so nothing depends on the thread
// count nor on which slot saw which face.

namespace pnm {
namespace {

// One throat as a slot's table holds it; a zero pair marks an empty entry (basin ids start
// at 1, so no pair has key 0).
struct ThroatEntry {
  std::uint64_t pair = 0;         // pairKey(a, b)
  std::int64_t faces[3] = {0, 0, 0};  // faces across x, y, z
  std::int64_t perimeter[3] = {0, 0, 0};  // fixed-point edge weights along x, y, z
  std::int64_t wallDistance[2] = {0, 0};  // fixed-point sums of d dA and d^2 dA
  double radius = 0.0;            // largest face-centre SDF
  std::int64_t widest = 0;        // id (3 * cell + axis) of the face that has it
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
        e.widest = std::numeric_limits<std::int64_t>::max();
        ++*used;
        return &e;
      }
      h = (h + 1) & mask;
    }
  }
};

// Keeps the larger radius, and among equal radii the smaller face id.
KOKKOS_INLINE_FUNCTION void keepWidest(ThroatEntry& e, double radius, std::int64_t face) {
  if (radius > e.radius || (radius == e.radius && face < e.widest)) {
    e.radius = radius;
    e.widest = face;
  }
}

// The section integrals of a throat, the sums over its faces of d dA and d^2 dA, in units
// of h^3 and h^4 (h the smallest spacing) and fixed point: FixedPoint per unit for the
// first, SquareFixedPoint for the second, whose terms grow faster. d is taken up to
// MaxWallDistance cells: a term of a cubic grid is then at most 2^38, or 2^40, and a sum
// could overflow only with 2^23 faces that far from every wall.
inline constexpr double SquareFixedPoint = 4096.0;
inline constexpr double MaxWallDistance = 16384.0;

struct SectionUnits {
  double cell;     // the smallest spacing h
  double area[3];  // face area across x, y, z over h^2
};

KOKKOS_INLINE_FUNCTION void addSection(ThroatEntry& e, double faceSdf, int axis,
                                       const SectionUnits& u) {
  double d = faceSdf / u.cell;
  d = d > 0.0 ? (d < MaxWallDistance ? d : MaxWallDistance) : 0.0;
  e.wallDistance[0] += toFixed(d * u.area[axis]);
  e.wallDistance[1] += std::int64_t(d * d * u.area[axis] * SquareFixedPoint + 0.5);
}

SectionUnits sectionUnits(std::array<float, 3> spacing) {
  const double h[3] = {spacing[0], spacing[1], spacing[2]};
  double cell = h[0] < h[1] ? h[0] : h[1];
  cell = cell < h[2] ? cell : h[2];
  if (!(cell > 0.0)) cell = 1.0;
  return {cell, {h[1] * h[2] / (cell * cell), h[0] * h[2] / (cell * cell),
                 h[0] * h[1] / (cell * cell)}};
}

using ThroatTables = Kokkos::View<ThroatEntry**, Kokkos::LayoutRight, Kokkos::HostSpace>;
using SumView = Kokkos::View<std::int64_t*, Kokkos::HostSpace>;

}  // namespace

namespace kernels {

// Returns false when a table overflowed. Along a non-periodic axis the image is 0, and the
// last cell's + neighbour is the cell itself (GridGeo::rows), whose equal label adds nothing;
// an edge whose four cells would reach beyond such a box face is left out, as the box face
// is no solid. `surface` holds three sums per basin, the weights of its faces across x, y, z.
template <class LabelView, class SdfV, class AnchorView>
bool throatTables(const Exec& exec, const GridGeo& geo, const LabelView& seg, const SdfV& sdf,
                  const AnchorView& ancX, const AnchorView& ancY, const AnchorView& ancZ,
                  std::array<float, 3> origin, std::array<float, 3> spacing,
                  const ThroatTables& tables, const Kokkos::View<Index*, Kokkos::HostSpace>& used,
                  int bits, const SumView& surface) {
  const GridGeo g = geo;
  const double o0[3] = {origin[0], origin[1], origin[2]};
  const double h[3] = {spacing[0], spacing[1], spacing[2]};
  const double period[3] = {g.nx * h[0], g.ny * h[1], g.nz * h[2]};
  const int extent[3] = {g.nx, g.ny, g.nz};
  const SectionUnits units = sectionUnits(spacing);
  const SlotToken token(exec.space);
  int overflow = 0;
  Kokkos::parallel_reduce(
      "pnm::throat_tables", rowPolicy(exec, g),
      KOKKOS_LAMBDA(std::size_t r, int& full) {
        if (full) return;
        const GridGeo::Rows rows = g.rows(Index(r));
        const int slot = token.acquire();
        const ThroatSet set{&tables(slot, 0), bits, &used(slot)};
        // The copy of the higher of basins l0 and l1 that the face across axis a from the
        // cell at `coord` (in the box) reaches from the lower, into `image`; its code.
        const auto faceImages = [&](const int coord[3], int a, int l0, int l1, int image[3]) {
          const int lo = l0 < l1 ? l0 : l1, hi = l0 < l1 ? l1 : l0;
          const double anchorA[3] = {ancX(lo - 1), ancY(lo - 1), ancZ(lo - 1)};
          const double anchorB[3] = {ancX(hi - 1), ancY(hi - 1), ancZ(hi - 1)};
          for (int k = 0; k < 3; ++k) {
            image[k] = 0;
            if (!g.periodic[k]) continue;
            const double centre = o0[k] + (double(coord[k]) + (k == a ? 0.5 : 0.0)) * h[k];
            image[k] = faceImage(centre - anchorA[k], anchorB[k] - anchorA[k], period[k]);
          }
          return imageCode(image);
        };
        // The four edges of the throat face between basins l0 at `coord` (flat index c)
        // and l1 across a. The edge along b on the side s of the third axis d has the cells
        // c, n (the face's), c + s d and n + s d around it. It ends the throat there against
        // the solid when one of the two others is solid and the faces c | c + s d and
        // n | n + s d are not of the same pair, so that this face is the pair's only one at
        // the edge: each such edge is found once, from that face. The labels of the four
        // cells beside the face come from the row table; most faces lie inside their
        // throat, and end there.
        const auto perimeterEdges = [&](ThroatEntry& e, const GridGeo::Rows& rows, int x,
                                        int a, int l0, int l1, const int image[3]) {
          const int xm = g.xMinus(x), xp = g.xPlus(x);
          // The two other axes d < d', and the flat indices of the cells beside c and n on
          // the sides d-, d+, d'-, d'+.
          const int others[2] = {a == 0 ? 1 : 0, a == 2 ? 1 : 2};
          Index besideC[4], besideN[4];
          if (a == 0) {
            const Index c4[4] = {rows.at[3] + x, rows.at[5] + x, rows.at[1] + x, rows.at[7] + x};
            const Index n4[4] = {rows.at[3] + xp, rows.at[5] + xp, rows.at[1] + xp,
                                 rows.at[7] + xp};
            for (int k = 0; k < 4; ++k) besideC[k] = c4[k], besideN[k] = n4[k];
          } else if (a == 1) {
            const Index c4[4] = {rows.centre() + xm, rows.centre() + xp, rows.at[1] + x,
                                 rows.at[7] + x};
            const Index n4[4] = {rows.at[5] + xm, rows.at[5] + xp, rows.at[2] + x, rows.at[8] + x};
            for (int k = 0; k < 4; ++k) besideC[k] = c4[k], besideN[k] = n4[k];
          } else {
            const Index c4[4] = {rows.centre() + xm, rows.centre() + xp, rows.at[3] + x,
                                 rows.at[5] + x};
            const Index n4[4] = {rows.at[7] + xm, rows.at[7] + xp, rows.at[6] + x, rows.at[8] + x};
            for (int k = 0; k < 4; ++k) besideC[k] = c4[k], besideN[k] = n4[k];
          }
          const int coord[3] = {x, rows.y, rows.z};
          int far[3] = {coord[0], coord[1], coord[2]};
          far[a] = far[a] + 1 == extent[a] ? 0 : far[a] + 1;
          for (int k = 0; k < 4; ++k) {
            const int d = others[k / 2];
            const int side = k % 2 == 0 ? -1 : 1;
            const int moved = coord[d] + side;
            if (!g.periodic[d] && (moved < 0 || moved >= extent[d])) continue;
            const int lc = seg(besideC[k]), ln = seg(besideN[k]);
            if ((lc > 0 && ln > 0) || lc == l1 || ln == l0) continue;
            const int b = 3 - a - d;
            // The SDF's gradient at the edge: along b the mean over the face's two cells,
            // across a the face's own difference, across d the mean over the two faces
            // across d at the edge (from their lower cells).
            const auto slope = [&](const int at[3], int axis, int offset) {
              return sdfSlope(g, sdf, at[0], at[1], at[2], axis, offset, h[axis]);
            };
            int lowC[3] = {coord[0], coord[1], coord[2]}, lowN[3] = {far[0], far[1], far[2]};
            if (side < 0) {
              lowC[d] = lowC[d] == 0 ? extent[d] - 1 : lowC[d] - 1;
              lowN[d] = lowC[d];
            }
            double grad[3];
            grad[b] = 0.5 * (slope(coord, b, 0) + slope(far, b, 0));
            grad[a] = slope(coord, a, 1);
            grad[d] = 0.5 * (slope(lowC, d, 1) + slope(lowN, d, 1));
            // The throat's normal: from the peak of a to the copy of b it reaches.
            const int lo = l0 < l1 ? l0 : l1, hi = l0 < l1 ? l1 : l0;
            const double normal[3] = {ancX(hi - 1) - ancX(lo - 1) + image[0] * period[0],
                                      ancY(hi - 1) - ancY(lo - 1) + image[1] * period[1],
                                      ancZ(hi - 1) - ancZ(lo - 1) + image[2] * period[2]};
            e.perimeter[b] += toFixed(perimeterEdgeWeight(grad, normal, b));
          }
        };
        ThroatEntry* last[3] = {nullptr, nullptr, nullptr};
        // The surface weights of the row's current basin, added to its sums when another
        // basin's face comes or the row ends: one atomic addition per run, not per face.
        int surfaceBasin = 0;
        std::int64_t surfaceRun[3] = {0, 0, 0};
        const auto flushSurface = [&]() {
          if (surfaceBasin <= 0) return;
          for (int k = 0; k < 3; ++k)
            if (surfaceRun[k] != 0)
              Kokkos::atomic_add(&surface(3 * (surfaceBasin - 1) + k), surfaceRun[k]);
          surfaceRun[0] = surfaceRun[1] = surfaceRun[2] = 0;
        };
        // A face of this basin on solid, between the cell at `low` and its + neighbour
        // across a.
        const auto surfaceFace = [&](int basin, const int low[3], int a) {
          if (basin != surfaceBasin) {
            flushSurface();
            surfaceBasin = basin;
          }
          surfaceRun[a] += toFixed(surfaceFaceWeight(g, sdf, low[0], low[1], low[2], a, h));
        };
        for (int x = 0; x < g.nx && !full; ++x) {
          const Index c = rows.centre() + x;
          const int l0 = seg(c);
          // Solid cells add nothing: their faces on a basin are that basin's cell's to find.
          if (l0 <= 0) continue;
          const int xp = g.xPlus(x), xm = g.xMinus(x);
          const Index next[3] = {rows.centre() + xp, rows.at[5] + x, rows.at[7] + x};
          const Index previous[3] = {rows.centre() + xm, rows.at[3] + x, rows.at[1] + x};
          const int coord[3] = {x, rows.y, rows.z};
          for (int a = 0; a < 3; ++a) {
            // The face across a on the - side: on solid, a surface face (a cell beyond a
            // non-periodic box face is the cell itself, of the same label).
            if (seg(previous[a]) <= 0) {
              int low[3] = {coord[0], coord[1], coord[2]};
              low[a] = low[a] == 0 ? extent[a] - 1 : low[a] - 1;
              surfaceFace(l0, low, a);
            }
            const Index n = next[a];
            const int l1 = seg(n);
            if (l1 == l0) continue;
            if (l1 <= 0) {
              surfaceFace(l0, coord, a);
              continue;
            }
            const std::uint64_t pair = std::uint64_t(pairKey(l0, l1));
            int image[3];
            const int code = faceImages(coord, a, l0, l1, image);
            ThroatEntry* e = last[a] != nullptr && last[a]->pair == pair && last[a]->image == code
                                 ? last[a]
                                 : set.find(pair, code);
            if (e == nullptr) {
              full = 1;
              break;
            }
            ++e->faces[a];
            const double faceSdf = faceCentreSdf(sdf(c), sdf(n));
            keepWidest(*e, faceSdf, 3 * std::int64_t(c) + a);
            addSection(*e, faceSdf, a, units);
            last[a] = e;
            perimeterEdges(*e, rows, x, a, l0, l1, image);
          }

        }
        flushSurface();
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
void mergeThroats(const GridGeo& g, const ThroatTables& tables, const Anchors& anchors,
                  std::array<float, 3> origin, std::array<float, 3> spacing,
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
  const double period[3] = {g.nx * h[0], g.ny * h[1], g.nz * h[2]};
  const std::vector<double>* anchor[3] = {&anchors.x, &anchors.y, &anchors.z};
  const SectionUnits units = sectionUnits(spacing);
  for (std::size_t i = 0; i < entries.size();) {
    ThroatEntry total = entries[i];
    std::size_t j = i + 1;
    for (; j < entries.size() && key(entries[j]) == key(entries[i]); ++j) {
      for (int a = 0; a < 3; ++a) {
        total.faces[a] += entries[j].faces[a];
        total.perimeter[a] += entries[j].perimeter[a];
      }
      for (int k = 0; k < 2; ++k) total.wallDistance[k] += entries[j].wallDistance[k];
      keepWidest(total, entries[j].radius, entries[j].widest);
    }
    const int code = total.image;
    const int a = int(total.pair >> 32);
    result.throats.push_back(a);
    result.throats.push_back(int(total.pair & 0xffffffffu));
    result.throat_image.push_back(code / 9 - 1);
    result.throat_image.push_back(code / 3 % 3 - 1);
    result.throat_image.push_back(code % 3 - 1);
    result.throat_area.push_back(double(total.faces[0]) * area[0] +
                                 double(total.faces[1]) * area[1] +
                                 double(total.faces[2]) * area[2]);
    for (int k = 2; k >= 0; --k)
      result.throat_projected_area.push_back(double(total.faces[k]) * area[k]);
    result.throat_radius.push_back(total.radius);
    result.throat_perimeter.push_back(
        (double(total.perimeter[0]) * h[0] + double(total.perimeter[1]) * h[1] +
         double(total.perimeter[2]) * h[2]) / FixedPoint);
    const double h3 = units.cell * units.cell * units.cell;
    std::vector<double>& moments = result.throat_wall_distance_moments;
    moments.push_back(double(total.wallDistance[0]) / FixedPoint * h3);
    moments.push_back(double(total.wallDistance[1]) / SquareFixedPoint * h3 * units.cell);
    // The widest face's centre, at its copy nearest to the peak of a.
    const auto cell = g.coords(total.widest / 3);
    const int axis = int(total.widest % 3);
    const int coord[3] = {cell.x, cell.y, cell.z};
    double centre[3];
    for (int k = 0; k < 3; ++k) {
      centre[k] = double(origin[k]) + (double(coord[k]) + (k == axis ? 0.5 : 0.0)) * h[k];
      if (g.periodic[k] && period[k] > 0.0) {
        const double from = (*anchor[k])[a - 1];
        centre[k] = from + minImage(centre[k] - from, period[k]);
      }
    }
    for (int k = 2; k >= 0; --k) result.throat_centre.push_back(centre[k]);
    i = j;
  }
}

// Each basin's centroid (z, y, x), its peak voxel's position plus the mean offset of its
// voxels, and its interface area, from the fixed-point weights of its faces.
void basinShapes(const Anchors& anchors, const std::vector<std::int64_t>& voxels,
                 const std::vector<std::int64_t>& offsets, const SumView& surface,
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
        (double(surface(3 * k)) * area[0] + double(surface(3 * k + 1)) * area[1] +
         double(surface(3 * k + 2)) * area[2]) / FixedPoint;
  }
}

}  // namespace

void measureNetworkGeometry(const Exec& exec, const GridGeo& g, const SdfView& sdf,
                            const IntView& segmentation, const IntView& peak,
                            std::array<float, 3> origin, std::array<float, 3> spacing,
                            NetworkGeometryResult& result) {
  const std::size_t basins = peak.extent(0);
  result.pores = basinPores(exec, g, sdf, peak, origin, spacing);
  BasinExtent extent = basinExtent(exec, g, segmentation, peak);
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
  const SumView surface("ng::surface", 3 * basins);
  for (int bits = std::min(bitsFor(8 * Index(basins)), most);; bits = std::min(bits + 2, most)) {
    const ThroatTables tables("ng::throatTables", slots, std::size_t(1) << bits);
    const Kokkos::View<Index*, Kokkos::HostSpace> used("ng::throatTableSizes", slots);
    if (!kernels::throatTables(exec, g, segmentation, sdf, ancX, ancY, ancZ, origin, spacing,
                               tables, used, bits, surface)) {
      Kokkos::deep_copy(surface, 0);
      continue;
    }
    mergeThroats(g, tables, anchors, origin, spacing, result);
    break;
  }
  basinShapes(anchors, result.pore_voxels, extent.offsets, surface, spacing, result);
}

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
  const IntView peak = uploadVector("ng::peak", basinKeys);
  measureNetworkGeometry(exec, g, sdf, segmentation, peak, origin, spacing, result);
  return result;
}

}  // namespace pnm
