#pragma once
// Exact Euclidean distance transform of a binary image, both phases in the same passes.
//
// The transform is separable (Saito and Toriwaki; Felzenszwalb and Huttenlocher): the
// squared distance from voxel q to the nearest voxel of the other phase is
//   min over the positions j of q's line of  w^2 (q - j)^2 + f(j),
// where f(j) is the squared distance, within the hyperplane through j, to the nearest voxel
// of q's other phase, and w the spacing along the line. So one pass per axis suffices: the
// first (along x) gives each voxel the distance to the nearer of the two voxels that bound
// its run of one phase, and each later pass replaces a line of values by the lower envelope
// of those parabolas, sampled at its voxels.
//
// Both phases share one array of signed squared distances: positive in the pore, negative in
// the solid. The sign is the voxel's phase and never changes, because every distance of a
// voxel to the other phase is at least the smallest spacing (an infinite value means "no
// voxel of the other phase seen yet"). For a query of one phase, a voxel of the same phase
// is a parabola with its stored value and a voxel of the other phase one with value 0.
// Only the query's own run of voxels and the two voxels that bound it can be lowest (see
// lowerEnvelopes), so every line is swept run by run, both phases in one sweep.
//
// A periodic axis is the minimum image, that is the centre block of the line tiled three
// times: runs are taken around the ring, and a ring of a single phase is extended on each
// side by at most n/2 voxels, as far as its largest value can reach.
//
// Squared distances stay in double: with anisotropic spacing they are not integers, and
// float32 would round them before the comparisons that pick the nearest voxel.
//
// Lines are independent: every work item owns the lines it computes (a tile of adjacent
// x columns for the y and z passes, so gathers and scatters read whole cache lines) and
// keeps them in a scratch slot of its own, found through a unique token. Nothing is shared
// between work items, so the result does not depend on the thread count or the schedule.

#include <Kokkos_Core.hpp>

#include <cmath>
#include <cstdint>
#include <limits>

#include "geometry/grid.hpp"

namespace pnm {

// A binary image in caller memory, read in place through its strides (in words): a nonzero
// word is pore. Byte order does not matter, since a word is nonzero in either order exactly
// when it is nonzero in the other.
template <class Word>
struct PhaseImage {
  const Word* data;
  Index sx, sy, sz;

