#pragma once

namespace pnm {

// One detected pore: its centre in the caller's unit system and the inscribed radius
// (the SDF value at the peak voxel).
struct Pore {
  float x;
  float y;
  float z;
  float radius;
};

}  // namespace pnm
