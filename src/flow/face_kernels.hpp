#pragma once
// Interface faces and throat patches.
//
// Face f = 3*c + a is the face between cell c and its +a neighbour; on a non-periodic axis
// the last cell's face f is the box face, which has no cell beyond it and is never an
// interface face. A face between two different positive flow labels (and, with openness, an
// open face) is an interface face; it is a core face when both cells are pore space, a film
// face otherwise. Core faces of the same label pair that are near each other (face centres
// at most sqrt(2) cell edges apart, across the box faces of periodic axes too) form
// patches; film faces of the same pair that are near each other form film components. Each
// film component joins the core patch with the smallest root that any of its faces is near
// (a core face of its pair); a component near none becomes a leftover patch rooted at its
// smallest face.
//
// One array of face ids holds everything: for an interface face its parent in a union-find
// forest over the faces (a face of no interface is never written nor read: the kind bytes
// say which faces are) (core and film faces
// in separate trees, since only faces of one kind are united). Unions retry until their
// compare-and-swap hooks a root (see geometry/grain_kernels.hpp), so one pass over the
// faces joins every patch, and a root is the smallest face of its patch. Pair keys are not
// stored: a face's two labels are read from the flow labels when it is compared.
//
// After the flatten, a film component's root r records the smallest core root it reaches
// in its own entry, encoded below every face index and below -1 (reachedMark), by a
// compare-and-swap minimum: a face of the component finds its root as its entry, or itself
// when its entry is such a mark. Non-root film faces then take the core root or r (roots
// are not rewritten meanwhile), and the root collection resolves the roots' own marks.
// Finally every patch root's entry is replaced by its throat slot, encoded the same way
// (slotMark), so a face finds its throat with two loads.
//
// Face ids are int32 where 3 * cells < 2^31 and 64-bit otherwise.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "flow/mac_faces.hpp"
#include "geometry/atomics.hpp"
#include "geometry/grain_kernels.hpp"
#include "geometry/grid.hpp"

namespace pnm {

// The flow label of a solid cell whose six faces are all closed: no basin's, and every face
// that touches such a cell is closed, so the flux pass reads no field there.
inline constexpr int closedSolidLabel = std::numeric_limits<int>::min();

// Kind of a face in the per-face state bytes.
enum FaceKind : char { noFace = 0, coreFace = 1, filmFace = 2 };

// Encodings below -1 in the face id array: the core root a film component reached, and
// the throat slot of a patch root.
template <class Id>
struct FaceMarks {
  Id faces;  // 3 * cells
  KOKKOS_INLINE_FUNCTION Id reached(Id coreRoot) const { return coreRoot - faces - 2; }
  KOKKOS_INLINE_FUNCTION Id reachedRoot(Id mark) const { return mark + faces + 2; }
  KOKKOS_INLINE_FUNCTION static Id slot(Id s) { return -s - 2; }
  KOKKOS_INLINE_FUNCTION static Id slotOf(Id mark) { return -mark - 2; }
};

// Face (axis v) of the cell at offset (dx, dy, dz) is near face (axis m) of this cell when
// the doubled centre distance |2d + e_v - e_m|^2 is in (0, 8]: 42 near faces per face.
KOKKOS_INLINE_FUNCTION constexpr bool isNearFace(int m, int dx, int dy, int dz, int v) {
  const int cx = 2 * dx + (v == 0) - (m == 0);
  const int cy = 2 * dy + (v == 1) - (m == 1);
  const int cz = 2 * dz + (v == 2) - (m == 2);
  const int d2 = cx * cx + cy * cy + cz * cz;
  return d2 > 0 && d2 <= 8;
}

// The cells at offsets -1..+2 along each axis of a cell (x, y, z): offsets -1..+1 are the
// stencil block's cells, +2 reaches the far cell of a +1 neighbour's face. Along a
// non-periodic axis a cell beyond the box is replaced by the cell itself and left out of
// the visits through lo and hi, as in GridGeo::Block.
struct FaceBlock {
  Index xs[4], ys[4], zs[4];  // offsets -1, 0, +1, +2, as x, y * nx, z * nx * ny
  int lo[3], hi[3];

