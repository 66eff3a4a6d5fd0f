#pragma once
// Host-side bookkeeping of the throats: the slot order of the patches, the periodic image
// of the far pore that each throat's faces sit next to, and the pressure drop of each
// throat along its pore-to-pore vector to that image.

#include <array>
#include <vector>

#include "flow/pore_basins.hpp"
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

// What the flux pass summed per throat, and the grid it measured on.
struct ThroatOffsets {
  const std::vector<int>& throats;
  const Anchors& anchors;
  const std::vector<double>& area;
  const std::array<std::vector<double>, 3>& weightedOffset;  // Cx, Cy, Cz
  std::array<int, 3> dims;
  std::array<float, 3> spacing;
  Periodic periodic;
};

// Per throat, three entries x, y, z: the number of box lengths such that the centre of
// pore b plus image * box length is the copy of b that the throat's faces sit next to, as
// seen from pore a. The faces' open-area-weighted mean offset from a's anchor, rounded to
// cells, picks the copy. A throat without open area, an axis of zero cell size or a
// non-periodic axis (which has no images) gets 0 on that axis.
std::vector<int> throatImages(const ThroatOffsets& in);

struct PressureDropInput {
  const std::vector<int>& throats;
  const std::vector<Pore>& pores;
  const std::vector<double>& porePressure;
  const std::vector<int>& images;  // throatImages
  std::array<int, 3> dims;
  std::array<float, 3> spacing;
  std::array<double, 3> grad;
};

// Pressure drop of every throat: P_a - P_b minus the gradient along the vector from pore a
// to the copy of pore b that the throat reaches.
std::vector<double> throatPressureDrops(const PressureDropInput& in);

}  // namespace pnm
