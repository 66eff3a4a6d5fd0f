#pragma once
// The distance transform one block at a time. The transform is separable: a pass along x,
// then along z, then along y, each taking the minimum along whole lines. A block that holds
// whole lines along a pass's axis can therefore run that pass on its own, and a chunked
// transform runs the three passes over three tilings of the grid, each block holding whole
// lines along the axis of its pass. Blocks of one transform must agree on the number type
// of the squared distances: the plan fixes it from the whole grid.

#include <array>
#include <cstdint>
#include <memory>

#include "geometry/distance_transform.hpp"
#include "geometry/grid.hpp"

namespace pnm {

// What every block of one transform shares: the whole grid's spacing and periodicity, and
// whether the squared distances are int32 multiples of the smallest squared spacing (and
// which) or doubles.
struct DistancePlan {
  std::array<double, 3> spacing;  // x, y, z
  Periodic periodic;              // x, y, z
  bool whole;
  std::array<std::int32_t, 3> multiple;
};

DistancePlan distancePlan(std::array<int, 3> dims, std::array<double, 3> spacing, Periodic periodic);

// The x pass over a block of whole x lines, image.dims its extents: writes the block's
// signed squared distances into `squared` (int32 when the plan is whole, double otherwise,
// Nx*Ny*Nz values in x-fastest order).
void squaredAlongX(const ImageRef& image, const DistancePlan& plan, void* squared);

// The z pass in place, over a block of whole z lines of the x pass's output.
void squaredAlongZ(void* squared, std::array<int, 3> dims, const DistancePlan& plan);

// The y pass over a block of whole y lines of the z pass's output, writing the field.
void fieldAlongY(const void* squared, std::array<int, 3> dims, const DistancePlan& plan,
                 float* field);

}  // namespace pnm
