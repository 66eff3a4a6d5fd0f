#include "flow/pore_basins.hpp"

#include <Kokkos_Core.hpp>

#include "flow/mac_faces.hpp"
#include "geometry/drivers.hpp"
#include "geometry/pore_kernels.hpp"

namespace pnm {

namespace kernels {

// The largest label; with dense basin ids 1..P this is the number of basins.
template <class Geo, class LabelView>
int maxLabel(const Exec& exec, const Geo& geo, const LabelView& labels) {
  const Geo g = geo;
  int result = 0;
  Kokkos::parallel_reduce(
      "pnm::max_label", rangePolicy(exec, std::size_t(g.size())),
      KOKKOS_LAMBDA(std::size_t i, int& best) {
        const auto c = g.coords(Index(i));
        const int l = labels(g.index(c.x + g.shift, c.y + g.shift, c.z + g.shift));
        if (l > best) best = l;
      },
      Kokkos::Max<int>(result));
  exec.fence();
  return result;
}

// A basin's peak is the voxel that keys it. Normally that voxel ends its own walk; a basin
// keyed by a walk cut after the move limit is given the voxel where those walks stopped.
template <class SdfView, class LabelView>
void basinPeaks(const Exec& exec, std::size_t n, const SdfView& sdf, const LabelView& roots,
                const LabelView& seg, const LabelView& peak) {
  Kokkos::parallel_for(
      "nf::peaks", rangePolicy(exec, n), KOKKOS_LAMBDA(std::size_t i) {
        if (!(sdf(i) > 0.0f)) return;
        const int key = roots(i);
        if (key == int(i))
          peak(seg(i) - 1) = key;
        else if (roots(key) != key)
          Kokkos::atomic_store(&peak(seg(i) - 1), key);
      });
}

template <class SdfView, class LabelView, class PoreView>
void basinCentres(const Exec& exec, const GridGeo& geo, int basins, const SdfView& sdf,
                  const LabelView& peak, std::array<float, 3> origin,
                  std::array<float, 3> spacing, const PoreView& pores) {
  const GridGeo g = geo;
  Kokkos::parallel_for(
      "nf::centers", Kokkos::RangePolicy<Kokkos::OpenMP>(exec.space, 0, basins),
      KOKKOS_LAMBDA(int k) {
        const auto c = g.coords(peak(k));
        pores(k) = refinedPore(g, sdf, c.x, c.y, c.z, origin, spacing);
      });
}

// Voxel counts are atomic integer additions and the box-face flags idempotent stores, so
// both are exact whatever the thread count.
template <class LabelView, class CountView, class FlagView>
void basinVoxels(const Exec& exec, const GridGeo& geo, const LabelView& seg,
                 const CountView& voxels, const FlagView& boxFaces) {
  const GridGeo g = geo;
  Kokkos::parallel_for(
      "pnm::basin_voxels", gridPolicy(exec, g), KOKKOS_LAMBDA(int x, int y, int z) {
        const int l = seg(g.index(x, y, z));
        if (l <= 0) return;
        Kokkos::atomic_add(&voxels(l - 1), std::int64_t(1));
        const int coord[3] = {x, y, z};
        const int extent[3] = {g.nx, g.ny, g.nz};
        const auto mark = [&](int a, bool plus) {
          Kokkos::atomic_store(&boxFaces(6 * (l - 1) + boxFaceColumn(a, plus)), std::uint8_t(1));
        };
        for (int a = 0; a < 3; ++a) {
          if (coord[a] == 0) mark(a, false);
          if (coord[a] == extent[a] - 1) mark(a, true);
        }
      });
}

}  // namespace kernels

PoreBasins findPoreBasins(const Exec& exec, const GridGeo& g, const FloatView& sdf,
                          std::array<float, 3> origin, std::array<float, 3> spacing) {
  const std::array<int, 3> dims{g.nx, g.ny, g.nz};
  const Periodic periodic{g.periodic[0], g.periodic[1], g.periodic[2]};
  PoreBasins basins;
  basins.seg = segmentVolumeView(sdf, dims, spacing, &basins.roots, periodic);

  const int poreCount = kernels::maxLabel(exec, g, basins.seg);
  if (poreCount <= 0) return basins;

  basins.peak = IntView("nf::peak", std::size_t(poreCount));
  kernels::basinPeaks(exec, std::size_t(g.size()), sdf, basins.roots, basins.seg, basins.peak);
  exec.fence();

  Kokkos::View<Pore*, Kokkos::HostSpace> pores("nf::pores", std::size_t(poreCount));
  kernels::basinCentres(exec, g, poreCount, sdf, basins.peak, origin, spacing, pores);
  exec.fence();
  basins.pores = downloadView(pores);
  return basins;
}

Anchors peakAnchors(const GridGeo& g, const IntView& peak, std::array<float, 3> origin,
                    std::array<float, 3> spacing) {
  const std::size_t basins = peak.extent(0);
  Anchors anchors;
  anchors.x.resize(basins);
  anchors.y.resize(basins);
  anchors.z.resize(basins);
  for (std::size_t k = 0; k < basins; ++k) {
    const auto c = g.coords(peak(k));
    anchors.x[k] = double(c.x) * double(spacing[0]) + double(origin[0]);
    anchors.y[k] = double(c.y) * double(spacing[1]) + double(origin[1]);
    anchors.z[k] = double(c.z) * double(spacing[2]) + double(origin[2]);
  }
  return anchors;
}

BasinExtent basinExtent(const Exec& exec, const GridGeo& g, const IntView& seg,
                        std::size_t basins) {
  Kokkos::View<std::int64_t*, Kokkos::HostSpace> voxels("basinVoxels", basins);
  Kokkos::View<std::uint8_t*, Kokkos::HostSpace> boxFaces("basinBoxFaces", 6 * basins);
  if (basins > 0) {
    kernels::basinVoxels(exec, g, seg, voxels, boxFaces);
    exec.fence();
  }
  return {downloadView(voxels), downloadView(boxFaces)};
}

}  // namespace pnm