  KOKKOS_INLINE_FUNCTION Index cell(int dx, int dy, int dz) const {
    return zs[dz + 1] + ys[dy + 1] + xs[dx + 1];
  }
};

KOKKOS_INLINE_FUNCTION FaceBlock faceBlock(const GridGeo& g, int x, int y, int z) {
  FaceBlock b;
  const int c[3] = {x, y, z};
  const int n[3] = {g.nx, g.ny, g.nz};
  const Index stride[3] = {1, Index(g.nx), Index(g.nx) * g.ny};
  Index* out[3] = {b.xs, b.ys, b.zs};
  for (int a = 0; a < 3; ++a) {
    const GridGeo::Span s = GridGeo::span(c[a], n[a], g.periodic[a]);
    int two = c[a] + 2;
    if (two >= n[a]) two = g.periodic[a] ? GridGeo::wrap(two, n[a]) : c[a];
    out[a][0] = s.minus * stride[a];
    out[a][1] = c[a] * stride[a];
    out[a][2] = s.plus * stride[a];
    out[a][3] = two * stride[a];
    b.lo[a] = s.lo;
    b.hi[a] = s.hi;
  }
  return b;
}

// The 42 faces near a face of each axis m, as (cell offset, axis) in the order of a loop
// over dz, dy, dx and then the axis.
struct NearFace {
  signed char dx, dy, dz, v;
};
struct NearFaceTable {
  NearFace faces[3][42];
  int count[3];
};

// Offset (d, v) from face (0, m) comes after it: d is lexicographically positive in
// (dz, dy, dx), or d = 0 and v > m. Of the two faces of a near pair exactly one sees the
// other after itself, across periodic seams too, since the test is on the offset.
constexpr bool comesAfter(int m, int dx, int dy, int dz, int v) {
  if (dz != 0) return dz > 0;
  if (dy != 0) return dy > 0;
  if (dx != 0) return dx > 0;
  return v > m;
}

// All 42 near faces per axis, or (forwardOnly) those that come after the face: half of
// the near pairs, though not half per axis.
constexpr NearFaceTable makeNearFaceTable(bool forwardOnly) {
  NearFaceTable table{};
  for (int m = 0; m < 3; ++m) {
    int k = 0;
    for (int dz = -1; dz <= 1; ++dz)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          for (int v = 0; v < 3; ++v)
            if (isNearFace(m, dx, dy, dz, v) && (!forwardOnly || comesAfter(m, dx, dy, dz, v)))
              table.faces[m][k++] = {static_cast<signed char>(dx), static_cast<signed char>(dy),
                                     static_cast<signed char>(dz), static_cast<signed char>(v)};
    table.count[m] = k;
  }
  return table;
}
inline constexpr NearFaceTable nearFaceTable = makeNearFaceTable(false);
// A union is symmetric: the merge examines every near pair from one of its two faces.
inline constexpr NearFaceTable forwardNearFaceTable = makeNearFaceTable(true);
static_assert(nearFaceTable.count[0] == 42 && nearFaceTable.count[1] == 42 &&
              nearFaceTable.count[2] == 42);
static_assert(forwardNearFaceTable.count[0] + forwardNearFaceTable.count[1] +
                  forwardNearFaceTable.count[2] ==
              63);

// Calls visit(w, near, far) for every face w near face (cell (x, y, z), axis m), with the
// two cells of w: `near` the one it belongs to, `far` its +v neighbour. Cells beyond a
// non-periodic box face do not exist and are left out; the box face of a cell inside is
// visited, but it is no interface face, and its `far` cell is then meaningless.
template <class Visit>
KOKKOS_INLINE_FUNCTION void forNearFaces(const FaceBlock& b, int m, const Visit& visit,
                                         const NearFaceTable& table = nearFaceTable) {
  for (int k = 0; k < table.count[m]; ++k) {
    const NearFace f = table.faces[m][k];
    if (f.dx < b.lo[0] || f.dx > b.hi[0] || f.dy < b.lo[1] || f.dy > b.hi[1] || f.dz < b.lo[2] ||
        f.dz > b.hi[2])
      continue;
    const Index cell = b.cell(f.dx, f.dy, f.dz);
    visit(3 * cell + f.v, cell, b.cell(f.dx + (f.v == 0), f.dy + (f.v == 1), f.dz + (f.v == 2)));
  }
}

// The near faces of axis m in each row of three cells at offsets dx = -1, 0, +1 and a given
// (dy, dz), row (dz + 1) * 3 + dy + 1, as bits (dx + 1) * 3 + v: the nine kind bytes of
// such a row lie next to each other.
struct NearRowMasks {
  unsigned bits[3][9];
};
constexpr NearRowMasks makeNearRowMasks(const NearFaceTable& table) {
  NearRowMasks masks{};
  for (int m = 0; m < 3; ++m)
    for (int k = 0; k < table.count[m]; ++k) {
      const NearFace f = table.faces[m][k];
      masks.bits[m][(f.dz + 1) * 3 + f.dy + 1] |= 1u << ((f.dx + 1) * 3 + f.v);
    }
  return masks;
}
inline constexpr NearRowMasks nearRowMasks = makeNearRowMasks(nearFaceTable);
inline constexpr NearRowMasks forwardNearRowMasks = makeNearRowMasks(forwardNearFaceTable);

// Bit i set where byte i of the nine bytes from `first` equals k: eight compared at once in
// a 64-bit word (0x80 marks each zero byte of word ^ (k in every byte) exactly, and the multiply
// gathers those marks into one byte), the ninth on its own.
KOKKOS_FORCEINLINE_FUNCTION unsigned equalBytes9(const char* first, char k) {
  std::uint64_t word;
  std::memcpy(&word, first, sizeof word);
  const std::uint64_t x = word ^ (0x0101010101010101ull * std::uint8_t(k));
  const std::uint64_t low7 = 0x7f7f7f7f7f7f7f7full;
  const std::uint64_t zero = ~(((x & low7) + low7) | x | low7);
  const unsigned bits = unsigned(((zero >> 7) * 0x0102040810204080ull) >> 56);
  return bits | (unsigned(first[8] == k) << 8);
}

// Calls visit(w, near, far) for every near face w (of the masks' table) of face (cell, M)
// whose kind byte is k, for a cell whose offsets -1..+2 along every axis lie inside the grid
// without wrapping, as for all but a thin shell of cells. Each row of near cells costs one
// word compare, and only the faces of kind k are visited: most near faces are of no
// interface, and testing them one by one, a data-dependent branch each, was most of the
// time of the face passes.
template <const NearRowMasks& Masks, int M, class Visit>
KOKKOS_FORCEINLINE_FUNCTION void forNearFacesOfKind(const char* kinds, Index cell,
                                                    Index rowStride, Index layerStride, char k,
                                                    const Visit& visit) {
  const Index stride[3] = {1, rowStride, layerStride};
  [&]<int... R>(std::integer_sequence<int, R...>) {
    (
        [&] {
          constexpr unsigned rowMask = Masks.bits[M][R];
          if constexpr (rowMask != 0) {
            const Index first = cell - 1 + (R % 3 - 1) * rowStride + (R / 3 - 1) * layerStride;
            unsigned hits = equalBytes9(kinds + 3 * first, k) & rowMask;
            while (hits != 0) {
              const int bit = __builtin_ctz(hits);
              hits &= hits - 1;
              const Index near = first + bit / 3;
              visit(3 * first + bit, near, near + stride[bit % 3]);
            }
          }
        }(),
        ...);
  }(std::make_integer_sequence<int, 9>{});
}

// Calls body(std::integral_constant<int, m>) for a face axis m known only at run time.
template <class Body>
KOKKOS_FORCEINLINE_FUNCTION void withAxis(int m, const Body& body) {
  if (m == 0) body(std::integral_constant<int, 0>{});
  else if (m == 1) body(std::integral_constant<int, 1>{});
  else body(std::integral_constant<int, 2>{});
}

// True when a cell of row (y, z) at x has its offsets -1..+2 inside the grid on every axis.
KOKKOS_INLINE_FUNCTION bool insideRow(const GridGeo& g, int y, int z) {
  return y >= 1 && y + 2 < g.ny && z >= 1 && z + 2 < g.nz;
}
KOKKOS_INLINE_FUNCTION bool insideColumn(const GridGeo& g, int x) { return x >= 1 && x + 2 < g.nx; }

// Calls visit(w, near, far) for every near face w of kind k of face (x, m) in row `rows`:
// all its near faces, or (Forward) those of forwardNearFaceTable. Cells inside the grid
// take forNearFacesOfKind, the shell of cells near the box faces and seams forNearFaces.
template <bool Forward, class KindView, class Visit>
KOKKOS_FORCEINLINE_FUNCTION void forNearFacesOfKindAt(const GridGeo& g, const GridGeo::Rows& rows,
                                                      int x, int m, const KindView& kind, char k,
                                                      const Visit& visit) {
  if (insideRow(g, rows.y, rows.z) && insideColumn(g, x)) {
    constexpr const NearRowMasks& masks = Forward ? forwardNearRowMasks : nearRowMasks;
    withAxis(m, [&](auto axis) {
      forNearFacesOfKind<masks, decltype(axis)::value>(
          kind.data(), rows.centre() + x, g.nx, Index(g.nx) * g.ny, k, visit);
    });
    return;
  }
  forNearFaces(
      faceBlock(g, x, rows.y, rows.z), m,
      [&](Index w, Index near, Index far) {
        if (kind(w) == k) visit(w, near, far);
      },
      Forward ? forwardNearFaceTable : nearFaceTable);
}

// True when the cells (a, b) carry the labels p and q, in either order.
KOKKOS_INLINE_FUNCTION bool samePair(int a, int b, int p, int q) {
  return (a == p && b == q) || (a == q && b == p);
}

// Interface faces are few: the passes over all faces take them in blocks of 64, a block
// of kind bytes read as eight words and skipped when all are zero (noFace).
inline constexpr std::size_t faceBlockSize = 64;

KOKKOS_INLINE_FUNCTION std::size_t faceBlockCount(std::size_t faces) {
  return (faces + faceBlockSize - 1) / faceBlockSize;
}

// Bit i set where byte i of `word` is not zero (0x80 marks each such byte exactly, and the
// multiply gathers those marks into one byte).
KOKKOS_FORCEINLINE_FUNCTION unsigned nonzeroBytes(std::uint64_t word) {
  const std::uint64_t low7 = 0x7f7f7f7f7f7f7f7full;
  const std::uint64_t marks = (((word & low7) + low7) | word) & ~low7;
  return unsigned(((marks >> 7) * 0x0102040810204080ull) >> 56);
}

// Calls visit(i) for every i in [0, count) whose byte bytes[i] is not zero, in increasing
// order, eight bytes at a time.
template <class Visit>
KOKKOS_FORCEINLINE_FUNCTION void forNonzeroBytes(const char* bytes, std::size_t count,
                                                 const Visit& visit) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    if (word == 0) continue;
    for (unsigned hits = nonzeroBytes(word); hits != 0; hits &= hits - 1)
      visit(i + std::size_t(__builtin_ctz(hits)));
  }
  for (; i < count; ++i)
    if (bytes[i] != 0) visit(i);
}

