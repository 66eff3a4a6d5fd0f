#include "geometry/distance_transform.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "geometry/distance_kernels.hpp"

namespace pnm {

// The squared spacings as whole multiples of the smallest, where they are such multiples
// and every squared distance of the grid, and the sentinel for infinity above them, fit in
// an int32 with room to spare.
std::optional<std::array<std::int32_t, 3>> wholeMultiples(const GridGeo& g,
                                                          const std::array<double, 3>& spacing,
                                                          const std::array<bool, 3>& periodic) {
  const double h = std::min({spacing[0], spacing[1], spacing[2]});
  const int extent[3] = {g.nx, g.ny, g.nz};
  std::array<std::int32_t, 3> multiple{};
  double largest = 0.0;  // the largest squared distance, in multiples of h^2
  for (int a = 0; a < 3; ++a) {
    const double m = (spacing[a] * spacing[a]) / (h * h);
    if (m != std::nearbyint(m) || m > double(1 << 16)) return std::nullopt;
    multiple[a] = std::int32_t(m);
    const double reach = periodic[a] ? double(extent[a] / 2) : double(extent[a] - 1);
    largest += m * std::max(reach * reach, double(offsetCap) * offsetCap);
  }
  if (largest >= double(wholeInfinity / 2)) return std::nullopt;
  return multiple;
}

namespace {

// Asks the kernel to back the whole 2 MiB pages of a large array with huge pages, where it
// has them: the first pass writes every page of the array once, and one fault per 4 KiB
// page costs about as much as the pass's own work. A hint only; NumPy gives its large
// arrays the same one.
void adviseHugePages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(huge - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// The x pass, then the passes along z and y, in squared distances of type T held in `rows`;
// the last pass writes the field.
template <class T, class Image>
void sweeps(const Exec& exec, const GridGeo& g, const Image& image, const SquaredRows<T>& rows,
            const std::array<T, 3>& weight, const std::array<bool, 3>& periodic,
            const ShiftedField& field) {
  const std::size_t nx = std::size_t(g.nx), ny = std::size_t(g.ny), nz = std::size_t(g.nz);
  const std::size_t tiles = (nx + tileWidth - 1) / tileWidth;
  kernels::distanceAlongX(exec, g, image, rows, weight[0], periodic[0],
                          tileScratch<T>(exec, ny * nz, 2 * nx, 0));
  exec.fence();
  // z before y: the pass that strides from plane to plane updates the distances in place,
  // and the last pass, which also writes the field, keeps to one plane per tile.
  kernels::distanceAlongLines(exec, g, 2, rows, rows, weight[2], periodic[2],
                              tileScratch<T>(exec, tiles * ny, 2 * tileWidth * nz, nz));
  exec.fence();
  kernels::distanceAlongLines(exec, g, 1, rows, field, weight[1], periodic[1],
                              tileScratch<T>(exec, tiles * nz, 2 * tileWidth * ny, ny));
  exec.fence();
}

template <class Word>
std::unique_ptr<float[]> transform(const ImageRef& ref, const std::array<double, 3>& spacing,
                             const std::array<bool, 3>& periodic) {
  const GridGeo g = makeGrid(ref.dims);
  const PhaseImage<Word> image{static_cast<const Word*>(ref.data), ref.strides[0], ref.strides[1],
                               ref.strides[2]};
  if (g.size() == 0) throw std::invalid_argument("image has no voxel");
  // Lines are swept with int positions over up to twice their length.
  if (std::max({g.nx, g.ny, g.nz}) > std::numeric_limits<int>::max() / 2)
    throw std::invalid_argument("image extent exceeds 1073741823 voxels along one axis");
  const Exec exec;

  const Index pores = kernels::countPores(exec, g, image);
  exec.fence();
  if (pores == 0) throw std::invalid_argument("image has no pore voxel (no nonzero value)");
  if (pores == g.size()) throw std::invalid_argument("image has no solid voxel (no zero value)");

  // The field is allocated without being written, so that the threads of the first pass are
  // the first to touch its pages. Whole multiples are worked out in it; doubles beside it.
  auto field = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(g.size()));
  unsigned char* fieldBytes = reinterpret_cast<unsigned char*>(field.get());
  const double h = std::min({spacing[0], spacing[1], spacing[2]});
  adviseHugePages(fieldBytes, std::size_t(g.size()) * sizeof(float));
  if (const auto whole = wholeMultiples(g, spacing, periodic)) {
    // Most distances in a porous medium are short: their field values are worked out once.
    const FloatView small(Kokkos::view_alloc(Kokkos::WithoutInitializing, "small"), 4096);
    const ShiftedField shifted{fieldBytes, 0.5 * h, h * h, {}};
    for (std::int32_t v = 0; v < std::int32_t(small.extent(0)); ++v) small(v) = shifted.shifted(double(v));
    sweeps<std::int32_t>(exec, g, image, {fieldBytes}, *whole, periodic,
                         {fieldBytes, 0.5 * h, h * h, small});
  } else {
    DoubleView distance(Kokkos::view_alloc(Kokkos::WithoutInitializing, "distance"),
                        std::size_t(g.size()));
    adviseHugePages(distance.data(), distance.size() * sizeof(double));
    sweeps<double>(exec, g, image, {reinterpret_cast<unsigned char*>(distance.data())}, spacing,
                   periodic, {fieldBytes, 0.5 * h, 1.0, {}});
  }
  return field;
}

}  // namespace

std::unique_ptr<float[]> signedDistanceFromImage(const ImageRef& image,
                                                 std::array<double, 3> spacing,
                                                 std::array<bool, 3> periodic) {
  switch (image.wordBytes) {
    case 1: return transform<std::uint8_t>(image, spacing, periodic);
    case 2: return transform<std::uint16_t>(image, spacing, periodic);
    case 4: return transform<std::uint32_t>(image, spacing, periodic);
    case 8: return transform<std::uint64_t>(image, spacing, periodic);
    default: throw std::invalid_argument("image words must be 1, 2, 4 or 8 bytes");
  }
}

}  // namespace pnm
