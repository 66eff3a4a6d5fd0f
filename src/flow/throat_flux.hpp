#pragma once
// Per-throat flow rate, open area and open-area-weighted face positions, and per-basin
// boundary flux, in one pass over the rows of cells; a cell whose forward faces all join
// equal labels is skipped after four label reads. Each face whose two flow labels differ
// adds its flux to both basins' residuals; a face of a throat patch finds its throat
// through its face id: its patch root, whose entry holds the throat slot
// (flow/face_kernels.hpp). The box faces of a non-periodic axis add their outward flux to
// the residual of the cell's basin and to its column of the boundary table, and join no
// throat. Sums are atomic double additions, so only their last bits depend on the
// thread count. When asked for, the same pass takes each throat's largest face-centre SDF,
// an atomic maximum, which does not depend on the order in which faces land.

#include <array>
#include <cmath>
#include <cstddef>

#include "flow/face_geometry.hpp"
#include "flow/face_kernels.hpp"
#include "flow/mac_faces.hpp"
#include "geometry/grid.hpp"

namespace pnm {

namespace kernels {

// `boundary` holds six sums per basin (columns -z, +z, -y, +y, -x, +x, positive out of the
// basin); it is empty, and never written, when every axis is periodic. `radius`, when not
// empty, starts at the lowest double and receives each throat's largest face-centre SDF.
template <class Geo, class LabelView, class SdfV, class FieldView, class IdView, class SumView>
void throatFlux(const Exec& exec, const Geo& geo, const LabelView& flowLab, const SdfV& sdf,
                const FieldView& u,
                const FieldView& v, const FieldView& w, const FieldView& ox,
                const FieldView& oy, const FieldView& oz, bool useOpenness, const IdView& ids,
                const SumView& ancX, const SumView& ancY, const SumView& ancZ,
                std::array<float, 3> origin, std::array<float, 3> spacing,
                std::array<int, 3> dims, const SumView& Q, const SumView& A,
                const SumView& Cx, const SumView& Cy, const SumView& Cz,
                const SumView& resid, const SumView& boundary, const SumView& radius) {
  using Id = typename IdView::value_type;
  const Geo g = geo;
  const MacFaces faces = macFaces(g);
  const double o0[3] = {origin[0], origin[1], origin[2]};
  const double h[3] = {spacing[0], spacing[1], spacing[2]};
  const double area[3] = {h[1] * h[2], h[0] * h[2], h[0] * h[1]};
  const double period[3] = {dims[0] * h[0], dims[1] * h[1], dims[2] * h[2]};
  const bool withRadius = radius.extent(0) > 0;

  Kokkos::parallel_for(
      "pnm::throat_flux", rowPolicy(exec, g), KOKKOS_LAMBDA(std::size_t row) {
        const GridGeo::Rows rows = g.rows(Index(row));
        const int y = rows.y, z = rows.z;
        const bool boxRow = (!g.periodic[1] && (y == 0 || y + 1 == g.ny)) ||
                            (!g.periodic[2] && (z == 0 || z + 1 == g.nz));
        for (int x = 0; x < g.nx; ++x) {
          // A cell whose three forward faces join equal labels, away from the box faces of
          // non-periodic axes, has nothing to add.
          const Index here = rows.centre() + x;
          const int label = flowLab(here);
          if (!boxRow && (g.periodic[0] || (x > 0 && x + 1 < g.nx)) &&
              flowLab(rows.centre() + g.xPlus(x)) == label && flowLab(rows.at[5] + x) == label &&
              flowLab(rows.at[7] + x) == label)
            continue;
          [&] {
            // The forward neighbours from the row stencil, and which box faces of non-periodic
            // axes the cell touches (lo: its -a face, hi: its +a face).
            const Index c = here;
            const int l0 = label;
            const Index next[3] = {rows.centre() + g.xPlus(x), rows.at[5] + x, rows.at[7] + x};
            const int coord[3] = {x, y, z}, extent[3] = {g.nx, g.ny, g.nz};
            struct {
              int lo[3], hi[3];
            } b;
            for (int a = 0; a < 3; ++a) {
              b.lo[a] = !g.periodic[a] && coord[a] == 0 ? 0 : -1;
              b.hi[a] = !g.periodic[a] && coord[a] + 1 == extent[a] ? 0 : 1;
            }

            // Flux q through the face at index `at` of the a-field, positive towards +a, and its
            // open area s; false for a closed face (NaN included), which carries nothing.
            const auto openFace = [&](int a, Index at, double& q, double& s) {
              double o = 1.0;
              if (useOpenness) {
                o = a == 0 ? ox(at) : a == 1 ? oy(at) : oz(at);
                if (!(o > 0.0)) return false;
              }
              const double vel = a == 0 ? u(at) : a == 1 ? v(at) : w(at);
              s = area[a] * o;
              q = useOpenness ? (vel * o) * area[a] : vel * area[a];
              return true;
            };
            // A box face of the cell: its outward flux counts for the cell's basin only.
            const auto boxFace = [&](int a, Index at, bool plus) {
              double q = 0.0, s = 0.0;
              if (l0 <= 0 || !openFace(a, at, q, s)) return;
              const double out = plus ? q : -q;
              Kokkos::atomic_add(&resid(l0 - 1), out);
              Kokkos::atomic_add(&boundary(6 * (l0 - 1) + boxFaceColumn(a, plus)), out);
            };

            for (int a = 0; a < 3; ++a) {
              if (b.lo[a] == 0) boxFace(a, faces.lower(a, x, y, z), false);
              const Index n = next[a];
              const Index at = faces.upper(a, x, y, z, n);
              if (b.hi[a] == 0) {
                boxFace(a, at, true);
                continue;
              }
              const int l1 = flowLab(n);
              if (l1 == l0) continue;
              double q = 0.0, s = 0.0;
              if (!openFace(a, at, q, s)) continue;
              if (l0 > 0) Kokkos::atomic_add(&resid(l0 - 1), q);
              if (l1 > 0) Kokkos::atomic_add(&resid(l1 - 1), -q);

              // Every open face between two different basins is an interface face, in a patch.
              if (l0 <= 0 || l1 <= 0) continue;
              Id id = ids(3 * c + a);
              if (id >= 0) id = ids(id);  // the patch root's entry: its throat slot
              const int t = int(FaceMarks<Id>::slotOf(id));

              Kokkos::atomic_add(&Q(t), l0 < l1 ? q : -q);
              Kokkos::atomic_add(&A(t), s);
              const int j = (l0 < l1 ? l0 : l1) - 1;
              const double anchor[3] = {ancX(j), ancY(j), ancZ(j)};
              double offset[3];
              // The offset from the anchor to the face centre; its nearest image only along a
              // periodic axis, since along the others no image exists.
              for (int k = 0; k < 3; ++k) {
                const double centre = o0[k] + (double(coord[k]) + (k == a ? 0.5 : 0.0)) * h[k];
                offset[k] = g.periodic[k] ? minImage(centre - anchor[k], period[k])
                                          : centre - anchor[k];
              }
              Kokkos::atomic_add(&Cx(t), offset[0] * s);
              Kokkos::atomic_add(&Cy(t), offset[1] * s);
              Kokkos::atomic_add(&Cz(t), offset[2] * s);
              if (withRadius) Kokkos::atomic_max(&radius(t), faceCentreSdf(sdf(c), sdf(n)));
            }
          }();
        }
      });
}

}  // namespace kernels
}  // namespace pnm
