#include "geometry/distance_transform.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "geometry/distance_kernels.hpp"

namespace pnm {
namespace {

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

  DoubleView distance(Kokkos::view_alloc(Kokkos::WithoutInitializing, "distance"),
                      std::size_t(g.size()));
  kernels::distanceAlongX(exec, g, image, distance, spacing[0], periodic[0]);
  exec.fence();

  const int slots = exec.space.concurrency();
  const std::size_t longest = std::size_t(std::max(g.ny, g.nz));
  // The Views are named in full: some Kokkos versions have no implicit constructor from a
  // braced label and extents.
  const LineScratch scratch{
      decltype(LineScratch::lines)(std::string("lines"), std::size_t(slots),
                                   distanceTileWidth * (2 * longest + 1)),
      decltype(LineScratch::envelope)(std::string("envelope"), std::size_t(slots),
                                      2 * longest + 2)};
  // z before y: the pass that strides from plane to plane updates the distances in place,
  // and the last pass, which also writes the output, keeps to one plane per tile.
  kernels::distanceEnvelope(exec, g, 2, distance, SquaredDistanceOut{distance}, spacing[2],
                            periodic[2], scratch);
  exec.fence();

  auto field = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(g.size()));
  const FloatView out(field.get(), static_cast<std::size_t>(g.size()));
  const double h = std::min({spacing[0], spacing[1], spacing[2]});
  kernels::distanceEnvelope(exec, g, 1, distance, ShiftedDistanceOut{out, 0.5 * h}, spacing[1],
                            periodic[1], scratch);
  exec.fence();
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
