#pragma once
// The signed distance field of a binary image: the driver behind sdf_from_image.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "geometry/grid.hpp"

namespace pnm {

// A 3-D image in caller memory, read in place: a nonzero word is pore, zero is solid.
struct ImageRef {
  const void* data;
  int wordBytes;                 // 1, 2, 4 or 8
  std::array<int, 3> dims;       // {Nx, Ny, Nz}
  std::array<Index, 3> strides;  // in words, x, y, z; any sign, 0 for broadcast axes
};

// The float32 field, flat x-fastest: in a pore voxel the distance from its centre to the
// nearest solid voxel centre minus h/2, in a solid voxel minus (the distance to the nearest
// pore voxel centre minus h/2), h the smallest spacing. Exact Euclidean distances with the
// given spacing, minimum image along periodic axes. Throws std::invalid_argument when the
// image has no pore voxel or no solid voxel. The array is allocated without being written,
// so that the threads of the last pass are the first to touch its pages.
// The squared spacings as whole multiples of the smallest, when every squared spacing is one
// and every squared distance of the grid g (only its extents count) fits an int32 with room
// to spare; the transform then works in int32, otherwise in double. Chunked transforms ask
// with the whole grid's extents, so that every block works in the same number type.
std::optional<std::array<std::int32_t, 3>> wholeMultiples(const GridGeo& g,
                                                          const std::array<double, 3>& spacing,
                                                          const std::array<bool, 3>& periodic);

std::unique_ptr<float[]> signedDistanceFromImage(const ImageRef& image,
                                                 std::array<double, 3> spacing,
                                                 std::array<bool, 3> periodic);

}  // namespace pnm
