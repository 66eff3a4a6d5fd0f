#pragma once
// Label adjacency: every voxel compares its label with its +x, +y and +z neighbours, so
// each face between two voxels is seen exactly once (the box faces of a non-periodic axis
// have no voxel beyond them and are no faces here), and every pair of different labels is
// put into a set of distinct pairs.
//
// Each work item is one row of voxels. It takes a slot through a unique token and inserts
// its pairs into that slot's open-addressing hash set, skipping a pair equal to the last
// one it inserted along the same axis (most faces repeat their neighbour's pair). In front
// of the set sits a small direct-mapped table of pairs the set already holds: a row meets
// few distinct pairs (about 40 in 70 inserts on a sphere packing), and the next rows meet
// mostly the same ones, so most inserts end there, in cache, rather than in the set, which
// is too large for it. A slot is used by one work item at a time, so its set needs no
// atomics, and no counter is shared between slots. A set that grows past half its
// capacity stops taking pairs and raises the overflow flag; the caller then runs the pass
// again with larger sets. The union of the sets is sorted on the host.

#include <cstdint>

#include "geometry/grid.hpp"

namespace pnm {

// Orders like (a, b) compared as signed pairs: a in the high half, b with its sign bit
// flipped in the low half. Zero only for (INT_MIN, INT_MIN), never a pair of different
// labels, so zero marks an empty entry of a set.
KOKKOS_INLINE_FUNCTION std::uint64_t labelPairKey(int a, int b) {
  const int lo = a < b ? a : b, hi = a < b ? b : a;
  return (std::uint64_t(std::uint32_t(lo) ^ 0x80000000u) << 32) |
         std::uint64_t(std::uint32_t(hi) ^ 0x80000000u);
}

// Entries of a slot's table of recent pairs.
inline constexpr int recentPairBits = 10;

// One slot's hash set: 2^bits entries, linear probing, at most half of them used, behind
// its table of recent pairs (2^recentPairBits entries, each zero or a pair of the set).
struct PairSet {
  std::uint64_t* entries;
  int bits;
  int* used;
  std::uint64_t* recent;

  // False when the set is full; the pair is then not recorded.
  KOKKOS_INLINE_FUNCTION bool insert(std::uint64_t key) const {
    const std::uint64_t hash = key * 0x9e3779b97f4a7c15ull;
    std::uint64_t& seen = recent[hash >> (64 - recentPairBits)];
    if (seen == key) return true;
    const std::uint64_t mask = (std::uint64_t(1) << bits) - 1;
    std::uint64_t h = hash >> (64 - bits);
    for (;;) {
      const std::uint64_t e = entries[h];
      if (e == key) break;
      if (e == 0) {
        if (2 * (*used + 1) > (1 << bits)) return false;
        entries[h] = key;
        ++*used;
        break;
      }
      h = (h + 1) & mask;
    }
    seen = key;
    return true;
  }
};

using PairTable = Kokkos::View<std::uint64_t**, Kokkos::LayoutRight, Kokkos::HostSpace>;

namespace kernels {

// Returns false when a set overflowed.
template <class LabelView>
bool boundaryPairs(const Exec& exec, const GridGeo& geo, const LabelView& labels,
                   const PairTable& sets, const IntView& used, const PairTable& recent,
                   int bits) {
  const GridGeo g = geo;
  const SlotToken token(exec.space);
  int overflow = 0;
  Kokkos::parallel_reduce(
      "pnm::boundary_pairs", rowPolicy(exec, g),
      KOKKOS_LAMBDA(std::size_t r, int& full) {
        if (full) return;
        const GridGeo::Rows rows = g.rows(Index(r));
        const int slot = token.acquire();
        const PairSet set{&sets(slot, 0), bits, &used(slot), &recent(slot, 0)};
        // The last pair inserted along x, y and z, in registers rather than an array: the
        // loads of an array just stored stall the loop.
        std::uint64_t lastX = 0, lastY = 0, lastZ = 0;
        bool room = true;
        const auto face = [&](int a, int b, std::uint64_t& last) {
          if (b == a) return;  // a box face of a non-periodic axis reads a itself
          const std::uint64_t key = labelPairKey(a, b);
          if (key == last) return;
          last = key;
          room &= set.insert(key);
        };
        const Index centre = rows.centre(), up = rows.at[5], above = rows.at[7];  // +y, +z
        const int last = g.nx - 1;
        for (int x = 0; x < last && room; ++x) {
          const int a = labels(centre + x);
          face(a, labels(centre + x + 1), lastX);
          face(a, labels(up + x), lastY);
          face(a, labels(above + x), lastZ);
        }
        if (room) {
          const int a = labels(centre + last);
          face(a, labels(centre + g.xPlus(last)), lastX);
          face(a, labels(up + last), lastY);
          face(a, labels(above + last), lastZ);
        }
        if (!room) full = 1;
        token.release(slot);
      },
      Kokkos::BOr<int>(overflow));
  exec.fence();
  return overflow == 0;
}

}  // namespace kernels
}  // namespace pnm
