// FixedSum: terms rounded once to their scale's units (ties to even), then summed exactly, so
// that any order and any split into partial sums gives the same bits.
#include <doctest/doctest.h>

#include "flow/fixed_sum.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using pnm::FixedScale;
using pnm::FixedSum;

TEST_CASE("a term becomes the nearest whole number of units, ties to even") {
  const FixedScale unit = FixedScale::forBound(std::ldexp(1.0, 89));  // 2^90 > bound: units of 1
  REQUIRE(unit.shift == 0);
  struct Case {
    double x;
    long long units;
  };
  const Case cases[] = {
      {2.5, 2},   {3.5, 4},   {-2.5, -2}, {-3.5, -4},     {0.5, 0},  {1.5, 2},
      {2.4, 2},   {-2.6, -3}, {0.0, 0},   {-0.0, 0},      {1e-300, 0},
      // Beyond 2^45 the whole part is split off; its rounding is still that of the whole.
      {std::ldexp(1.0, 45) + 0.5, (1LL << 45)}, {std::ldexp(1.0, 45) + 1.5, (1LL << 45) + 2},
      {-std::ldexp(1.0, 50) - 0.5, -(1LL << 50)}, {std::ldexp(3.0, 60), 3LL << 60},
  };
  for (const Case& c : cases) {
    CAPTURE(c.x);
    CHECK(FixedSum::units_of(c.x, unit) == __int128(c.units));
  }
  // The largest term the scale allows, 2^89 here, is exact.
  CHECK(FixedSum::units_of(std::ldexp(1.0, 89), unit) == (__int128(1) << 89));
  CHECK(FixedSum::units_of(-std::ldexp(1.0, 89) + std::ldexp(1.0, 37), unit) ==
        -(__int128(1) << 89) + (__int128(1) << 37));
}

TEST_CASE("the scale puts the bound just below 2^90 units") {
  for (const double bound : {1.0, 0.75, 3e-7, 1e12, 1e300, 1e-250, 2.0}) {
    CAPTURE(bound);
    const FixedScale scale = FixedScale::forBound(bound);
    const double units = bound * scale.toUnits;
    CHECK(units < std::ldexp(1.0, 90));
    CHECK(units >= std::ldexp(1.0, 89));
    CHECK(scale.toUnits * scale.fromUnits == 1.0);
  }
  CHECK(FixedScale::forBound(0.0).shift == 90);
  CHECK(FixedScale::forBound(1e-300).shift == 1000);  // capped
  CHECK(FixedScale::forBound(1e-320).shift == 1000);
}

TEST_CASE("any order and any split into partial sums give the same bits") {
  std::mt19937_64 random(7);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> exponent(-60.0, 0.0);
  std::vector<double> terms(100000);
  for (double& t : terms) t = normal(random) * std::exp2(exponent(random));
  double bound = 0.0;
  for (const double t : terms) bound = std::max(bound, std::fabs(t));
  const FixedScale scale = FixedScale::forBound(bound);

  FixedSum inOrder;
  for (const double t : terms) inOrder.add(t, scale);

  // Shuffled, and split into uneven chunks summed on their own and then added up.
  std::shuffle(terms.begin(), terms.end(), random);
  FixedSum chunked;
  for (std::size_t begin = 0; begin < terms.size();) {
    const std::size_t end = std::min(terms.size(), begin + 1 + random() % 5000);
    FixedSum part;
    for (std::size_t i = begin; i < end; ++i) part.add(terms[i], scale);
    chunked.add(part);
    begin = end;
  }
  CHECK(chunked.units == inOrder.units);

  // Subtracting every term again leaves exactly nothing.
  for (const double t : terms) chunked.add(-t, scale);
  CHECK(chunked.units == 0);

  // The value is the exact sum to within the units' rounding, far inside double rounding.
  long double exact = 0.0L;
  double plain = 0.0, magnitude = 0.0;
  for (const double t : terms) {
    exact += t;
    plain += t;
    magnitude += std::fabs(t);
  }
  CHECK(std::fabs(inOrder.value(scale) - double(exact)) <=
        std::fabs(plain - double(exact)) + 1e-17 * magnitude);
}

TEST_CASE("coarser units are the sum shifted down, rounded half up, on the coarser scale") {
  const FixedScale scale = FixedScale::forBound(3.0);
  const FixedScale coarse = scale.coarser(32);
  CHECK(coarse.shift == scale.shift - 32);
  CHECK(coarse.fromUnits == scale.fromUnits * std::ldexp(1.0, 32));
  for (const long long units : {0LL, 1LL << 31, (1LL << 31) - 1, 3LL << 32, (5LL << 32) + (1LL << 31)}) {
    CAPTURE(units);
    const FixedSum sum{__int128(units)};
    CHECK(sum.coarser(32) == __int128((units + (1LL << 31)) >> 32));
  }
  FixedSum area;
  area.add(2.75, scale);
  CHECK(double(area.coarser(32)) * coarse.fromUnits == 2.75);
}
