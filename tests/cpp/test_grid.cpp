// GridGeo: the periodic wrap and the 64-bit flat index every kernel addresses voxels with.
#include <doctest/doctest.h>

#include "geometry/grid.hpp"

#include <array>
#include <climits>
#include <cstdint>

using pnm::GridGeo;
using pnm::Index;

// The extremes check the reduction at the ends of int. INT_MIN is -(INT_MAX + 1), one below a
// multiple of INT_MAX, so with n = INT_MAX it maps to INT_MAX - 1. With n = 3, 2147483648 = 3 *
// 715827882 + 2, so INT_MIN maps to -2 mod 3, which is 1.
TEST_CASE("wrap maps every int32 coordinate into [0, n)") {
  struct Case {
    int a, n, expected;
  };
  const Case cases[] = {
      {-1, 5, 4},       {5, 5, 0},        {-5, 5, 0},       {0, 5, 0},
      {4, 5, 4},        {-6, 5, 4},       {11, 5, 1},       {-1, 1, 0},
      {1, 1, 0},        {-1, 2, 1},       {2, 2, 0},        {INT_MIN, 3, 1},
      {INT_MAX, 3, 1},  {INT_MIN, INT_MAX, INT_MAX - 1},    {INT_MAX, INT_MAX, 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.a);
    CAPTURE(c.n);
    CHECK(GridGeo::wrap(c.a, c.n) == c.expected);
  }
}

TEST_CASE("index is x-fastest and wraps every axis") {
  // x-fastest means index = x + nx * (y + ny * z). For this 4 x 3 x 5 grid, (3, 2, 4) gives 3 + 4
  // * (2 + 3 * 4) = 59 = n - 1, and (0, 0, -1) wraps z to 4, giving 48.
  const GridGeo g{4, 3, 5, 0};
  const Index n = g.size();
  CHECK(n == 60);
  CHECK(g.index(0, 0, 0) == 0);
  CHECK(g.index(1, 0, 0) == 1);
  CHECK(g.index(0, 1, 0) == 4);
  CHECK(g.index(0, 0, 1) == 12);
  CHECK(g.index(3, 2, 4) == n - 1);
  CHECK(g.index(-1, 0, 0) == 3);
  CHECK(g.index(0, -1, 0) == 8);
  CHECK(g.index(0, 0, -1) == 48);
  CHECK(g.index(-1, -1, -1) == n - 1);
  CHECK(g.index(4, 3, 5) == 0);
}

TEST_CASE("neighbours on extents of 1 and 2") {
  // With nx = 1, x = -1 and x = 1 both wrap to 0, so each x neighbour is the voxel itself.
  SUBCASE("extent 1: the +-x neighbours are the voxel itself") {
    const GridGeo g{1, 3, 2, 0};
    for (int z = 0; z < g.nz; ++z)
      for (int y = 0; y < g.ny; ++y) {
        CHECK(g.index(-1, y, z) == g.index(0, y, z));
        CHECK(g.index(1, y, z) == g.index(0, y, z));
      }
  }
  // With extent 2, x - 1 and x + 1 differ by 2 and so wrap to the same coordinate.
  SUBCASE("extent 2: the -x and +x neighbours coincide") {
    const GridGeo g{2, 2, 2, 0};
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) {
          CHECK(g.index(x - 1, y, z) == g.index(x + 1, y, z));
          CHECK(g.index(x, y - 1, z) == g.index(x, y + 1, z));
          CHECK(g.index(x, y, z - 1) == g.index(x, y, z + 1));
          // Coinciding neighbours are still distinct from the centre voxel.
          CHECK(g.index(x + 1, y, z) != g.index(x, y, z));
        }
  }
}

TEST_CASE("index stays exact when nx*ny exceeds 2^31") {
  // 65,537 x 65,536 > 2^32: any 32-bit intermediate product would wrap around.
  const GridGeo g{65537, 65536, 3, 0};
  // The plane is 65537 * 65536 = 4,295,032,832 voxels, above 2^32, so the expected values are
  // built in Index arithmetic.
  const Index plane = Index(65537) * 65536;
  CHECK(g.size() == plane * 3);
  CHECK(g.index(0, 0, 1) == plane);
  CHECK(g.index(65536, 65535, 0) == plane - 1);
  // (-1, -1, -1) wraps to (65536, 65535, 2), the last voxel of the third plane.
  CHECK(g.index(-1, -1, -1) == 3 * plane - 1);
  CHECK(g.index(5, 40000, 2) == 2 * plane + Index(40000) * 65537 + 5);
}

