#pragma once
// The voxel grid shared by every kernel: extents, per-axis periodicity, flat indexing, the
// execution context of one driver call, and the launch policies.
//
// Every per-voxel array is flat with x fastest, then y, then z: the C order of an
// (Nz, Ny, Nx) NumPy array, so no data is ever reshaped or transposed. Along a periodic
// axis neighbour accesses wrap around; along a non-periodic one a neighbour beyond the box
// does not exist, and stencils leave it out through the bounds of their loops (Block::lo,
// Block::hi) rather than by testing each neighbour.

#include <Kokkos_Core.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "module/driver_thread.hpp"

namespace pnm {

// Flat voxel indices, element counts and output capacities.
using Index = std::int64_t;

using FloatView = Kokkos::View<float*, Kokkos::HostSpace>;
// An SDF the drivers only read: the caller's array in place, or a View of their own.
using SdfView = Kokkos::View<const float*, Kokkos::HostSpace>;
using IntView = Kokkos::View<int*, Kokkos::HostSpace>;
using LongView = Kokkos::View<long*, Kokkos::HostSpace>;
using DoubleView = Kokkos::View<double*, Kokkos::HostSpace>;
using CharView = Kokkos::View<char*, Kokkos::HostSpace>;
using CounterView = Kokkos::View<int, Kokkos::HostSpace>;

// Hands each running work item a slot of a per-pass scratch of its own.
using SlotToken =
    Kokkos::Experimental::UniqueToken<Kokkos::OpenMP, Kokkos::Experimental::UniqueTokenScope::Instance>;

// Periodicity per axis, x, y, z.
using Periodic = std::array<bool, 3>;
inline constexpr Periodic allPeriodic{true, true, true};

struct GridGeo {
  int nx;
  int ny;
  int nz;
  int shift;  // always 0 in every driver; kept so kernels read the grid the same way
  bool periodic[3] = {true, true, true};  // x, y, z

  KOKKOS_INLINE_FUNCTION static int wrap(int a, int n) {
    const int r = a % n;
    return r < 0 ? r + n : r;
  }

  KOKKOS_INLINE_FUNCTION Index index(int x, int y, int z) const {
    return (Index(wrap(z, nz)) * ny + wrap(y, ny)) * nx + wrap(x, nx);
  }

  KOKKOS_INLINE_FUNCTION Index size() const { return Index(nx) * ny * nz; }

  // The (x, y, z) of flat index i, the inverse of index on in-range coordinates.
  struct Coords {
    int x, y, z;
  };
  KOKKOS_INLINE_FUNCTION Coords coords(Index i) const {
    return {int(i % nx), int((i / nx) % ny), int(i / (Index(nx) * ny))};
  }

  // The 3x3x3 block around a voxel with every coordinate wrapped once, so a stencil pays
  // three wraps per axis instead of one division per neighbour and axis. Offsets run from
  // lo to hi along each axis: -1 to +1, except that the offset across the box face of a
  // non-periodic axis is cut (lo = 0 at the first voxel, hi = 0 at the last). A cut
  // neighbour's entry holds the voxel itself, never the far side of the box. Forced inline:
  // every stencil builds one per voxel, and an out-of-line call returns it through memory.
  struct Block {
    Index xs[3], ys[3], zs[3];  // x, y * nx, z * nx * ny for offsets -1, 0, +1
    int lo[3], hi[3];           // the offsets that exist along x, y, z
    KOKKOS_INLINE_FUNCTION Index at(int dx, int dy, int dz) const {
      return zs[dz + 1] + ys[dy + 1] + xs[dx + 1];
    }
  };

  // Coordinates c-1 and c+1 along an axis of extent n, and the offsets that exist there.
  struct Span {
    int minus, plus, lo, hi;
  };
  KOKKOS_FORCEINLINE_FUNCTION static Span span(int c, int n, bool periodic) {
    const bool first = c == 0, last = c + 1 == n;
    return Span{first ? (periodic ? n - 1 : c) : c - 1, last ? (periodic ? 0 : c) : c + 1,
                first && !periodic ? 0 : -1, last && !periodic ? 0 : 1};
  }

  KOKKOS_FORCEINLINE_FUNCTION Block block(int x, int y, int z) const {
    const int cx = wrap(x, nx), cy = wrap(y, ny), cz = wrap(z, nz);
    const Index row = nx, plane = Index(nx) * ny;
    const Span sx = span(cx, nx, periodic[0]), sy = span(cy, ny, periodic[1]),
               sz = span(cz, nz, periodic[2]);
    return Block{{sx.minus, cx, sx.plus},
                 {sy.minus * row, cy * row, sy.plus * row},
                 {sz.minus * plane, cz * plane, sz.plus * plane},
                 {sx.lo, sy.lo, sz.lo},
                 {sx.hi, sy.hi, sz.hi}};
  }