// Calls visit(f) for every interface face f of the block, in increasing order.
template <class KindView, class Visit>
KOKKOS_FORCEINLINE_FUNCTION void forInterfaceFaces(const KindView& kind, std::size_t block,
                                                   const Visit& visit) {
  static_assert(noFace == 0);
  const std::size_t first = block * faceBlockSize;
  const std::size_t end = kind.extent(0);
  const std::size_t last = first + faceBlockSize < end ? first + faceBlockSize : end;
  forNonzeroBytes(&kind(first), last - first, [&](std::size_t i) { visit(first + i); });
}

// Asks the cache for the kind bytes and labels of the rows that a face pass over row r + 1
// reads first: its +y rows in the -z layer, its own layer and the +z layer. The pass reads
// them only around the few interface faces, too sparsely for the hardware to see a
// stream, and they were last read a whole layer before, or never, so each first read
// would wait on memory. (face_merge at 400^3: about 15% faster.)
template <class KindView, class LabelView>
KOKKOS_FORCEINLINE_FUNCTION void prefetchNextRows(const GridGeo& g, Index r, const KindView& kind,
                                                  const LabelView& label) {
  if (r + 1 >= g.rowCount()) return;
  const GridGeo::Rows ahead = g.rows(r + 1);
  for (const Index row : {ahead.at[2], ahead.at[5], ahead.at[8]}) {
    for (int x = 0; x < g.nx; x += 16) __builtin_prefetch(&label(row + x));
    for (int x = 0; x < 3 * g.nx; x += 64) __builtin_prefetch(&kind(3 * row + x));
  }
}

