#pragma once
// The periodic voxel grid shared by every kernel: extents, flat indexing, the execution
// context of one driver call, and the launch policies.
//
// Every per-voxel array is flat with x fastest, then y, then z: the C order of an
// (Nz, Ny, Nx) NumPy array, so no data is ever reshaped or transposed. All neighbour
// accesses wrap periodically in all three axes; there is no other boundary condition.

#include <Kokkos_Core.hpp>

#include <array>
#include <cstdint>
#include <vector>

#include "module/driver_thread.hpp"

namespace pnm {

// Flat voxel indices, element counts and output capacities.
using Index = std::int64_t;

using FloatView = Kokkos::View<float*, Kokkos::HostSpace>;
using IntView = Kokkos::View<int*, Kokkos::HostSpace>;
using LongView = Kokkos::View<long*, Kokkos::HostSpace>;
using DoubleView = Kokkos::View<double*, Kokkos::HostSpace>;
using CharView = Kokkos::View<char*, Kokkos::HostSpace>;
using CounterView = Kokkos::View<int, Kokkos::HostSpace>;

struct GridGeo {
  int nx;
  int ny;
  int nz;
  int shift;  // always 0 in every driver; kept so kernels read the grid the same way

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
  // three wraps per axis instead of one division per neighbour and axis.
  struct Block {
    Index xs[3], ys[3], zs[3];  // x, y * nx, z * nx * ny for offsets -1, 0, +1
    KOKKOS_INLINE_FUNCTION Index at(int dx, int dy, int dz) const {
      return zs[dz + 1] + ys[dy + 1] + xs[dx + 1];
    }
  };

  KOKKOS_INLINE_FUNCTION Block block(int x, int y, int z) const {
    const int cx = wrap(x, nx), cy = wrap(y, ny), cz = wrap(z, nz);
    const Index row = nx, plane = Index(nx) * ny;
    const int xm = cx == 0 ? nx - 1 : cx - 1, xp = cx + 1 == nx ? 0 : cx + 1;
    const int ym = cy == 0 ? ny - 1 : cy - 1, yp = cy + 1 == ny ? 0 : cy + 1;
    const int zm = cz == 0 ? nz - 1 : cz - 1, zp = cz + 1 == nz ? 0 : cz + 1;
    return Block{{xm, cx, xp}, {ym * row, cy * row, yp * row}, {zm * plane, cz * plane, zp * plane}};
  }
};

inline GridGeo makeGrid(const std::array<int, 3>& dims) { return {dims[0], dims[1], dims[2], 0}; }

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

// A View labelled `label` holding a copy of a host vector (or of n values at data).
template <class T>
Kokkos::View<T*, Kokkos::HostSpace> uploadVector(const char* label, const T* data, std::size_t n) {
  Kokkos::View<T*, Kokkos::HostSpace> view(label, n);
  Kokkos::deep_copy(view, Kokkos::View<const T*, Kokkos::HostSpace, Kokkos::MemoryUnmanaged>(data, n));
  return view;
}

template <class T>
Kokkos::View<T*, Kokkos::HostSpace> uploadVector(const char* label, const std::vector<T>& host) {
  return uploadVector(label, host.data(), host.size());
}

template <class T>
std::vector<T> downloadView(const Kokkos::View<T*, Kokkos::HostSpace>& view) {
  return std::vector<T>(view.data(), view.data() + view.extent(0));
}

}  // namespace pnm
