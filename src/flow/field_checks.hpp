#pragma once
// The values of the flow fields that the flow extraction refuses, found in one parallel pass
// over each array before any work: NaN or infinite velocities and pressures, and openness
// that is NaN, infinite or outside [0, 1]. A velocity and the openness of its faces are read
// in the same pass, which also finds the largest velocity times openness: it bounds the
// fluxes that the flux stage sums (flow/fixed_sum.hpp), closed faces left out. Such values give no meaningful flux: a NaN
// openness would close its face and drop throats, a NaN pressure would corrupt the
// pressure drops of every throat of its pore.

#include <Kokkos_Core.hpp>

#include <array>
#include <cfloat>
#include <cstddef>

#include "geometry/grid.hpp"

namespace pnm {

// What one pass finds in a field and, for a velocity, in the openness of the same faces.
struct FieldSummary {
  Index nonFinite = 0;           // values of the field that are NaN or infinite
  Index opennessNonFinite = 0;   // the same in the openness
  Index opennessOutside = 0;     // finite openness below 0 or above 1
  double largestFlow = 0.0;      // the largest |value * openness| over finite pairs
};

// The summary of a field from the summaries of two parts of it (chunks of a grid): the counts
// add up and the largest flow is the larger one, so any split gives the whole field's.
inline FieldSummary merged(const FieldSummary& a, const FieldSummary& b) {
  return {a.nonFinite + b.nonFinite, a.opennessNonFinite + b.opennessNonFinite,
          a.opennessOutside + b.opennessOutside,
          a.largestFlow > b.largestFlow ? a.largestFlow : b.largestFlow};
}

// Refuses, naming the array and the count, the first field (u, v, w, p, then ox, oy, oz)
// that holds a value that is NaN or infinite, or an openness outside [0, 1], from the
// summaries of the velocities with their openness (x, y, z) and of the pressure. Returns,
// per axis x, y, z, the largest magnitude of velocity times openness.
std::array<double, 3> requireValidSummaries(const FieldSummary (&velocity)[3],
                                            const FieldSummary& pressure);

// Refuses a velocity whose flux through an open face, velocity times openness times face
// area, is beyond the double range: it has no flux to sum.
void requireFiniteFluxes(const std::array<double, 3>& largestVelocity,
                         std::array<float, 3> spacing);

namespace kernels {

// One pass over a field and, when `openness` is not empty, the openness of the same faces
// (an array of the same length). Each work item takes a block of consecutive values in one
// plain loop, so the pass runs at the speed of reading the arrays.
template <class ValueView>
FieldSummary summarizeField(const Exec& exec, const ValueView& values, const ValueView& openness) {
  constexpr std::size_t block = 4096;
  const std::size_t n = values.extent(0);
  const bool weighted = openness.extent(0) > 0;
  const ValueView in = values, open = openness;
  Index nonFinite = 0, openNonFinite = 0, outside = 0;
  double largest = 0.0;
  Kokkos::parallel_reduce(
      "pnm::field_check", rangePolicy(exec, (n + block - 1) / block),
      KOKKOS_LAMBDA(std::size_t b, Index & bad, Index & badOpen, Index & notUnit, double& most) {
        const std::size_t end = (b + 1) * block < n ? (b + 1) * block : n;
        Index count = 0, countOpen = 0, out = 0;
        double top = 0.0;
        for (std::size_t i = b * block; i < end; ++i) {
          const double x = in(i);
          const double o = weighted ? open(i) : 1.0;
          // NaN fails every comparison.
          const bool finite = Kokkos::fabs(x) <= DBL_MAX;
          const bool finiteOpen = Kokkos::fabs(o) <= DBL_MAX;
          count += !finite;
          countOpen += !finiteOpen;
          out += !(o >= 0.0 && o <= 1.0);
          const double flow = Kokkos::fabs(x * o);
          top = finite && finiteOpen && flow > top ? flow : top;
        }
        bad += count;
        badOpen += countOpen;
        notUnit += out;
        most = top > most ? top : most;
      },
      nonFinite, openNonFinite, outside, Kokkos::Max<double>(largest));
  return {nonFinite, openNonFinite, outside - openNonFinite, largest > 0.0 ? largest : 0.0};
}

}  // namespace kernels
}  // namespace pnm
