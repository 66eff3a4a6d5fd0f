#pragma once
// Per-throat flow rate, open area and open-area-weighted face positions, and per-basin
// boundary flux, in one pass over the cells. Each face whose two flow labels differ adds
// its flux to both basins' residuals; a face of a throat patch finds its throat by binary
// search of the sorted patch roots. Sums are atomic double additions, so only their last
// bits depend on the thread count.

#include <array>
#include <cmath>
#include <cstddef>

#include "geometry/grid.hpp"

namespace pnm {

// d reduced to the periodic image nearest to zero; halves round away from zero.
KOKKOS_INLINE_FUNCTION double minImage(double d, double period) {
  return d - period * Kokkos::round(d / period);
}

namespace kernels {

template <class Geo, class LabelView, class FieldView, class IdView, class SlotView>
void throatFlux(const Exec& exec, const Geo& geo, const LabelView& flowLab, const FieldView& u,
                const FieldView& v, const FieldView& w, const FieldView& ox,
                const FieldView& oy, const FieldView& oz, bool useOpenness, const IdView& fpar,
                const IdView& keys, const SlotView& slots, std::size_t m,
                const FieldView& ancX, const FieldView& ancY, const FieldView& ancZ,
                std::array<float, 3> origin, std::array<float, 3> spacing,
                std::array<int, 3> dims, const FieldView& Q, const FieldView& A,
                const FieldView& Cx, const FieldView& Cy, const FieldView& Cz,
                const FieldView& resid) {
  const Geo g = geo;
  const double o0[3] = {origin[0], origin[1], origin[2]};
  const double h[3] = {spacing[0], spacing[1], spacing[2]};
  const double area[3] = {h[1] * h[2], h[0] * h[2], h[0] * h[1]};
  const double period[3] = {dims[0] * h[0], dims[1] * h[1], dims[2] * h[2]};
  const long nThroats = long(m);

  Kokkos::parallel_for(
      "pnm::throat_flux", gridPolicy(exec, g), KOKKOS_LAMBDA(int x, int y, int z) {
        const Index c = g.index(x, y, z);
        const int l0 = flowLab(c);
        const Index next[3] = {g.index(x + 1, y, z), g.index(x, y + 1, z), g.index(x, y, z + 1)};
        for (int a = 0; a < 3; ++a) {
          const Index n = next[a];
          const int l1 = flowLab(n);
          if (l1 == l0) continue;
          double o = 1.0;
          if (useOpenness) {
            o = a == 0 ? ox(n) : a == 1 ? oy(n) : oz(n);
            if (!(o > 0.0)) continue;  // a closed face (NaN included) carries nothing
          }
          const double vel = a == 0 ? u(n) : a == 1 ? v(n) : w(n);
          const double s = area[a] * o;
          const double q = useOpenness ? (vel * o) * area[a] : vel * area[a];
          if (l0 > 0) Kokkos::atomic_add(&resid(l0 - 1), q);
          if (l1 > 0) Kokkos::atomic_add(&resid(l1 - 1), -q);

          const long r = fpar(3 * c + a);
          if (r < 0 || nThroats == 0) continue;
          long lo = 0, hi = nThroats - 1, found = -1;
          while (lo <= hi) {
            const long mid = lo + (hi - lo) / 2;
            if (keys(mid) == r) {
              found = mid;
              break;
            }
            if (r < keys(mid)) hi = mid - 1; else lo = mid + 1;
          }
          if (found < 0) continue;
          const int t = slots(found);
          if (t < 0) continue;

          Kokkos::atomic_add(&Q(t), l0 < l1 ? q : -q);
          Kokkos::atomic_add(&A(t), s);
          const int j = (l0 < l1 ? l0 : l1) - 1;
          const int coord[3] = {x, y, z};
          double centre[3];
          for (int k = 0; k < 3; ++k)
            centre[k] = o0[k] + (double(coord[k]) + (k == a ? 0.5 : 0.0)) * h[k];
          Kokkos::atomic_add(&Cx(t), minImage(centre[0] - ancX(j), period[0]) * s);
          Kokkos::atomic_add(&Cy(t), minImage(centre[1] - ancY(j), period[1]) * s);
          Kokkos::atomic_add(&Cz(t), minImage(centre[2] - ancZ(j), period[2]) * s);
        }
      });
}

}  // namespace kernels
}  // namespace pnm
