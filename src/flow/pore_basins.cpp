/*
 * Per-basin measurements of the watershed segmentation. Basin index k always belongs to label k+1.
 * Each basin gets its refined pore at its peak voxel and that peak's position and cell. One pass
 * over the grid rows gives its voxel count, summed cell offsets from the peak, and the box faces
 * it touches. For grids read in chunks, the file also lists each pore's eight pressure-stencil
 * cells and turns the pressures read there into pore pressures with the same stencil.
 */
#include "flow/pore_basins.hpp"

#include <Kokkos_Core.hpp>

#include "flow/mac_faces.hpp"
#include "geometry/pore_kernels.hpp"

namespace pnm {

namespace kernels {

template <class SdfV, class LabelView, class PoreView>
void basinCentres(const Exec& exec, const GridGeo& geo, const SdfV& sdf, const LabelView& peak,
                  std::array<float, 3> origin, std::array<float, 3> spacing,
                  const PoreView& pores) {
  // The grid is copied into a local so the lambda captures it by value.
  const GridGeo g = geo;
  Kokkos::parallel_for(
      "nf::centers", rangePolicy(exec, pores.extent(0)), KOKKOS_LAMBDA(std::size_t k) {
        // pores(k) is basin k+1's pore, refined around the cell of its peak voxel.
        const auto c = g.coords(peak(k));
        pores(k) = refinedPore(g, sdf, c.x, c.y, c.z, origin, spacing);
      });
}

// Row by row, each run of equal labels adds its length to its basin's count and its cells'
// offsets from the basin's peak voxel to the basin's offset sums, with atomic integer
// additions, and sets the flags of the box faces it lies on, so all are exact whatever the
// thread count. A flag is read before it is set: most runs find it set.
template <class LabelView, class PeakView, class CountView, class FlagView>
void basinVoxels(const Exec& exec, const GridGeo& geo, const LabelView& seg, const PeakView& peak,
                 const CountView& voxels, const CountView& offsets, const FlagView& boxFaces) {
  const GridGeo g = geo;
  Kokkos::parallel_for(
      "pnm::basin_voxels", rowPolicy(exec, g), KOKKOS_LAMBDA(std::size_t r) {
        // Row r holds the cells at y = r mod ny and z = r / ny; its voxels are contiguous from
        // base.
        const int y = int(Index(r) % g.ny), z = int(Index(r) / g.ny);
        const Index base = Index(r) * g.nx;
        const auto mark = [&](int l, int a, bool plus) {
          std::uint8_t* flag = &boxFaces(6 * (l - 1) + boxFaceColumn(a, plus));
          if (Kokkos::atomic_load(flag) == 0) Kokkos::atomic_store(flag, std::uint8_t(1));
        };
        const auto closeRun = [&](int l, int start, int end) {
          // Labels of 0 or less belong to no basin and add nothing.
          if (l <= 0) return;
          const std::int64_t length = end - start;
          Kokkos::atomic_add(&voxels(l - 1), length);
          const auto p = g.coords(peak(l - 1));
          // The offsets of a run are consecutive except where a periodic x wraps them from
          // just below n/2 to -n/2: two arithmetic series either side of that cell.
          std::int64_t sumX = 0;
          // series(first, count) is the sum first + (first + 1) + ... + (first + count - 1).
          const auto series = [](std::int64_t first, std::int64_t count) {
            return count * first + count * (count - 1) / 2;
          };
          const std::int64_t first = cellOffset(start - p.x, g.nx, g.periodic[0]);
          // rise counts the offsets from first up to the largest one, (nx + 1) / 2 - 1, before the
          // wrap. Example: nx = 8, peak at x = 0, run over x = 2..7 (length 6). first = 2 and rise
          // = 2 give 2 + 3 = 5; the other 4 start at 2 + 2 - 8 = -4 and give -10, so sumX = -5.
          // Without periodicity rise = length, one series.
          const std::int64_t rise = g.periodic[0] ? (g.nx + 1) / 2 - first : length;
          if (rise >= length) {
            sumX = series(first, length);
          } else {
            sumX = series(first, rise) + series(first + rise - g.nx, length - rise);
          }
          Kokkos::atomic_add(&offsets(3 * (l - 1)), sumX);
          // y and z are constant along the row, so each adds length times its single offset.
          Kokkos::atomic_add(&offsets(3 * (l - 1) + 1),
                             length * cellOffset(y - p.y, g.ny, g.periodic[1]));
          Kokkos::atomic_add(&offsets(3 * (l - 1) + 2),
                             length * cellOffset(z - p.z, g.nz, g.periodic[2]));
          // Runs are tested only against the y and z faces. The x faces are marked once per row
          // after the scan, since only the row's first and last cells touch them.
          if (y == 0) mark(l, 1, false);
          if (y + 1 == g.ny) mark(l, 1, true);
          if (z == 0) mark(l, 2, false);
          if (z + 1 == g.nz) mark(l, 2, true);
        };
        // The scan opens a run at x = 0 and closes each run where the label changes; the last run
        // is closed after the loop, ending at nx.
        int run = seg(base), start = 0;
        for (int x = 1; x < g.nx; ++x) {
          const int l = seg(base + x);
          if (l == run) continue;
          closeRun(run, start, x);
          run = l;
          start = x;
        }
        closeRun(run, start, g.nx);
        if (seg(base) > 0) mark(seg(base), 0, false);
        if (seg(base + g.nx - 1) > 0) mark(seg(base + g.nx - 1), 0, true);
      });
}

}  // namespace kernels

std::vector<Pore> basinPores(const Exec& exec, const GridGeo& g, const SdfView& sdf,
                             const IntView& peak, std::array<float, 3> origin,
                             std::array<float, 3> spacing) {
  std::vector<Pore> pores(peak.extent(0));
  // out wraps the vector's memory without owning it, so the kernel writes the pores straight into
  // it. The fence ensures they are written before the vector is returned.
  const Kokkos::View<Pore*, Kokkos::HostSpace, Kokkos::MemoryUnmanaged> out(pores.data(),
                                                                           pores.size());
  kernels::basinCentres(exec, g, sdf, peak, origin, spacing, out);
  exec.fence();
  return pores;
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
    // The peak position is origin + cell * spacing on each axis, in double.
    anchors.x[k] = double(c.x) * double(spacing[0]) + double(origin[0]);
    anchors.y[k] = double(c.y) * double(spacing[1]) + double(origin[1]);
    anchors.z[k] = double(c.z) * double(spacing[2]) + double(origin[2]);
  }
  return anchors;
}

