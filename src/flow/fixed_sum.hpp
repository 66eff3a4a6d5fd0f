#pragma once
// A sum of doubles whose result does not depend on the order of its terms: fixed-point
// accumulation in a 128-bit integer.
//
// State: one signed 128-bit integer, the sum in units of 2^-shift. The shift is fixed per
// quantity and call, from a bound B on the magnitude of every term that is known before the
// terms are (FixedScale::forBound): one unit is 2^(E - 90), 2^E being the smallest power of
// two above B. A term x is rounded once, to the nearest whole number of units (ties to
// even); from there on everything is integer addition, exact and associative. The total is
// therefore the same bits for any order of the terms, any thread count and schedule, and
// any split of the terms into partial sums added later: per row, per slot, or per chunk of
// the grid in another process, provided every part uses the same scale (the same bound).
//
// Exactness: a term keeps every bit from 2^(E - 90) up, so a term above 2^-37 B keeps all
// 53 bits of its significand and a smaller one is off by at most half a unit, 2^-91 B. The
// sum itself is exact in units; value() rounds it once to the nearest double.
//
// Limits: every term must lie within [-B, B], which the caller's bound guarantees (an add
// beyond it would overflow silently). The 37 bits above the largest term take 2^37 terms
// of the largest size before the integer could overflow, more than the six faces of each
// of 2^31 voxels. The shift is capped at 1000 (a bound below 2^-910): below that, terms
// lose the bits under 2^-1000.

#include <Kokkos_Core.hpp>

#include <cmath>
#include <cstdint>

namespace pnm {

struct FixedScale {
  int shift = 0;        // a term x counts round(x * 2^shift) units
  double toUnits = 1;   // 2^shift
  double fromUnits = 1; // 2^-shift

  // The scale for terms of magnitude at most `bound` (finite, not negative).
  static FixedScale forBound(double bound) {
    constexpr int kTermBits = 90;  // the largest term is below 2^90 units
    constexpr int kMostShift = 1000;
    const int e = bound > 0.0 ? std::ilogb(bound) + 1 : 0;  // bound < 2^e
    const int shift = kTermBits - e < kMostShift ? kTermBits - e : kMostShift;
    return {shift, std::ldexp(1.0, shift), std::ldexp(1.0, -shift)};
  }

  // Units 2^bits times as large (FixedSum::coarser).
  FixedScale coarser(int bits) const {
    return {shift - bits, std::ldexp(1.0, shift - bits), std::ldexp(1.0, bits - shift)};
  }
};

struct FixedSum {
  __int128 units = 0;

  // x in units, rounded to the nearest integer (ties to even), for |x| * 2^shift < 2^90.
  // y = x * 2^shift is exact; its whole part above 2^45 is cut off as `high` and the rest,
  // below 2^45 in magnitude, is rounded by the usual addition and subtraction of 1.5 * 2^52
  // (exact in double arithmetic as long as nothing contracts or reassociates it, which the
  // kernels' compile flags ensure). `high` times 2^45 is even, so the rounding of the rest
  // is the rounding of the whole.
  KOKKOS_INLINE_FUNCTION static __int128 units_of(double x, const FixedScale& scale) {
    constexpr double kSplit = 35184372088832.0;              // 2^45
    constexpr double kInverseSplit = 1.0 / 35184372088832.0;  // 2^-45
    constexpr double kRound = 6755399441055744.0;            // 1.5 * 2^52
    const double y = x * scale.toUnits;
    const std::int64_t high = std::int64_t(y * kInverseSplit);  // truncated
    const double rest = y - double(high) * kSplit;
    const std::int64_t low = std::int64_t((rest + kRound) - kRound);
    return __int128(high) * (__int128(1) << 45) + low;
  }

  // The sum in units 2^bits times as large, rounded half up: for weights of integer terms.
  KOKKOS_INLINE_FUNCTION __int128 coarser(int bits) const {
    return (units + (__int128(1) << (bits - 1))) >> bits;
  }

  KOKKOS_INLINE_FUNCTION void add(double x, const FixedScale& scale) {
    units += units_of(x, scale);
  }
  KOKKOS_INLINE_FUNCTION void add(const FixedSum& other) { units += other.units; }
  KOKKOS_INLINE_FUNCTION void subtract(const FixedSum& other) { units -= other.units; }

  // The sum as the double nearest to it (a second rounding only where it is subnormal).
  double value(const FixedScale& scale) const { return double(units) * scale.fromUnits; }
};

}  // namespace pnm
