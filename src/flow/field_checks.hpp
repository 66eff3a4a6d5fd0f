#pragma once
// The values of the flow fields that the flow extraction refuses, found in one parallel pass
// over each array before any work: NaN or infinite velocities and pressures, and openness
// that is NaN, infinite or outside [0, 1]. Such values give no meaningful flux: a NaN
// openness would close its face and drop throats, a NaN pressure would corrupt the
// pressure drops of every throat of its pore.

#include <Kokkos_Core.hpp>

#include <cfloat>
#include <cstddef>

#include "geometry/grid.hpp"

namespace pnm {

struct BadValues {
  Index nonFinite = 0;    // NaN or infinite
  Index outsideUnit = 0;  // finite, but below 0 or above 1
};

namespace kernels {

// Counts the bad values of an array. Each work item takes a block of consecutive values in
// one plain loop, so the pass runs at the speed of reading the array.
template <class ValueView>
BadValues countBadValues(const Exec& exec, const ValueView& values) {
  constexpr std::size_t block = 4096;
  const std::size_t n = values.extent(0);
  const ValueView in = values;
  Index nonFinite = 0, outside = 0;
  Kokkos::parallel_reduce(
      "pnm::field_check", rangePolicy(exec, (n + block - 1) / block),
      KOKKOS_LAMBDA(std::size_t b, Index & notFinite, Index & notUnit) {
        const std::size_t end = (b + 1) * block < n ? (b + 1) * block : n;
        Index bad = 0, out = 0;
        for (std::size_t i = b * block; i < end; ++i) {
          const double x = in(i);
          bad += !(Kokkos::fabs(x) <= DBL_MAX);  // NaN fails every comparison
          out += !(x >= 0.0 && x <= 1.0);
        }
        notFinite += bad;
        notUnit += out;
      },
      nonFinite, outside);
  return {nonFinite, outside - nonFinite};
}

}  // namespace kernels
}  // namespace pnm