TEST_CASE("block agrees with index for all 27 offsets") {
  // Extents 1 and 2 make the -1 and +1 neighbours coincide with each other or the voxel.
  const GridGeo grids[] = {{1, 1, 1, 0}, {2, 1, 3, 0}, {1, 2, 2, 0}, {3, 4, 5, 0}};
  // Centres run from -1 to n on each axis, so a block centred outside the box must also wrap.
  // CAPTURE and FAIL_CHECK run only on a mismatch, which keeps the 27-offset sweep quiet when it
  // passes.
  for (const GridGeo& g : grids)
    for (int z = -1; z <= g.nz; ++z)
      for (int y = -1; y <= g.ny; ++y)
        for (int x = -1; x <= g.nx; ++x) {
          const GridGeo::Block b = g.block(x, y, z);
          for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
              for (int dx = -1; dx <= 1; ++dx)
                if (b.at(dx, dy, dz) != g.index(x + dx, y + dy, z + dz)) {
                  CAPTURE(g.nx);
                  CAPTURE(g.ny);
                  CAPTURE(g.nz);
                  CAPTURE(x);
                  CAPTURE(y);
                  CAPTURE(z);
                  CAPTURE(dx);
                  CAPTURE(dy);
                  CAPTURE(dz);
                  FAIL_CHECK("block and index disagree");
                }
        }

  // The same agreement is checked on the grid whose plane exceeds 2^32, at the corner where every
  // offset wraps.
  const GridGeo big{65537, 65536, 3, 0};
  const GridGeo::Block b = big.block(0, 0, 0);
  CHECK(b.at(-1, -1, -1) == big.index(-1, -1, -1));
  CHECK(b.at(1, 1, 1) == big.index(1, 1, 1));
}

TEST_CASE("block bounds leave out the neighbours beyond a non-periodic box face") {
  // x closed, y periodic, z closed; extents 1, 2 and 3 along the closed axes.
  const pnm::Periodic periodic{false, true, false};
  for (const std::array<int, 3>& dims :
       {std::array<int, 3>{1, 3, 2}, std::array<int, 3>{2, 1, 3}, std::array<int, 3>{3, 2, 1}}) {
    // The second grid takes makeGrid's default, used here as the all-wrapping reference for the
    // in-bounds neighbours.
    const GridGeo g = pnm::makeGrid(dims, periodic);
    const GridGeo wrapping = pnm::makeGrid(dims);
    for (int z = 0; z < g.nz; ++z)
      for (int y = 0; y < g.ny; ++y)
        for (int x = 0; x < g.nx; ++x) {
          CAPTURE(x);
          CAPTURE(y);
          CAPTURE(z);
          const GridGeo::Block b = g.block(x, y, z);
          // On a closed axis the low bound drops to 0 at the first voxel and the high bound to 0
          // at the last. With extent 1 both apply, so lo = hi = 0.
          CHECK(b.lo[0] == (x == 0 ? 0 : -1));
          CHECK(b.hi[0] == (x + 1 == g.nx ? 0 : 1));
          // The periodic y axis keeps -1..1 even when ny is 1 and both neighbours are the voxel
          // itself.
          CHECK(b.lo[1] == -1);
          CHECK(b.hi[1] == 1);
          CHECK(b.lo[2] == (z == 0 ? 0 : -1));
          CHECK(b.hi[2] == (z + 1 == g.nz ? 0 : 1));
          // Inside the bounds the neighbours are the wrapping grid's.
          for (int dz = b.lo[2]; dz <= b.hi[2]; ++dz)
            for (int dy = b.lo[1]; dy <= b.hi[1]; ++dy)
              for (int dx = b.lo[0]; dx <= b.hi[0]; ++dx)
                CHECK(b.at(dx, dy, dz) == wrapping.index(x + dx, y + dy, z + dz));
          // A cut neighbour's entry holds the voxel itself, never the far side of the box.
          if (b.lo[0] == 0) CHECK(b.at(-1, 0, 0) == b.at(0, 0, 0));
          if (b.hi[2] == 0) CHECK(b.at(0, 0, 1) == b.at(0, 0, 0));
        }
  }
}
