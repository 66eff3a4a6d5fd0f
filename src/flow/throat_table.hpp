#pragma once
// Host-side bookkeeping of the throats: the slot order of the patches and the pressure drop
// of each throat along its pore-to-pore vector, taken to the image of the far pore that
// the throat's faces sit next to along periodic axes.

#include <array>
#include <vector>

#include "geometry/grid.hpp"
#include "geometry/pore.hpp"

namespace pnm {

struct ThroatTable {
  std::vector<int> throats;  // (first, second) per slot, flattened
  std::vector<long> roots;   // roots[s]: the root face of the patch in slot s
};

// Slots ascend by pair key (first label in the high word, second in the low word), ties by
// root face, so the order is fixed however the roots were collected.
ThroatTable buildThroatTable(const std::vector<long>& roots, const std::vector<long>& pairKeys);

struct Anchors {
  std::vector<double> x, y, z;  // peak-voxel positions of the basins
};

struct PressureDropInput {
  const std::vector<int>& throats;
  const std::vector<Pore>& pores;
  const std::vector<double>& porePressure;
  const Anchors& anchors;
  const std::vector<double>& area;
  const std::array<std::vector<double>, 3>& weightedOffset;  // Cx, Cy, Cz
  std::array<int, 3> dims;
  std::array<float, 3> spacing;
  std::array<double, 3> grad;
  Periodic periodic;
};

// Pressure drop of every throat: P_a - P_b minus the gradient along the vector from pore a
// to the image of pore b that the throat's faces sit next to. A throat without open area, an
// axis of zero cell size or a non-periodic axis (which has no images) gets no image
// correction on that axis.
std::vector<double> throatPressureDrops(const PressureDropInput& in);

}  // namespace pnm
