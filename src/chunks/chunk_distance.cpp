/*
 * Builds the plan that every block of one chunked distance transform shares, and runs each of the
 * three separable passes on a single block. distancePlan looks at the whole grid once to choose
 * between int32 and double squared distances. Each entry point branches on plan.whole to pick that
 * element type, and the x pass also dispatches on the image's word width. The x pass fills the
 * squared buffer, the z pass rewrites it in place, and the y pass reads it and writes the float
 * field. Every pass fences its own execution instance before returning, so the buffer is complete
 * when the call ends.
 */
#include "chunks/chunk_distance.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "geometry/distance_kernels.hpp"

namespace pnm {

DistancePlan distancePlan(std::array<int, 3> dims, std::array<double, 3> spacing, Periodic periodic) {
  // The plan starts with double squared distances and zeroed multiples, and switches to int32 only
  // when wholeMultiples returns a value.
  DistancePlan plan{spacing, periodic, false, {}};
  // The grid passed here is the whole grid, not one block, so every block of the transform gets
  // the same element type.
  if (const auto whole = wholeMultiples(makeGrid(dims), spacing, periodic)) {
    plan.whole = true;
    plan.multiple = *whole;
  }
  return plan;
}

namespace {

double smallestSpacing(const DistancePlan& plan) {
  return std::min({plan.spacing[0], plan.spacing[1], plan.spacing[2]});
}

template <class T>
std::array<T, 3> weights(const DistancePlan& plan) {
  // Int32 passes weight each axis by its integer multiple, and double passes weight it by the raw
  // spacing.
  if constexpr (std::is_same_v<T, std::int32_t>)
    return plan.multiple;
  else
    return plan.spacing;
}

template <class T, class Word>
void alongX(const ImageRef& ref, const DistancePlan& plan, unsigned char* bytes) {
  const Exec exec;
  const GridGeo g = makeGrid(ref.dims);
  const PhaseImage<Word> image{static_cast<const Word*>(ref.data), ref.strides[0], ref.strides[1],
                               ref.strides[2]};
  // The scratch is asked for ny*nz lines of 2*nx entries, one line per x row of the block.
  kernels::distanceAlongX(exec, g, image, SquaredRows<T>{bytes}, weights<T>(plan)[0],
                          plan.periodic[0],
                          tileScratch<T>(exec, std::size_t(g.ny) * std::size_t(g.nz),
                                         2 * std::size_t(g.nx), 0));
  // The fence makes sure the squared buffer is written before the caller hands it to the z pass.
  exec.fence();
}

template <class T>
void alongX(const ImageRef& ref, const DistancePlan& plan, unsigned char* bytes) {
  // The word width is chosen at run time. Any width other than 1, 2, 4 or 8 throws before any work
  // is done.
  switch (ref.wordBytes) {
    case 1: return alongX<T, std::uint8_t>(ref, plan, bytes);
    case 2: return alongX<T, std::uint16_t>(ref, plan, bytes);
    case 4: return alongX<T, std::uint32_t>(ref, plan, bytes);
    case 8: return alongX<T, std::uint64_t>(ref, plan, bytes);
    default: throw std::invalid_argument("image words must be 1, 2, 4 or 8 bytes");
  }
}

// A pass along y (axis 1) or z (axis 2) of a block, from `rows` into `out`.
template <class T, class Out>
void alongLines(const GridGeo& g, int axis, const SquaredRows<T>& rows, const Out& out,
                const DistancePlan& plan) {
  const Exec exec;
  const std::size_t nx = std::size_t(g.nx);
  // This rounds up, so a partial last tile of x columns still gets its own tile. For example, nx =
  // 10 with tileWidth 4 gives 3 tiles.
  const std::size_t tiles = (nx + tileWidth - 1) / tileWidth;
  const std::size_t n = std::size_t(axis == 1 ? g.ny : g.nz);
  const std::size_t across = std::size_t(axis == 1 ? g.nz : g.ny);
  kernels::distanceAlongLines(exec, g, axis, rows, out, weights<T>(plan)[std::size_t(axis)],
                              plan.periodic[std::size_t(axis)],
                              tileScratch<T>(exec, tiles * across, 2 * tileWidth * n, n));
  exec.fence();
}

// The field writer of the last pass, as the whole-grid transform makes it.
template <class T>
ShiftedField fieldWriter(const DistancePlan& plan, float* field) {
  // Int32 values count multiples of the smallest squared spacing, so the writer scales them by
  // h*h. Double values are already squared lengths, so their scale is 1.0.
  const double h = smallestSpacing(plan);
  unsigned char* bytes = reinterpret_cast<unsigned char*>(field);
  if constexpr (std::is_same_v<T, std::int32_t>) {
    // A 4096-entry table holds shifted(v) for v from 0 to 4095. It is filled through a writer
    // without a table, and the returned writer carries it.
    const FloatView small(Kokkos::view_alloc(Kokkos::WithoutInitializing, "small"), 4096);
    const ShiftedField shifted{bytes, 0.5 * h, h * h, {}};
    for (std::int32_t v = 0; v < std::int32_t(small.extent(0)); ++v)
      small(v) = shifted.shifted(double(v));
    return {bytes, 0.5 * h, h * h, small};
  } else {
    return {bytes, 0.5 * h, 1.0, {}};
  }
}

}  // namespace

void squaredAlongX(const ImageRef& image, const DistancePlan& plan, void* squared) {
  auto* bytes = static_cast<unsigned char*>(squared);
  // All three calls must take the same branch. The buffer holds Nx*Ny*Nz values of 4 bytes each
  // when the plan is whole, and 8 bytes otherwise.
  if (plan.whole)
    alongX<std::int32_t>(image, plan, bytes);
  else
    alongX<double>(image, plan, bytes);
}

void squaredAlongZ(void* squared, std::array<int, 3> dims, const DistancePlan& plan) {
  auto* bytes = static_cast<unsigned char*>(squared);
  const GridGeo g = makeGrid(dims);
  if (plan.whole)
    alongLines(g, 2, SquaredRows<std::int32_t>{bytes}, SquaredRows<std::int32_t>{bytes}, plan);
  else
    alongLines(g, 2, SquaredRows<double>{bytes}, SquaredRows<double>{bytes}, plan);
}

void fieldAlongY(const void* squared, std::array<int, 3> dims, const DistancePlan& plan,
                 float* field) {
  // The pass reads its tile's lines whole before it writes any, and never writes `rows`.
  auto* bytes = static_cast<unsigned char*>(const_cast<void*>(squared));
  const GridGeo g = makeGrid(dims);
  if (plan.whole)
    alongLines(g, 1, SquaredRows<std::int32_t>{bytes}, fieldWriter<std::int32_t>(plan, field), plan);
  else
    alongLines(g, 1, SquaredRows<double>{bytes}, fieldWriter<double>(plan, field), plan);
}

}  // namespace pnm
