/*
 * Builds the throat slot table, then finds for each throat the periodic image of its far pore,
 * then computes each throat's pressure drop along the vector to that image. The flattened throats
 * array is shared by all three steps, with 1-based pore labels. throatImages must run first,
 * because its output feeds PressureDropInput.images.
 */
#include "flow/throat_table.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace pnm {

ThroatTable buildThroatTable(const std::vector<long>& roots, const std::vector<long>& pairKeys) {
  const std::size_t r = roots.size();
  std::vector<std::pair<long, long>> entries(r);
  for (std::size_t i = 0; i < r; ++i) entries[i] = {pairKeys[i], roots[i]};
  // Sorts pairs as (key, root), so equal keys order by root. pairKeys must have at least
  // roots.size() entries.
  std::sort(entries.begin(), entries.end());

  ThroatTable table;
  table.throats.resize(2 * r);
  table.roots.resize(r);
  for (std::size_t s = 0; s < r; ++s) {
    table.throats[2 * s] = int(entries[s].first >> 32);
    table.throats[2 * s + 1] = int(entries[s].first & 0xffffffffL);
    table.roots[s] = entries[s].second;
  }
  return table;
}

namespace {

// Periods between the stored position of pore b and the image of b that sits across this
// throat, along one axis: 0 when the throat's geometry cannot say (no open area, zero cell).
long long periodsToImage(double anchorDelta, double weightedOffset, double area, double h, int n) {
  if (!(area > 0.0) || h == 0.0) return 0;
  const double cellsA = anchorDelta / h;
  // The 1e-6 bias breaks exact half-cell ties towards zero. For example, -0.5 becomes -0.499999
  // and rounds to 0, not -1.
  const double cellsC = (weightedOffset / area) / h + 1e-6;
  if (!std::isfinite(cellsA) || !std::isfinite(cellsC)) return 0;
  const long long nA = std::llround(cellsA);
  const long long nC = std::llround(cellsC);
  // Example with n = 100: a delta of 99 cells and a mean face offset of -1 cell give (99 - (-1)) /
  // 100 = 1. The caller then negates this to an image of -1.
  return std::llround(double(nA - nC) / double(n));
}

}  // namespace

std::vector<int> throatImages(const ThroatOffsets& in) {
  const std::size_t m = in.throats.size() / 2;
  std::vector<int> images(3 * m);
  const std::vector<double>* anchor[3] = {&in.anchors.x, &in.anchors.y, &in.anchors.z};
  for (std::size_t t = 0; t < m; ++t) {
    const int a = in.throats[2 * t], b = in.throats[2 * t + 1];
    for (int k = 0; k < 3; ++k) {
      if (!in.periodic[k]) continue;
      // Labels are 1-based, hence the -1 when indexing the anchors.
      const double delta = (*anchor[k])[b - 1] - (*anchor[k])[a - 1];
      images[3 * t + k] = -int(periodsToImage(delta, in.weightedOffset[k][t], in.area[t],
                                              in.spacing[k], in.dims[k]));
    }
  }
  return images;
}

std::vector<double> throatPressureDrops(const PressureDropInput& in) {
  const std::size_t m = in.throats.size() / 2;
  std::vector<double> dp(m);
  for (std::size_t t = 0; t < m; ++t) {
    const int a = in.throats[2 * t], b = in.throats[2 * t + 1];
    const Pore& pa = in.pores[a - 1];
    const Pore& pb = in.pores[b - 1];
    const double centreA[3] = {pa.x, pa.y, pa.z};
    const double centreB[3] = {pb.x, pb.y, pb.z};
    double acc = 0.0;
    for (int k = 0; k < 3; ++k) {
      const double period = double(in.dims[k]) * double(in.spacing[k]);
      const double image = double(in.images[3 * t + k]);
      // Shifting b by image box lengths gives the vector from a to the copy of b that the throat
      // reaches.
      acc += ((centreB[k] - centreA[k]) + image * period) * in.grad[k];
    }
    dp[t] = in.porePressure[a - 1] - in.porePressure[b - 1] - acc;
  }
  return dp;
}

}  // namespace pnm