  // Row-wise stencils. Row r of the grid holds the voxels (x, y, z) with y = r % ny and
  // z = r / ny; a row kernel walks its x with plain index arithmetic. The nine rows around
  // row (y, z) are its neighbour rows, at[(dz + 1) * 3 + dy + 1] the flat index of their
  // voxel x = 0. A row beyond the box face of a non-periodic axis does not exist and is
  // replaced by the row (y, z) itself, and the x neighbour beyond such a face by the voxel
  // itself: a stencil then sees one of its own block's voxels twice, which leaves maxima,
  // minima and unions unchanged.
  struct Rows {
    Index at[9];
    int y, z;
    KOKKOS_INLINE_FUNCTION Index centre() const { return at[4]; }
  };

  KOKKOS_INLINE_FUNCTION Index rowCount() const { return Index(ny) * nz; }

  KOKKOS_FORCEINLINE_FUNCTION Rows rows(Index r) const {
    const int y = int(r % ny), z = int(r / ny);
    const Span sy = span(y, ny, periodic[1]), sz = span(z, nz, periodic[2]);
    const int ys[3] = {sy.lo < 0 ? sy.minus : y, y, sy.hi > 0 ? sy.plus : y};
    const int zs[3] = {sz.lo < 0 ? sz.minus : z, z, sz.hi > 0 ? sz.plus : z};
    Rows out{};
    for (int dz = 0; dz < 3; ++dz)
      for (int dy = 0; dy < 3; ++dy) out.at[dz * 3 + dy] = (Index(zs[dz]) * ny + ys[dy]) * nx;
    out.y = y;
    out.z = z;
    return out;
  }

  // x - 1 and x + 1 along x, wrapped, or x itself beyond a non-periodic box face.
  KOKKOS_INLINE_FUNCTION int xMinus(int x) const {
    return x > 0 ? x - 1 : (periodic[0] ? nx - 1 : x);
  }
  KOKKOS_INLINE_FUNCTION int xPlus(int x) const {
    return x + 1 < nx ? x + 1 : (periodic[0] ? 0 : x);
  }
};

inline GridGeo makeGrid(const std::array<int, 3>& dims, const Periodic& periodic = allPeriodic) {
  return {dims[0], dims[1], dims[2], 0, {periodic[0], periodic[1], periodic[2]}};
}

inline bool anyNonPeriodic(const Periodic& periodic) {
  return !periodic[0] || !periodic[1] || !periodic[2];
}

// One execution-space instance per driver call; every kernel of the call is launched on it
// and the driver fences it before reading results on the host. A fence is also where a call
// that was asked to stop ends: between launches, with every View released as it unwinds.
struct Exec {
  Kokkos::OpenMP space;
  void fence() const {
    space.fence("pnm::fence");
    interruptionPoint();
  }
};

using GridPolicy = Kokkos::MDRangePolicy<Kokkos::OpenMP, Kokkos::Rank<3, Kokkos::Iterate::Left, Kokkos::Iterate::Left>>;
using RangePolicy = Kokkos::RangePolicy<Kokkos::OpenMP, Kokkos::IndexType<std::size_t>>;

// The 3-D launch over all voxels; the body receives (x, y, z).
inline GridPolicy gridPolicy(const Exec& exec, const GridGeo& g) {
  return GridPolicy(exec.space, {0, 0, 0}, {g.nx, g.ny, g.nz});
}

inline RangePolicy rangePolicy(const Exec& exec, std::size_t n) { return RangePolicy(exec.space, 0, n); }

// The launch over the rows of the grid (GridGeo::rows); the body receives the row number.
inline RangePolicy rowPolicy(const Exec& exec, const GridGeo& g) {
  return RangePolicy(exec.space, 0, std::size_t(g.rowCount()));
}

// A View that is written in full before it is read: allocated without the zero fill, which
// would run on one thread and touch every page before the kernels do.
template <class T>
Kokkos::View<T*, Kokkos::HostSpace> uninitialized(const std::string& label, std::size_t n) {
  return Kokkos::View<T*, Kokkos::HostSpace>(
      Kokkos::view_alloc(Kokkos::WithoutInitializing, label), n);
}

// A View labelled `label` holding a copy of a host vector (or of n values at data). The label
// is a std::string: Kokkos 4 Views take a string or a literal, not a char pointer.
template <class T>
Kokkos::View<T*, Kokkos::HostSpace> uploadVector(const std::string& label, const T* data, std::size_t n) {
  Kokkos::View<T*, Kokkos::HostSpace> view(label, n);
  Kokkos::deep_copy(view, Kokkos::View<const T*, Kokkos::HostSpace, Kokkos::MemoryUnmanaged>(data, n));
  return view;
}

template <class T>
Kokkos::View<T*, Kokkos::HostSpace> uploadVector(const std::string& label, const std::vector<T>& host) {
  return uploadVector(label, host.data(), host.size());
}

template <class T>
std::vector<T> downloadView(const Kokkos::View<T*, Kokkos::HostSpace>& view) {
  return std::vector<T>(view.data(), view.data() + view.extent(0));
}

}  // namespace pnm
