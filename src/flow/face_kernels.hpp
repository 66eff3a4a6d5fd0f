#pragma once
// Interface faces and throat patches.
//
// Face f = 3*c + a is the face between cell c and its +a neighbour; on a non-periodic axis
// the last cell's face f is the box face, which has no cell beyond it and is never an
// interface face. A face between two different positive flow labels (and, with openness, an
// open face) is an interface face; it is a core face when both cells are pore space, a film
// face otherwise. Core faces of the same label pair that are near each other (face centres
// at most sqrt(2) cell edges apart, across the box faces of periodic axes too) form
// patches through a lock-free union-find that hooks the larger root under the smaller with
// a compare-and-swap minimum, followed by a full flatten per pass (the same scheme as the
// grain components). Film faces then join the core patch with the smallest root that their
// film component (near film faces of the same pair, found by the same union-find) touches;
// a film component that touches no core patch becomes a leftover patch rooted at its
// smallest face. Computing the film components once replaces a min-propagation sweep per
// face of component diameter with a few merge passes, and gives the same labels.
//
// Concurrency: roots are hooked only by compare-and-swap minima, so every root walk ends at
// a root and the forest never gains a cycle; walks use relaxed atomic loads. Film roots are
// lowered by compare-and-swap minima from any number of threads; the labelling pass reads
// a root's entry that its own thread may already have set to the same final value.

#include <cstddef>

#include "flow/mac_faces.hpp"
#include "geometry/atomics.hpp"
#include "geometry/grid.hpp"

