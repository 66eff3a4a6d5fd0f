#pragma once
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
// tables and cleared sums. The host then merges the tables' entries per (pair, image):
// counts and fixed-point sums add up and the widest face is the largest radius with the
// smallest face id, all exact, so nothing depends on the thread count nor on which slot saw
// which face, nor on how the cells were split among calls: a chunked extraction runs the
// pass on blocks of the grid (CellFrame) and merges their entries the same way.

#include <Kokkos_Core.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "flow/face_geometry.hpp"
#include "flow/interface_shape.hpp"
#include "geometry/grid.hpp"

namespace pnm {

// One throat as a slot's table holds it; a zero pair marks an empty entry (basin ids start
// at 1, so no pair has key 0).
struct ThroatEntry {
  std::uint64_t pair = 0;                 // pairKey(a, b)
  std::int64_t faces[3] = {0, 0, 0};      // faces across x, y, z
  std::int64_t perimeter[3] = {0, 0, 0};  // fixed-point edge weights along x, y, z
  std::int64_t wallDistance[2] = {0, 0};  // fixed-point sums of d dA and d^2 dA
  double radius = 0.0;                    // largest face-centre SDF
  std::int64_t widest = 0;                // id (3 * cell + axis) of the face that has it
  int image = 0;                          // imageCode of the copy of b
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

inline SectionUnits sectionUnits(std::array<float, 3> spacing) {
  const double h[3] = {spacing[0], spacing[1], spacing[2]};
  double cell = h[0] < h[1] ? h[0] : h[1];
  cell = cell < h[2] ? cell : h[2];
  if (!(cell > 0.0)) cell = 1.0;
  return {cell, {h[1] * h[2] / (cell * cell), h[0] * h[2] / (cell * cell),
                 h[0] * h[1] / (cell * cell)}};
}

using ThroatTables = Kokkos::View<ThroatEntry**, Kokkos::LayoutRight, Kokkos::HostSpace>;
using SumView = Kokkos::View<std::int64_t*, Kokkos::HostSpace>;

// The cells a face pass visits, and where the grid it runs on lies in the whole grid: cells
// lo to hi - 1 along each axis (x, y, z) of the pass's grid, whose cell c sits at c + offset
// in a whole grid of extents `dims` and periodicity `periodic`. Face centres, face ids and
// images are those of the whole grid. The pass reads labels one cell and the SDF four cells
// (SlopeReach + 1) beyond the visited cells, which must hold the whole grid's values there.
struct CellFrame {
  int lo[3], hi[3];
  Index offset[3];
  Index dims[3];
  bool periodic[3];
};

// Every cell of g, which is the whole grid.
inline CellFrame wholeGrid(const GridGeo& g) {
  return {{0, 0, 0}, {g.nx, g.ny, g.nz}, {0, 0, 0}, {g.nx, g.ny, g.nz},
          {g.periodic[0], g.periodic[1], g.periodic[2]}};
}

namespace kernels {

// Returns false when a table overflowed. Along a non-periodic axis the image is 0, and the
// last cell's + neighbour is the cell itself (GridGeo::rows), whose equal label adds nothing;
// an edge whose four cells would reach beyond such a box face is left out, as the box face
// is no solid. `surface` holds three sums per basin, the weights of its faces across x, y, z.
// The anchors are the basins' peak positions in the whole grid.
template <class LabelView, class SdfV, class AnchorView>
bool throatTables(const Exec& exec, const GridGeo& geo, const CellFrame& frame,
                  const LabelView& seg, const SdfV& sdf, const AnchorView& ancX,
                  const AnchorView& ancY, const AnchorView& ancZ, std::array<float, 3> origin,
                  std::array<float, 3> spacing, const ThroatTables& tables,
                  const Kokkos::View<Index*, Kokkos::HostSpace>& used, int bits,
                  const SumView& surface) {
  const GridGeo g = geo;
  const CellFrame f = frame;
  const double o0[3] = {origin[0], origin[1], origin[2]};
  const double h[3] = {spacing[0], spacing[1], spacing[2]};
  const double period[3] = {double(f.dims[0]) * h[0], double(f.dims[1]) * h[1],
                            double(f.dims[2]) * h[2]};
  const int extent[3] = {g.nx, g.ny, g.nz};
  const SectionUnits units = sectionUnits(spacing);
  const int rowsY = f.hi[1] - f.lo[1];
  const std::size_t rowCount = std::size_t(rowsY) * std::size_t(f.hi[2] - f.lo[2]);
  const SlotToken token(exec.space);
  int overflow = 0;
  Kokkos::parallel_reduce(
      "pnm::throat_tables", rangePolicy(exec, rowCount),
      KOKKOS_LAMBDA(std::size_t r, int& full) {
        if (full) return;
        const int ry = f.lo[1] + int(r % std::size_t(rowsY));
        const int rz = f.lo[2] + int(r / std::size_t(rowsY));
        const GridGeo::Rows rows = g.rows(Index(rz) * g.ny + ry);
        const int slot = token.acquire();
        const ThroatSet set{&tables(slot, 0), bits, &used(slot)};
        // The copy of the higher of basins l0 and l1 that the face across axis a from the
        // cell at `place` (in the whole grid) reaches from the lower, into `image`; its code.
        const auto faceImages = [&](const Index place[3], int a, int l0, int l1, int image[3]) {
          const int lo = l0 < l1 ? l0 : l1, hi = l0 < l1 ? l1 : l0;
          const double anchorA[3] = {ancX(lo - 1), ancY(lo - 1), ancZ(lo - 1)};
          const double anchorB[3] = {ancX(hi - 1), ancY(hi - 1), ancZ(hi - 1)};
          for (int k = 0; k < 3; ++k) {
            image[k] = 0;
            if (!f.periodic[k]) continue;
            const double centre = o0[k] + (double(place[k]) + (k == a ? 0.5 : 0.0)) * h[k];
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
        const Index placeY = ry + f.offset[1], placeZ = rz + f.offset[2];
        for (int x = f.lo[0]; x < f.hi[0] && !full; ++x) {
          const Index c = rows.centre() + x;
          const int l0 = seg(c);
          // Solid cells add nothing: their faces on a basin are that basin's cell's to find.
          if (l0 <= 0) continue;
          const int xp = g.xPlus(x), xm = g.xMinus(x);
          const Index next[3] = {rows.centre() + xp, rows.at[5] + x, rows.at[7] + x};
          const Index previous[3] = {rows.centre() + xm, rows.at[3] + x, rows.at[1] + x};
          const int coord[3] = {x, ry, rz};
          const Index place[3] = {x + f.offset[0], placeY, placeZ};
          const Index cellId = (placeZ * f.dims[1] + placeY) * f.dims[0] + place[0];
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
            const int code = faceImages(place, a, l0, l1, image);
            ThroatEntry* e = last[a] != nullptr && last[a]->pair == pair && last[a]->image == code
                                 ? last[a]
                                 : set.find(pair, code);
            if (e == nullptr) {
              full = 1;
              break;
            }
            ++e->faces[a];
            const double faceSdf = faceCentreSdf(sdf(c), sdf(n));
            keepWidest(*e, faceSdf, 3 * cellId + a);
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

// The entries of every table merged per (pair, image), in that order: face counts,
// perimeter and section sums add up, and the widest face is the largest radius with the smallest id.
std::vector<ThroatEntry> mergedThroats(std::vector<ThroatEntry> entries);
std::vector<ThroatEntry> mergedThroats(const ThroatTables& tables);

// Runs the pass with tables that start with room for four throats per basin and slot and
// grow four times on each overflow, up to room for every face of the grid (3 per voxel),
// which cannot overflow; returns the merged entries, and the basins' surface sums in
// `surface` (3 per basin, zeroed first).
template <class LabelView, class SdfV, class AnchorView>
std::vector<ThroatEntry> throatEntries(const Exec& exec, const GridGeo& g, const CellFrame& frame,
                                       const LabelView& seg, const SdfV& sdf,
                                       const AnchorView& ancX, const AnchorView& ancY,
                                       const AnchorView& ancZ, std::array<float, 3> origin,
                                       std::array<float, 3> spacing, std::size_t basins,
                                       const SumView& surface) {
  const auto bitsFor = [](Index entries) {
    int bits = 10;
    while ((Index(1) << bits) < entries) ++bits;
    return bits;
  };
  const int most = bitsFor(2 * 3 * g.size() + 2);
  const std::size_t slots = std::size_t(exec.space.concurrency());
  for (int bits = std::min(bitsFor(8 * Index(basins)), most);; bits = std::min(bits + 2, most)) {
    Kokkos::deep_copy(exec.space, surface, 0);
    const ThroatTables tables("ng::throatTables", slots, std::size_t(1) << bits);
    const Kokkos::View<Index*, Kokkos::HostSpace> used("ng::throatTableSizes", slots);
    if (kernels::throatTables(exec, g, frame, seg, sdf, ancX, ancY, ancZ, origin, spacing, tables,
                              used, bits, surface))
      return mergedThroats(tables);
  }
}

}  // namespace pnm