  KOKKOS_INLINE_FUNCTION bool pore(int x, int y, int z) const {
    return data[x * sx + y * sy + z * sz] != 0;
  }
};

// One parabola w^2 (x - at)^2 + value of a lower envelope, with its lift value + w^2 at^2;
// it is the lowest from x = num / den on (den > 0), a fraction that spares a division per
// site while the envelope is built.
struct Parabola {
  double at, value, lift, num, den;
};

// Lines differ in cost, and on a shared machine one thread may be preempted: lines are handed
// out dynamically.
using LinePolicy = Kokkos::RangePolicy<Kokkos::OpenMP, Kokkos::Schedule<Kokkos::Dynamic>,
                                      Kokkos::IndexType<std::size_t>>;

inline constexpr double infiniteDistance = std::numeric_limits<double>::infinity();

// Adds the parabola of the site at position p with value f on top of the envelope e[0, top]
// (top = -1: empty), after removing those it hides, and returns the new top. Parabolas of
// one width cross once, and the one with the leftmost site is the lowest towards -infinity:
// the bottom one is never removed.
KOKKOS_INLINE_FUNCTION int pushParabola(Parabola* e, int top, double p, double f, double w2) {
  const double lift = f + w2 * p * p;
  if (top < 0) {
    e[0] = {p, f, lift, -infiniteDistance, 1.0};
    return 0;
  }
  for (;; --top) {
    const double num = lift - e[top].lift, den = 2.0 * w2 * (p - e[top].at);
    if (num * e[top].den > e[top].num * den) {
      e[top + 1] = {p, f, lift, num, den};
      return top + 1;
    }
  }
}

// Writes sign * (lowest value of the envelope e[0, top] at i) to g[i] for every i in
// [first, last): parabola k is the lowest on the positions from its start up to the next
// one's start, so each writes its own range, and parabolas whose range holds no position
// cost one comparison.
KOKKOS_INLINE_FUNCTION void sampleEnvelope(const Parabola* e, int top, int first, int last,
                                           double w2, double sign, double* g) {
  int i = first;
  for (int k = 0; k <= top && i < last; ++k) {
    int end = last;
    if (k < top) {
      const double next = e[k + 1].num / e[k + 1].den;  // where parabola k + 1 takes over
      if (next <= double(i)) {
        end = i;
      } else if (next < double(last)) {
        end = int(next);  // next > i >= 0, so truncation rounds down
        end += double(end) < next ? 1 : 0;
      }
    }
    for (; i < end; ++i) {
      const double d = double(i) - e[k].at;
      g[i] = sign * (w2 * d * d + e[k].value);
    }
  }
}

// One envelope pass over the line g[0, n) of signed squared distances: every value becomes
// the squared distance to the nearest voxel of the other phase along this axis and the
// previous ones. g[-1] and g[n, 2n) are room for its periodic continuation; the envelope
// has room for 2n + 1 parabolas.
//
// For a query in a run of voxels of one phase, a site beyond the run's ends is never the
// lowest: the voxel of the other phase that ends the run is nearer and has value 0. So each
// run is swept on its own, over its voxels and the two voxels of the other phase around it.
// On a periodic line the runs go around the ring from its first change of phase, over the
// line continued by a copy of its start; the results written on the copy are moved back.
KOKKOS_INLINE_FUNCTION void lowerEnvelopes(double* g, int n, double w2, bool periodic, Parabola* e) {
  const auto solid = [g](int p) { return std::signbit(g[p]); };

  int begin = 0;  // the first voxel of a run
  if (periodic) {
    g[-1] = g[n - 1];
    while (begin < n && solid(begin) == solid(begin - 1)) ++begin;
    if (begin == n) {
      // One phase all around the ring: the minimum image over the line extended on each
      // side by at most n/2 voxels, and no further than its largest value can reach.
      double largest = 0.0;
      for (int j = 0; j < n; ++j) largest = std::fabs(g[j]) > largest ? std::fabs(g[j]) : largest;
      const double reach = std::sqrt(largest / w2);
      const int pad = reach < double(n / 2) ? int(reach) + 1 : n / 2;
      const int lo = -(pad < n / 2 ? pad : n / 2);
      int top = -1;
      for (int p = lo; p < n - lo; ++p) {
        const double f = std::fabs(g[p < 0 ? p + n : (p >= n ? p - n : p)]);
        if (f != infiniteDistance) top = pushParabola(e, top, double(p), f, w2);
      }
      if (top >= 0) sampleEnvelope(e, top, 0, n, w2, solid(0) ? -1.0 : 1.0, g);
      return;
    }
    for (int j = 0; j <= begin; ++j) g[n + j] = g[j];  // where the last run wraps
  }

  const int end = begin + n;
  for (int a = begin; a < end;) {
    const bool isSolid = solid(a);
    int b = a + 1;
    while (b < end && solid(b) == isSolid) ++b;
    const bool before = periodic || a > 0, after = periodic || b < n;
    // No voxel of the run lies farther than `reach` from a bound, so a site whose value is
    // at least w^2 reach^2 is never lower than a bound's parabola; nor is an infinite one.
    const int reach = before && after ? (b - a + 1) / 2 : b - a;
    const double limit = before || after ? w2 * double(reach) * double(reach) : infiniteDistance;
    int top = -1;
    if (before) top = pushParabola(e, top, double(a - 1), 0.0, w2);
    for (int p = a; p < b; ++p) {
      const double f = std::fabs(g[p]);
      if (f < limit) top = pushParabola(e, top, double(p), f, w2);
    }
    if (after) top = pushParabola(e, top, double(b), 0.0, w2);
    if (top >= 0) sampleEnvelope(e, top, a, b, w2, isSolid ? -1.0 : 1.0, g);
    a = b;
  }
  for (int j = 0; j < begin; ++j) g[j] = g[n + j];
}

// Squared distances in one of two number types. Where every squared spacing is a whole
// multiple of the smallest, every squared distance is a whole multiple of it too: int32
// holds those multiples exactly, in half the memory of a double and with cheaper
// comparisons. Otherwise double. `Weight` is what an offset of d voxels along an axis is
// squared with: the multiple m for int32 (m d^2), the spacing w for double ((d w)^2).
inline constexpr std::int32_t wholeInfinity = std::int32_t(1) << 30;

KOKKOS_INLINE_FUNCTION double squaredLength(int d, double w) {
  const double length = double(d) * w;
  return length * length;
}
KOKKOS_INLINE_FUNCTION std::int32_t squaredLength(int d, std::int32_t m) { return m * d * d; }

template <class T> KOKKOS_INLINE_FUNCTION T infiniteSquare();
template <> KOKKOS_INLINE_FUNCTION double infiniteSquare<double>() { return infiniteDistance; }
template <> KOKKOS_INLINE_FUNCTION std::int32_t infiniteSquare<std::int32_t>() { return wholeInfinity; }

// To and from the double lines of the envelope, where infinity is infinity.
KOKKOS_INLINE_FUNCTION double toEnvelope(double v) { return v; }
KOKKOS_INLINE_FUNCTION double toEnvelope(std::int32_t v) {
  return v >= wholeInfinity ? infiniteDistance : (v <= -wholeInfinity ? -infiniteDistance : double(v));
}
KOKKOS_INLINE_FUNCTION void fromEnvelope(double v, double& out) { out = v; }
KOKKOS_INLINE_FUNCTION void fromEnvelope(double v, std::int32_t& out) {
  out = std::isinf(v) ? (v < 0 ? -wholeInfinity : wholeInfinity) : std::int32_t(v);
}

// The squared spacing of the envelope for a weight.
KOKKOS_INLINE_FUNCTION double envelopeWeight(double w) { return w * w; }
KOKKOS_INLINE_FUNCTION double envelopeWeight(std::int32_t m) { return double(m); }

// Lines per tile of the y and z passes, swept side by side.
inline constexpr int tileWidth = 16;

// Offsets beyond which a tile's lines go to the lower envelope instead.
inline constexpr int offsetCap = 40;

template <class T>
struct TileScratch {
  Kokkos::View<T**, Kokkos::LayoutRight, Kokkos::HostSpace> tile;  // in and out, [p][lane]
  Kokkos::View<double**, Kokkos::LayoutRight, Kokkos::HostSpace> line;
  Kokkos::View<Parabola**, Kokkos::LayoutRight, Kokkos::HostSpace> envelope;
};

// Position p of tileWidth lines at once, by trying the sites at offsets 0, +-1, +-2, ... in
// turn until every line's best squared distance is no larger than the next offset's squared
// length. Returns false, leaving out alone, when that needs more than offsetCap offsets.
template <class T>
KOKKOS_INLINE_FUNCTION bool nearestByOffsets(const T* in, T* out, int n, int p, T weight,
                                             bool periodic) {
  T best[tileWidth], sign[tileWidth];
  const T* q = in + p * tileWidth;
  for (int b = 0; b < tileWidth; ++b) {
    sign[b] = q[b] < T(0) ? T(-1) : T(1);
    best[b] = q[b] < T(0) ? -q[b] : q[b];
  }
  const int last = periodic ? n / 2 : (p > n - 1 - p ? p : n - 1 - p);
  for (int d = 1; d <= last; ++d) {
    const T reach = squaredLength(d, weight);
    T worst = best[0];
    for (int b = 1; b < tileWidth; ++b) worst = best[b] > worst ? best[b] : worst;
    if (worst <= reach) break;
    if (d > offsetCap) return false;
    for (int j : {p - d, p + d}) {
      if (j < 0 || j >= n) {
        if (!periodic) continue;
        j = j < 0 ? j + n : j - n;
      }
      const T* s = in + j * tileWidth;
      for (int b = 0; b < tileWidth; ++b) {
        const T towards = s[b] * sign[b];
        const T candidate = (towards > T(0) ? towards : T(0)) + reach;
        best[b] = candidate < best[b] ? candidate : best[b];
      }
    }
  }
  T* o = out + p * tileWidth;
  for (int b = 0; b < tileWidth; ++b) o[b] = sign[b] * best[b];
  return true;
}

// Writes intermediate signed squared distances back into the distance array.
template <class T>
struct SquaredDistanceOut {
  Kokkos::View<T*, Kokkos::HostSpace> distance;
  KOKKOS_INLINE_FUNCTION void put(Index i, T signedSquared) const { distance(i) = signedSquared; }
};

// Writes the final field: the signed distance moved by half a voxel towards the other phase,
// so the zero level lies midway between a pore and a solid voxel centre. unit is the squared
// length that a value of 1 stands for.
struct ShiftedDistanceOut {
  FloatView field;
  double halfVoxel, unit;
  KOKKOS_INLINE_FUNCTION void put(Index i, double signedSquared) const {
    const double d = std::sqrt(std::fabs(signedSquared)) - halfVoxel;
    field(i) = float(std::signbit(signedSquared) ? -d : d);
  }
  KOKKOS_INLINE_FUNCTION void put(Index i, std::int32_t signedSquared) const {
    const double d = std::sqrt(unit * double(signedSquared < 0 ? -signedSquared : signedSquared)) - halfVoxel;
    field(i) = float(signedSquared < 0 ? -d : d);
  }
};

namespace kernels {

// Number of pore (nonzero) voxels, counted line by line along x.
template <class Image>
Index countPores(const Exec& exec, const GridGeo& geo, const Image& image) {
  const GridGeo g = geo;
  Index count = 0;
  Kokkos::parallel_reduce(
      "pnm::count_pores", rangePolicy(exec, std::size_t(g.ny) * std::size_t(g.nz)),
      KOKKOS_LAMBDA(std::size_t line, Index& sum) {
        const int y = int(line % std::size_t(g.ny)), z = int(line / std::size_t(g.ny));
        Index row = 0;
        for (int x = 0; x < g.nx; ++x) row += image.pore(x, y, z) ? 1 : 0;
        sum += row;
      },
      count);
  return count;
}

// First pass: along every x line, the signed squared distance (weight wx) from each voxel
// to the nearest voxel of the other phase on the line, infinite when the line has none.
// In a run of one phase that is the distance to the nearer of the voxels that bound it; on
// a periodic line the runs go around the ring from its first change of phase.
template <class Image, class T>
void distanceAlongX(const Exec& exec, const GridGeo& geo, const Image& image,
                    const Kokkos::View<T*, Kokkos::HostSpace>& distance, T wx, bool periodic) {
  const GridGeo g = geo;
  Kokkos::parallel_for(
      "pnm::distance_x", LinePolicy(exec.space, 0, std::size_t(g.ny) * std::size_t(g.nz)),
      KOKKOS_LAMBDA(std::size_t line) {
        const int n = g.nx;
        const int y = int(line % std::size_t(g.ny)), z = int(line / std::size_t(g.ny));
        T* row = distance.data() + Index(line) * n;
        const auto pore = [&](int x) { return image.pore(x < n ? x : x - n, y, z); };

        int begin = 0;        // the first voxel of a run
        bool ring = false;    // a periodic line holding both phases
        if (periodic) {
          const bool last = pore(n - 1);
          while (begin < n && pore(begin) == last) ++begin;
          ring = begin < n;
          begin = ring ? begin : 0;
        }
        const int end = begin + n;
        for (int a = begin; a < end;) {
          const bool isPore = pore(a);
          int b = a + 1;
          while (b < end && pore(b) == isPore) ++b;
          const bool before = ring || a > 0, after = ring || b < n;
          const T sign = isPore ? T(1) : T(-1);
          T* out = a < n ? row : row - n;  // position x is stored at x, or x - n past n
          if (!before && !after) {  // one phase from end to end
            for (int x = a; x < b; ++x) out[x] = sign * infiniteSquare<T>();
          } else {
            // The bounds' positions; a missing one is placed beyond any voxel's reach.
            const int from = before ? a - 1 : -1 - n;
            const int to = after ? b : 2 * n + 1;
            for (int x = a; x < b; ++x) {
              if (x == n) out = row - n;
              const int back = x - from, ahead = to - x;
              out[x] = sign * squaredLength(back < ahead ? back : ahead, wx);
            }
          }
          a = b;
        }
      });
}

// A later pass along y (axis 1) or z (axis 2), read from `distance` and written through
// `out`. Work items are tiles of up to tileWidth adjacent x columns; each gathers its lines
// into its scratch slot, sweeps them side by side by offsets, or, where distances are long,
// one by one by lower envelopes, and scatters the results.
template <class T, class Out>
void distanceAlongLines(const Exec& exec, const GridGeo& geo, int axis,
                        const Kokkos::View<T*, Kokkos::HostSpace>& distance, const Out& out,
                        T weight, bool periodic, const TileScratch<T>& scratch) {
  const GridGeo g = geo;
  const int n = axis == 1 ? g.ny : g.nz;
  const int across = axis == 1 ? g.nz : g.ny;
  const Index stride = axis == 1 ? Index(g.nx) : Index(g.nx) * g.ny;
  const Index acrossStride = axis == 1 ? Index(g.nx) * g.ny : Index(g.nx);
  const int tilesPerRow = (g.nx + tileWidth - 1) / tileWidth;
  const double w2 = envelopeWeight(weight);
  const Kokkos::Experimental::UniqueToken<Kokkos::OpenMP, Kokkos::Experimental::UniqueTokenScope::Instance>
      token(exec.space);
  Kokkos::parallel_for(
      "pnm::distance_lines", LinePolicy(exec.space, 0, std::size_t(tilesPerRow) * std::size_t(across)),
      KOKKOS_LAMBDA(std::size_t item) {
        const int x0 = int(item % std::size_t(tilesPerRow)) * tileWidth;
        const int c = int(item / std::size_t(tilesPerRow));
        const int width = Kokkos::min(tileWidth, g.nx - x0);
        const Index base = Index(c) * acrossStride + x0;

        const int slot = token.acquire();
        T* in = &scratch.tile(slot, 0);
        T* result = in + std::size_t(n) * tileWidth;
        // Lanes past the grid's edge repeat the last column, which changes no bound.
        for (int p = 0; p < n; ++p) {
          const Index at = base + p * stride;
          for (int b = 0; b < width; ++b) in[p * tileWidth + b] = distance(at + b);
          for (int b = width; b < tileWidth; ++b) in[p * tileWidth + b] = in[p * tileWidth + width - 1];
        }
        bool near = true;
        for (int p = 0; p < n && near; ++p) near = nearestByOffsets(in, result, n, p, weight, periodic);
        if (!near) {
          double* line = &scratch.line(slot, 0) + 1;
          for (int b = 0; b < width; ++b) {
            for (int p = 0; p < n; ++p) line[p] = toEnvelope(in[p * tileWidth + b]);
            lowerEnvelopes(line, n, w2, periodic, &scratch.envelope(slot, 0));
            for (int p = 0; p < n; ++p) fromEnvelope(line[p], result[p * tileWidth + b]);
          }
        }
        for (int p = 0; p < n; ++p) {
          const Index at = base + p * stride;
          for (int b = 0; b < width; ++b) out.put(at + b, result[p * tileWidth + b]);
        }
        token.release(slot);
      });
}

}  // namespace kernels
}  // namespace pnm
