#pragma once
// Per-throat flow rate, open area and open-area-weighted face positions, and per-basin
// boundary flux, in one pass over the rows of cells; a cell whose forward faces all join
// equal labels is skipped after four label reads. Each face whose two flow labels differ
// adds its flux to both basins' residuals; a face of a throat patch finds its throat
// through its face id: its patch root, whose entry holds the throat slot
// (flow/face_kernels.hpp). The box faces of a non-periodic axis add their outward flux to
// the residual of the cell's basin and to its column of the boundary table, and join no
// throat. When asked for, the same pass takes each throat's largest face-centre SDF. A
// closed solid cell (closedSolidLabel) and every face into one are passed over without
// reading a field: all six faces of such a cell are closed, so they carry nothing.
//
// Each work item (a row) takes a slot through a unique token and adds into that slot's own
// sums, which no other work item touches meanwhile, so the adds need no atomics; the slots
// are then added up throat by throat and basin by basin. Which rows land in which slot
// varies with the threads; the sums are fixed-point (flow/fixed_sum.hpp), so that they do
// not depend on it, nor on how the grid is split: every term is rounded once to the units
// of its quantity's scale (FluxScales), and partial sums add up exactly. The maximum does
// not depend on the order either.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

#include "flow/face_geometry.hpp"
#include "flow/face_kernels.hpp"
#include "flow/fixed_sum.hpp"
#include "flow/mac_faces.hpp"
#include "geometry/grid.hpp"

