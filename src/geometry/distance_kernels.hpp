#pragma once
// Exact Euclidean distance transform of a binary image, both phases in the same passes.
//
// The transform is separable (Saito and Toriwaki): the squared distance from voxel q to the
// nearest voxel of the other phase is
//   min over the positions j of q's line of  w^2 (q - j)^2 + f(j),
// where f(j) is the squared distance, within the hyperplane through j, to the nearest voxel
// of q's other phase, and w the spacing along the line. So one pass per axis suffices: the
// first (along x) gives each voxel the distance to the nearer of the two voxels that bound
// its run of one phase, and each later pass (z, then y) takes that minimum along its lines.
//
// Both phases share one array of signed squared distances: positive in the pore, negative in
// the solid. The sign is the voxel's phase and never changes, because every distance of a
// voxel to the other phase is at least the smallest spacing (an infinite value means "no
// voxel of the other phase seen yet"). For a query of one phase, a voxel of the same phase
// is a site with its stored value and a voxel of the other phase one with value 0.
//
// The later passes take the minimum by trying the sites at offsets 0, +-1, +-2, ... from the
// query, and stop at the first offset d whose squared length w^2 d^2 is at least the best
// value found: every site from there on adds at least that much to a value that is never
// negative. In a porous medium most distances are a few voxels, so a few offsets suffice,
// and the same offset is tried for a group of adjacent lines at once with SIMD
// instructions (nearestByOffsets). A tile of lines that needs more than offsetCap offsets
// at some position is redone line by line with lower envelopes of parabolas (Felzenszwalb
// and Huttenlocher; lowerEnvelopes), whose cost does not grow with the distances. Both
// give the exact minimum, so which one a tile takes changes no result.
//
// A periodic axis is the minimum image, that is the centre block of the line tiled three
// times: offsets go up to n/2 either way around the ring, which reaches every voxel of the
// line at its nearest image; the envelope takes runs around the ring, and a ring of a single
// phase is extended on each side by at most n/2 voxels, as far as its largest value reaches.
//
// Squared distances are held in one of two number types. Where every squared spacing is a
// whole multiple of the smallest (isotropic spacing among them), every squared distance is
// a whole multiple of it too, and int32 holds the multiples exactly (wholeMultiples checks
// that they fit); its arithmetic is cheaper and it has the size of the float32 output, so the
// passes work in the output array itself and the last one overwrites each value with the
// field. Otherwise double in an array of its own: anisotropic squared distances are not
// integers, and float32 would round them before the comparisons that pick the nearest voxel.
// Values go in and out of that storage a row at a time through memcpy, which copies bytes
// whatever type the storage was allocated with.
//
// Lines are independent: every work item owns the lines it computes (a row for the x pass;
// a tile of tileWidth adjacent x columns for the y and z passes, so gathers and scatters
// move whole cache lines), reads them all into a scratch slot of its own, found through a
// unique token, before it writes any, and writes only them. Nothing is shared between work
// items, and the choice between offsets and envelopes depends only on the tile's own values,
// so the result does not depend on the thread count or the schedule.

#include <Kokkos_Core.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "geometry/grid.hpp"
#include "geometry/simd.hpp"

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

// Rows differ in cost, and on a shared machine one thread may be preempted: work items are
// handed out dynamically.
using LinePolicy = Kokkos::RangePolicy<Kokkos::OpenMP, Kokkos::Schedule<Kokkos::Dynamic>,
                                      Kokkos::IndexType<std::size_t>>;

inline constexpr double infiniteDistance = std::numeric_limits<double>::infinity();

// One parabola w^2 (x - at)^2 + value of a lower envelope, the lowest from x = start on.
struct Parabola {
  double at, value, start;
};