Anchors keyAnchors(const Index* keys, std::size_t basins, const std::array<Index, 3>& dims,
                   std::array<float, 3> origin, std::array<float, 3> spacing) {
  Anchors anchors;
  anchors.x.resize(basins);
  anchors.y.resize(basins);
  anchors.z.resize(basins);
  for (std::size_t k = 0; k < basins; ++k) {
    const Index key = keys[k];
    // key is the flat index x + nx * (y + ny * z). With dims (4, 3, 2), key 17 gives x = 1, y = 1,
    // z = 1. The 64-bit Index keeps the products of dims exact past 2^31 voxels.
    anchors.x[k] = double(key % dims[0]) * double(spacing[0]) + double(origin[0]);
    anchors.y[k] = double((key / dims[0]) % dims[1]) * double(spacing[1]) + double(origin[1]);
    anchors.z[k] = double(key / (dims[0] * dims[1])) * double(spacing[2]) + double(origin[2]);
  }
  return anchors;
}

PeakCells peakCells(const GridGeo& g, const IntView& peak) {
  const std::size_t basins = peak.extent(0);
  PeakCells cells{IntView("peakX", basins), IntView("peakY", basins), IntView("peakZ", basins)};
  for (std::size_t k = 0; k < basins; ++k) {
    const auto c = g.coords(peak(k));
    cells.x(k) = c.x;
    cells.y(k) = c.y;
    cells.z(k) = c.z;
  }
  return cells;
}

BasinExtent basinExtent(const Exec& exec, const GridGeo& g, const IntView& seg,
                        const IntView& peak) {
  const std::size_t basins = peak.extent(0);
  // Kokkos zero-initialises these Views, so counts, offsets and flags start at 0 before the atomic
  // sums. With no basins the kernel is skipped and three empty vectors come back.
  Kokkos::View<std::int64_t*, Kokkos::HostSpace> voxels("basinVoxels", basins);
  Kokkos::View<std::int64_t*, Kokkos::HostSpace> offsets("basinOffsets", 3 * basins);
  Kokkos::View<std::uint8_t*, Kokkos::HostSpace> boxFaces("basinBoxFaces", 6 * basins);
  if (basins > 0) {
    kernels::basinVoxels(exec, g, seg, peak, voxels, offsets, boxFaces);
    exec.fence();
  }
  // The order matches BasinExtent's members: voxels, boxFaces, offsets.
  return {downloadView(voxels), downloadView(boxFaces), downloadView(offsets)};
}

std::vector<Index> pressureCells(const GridGeo& g, const std::vector<Pore>& pores,
                                 const Index* peaks, std::array<float, 3> origin,
                                 std::array<float, 3> spacing) {
  std::vector<Index> cells;
  // Eight cells per pore, in the stencil's order, pore after pore.
  cells.reserve(8 * pores.size());
  for (std::size_t k = 0; k < pores.size(); ++k) {
    const PressureStencil s = pressureStencil(g, pores[k], peaks[k], origin, spacing);
    cells.insert(cells.end(), s.cell, s.cell + 8);
  }
  return cells;
}

std::vector<double> porePressures(const GridGeo& g, const std::vector<Pore>& pores,
                                  const Index* peaks, const double* values,
                                  std::array<float, 3> origin, std::array<float, 3> spacing) {
  std::vector<double> pressures(pores.size());
  for (std::size_t k = 0; k < pores.size(); ++k) {
    double p[8];
    // values holds eight pressures per pore in pressureCells' layout. The stencil is rebuilt from
    // the same pore and peak, so its weights match those cells.
    for (int j = 0; j < 8; ++j) p[j] = values[8 * k + std::size_t(j)];
    pressures[k] = interpolatedPressure(pressureStencil(g, pores[k], peaks[k], origin, spacing), p);
  }
  return pressures;
}

}  // namespace pnm