namespace pnm {

// An offset's open area is the area's units shifted down by these bits, rounded.
inline constexpr int kOffsetAreaBits = 32;

// The units of the flux stage's sums, from bounds on their terms known before the pass: a
// flux |q| is at most the largest |velocity * openness| of its axis times its face area, an
// open area at most the largest face area. Offsets count half cells, at most 2^31 in a
// periodic grid, times the open area in units 2^32 times the area's: a term below 2^90
// units again. The same arguments give the same scales, so that sums over parts of the grid
// made separately add up exactly; a flux more than 2^37 below the largest one keeps the
// bits of its value down to 2^-90 of the largest.
struct FluxScales {
  FixedScale flux, area, offset;
};

// largestVelocity: per axis x, y, z, the largest |velocity * openness| over the whole field
// (the velocity alone without openness).
inline FluxScales fluxScales(std::array<double, 3> largestVelocity, std::array<float, 3> spacing) {
  const double h[3] = {spacing[0], spacing[1], spacing[2]};
  const double area[3] = {h[1] * h[2], h[0] * h[2], h[0] * h[1]};
  double flux = 0.0, largestArea = 0.0;
  for (int a = 0; a < 3; ++a) {
    flux = std::max(flux, largestVelocity[a] * area[a]);
    largestArea = std::max(largestArea, area[a]);
  }
  const FixedScale areaScale = FixedScale::forBound(largestArea);
  return {FixedScale::forBound(flux), areaScale, areaScale.coarser(kOffsetAreaBits)};
}

// What one slot sums for a throat.
struct ThroatSum {
  FixedSum flow, area;
  // Open-area-weighted offsets from the peak of the throat's first basin to its faces, in
  // half cells (FluxScales::offset), along the periodic axes.
  FixedSum offset[3];
  double radius = std::numeric_limits<double>::lowest();  // largest face-centre SDF
};

// Per slot (columns): the throats' sums, the basins' residuals and, when an axis is not
// periodic, their six box-face sums (columns -z, +z, -y, +y, -x, +x, positive out of the
// basin).
struct FluxSums {
  Kokkos::View<ThroatSum**, Kokkos::LayoutRight, Kokkos::HostSpace> throats;
  Kokkos::View<FixedSum**, Kokkos::LayoutRight, Kokkos::HostSpace> residual, boundary;
};

namespace kernels {

// `sums` has a row per slot of the execution instance's unique tokens, as constructed. The
// radius is only taken withRadius.
template <class Geo, class LabelView, class SdfV, class FieldView, class IdView, class CellView>
void throatFlux(const Exec& exec, const Geo& geo, const LabelView& flowLab, const SdfV& sdf,
                const FieldView& u, const FieldView& v, const FieldView& w, const FieldView& ox,
                const FieldView& oy, const FieldView& oz, bool useOpenness, const IdView& ids,
                const CellView& peakX, const CellView& peakY, const CellView& peakZ,
                std::array<float, 3> spacing, const FluxScales& scales, bool withRadius,
                const FluxSums& sums) {
  using Id = typename IdView::value_type;
  const Geo g = geo;
  const MacFaces faces = macFaces(g);
  const double h[3] = {spacing[0], spacing[1], spacing[2]};
  const double area[3] = {h[1] * h[2], h[0] * h[2], h[0] * h[1]};
  // Without openness every open area is a whole face's.
  const __int128 faceArea[3] = {FixedSum::units_of(area[0], scales.area),
                                FixedSum::units_of(area[1], scales.area),
                                FixedSum::units_of(area[2], scales.area)};
  const int extent[3] = {g.nx, g.ny, g.nz};
  const SlotToken token(exec.space);
  const FluxSums all = sums;

  Kokkos::parallel_for(
      "pnm::throat_flux", rowPolicy(exec, g), KOKKOS_LAMBDA(std::size_t row) {
        const GridGeo::Rows rows = g.rows(Index(row));
        const int y = rows.y, z = rows.z;
        const int slot = token.acquire();
        ThroatSum* const throatSums = &all.throats(slot, 0);
        FixedSum* const resid = &all.residual(slot, 0);
        FixedSum* const boundary =
            all.boundary.extent(1) > 0 ? &all.boundary(slot, 0) : nullptr;
        const int* const here = &flowLab(rows.centre());
        const int* const plusY = &flowLab(rows.at[5]);
        const int* const plusZ = &flowLab(rows.at[7]);
        const int last = g.nx - 1;
        // Which box faces of non-periodic axes the row's cells touch (low: their -a face,
        // high: their +a face); along x only the row's end cells do.
        const bool lowY = !g.periodic[1] && y == 0, highY = !g.periodic[1] && y == g.ny - 1;
        const bool lowZ = !g.periodic[2] && z == 0, highZ = !g.periodic[2] && z == g.nz - 1;
        const auto cellFaces = [&](int x) {
          const Index c = rows.centre() + x;
          const int l0 = here[x];
          if (l0 == closedSolidLabel) return;  // all its faces are closed
          // The forward neighbours from the row stencil.
          const Index next[3] = {rows.centre() + g.xPlus(x), rows.at[5] + x, rows.at[7] + x};
          const int coord[3] = {x, y, z};
          const bool low[3] = {!g.periodic[0] && x == 0, lowY, lowZ};
          const bool high[3] = {!g.periodic[0] && x == last, highY, highZ};

          // Flux q through the face at index `at` of the a-field, positive towards +a, and its
          // openness o; false for a closed face, which carries nothing.
          const auto openFace = [&](int a, Index at, double& q, double& o) {
            o = 1.0;
            if (useOpenness) {
              o = a == 0 ? ox(at) : a == 1 ? oy(at) : oz(at);
              if (!(o > 0.0)) return false;
            }
            const double vel = a == 0 ? u(at) : a == 1 ? v(at) : w(at);
            q = useOpenness ? (vel * o) * area[a] : vel * area[a];
            return true;
          };
          // A box face of the cell: its outward flux counts for the cell's basin only.
          const auto boxFace = [&](int a, Index at, bool plus) {
            double q = 0.0, o = 1.0;
            if (l0 <= 0 || !openFace(a, at, q, o)) return;
            const FixedSum out{FixedSum::units_of(plus ? q : -q, scales.flux)};
            resid[l0 - 1].add(out);
            boundary[6 * (l0 - 1) + boxFaceColumn(a, plus)].add(out);
          };

          for (int a = 0; a < 3; ++a) {
            if (low[a]) boxFace(a, faces.lower(a, x, y, z), false);
            const Index n = next[a];
            const Index at = faces.upper(a, x, y, z, n);
            if (high[a]) {
              boxFace(a, at, true);
              continue;
            }
            const int l1 = flowLab(n);
            if (l1 == l0 || l1 == closedSolidLabel) continue;
            double q = 0.0, o = 1.0;
            if (!openFace(a, at, q, o)) continue;
            const FixedSum flux{FixedSum::units_of(q, scales.flux)};
            if (l0 > 0) resid[l0 - 1].add(flux);
            if (l1 > 0) resid[l1 - 1].subtract(flux);

            // Every open face between two different basins is an interface face, in a patch.
            if (l0 <= 0 || l1 <= 0) continue;
            Id id = ids(3 * c + a);
            if (id >= 0) id = ids(id);  // the patch root's entry: its throat slot
            ThroatSum& t = throatSums[FaceMarks<Id>::slotOf(id)];

            if (l0 < l1)
              t.flow.add(flux);
            else
              t.flow.subtract(flux);
            const FixedSum open{useOpenness ? FixedSum::units_of(area[a] * o, scales.area)
                                            : faceArea[a]};
            t.area.add(open);
            // The offsets from the peak of the throat's first basin to the face centre in half
            // cells, reduced to the nearest image, times the open area in offset units: exact,
            // and only along the periodic axes, where they choose the throat's image.
            const int j = (l0 < l1 ? l0 : l1) - 1;
            const int peak[3] = {peakX(j), peakY(j), peakZ(j)};
            const long weight = long(open.coarser(kOffsetAreaBits));
            for (int k = 0; k < 3; ++k) {
              if (!g.periodic[k]) continue;
              const long halfCells = nearestImageHalfCells(
                  2 * long(coord[k] - peak[k]) + (k == a ? 1 : 0), extent[k]);
              t.offset[k].units += __int128(halfCells) * weight;
            }
            if (withRadius) {
              const double r = faceCentreSdf(sdf(c), sdf(n));
              t.radius = r > t.radius ? r : t.radius;
            }
          }
        };
        // A cell whose three forward faces join equal labels, away from the box faces of
        // non-periodic axes, has nothing to add: only the others are looked at.
        const bool boxRow = lowY | highY | lowZ | highZ, boxX = !g.periodic[0];
        for (int x = 0; x < last; ++x) {
          const int l = here[x];
          if (boxRow | (boxX & (x == 0)) | (here[x + 1] != l) | (plusY[x] != l) | (plusZ[x] != l))
            cellFaces(x);
        }
        cellFaces(last);  // its +x neighbour lies across the seam, or is the box face
        token.release(slot);
      });
}

// Adds the throat sums of every slot, slot by slot, into those of slot 0.
inline void sumThroatSlots(const Exec& exec, const FluxSums& sums) {
  const auto table = sums.throats;
  Kokkos::parallel_for(
      "pnm::flux_slots", rangePolicy(exec, table.extent(1)), KOKKOS_LAMBDA(std::size_t t) {
        ThroatSum& total = table(0, t);
        for (std::size_t s = 1; s < table.extent(0); ++s) {
          const ThroatSum& part = table(s, t);
          total.flow.add(part.flow);
          total.area.add(part.area);
          for (int k = 0; k < 3; ++k) total.offset[k].add(part.offset[k]);
          total.radius = part.radius > total.radius ? part.radius : total.radius;
        }
      });
}

// Adds the rows of a table of per-slot sums, row by row, into its first row.
template <class Table>
void sumSlotRows(const Exec& exec, const Table& table) {
  Kokkos::parallel_for(
      "pnm::flux_slot_rows", rangePolicy(exec, table.extent(1)), KOKKOS_LAMBDA(std::size_t k) {
        for (std::size_t s = 1; s < table.extent(0); ++s) table(0, k).add(table(s, k));
      });
}

}  // namespace kernels
}  // namespace pnm