namespace kernels {

// Classifies every face and starts the forest: each interface face its own root.
template <class LabelView, class SdfV, class OpenView, class KindView, class IdView>
void faceInit(const Exec& exec, const GridGeo& geo, const LabelView& label, const SdfV& sdf,
              const OpenView& ox, const OpenView& oy, const OpenView& oz, bool useOpenness,
              const KindView& kind, const IdView& ids) {
  using Id = typename IdView::value_type;
  const GridGeo g = geo;
  const MacFaces faces = macFaces(g);
  Kokkos::parallel_for(
      "pnm::face_init", rowPolicy(exec, g), KOKKOS_LAMBDA(std::size_t r) {
        const GridGeo::Rows rows = g.rows(Index(r));
        const int* const here = &label(rows.centre());
        const int* const plusY = &label(rows.at[5]);
        const int* const plusZ = &label(rows.at[7]);
        // A box face of a non-periodic axis, with no cell beyond it.
        const bool boxY = !g.periodic[1] && rows.y + 1 == g.ny;
        const bool boxZ = !g.periodic[2] && rows.z + 1 == g.nz;
        const auto cellFaces = [&](int x) {
          const Index c = rows.centre() + x;
          const Index next[3] = {rows.centre() + g.xPlus(x), rows.at[5] + x, rows.at[7] + x};
          const bool box[3] = {!g.periodic[0] && x + 1 == g.nx, boxY, boxZ};
          const int p = here[x];
          for (int a = 0; a < 3; ++a) {
            const Index n = next[a];
            const Index f = 3 * c + a;
            const int q = label(n);
            bool interface = !box[a] && p > 0 && q > 0 && p != q;
            if (interface && useOpenness) {
              const Index at = faces.upper(a, x, rows.y, rows.z, n);
              const double o = a == 0 ? ox(at) : a == 1 ? oy(at) : oz(at);
              interface = o > 0.0;
            }
            if (!interface) continue;
            kind(f) = sdf(c) > 0.0f && sdf(n) > 0.0f ? coreFace : filmFace;
            ids(f) = Id(f);
          }
        };
        // Most cells have the label of their three forward neighbours, or no basin label
        // (closed solid, or solid draining to a grain): no interface face. The row's kind
        // bytes start as noFace, and only the other cells are looked at.
        std::memset(&kind(3 * rows.centre()), noFace, 3 * std::size_t(g.nx));
        const int last = g.nx - 1;
        for (int x = 0; x < last; ++x) {
          const int p = here[x];
          if ((p > 0) & ((here[x + 1] != p) | (plusY[x] != p) | (plusZ[x] != p))) cellFaces(x);
        }
        cellFaces(last);  // its +x neighbour lies across the seam, or is the box face
      });
}

// Unites every interface face with the near faces of its kind and pair.
template <class LabelView, class KindView, class IdView>
void faceMerge(const Exec& exec, const GridGeo& geo, const LabelView& label, const KindView& kind,
               const IdView& ids) {
  using Id = typename IdView::value_type;
  const GridGeo g = geo;
  Kokkos::parallel_for(
      "pnm::face_merge", rowPolicy(exec, g), KOKKOS_LAMBDA(std::size_t r) {
        prefetchNextRows(g, Index(r), kind, label);
        const GridGeo::Rows rows = g.rows(Index(r));
        // The row's interface faces, found eight kind bytes at a time.
        forNonzeroBytes(&kind(3 * rows.centre()), 3 * std::size_t(g.nx), [&](std::size_t i) {
          const int x = int(i / 3), m = int(i % 3);
          const Index c = rows.centre() + x;
          const Id l = Id(3 * c + m);
          const char k = kind(l);
          const int p = label(c);
          const int q = label(m == 0 ? rows.centre() + g.xPlus(x) : rows.at[m == 1 ? 5 : 7] + x);
          // Joins a near face w of kind k to this one when it separates the same labels.
          forNearFacesOfKindAt<true>(g, rows, x, m, kind, k, [&](Index w, Index near, Index far) {
            if (!samePair(label(near), label(far), p, q)) return;
            if (Kokkos::atomic_load(&ids(w)) == Kokkos::atomic_load(&ids(l))) return;
            unite(ids, l, Id(w));
          });
        });
      });
}

// For every film face near a core face of its pair, lowers the mark held at the root of
// its film component to that core face's patch root.
template <class LabelView, class KindView, class IdView>
void filmReach(const Exec& exec, const GridGeo& geo, const LabelView& label, const KindView& kind,
               const IdView& ids) {
  using Id = typename IdView::value_type;
  const GridGeo g = geo;
  const FaceMarks<Id> marks{Id(3 * g.size())};
  Kokkos::parallel_for(
      "pnm::film_attach", rowPolicy(exec, g), KOKKOS_LAMBDA(std::size_t r) {
        prefetchNextRows(g, Index(r), kind, label);
        const GridGeo::Rows rows = g.rows(Index(r));
        forNonzeroBytes(&kind(3 * rows.centre()), 3 * std::size_t(g.nx), [&](std::size_t i) {
          const int x = int(i / 3), m = int(i % 3);
          const Index c = rows.centre() + x;
          const Id f = Id(3 * c + m);
          if (kind(f) != filmFace) return;
          const int p = label(c);
          const int q = label(m == 0 ? rows.centre() + g.xPlus(x) : rows.at[m == 1 ? 5 : 7] + x);
          // The smallest patch root of the near core faces that separate the same labels.
          Id best = std::numeric_limits<Id>::max();
          forNearFacesOfKindAt<false>(g, rows, x, m, kind, coreFace,
                                      [&](Index w, Index near, Index far) {
                                        if (!samePair(label(near), label(far), p, q)) return;
                                        const Id root = ids(w);  // flattened, not written here
                                        best = root < best ? root : best;
                                      });
          if (best == std::numeric_limits<Id>::max()) return;
          const Id own = Kokkos::atomic_load(&ids(f));
          const Id filmRoot = own < -1 ? f : own;
          atomicLower(&ids(filmRoot), marks.reached(best));
        });
      });
}

// Replaces the entry of every interface face by its root.
template <class KindView, class IdView>
void faceFlatten(const Exec& exec, const KindView& kind, const IdView& ids) {
  Kokkos::parallel_for(
      "pnm::flatten", rangePolicy(exec, faceBlockCount(ids.extent(0))),
      KOKKOS_LAMBDA(std::size_t block) {
        forInterfaceFaces(kind, block, [&](std::size_t i) {
          Kokkos::atomic_store(&ids(i), findRoot(ids, Kokkos::atomic_load(&ids(i))));
        });
      });
}

// Every film face that is not its component's root takes the core root the component
// reached, or the component's root. Roots keep their entries for the readers. Returns the
// number of patches: the interface faces that are their own roots, core roots and the
// roots of film components that reached no core patch (the others hold their mark).
template <class KindView, class IdView>
Index filmLabel(const Exec& exec, const KindView& kind, const IdView& ids) {
  using Id = typename IdView::value_type;
  const FaceMarks<Id> marks{Id(ids.extent(0))};
  Index patches = 0;
  Kokkos::parallel_reduce(
      "pnm::leftover_label", rangePolicy(exec, faceBlockCount(ids.extent(0))),
      KOKKOS_LAMBDA(std::size_t block, Index& found) {
        forInterfaceFaces(kind, block, [&](std::size_t i) {
          const Id root = ids(i);
          if (root == Id(i)) {
            ++found;
            return;
          }
          if (kind(i) != filmFace || root < -1) return;
          const Id mark = ids(root);
          ids(i) = mark < -1 ? marks.reachedRoot(mark) : root;
        });
      },
      patches);
  return patches;
}

}  // namespace kernels
}  // namespace pnm