// Adds the parabola of the site at position p with value f on top of the envelope e[0, top]
// (top = -1: empty), after removing those it hides, and returns the new top. Parabolas of
// one width cross once, and the one with the leftmost site is the lowest towards -infinity:
// the bottom one is never removed. The crossing of the parabolas at q < p is
// (f - f_q) / (2 w^2 (p - q)) + (p + q) / 2: its rounding error grows with the positions,
// where the textbook form ((f + w^2 p^2) - (f_q + w^2 q^2)) / (2 w^2 (p - q)) loses the low
// bits of f to w^2 p^2 and picks the wrong site on lines of a million voxels.
KOKKOS_INLINE_FUNCTION int pushParabola(Parabola* e, int top, double p, double f, double w2) {
  if (top < 0) {
    e[0] = {p, f, -infiniteDistance};
    return 0;
  }
  for (;; --top) {
    const double start = (f - e[top].value) / (2.0 * w2 * (p - e[top].at)) + 0.5 * (p + e[top].at);
    if (start > e[top].start) {
      e[top + 1] = {p, f, start};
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
      const double next = e[k + 1].start;  // where parabola k + 1 takes over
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

// Squared distances as int32 multiples of the smallest squared spacing, or as doubles. The
// weight of an axis is what an offset of d voxels along it is squared with: the multiple m
// for int32 (m d^2), the spacing w for double ((d w)^2, rounded as the reference rounds it).
// In int32 "infinite" is wholeInfinity, larger than every distance of a grid that
// wholeMultiples accepts, and small enough that adding a squared offset of at most offsetCap
// voxels to it cannot overflow.
inline constexpr std::int32_t wholeInfinity = std::int32_t(1) << 30;

KOKKOS_INLINE_FUNCTION double squaredLength(int d, double w) {
  const double length = double(d) * w;
  return length * length;
}
KOKKOS_INLINE_FUNCTION std::int32_t squaredLength(int d, std::int32_t m) { return m * d * d; }

template <class T>
KOKKOS_INLINE_FUNCTION T infiniteSquare();
template <>
KOKKOS_INLINE_FUNCTION double infiniteSquare<double>() { return infiniteDistance; }
template <>
KOKKOS_INLINE_FUNCTION std::int32_t infiniteSquare<std::int32_t>() { return wholeInfinity; }

// To and from the double lines of the envelope, where infinity is infinity. Whole multiples
// stay exact there. The envelope's crossings are rounded, but on the lines that whole
// multiples allow (m n^2 < 2^29) by far less than the distance, at least 1 / (4 m n), from a
// crossing to a position where two parabolas of whole values differ: each position still
// takes the lowest value.
KOKKOS_INLINE_FUNCTION double toEnvelope(double v) { return v; }
KOKKOS_INLINE_FUNCTION double toEnvelope(std::int32_t v) {
  return v >= wholeInfinity ? infiniteDistance : (v <= -wholeInfinity ? -infiniteDistance : double(v));
}
KOKKOS_INLINE_FUNCTION void fromEnvelope(double v, double& out) { out = v; }
KOKKOS_INLINE_FUNCTION void fromEnvelope(double v, std::int32_t& out) {
  out = std::isinf(v) ? (v < 0.0 ? -wholeInfinity : wholeInfinity) : std::int32_t(v);
}

// The squared spacing w^2 of the envelope for a weight.
KOKKOS_INLINE_FUNCTION double envelopeWeight(double w) { return w * w; }
KOKKOS_INLINE_FUNCTION double envelopeWeight(std::int32_t m) { return double(m); }

// Lines per tile of the y and z passes: 16 int32 are one 64-byte cache line, 16 doubles two.
inline constexpr int tileWidth = 16;

// Offset of position p of a tile's lines in its scratch row, in 64 bits: a line may be
// longer than 2^31 / tileWidth voxels.
KOKKOS_FORCEINLINE_FUNCTION std::ptrdiff_t tileAt(int p) { return std::ptrdiff_t(p) * tileWidth; }

// Copies count values; a whole tile row with a fixed size, which compiles to a few vector
// moves instead of a call.
KOKKOS_FORCEINLINE_FUNCTION void copyValues(void* to, const void* from, int count, std::size_t size) {
  if (count == tileWidth)
    std::memcpy(to, from, tileWidth * size);
  else
    std::memcpy(to, from, std::size_t(count) * size);
}

// Rows of squared distances of type T in storage allocated as another type of the same size
// or as T, moved with memcpy (see the header comment).
template <class T>
struct SquaredRows {
  unsigned char* bytes;

  KOKKOS_INLINE_FUNCTION unsigned char* at(Index i) const { return bytes + i * Index(sizeof(T)); }
  KOKKOS_INLINE_FUNCTION void read(Index i, T* to, int count) const { copyValues(to, at(i), count, sizeof(T)); }
  KOKKOS_INLINE_FUNCTION void write(Index i, const T* from, int count) const {
    copyValues(at(i), from, count, sizeof(T));
  }
};

// Writes the final field: the signed distance moved by half a voxel towards the other phase,
// so the zero level lies midway between a pore and a solid voxel centre. A squared distance
// of value v stands for unit * v (unit = 1 for doubles). Whole multiples below the size of
// `small` take its entries, the same values worked out once (float rounding is symmetric
// about zero, so an entry serves both signs).
struct ShiftedField {
  unsigned char* bytes;  // the float32 output
  double halfVoxel, unit;
  FloatView small;

  KOKKOS_INLINE_FUNCTION float shifted(double signedSquared) const {
    const double d = std::sqrt(unit * std::fabs(signedSquared)) - halfVoxel;
    return float(std::signbit(signedSquared) ? -d : d);
  }
  KOKKOS_INLINE_FUNCTION float shifted(std::int32_t signedSquared) const {
    const std::int32_t magnitude = signedSquared < 0 ? -signedSquared : signedSquared;
    if (std::size_t(magnitude) >= small.extent(0)) return shifted(double(signedSquared));
    return signedSquared < 0 ? -small(magnitude) : small(magnitude);
  }
  template <class T>
  KOKKOS_INLINE_FUNCTION void write(Index i, const T* from, int count) const {
    float row[tileWidth];
    for (int b = 0; b < count; ++b) row[b] = shifted(from[b]);
    copyValues(bytes + i * Index(sizeof(float)), row, count, sizeof(float));
  }
};

// Offsets beyond which a tile's lines go to the lower envelope instead: about where a line
// of offsets costs as much as the envelope.
inline constexpr int offsetCap = 40;

// The largest lane, by halving.
KOKKOS_FORCEINLINE_FUNCTION std::int32_t largestLane(const Lanes<std::int32_t>& lanes) {
  Lanes<std::int32_t> v = lanes, u = __builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3);
  v = v > u ? v : u;
  u = __builtin_shufflevector(v, v, 2, 3, 0, 1, 2, 3, 0, 1);
  v = v > u ? v : u;
  return v[0] > v[1] ? v[0] : v[1];
}
KOKKOS_FORCEINLINE_FUNCTION double largestLane(const Lanes<double>& lanes) {
  Lanes<double> v = lanes;
  const Lanes<double> u = __builtin_shufflevector(v, v, 2, 3, 0, 1);
  v = v > u ? v : u;
  return v[0] > v[1] ? v[0] : v[1];
}

// A voxel's phase as its value carries it: 0 in the pore and -1 in the solid for int32,
// +1 and -1 for double. towardsPhase turns a value into what it is seen as from a voxel of
// that phase: its magnitude where the two phases agree, negative where they differ.
KOKKOS_FORCEINLINE_FUNCTION void phaseOf(const Lanes<std::int32_t>& v, Lanes<std::int32_t>& phase) {
  phase = v >> 31;
}
KOKKOS_FORCEINLINE_FUNCTION void towardsPhase(Lanes<std::int32_t>& v, const Lanes<std::int32_t>& phase) {
  v = (v ^ phase) - phase;
}
KOKKOS_FORCEINLINE_FUNCTION void phaseOf(const Lanes<double>& v, Lanes<double>& phase) {
  const Lanes<double> zero = {}, one = zero + 1.0;
  phase = v < zero ? -one : one;
}
KOKKOS_FORCEINLINE_FUNCTION void towardsPhase(Lanes<double>& v, const Lanes<double>& phase) {
  v *= phase;
}

// Sweeps the laneCount<T> lines from `in` of a tile of n positions by tileWidth lines,
// in[p * tileWidth + line], all at once: at each position p the sites at offsets 0, +-1,
// +-2, ... are tried in turn until every line's best value is no larger than the next
// offset's squared length. Returns false, with `out` partly written, when a position needs
// more than offsetCap offsets.
template <class T>
PNM_SIMD_CLONES bool nearestByOffsets(const T* in, T* out, int n, T weight, bool periodic) {
  const Lanes<T> zero = {};
  for (int p = 0; p < n; ++p) {
    Lanes<T> phase, best;
    std::memcpy(&best, in + tileAt(p), sizeof best);
    phaseOf(best, phase);
    towardsPhase(best, phase);
    const auto trySite = [&](int j, T reach) {
      Lanes<T> candidate;
      std::memcpy(&candidate, in + tileAt(j), sizeof candidate);
      towardsPhase(candidate, phase);
      candidate = (candidate > zero ? candidate : zero) + reach;
      best = candidate < best ? candidate : best;
    };
    const int last = periodic ? n / 2 : (p > n - 1 - p ? p : n - 1 - p);
    for (int d = 1; d <= last; ++d) {
      const T reach = squaredLength(d, weight);
      if (largestLane(best) <= reach) break;
      if (d > offsetCap) return false;
      if (p - d >= 0)
        trySite(p - d, reach);
      else if (periodic)
        trySite(p - d + n, reach);
      if (p + d < n)
        trySite(p + d, reach);
      else if (periodic)
        trySite(p + d - n, reach);
    }
    towardsPhase(best, phase);  // back to the signed value
    std::memcpy(out + tileAt(p), &best, sizeof best);
  }
  return true;
}

// The scratch of one pass, a row per slot: as many slots as the pass has work items, up to
// the thread count, so that a thin image with long lines does not get a long row for every
// thread. The pass's token hands out that many slots (no more work items than slots run at
// once).
template <class T>
struct TileScratch {
  Kokkos::View<T**, Kokkos::LayoutRight, Kokkos::HostSpace> values;  // a tile twice, or a row
  Kokkos::View<double**, Kokkos::LayoutRight, Kokkos::HostSpace> line;
  Kokkos::View<Parabola**, Kokkos::LayoutRight, Kokkos::HostSpace> envelope;

  int slots() const { return int(values.extent(0)); }
};

// For `items` work items with rows of `values` values and, when lineLength > 0, room for
// the lower envelope of a line of that length. The Views are named in full: some Kokkos
// versions have no implicit constructor from a braced label and extents.
template <class T>
TileScratch<T> tileScratch(const Exec& exec, std::size_t items, std::size_t values,
                           std::size_t lineLength) {
  using Scratch = TileScratch<T>;
  const std::size_t slots = std::min(std::size_t(exec.space.concurrency()), items);
  const std::size_t lineSlots = lineLength > 0 ? slots : 0;
  return {decltype(Scratch::values)(std::string("values"), slots, values),
          decltype(Scratch::line)(std::string("line"), lineSlots, 2 * lineLength + 1),
          decltype(Scratch::envelope)(std::string("envelope"), lineSlots, 2 * lineLength + 2)};
}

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
// a periodic line the runs go around the ring from its first change of phase. A row is
// built in the scratch slot, at positions begin to begin + n, and written out whole.
template <class Image, class T>
void distanceAlongX(const Exec& exec, const GridGeo& geo, const Image& image,
                    const SquaredRows<T>& rows, T wx, bool periodic, const TileScratch<T>& scratch) {
  const GridGeo g = geo;
  const SlotToken token(scratch.slots(), exec.space);
  Kokkos::parallel_for(
      "pnm::distance_x", LinePolicy(exec.space, 0, std::size_t(g.ny) * std::size_t(g.nz)),
      KOKKOS_LAMBDA(std::size_t line) {
        const int n = g.nx;
        const int y = int(line % std::size_t(g.ny)), z = int(line / std::size_t(g.ny));
        const auto pore = [&](int x) { return image.pore(x < n ? x : x - n, y, z); };
        const int slot = token.acquire();
        T* row = &scratch.values(slot, 0);

        int begin = 0;      // the first voxel of a run
        bool ring = false;  // a periodic line holding both phases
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
          if (!before && !after) {  // one phase from end to end
            for (int x = a; x < b; ++x) row[x] = sign * infiniteSquare<T>();
          } else {
            // Up to the middle of the run the voxel before it is nearer, from there on the
            // one after it; a missing bound is never nearer.
            const int middle = !after ? b : (!before ? a : (a + b) / 2);
            for (int x = a; x < middle; ++x) row[x] = sign * squaredLength(x - a + 1, wx);
            for (int x = middle; x < b; ++x) row[x] = sign * squaredLength(b - x, wx);
          }
          a = b;
        }
        const Index first = Index(line) * n;
        rows.write(first + begin, row + begin, n - begin);  // positions begin to n - 1
        rows.write(first, row + n, begin);                  // n to end - 1, wrapped
        token.release(slot);
      });
}

// A later pass along y (axis 1) or z (axis 2), read from `rows` and written through `out`
// (rows again, or the final field). Work items are tiles of up to tileWidth adjacent x
// columns; each gathers its lines into its scratch slot, sweeps them by offsets or, where a
// distance is long, line by line by lower envelopes, and scatters the results. The gather
// asks for the row prefetchDistance positions ahead: rows of a tile lie a plane or a row
// apart, farther than the processor's own prefetch looks.
template <class T, class Out>
void distanceAlongLines(const Exec& exec, const GridGeo& geo, int axis, const SquaredRows<T>& rows,
                        const Out& out, T weight, bool periodic, const TileScratch<T>& scratch) {
  const GridGeo g = geo;
  const int n = axis == 1 ? g.ny : g.nz;
  const int across = axis == 1 ? g.nz : g.ny;
  const Index stride = axis == 1 ? Index(g.nx) : Index(g.nx) * g.ny;
  const Index acrossStride = axis == 1 ? Index(g.nx) * g.ny : Index(g.nx);
  const int tilesPerRow = (g.nx + tileWidth - 1) / tileWidth;
  const double w2 = envelopeWeight(weight);
  constexpr int prefetchDistance = 16;
  const SlotToken token(scratch.slots(), exec.space);
  Kokkos::parallel_for(
      "pnm::distance_lines", LinePolicy(exec.space, 0, std::size_t(tilesPerRow) * std::size_t(across)),
      KOKKOS_LAMBDA(std::size_t item) {
        const int x0 = int(item % std::size_t(tilesPerRow)) * tileWidth;
        const int c = int(item / std::size_t(tilesPerRow));
        const int width = Kokkos::min(tileWidth, g.nx - x0);
        const Index base = Index(c) * acrossStride + x0;

        const int slot = token.acquire();
        T* in = &scratch.values(slot, 0);
        T* result = in + std::size_t(n) * tileWidth;
        // Lanes past the grid's edge repeat the last column, which changes no bound.
        for (int p = 0; p < n; ++p) {
          if (p + prefetchDistance < n) __builtin_prefetch(rows.at(base + (p + prefetchDistance) * stride));
          rows.read(base + p * stride, in + tileAt(p), width);
          for (int b = width; b < tileWidth; ++b) in[tileAt(p) + b] = in[tileAt(p) + width - 1];
        }
        bool near = true;
        for (int l = 0; l < width && near; l += laneCount<T>)
          near = nearestByOffsets(in + l, result + l, n, weight, periodic);
        if (!near) {
          double* line = &scratch.line(slot, 0) + 1;  // room for one voxel before the line
          for (int b = 0; b < width; ++b) {
            for (int p = 0; p < n; ++p) line[p] = toEnvelope(in[tileAt(p) + b]);
            lowerEnvelopes(line, n, w2, periodic, &scratch.envelope(slot, 0));
            for (int p = 0; p < n; ++p) fromEnvelope(line[p], result[tileAt(p) + b]);
          }
        }
        for (int p = 0; p < n; ++p) out.write(base + p * stride, result + tileAt(p), width);
        token.release(slot);
      });
}

}  // namespace kernels
}  // namespace pnm