namespace pnm {

// Patch label of an interface face that has no patch yet; above every face index.
inline constexpr long unattachedFace = 0x7ffffffffffffffeL;

KOKKOS_INLINE_FUNCTION long pairKey(int p, int q) {
  const long lo = p < q ? p : q;
  const long hi = p < q ? q : p;
  return (lo << 32) | hi;
}

// Face (axis v) of the cell at offset (dx, dy, dz) is near face (axis m) of this cell when
// the doubled centre distance |2d + e_v - e_m|^2 is in (0, 8]: 42 near faces per face.
KOKKOS_INLINE_FUNCTION bool isNearFace(int m, int dx, int dy, int dz, int v) {
  const int cx = 2 * dx + (v == 0) - (m == 0);
  const int cy = 2 * dy + (v == 1) - (m == 1);
  const int cz = 2 * dz + (v == 2) - (m == 2);
  const int d2 = cx * cx + cy * cy + cz * cz;
  return d2 > 0 && d2 <= 8;
}

// Calls visit(w) for every face w near face (cell (x, y, z), axis m), looping over dz, dy,
// dx and then the axis of w. Cells beyond a non-periodic box face do not exist and are left
// out; the box face of a cell inside is visited, but it is no interface face.
template <class Visit>
KOKKOS_INLINE_FUNCTION void forNearFaces(const GridGeo& g, int x, int y, int z, int m,
                                         const Visit& visit) {
  const GridGeo::Block b = g.block(x, y, z);
  for (int dz = b.lo[2]; dz <= b.hi[2]; ++dz)
    for (int dy = b.lo[1]; dy <= b.hi[1]; ++dy)
      for (int dx = b.lo[0]; dx <= b.hi[0]; ++dx) {
        const Index cell = b.at(dx, dy, dz);
        for (int v = 0; v < 3; ++v)
          if (isNearFace(m, dx, dy, dz, v)) visit(3 * cell + v);
      }
}

namespace kernels {

template <class Geo, class LabelView, class SdfView, class OpenView, class CoreView, class IdView>
void faceInit(const Exec& exec, const Geo& geo, const LabelView& label, const SdfView& sdf,
              const OpenView& ox, const OpenView& oy, const OpenView& oz, bool useOpenness,
              const CoreView& fcore, const IdView& fccl, const IdView& fpair) {
  const Geo g = geo;
  const MacFaces faces = macFaces(g);
  Kokkos::parallel_for(
      "pnm::face_init", gridPolicy(exec, g), KOKKOS_LAMBDA(int x, int y, int z) {
        const GridGeo::Block b = g.block(x, y, z);
        const Index c = b.at(0, 0, 0);
        const Index next[3] = {b.at(1, 0, 0), b.at(0, 1, 0), b.at(0, 0, 1)};
        for (int a = 0; a < 3; ++a) {
          const Index n = next[a];
          const Index f = 3 * c + a;
          const int p = label(c), q = label(n);
          // b.hi[a] == 0: the box face of a non-periodic axis, with no cell beyond it.
          bool interface = b.hi[a] > 0 && p > 0 && q > 0 && p != q;
          if (interface && useOpenness) {
            const Index at = faces.upper(a, x, y, z, n);
            const double o = a == 0 ? ox(at) : a == 1 ? oy(at) : oz(at);
            interface = o > 0.0;
          }
          if (interface) {
            const bool core = sdf(c) > 0.0f && sdf(n) > 0.0f;
            fcore(f) = core ? 1 : 0;
            fccl(f) = core ? long(f) : -1L;
            fpair(f) = pairKey(p, q);
          } else {
            fcore(f) = 0;
            fccl(f) = -1;
            fpair(f) = -1;
          }
        }
      });
}

template <class Geo, class IdView, class Flag>
void faceMerge(const Exec& exec, const Geo& geo, const IdView& fccl, const IdView& fpair,
               const Flag& changed) {
  const Geo g = geo;
  Kokkos::parallel_for(
      "pnm::face_merge", gridPolicy(exec, g), KOKKOS_LAMBDA(int x, int y, int z) {
        const Index c = g.index(x, y, z);
        for (int m = 0; m < 3; ++m) {
          const long l = long(3 * c + m);
          if (Kokkos::atomic_load(&fccl(l)) < 0) continue;
          const long key = fpair(l);
          forNearFaces(g, x, y, z, m, [&](Index w) {
            if (Kokkos::atomic_load(&fccl(w)) < 0 || fpair(w) != key) return;
            const long r1 = findRoot(fccl, l);
            const long r2 = findRoot(fccl, long(w));
            if (r1 == r2) return;
            atomicLower(&fccl(r1 < r2 ? r2 : r1), r1 < r2 ? r1 : r2);
            Kokkos::atomic_store(&changed(), 1);
          });
        }
      });
}

template <class IdView>
void faceLabelCore(const Exec& exec, std::size_t faces, const IdView& fpar, const IdView& fccl,
                   const IdView& fpair) {
  Kokkos::parallel_for(
      "pnm::face_label", rangePolicy(exec, faces), KOKKOS_LAMBDA(std::size_t i) {
        fpar(i) = fccl(i) >= 0 ? fccl(i) : fpair(i) >= 0 ? unattachedFace : -1L;
      });
}

// Starts the forest of unattached film faces: each is its own root, every other face is
// out of the merge.
template <class IdView>
void leftoverInit(const Exec& exec, std::size_t faces, const IdView& fccl, const IdView& fpar) {
  Kokkos::parallel_for(
      "pnm::leftover_init", rangePolicy(exec, faces), KOKKOS_LAMBDA(std::size_t i) {
        fccl(i) = fpar(i) == unattachedFace ? long(i) : -1L;
      });
}

// For every film face next to a core face of its pair, lowers the mark held at the root of
// its film component to that core face's patch root. Afterwards a component's root holds
// the smallest core-patch root that any of its faces touches, or still the unattached mark.
template <class Geo, class IdView, class CoreView>
void filmReach(const Exec& exec, const Geo& geo, const IdView& fpar, const IdView& fpair,
               const CoreView& fcore, const IdView& fccl) {
  const Geo g = geo;
  Kokkos::parallel_for(
      "pnm::film_attach", gridPolicy(exec, g), KOKKOS_LAMBDA(int x, int y, int z) {
        const Index c = g.index(x, y, z);
        for (int m = 0; m < 3; ++m) {
          const Index f = 3 * c + m;
          const long root = fccl(f);
          if (root < 0) continue;
          const long key = fpair(f);
          long best = unattachedFace;
          forNearFaces(g, x, y, z, m, [&](Index w) {
            if (fcore(w) != 1 || fpair(w) != key) return;
            const long label = fpar(w);
            if (label < best) best = label;
          });
          if (best < unattachedFace) atomicLower(&fpar(root), best);
        }
      });
}

// A film face joins the core patch its component reached; a component that reached none
// is a leftover patch rooted at its smallest face.
template <class IdView>
void faceLabelFilm(const Exec& exec, std::size_t faces, const IdView& fpar, const IdView& fccl) {
  Kokkos::parallel_for(
      "pnm::leftover_label", rangePolicy(exec, faces), KOKKOS_LAMBDA(std::size_t i) {
        const long root = fccl(i);
        if (root < 0) return;
        // The root's own entry may already hold its final value; either way the value read
        // is the one this face must take.
        const long reached = Kokkos::atomic_load(&fpar(root));
        Kokkos::atomic_store(&fpar(i), reached < unattachedFace ? reached : root);
      });
}

}  // namespace kernels
}  // namespace pnm
