#include "flow/network_flow.hpp"

#include <Kokkos_Core.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "flow/face_geometry.hpp"
#include "flow/field_checks.hpp"
#include "flow/face_kernels.hpp"
#include "flow/mac_faces.hpp"
#include "flow/network_geometry.hpp"
#include "flow/pore_basins.hpp"
#include "flow/throat_flux.hpp"
#include "flow/throat_table.hpp"
#include "geometry/drivers.hpp"
#include "geometry/grain_kernels.hpp"

namespace pnm {
namespace {

// Writes -1 into `ends` for every solid voxel whose six faces are all closed (openness not
// above 0, as the face and flux kernels take it), 0 for every other voxel; 0 everywhere
// without openness. Those kernels take nothing from the faces of a closed solid voxel, so it
// needs no walk: it gets closedSolidLabel instead of a basin's.
void markClosedSolid(const Exec& exec, const GridGeo& g, const SdfView& sdf,
                     const FlowFields& fields, const IntView& ends) {
  if (fields.ox.extent(0) == 0) {
    Kokkos::deep_copy(exec.space, ends, 0);
    exec.fence();
    return;
  }
  const MacFaces faces = macFaces(g);
  const ConstDoubleView ox = fields.ox, oy = fields.oy, oz = fields.oz;
  Kokkos::parallel_for(
      "nf::closed_solid", rowPolicy(exec, g), KOKKOS_LAMBDA(std::size_t r) {
        const GridGeo::Rows rows = g.rows(Index(r));
        const int y = rows.y, z = rows.z, last = g.nx - 1;
        // The six faces of every cell of the row, read from six rows of the fields: the -a
        // faces at (x, y, z) of each a-field, and the +a faces one face further along a,
        // which on a periodic axis is the neighbour cell's -a face. Each voxel reads all six
        // and combines them without branches; the data would decide any branch.
        const double* lowX = &ox(faces.lower(0, 0, y, z));
        const double* lowY = &oy(faces.lower(1, 0, y, z));
        const double* lowZ = &oz(faces.lower(2, 0, y, z));
        const double* highY = &oy(faces.upper(1, 0, y, z, rows.at[5]));
        const double* highZ = &oz(faces.upper(2, 0, y, z, rows.at[7]));
        const float* cells = &sdf(rows.centre());
        int* out = &ends(rows.centre());
        const auto voxel = [&](int x, double highX) {
          const bool open = (cells[x] > 0.0f) | (lowX[x] > 0.0) | (highX > 0.0) |
                            (lowY[x] > 0.0) | (highY[x] > 0.0) | (lowZ[x] > 0.0) |
                            (highZ[x] > 0.0);
          out[x] = open ? 0 : -1;
        };
        for (int x = 0; x < last; ++x) voxel(x, lowX[x + 1]);
        // The last cell's +x face: face 0 of the row on a periodic x, the box face otherwise.
        voxel(last, g.periodic[0] ? lowX[0] : lowX[last + 1]);
      });
  exec.fence();
}

// The flow labels in place of the walk ends held in `ends`: a pore voxel's own basin; a
// solid voxel's the label of the voxel where its walk ends, or closedSolidLabel in place of
// the -1 of a closed solid voxel (markClosedSolid). A pore voxel's walk cut at the move
// limit ends on a voxel of another basin than its own (the one keyed by that voxel), so
// the pore voxels take their label and not their end's.
void labelWalkEnds(const Exec& exec, const SdfView& sdf, const IntView& seg, const IntView& ends) {
  Kokkos::parallel_for(
      "nf::flow_labels", rangePolicy(exec, ends.extent(0)), KOKKOS_LAMBDA(std::size_t i) {
        const int end = ends(i);
        ends(i) = sdf(i) > 0.0f ? seg(i) : end == -1 ? closedSolidLabel : seg(end);
      });
  exec.fence();
}

// The segmentation into `seg` and the flow labels into `flowLab`: every pore voxel, and every
// solid voxel with an open face, ascends; a pore voxel's walk end keys its basin, and a
// solid voxel's walk end gives it the flow label of the basin its ascent drains into. The
// other solid voxels get closedSolidLabel. Returns the basins' keys (segmentInto).
std::vector<int> segmentWithFlowLabels(const Exec& exec, const GridGeo& g, const SdfView& sdf,
                                       std::array<int, 3> dims, std::array<float, 3> spacing,
                                       Periodic periodic, const FlowFields& fields,
                                       const IntView& seg,
                                       const IntView& flowLab, SegmentExtras extras) {
  markClosedSolid(exec, g, sdf, fields, flowLab);
  extras.ends = flowLab;
  std::vector<int> basinKeys = segmentInto(sdf, dims, spacing, periodic, seg, extras);
  labelWalkEnds(exec, sdf, seg, flowLab);
  return basinKeys;
}

// Refuses the first field that holds a value that is NaN or infinite, or an openness
// outside [0, 1] (requireValidSummaries). Returns, per axis x, y, z, the largest magnitude
// of velocity times openness.
std::array<double, 3> requireValidFields(const Exec& exec, const FlowFields& fields) {
  const ConstDoubleView velocity[3] = {fields.u, fields.v, fields.w};
  const ConstDoubleView openness[3] = {fields.ox, fields.oy, fields.oz};
  FieldSummary faces[3];
  for (int a = 0; a < 3; ++a) {
    faces[a] = kernels::summarizeField(exec, velocity[a], openness[a]);
    exec.fence();
  }
  const FieldSummary pressure = kernels::summarizeField(exec, fields.p, ConstDoubleView());
  exec.fence();
  return requireValidSummaries(faces, pressure);
}

// The scales of the flux stage's sums.
FluxScales validFluxScales(const std::array<double, 3>& largestVelocity,
                           std::array<float, 3> spacing) {
  requireFiniteFluxes(largestVelocity, spacing);
  return fluxScales(largestVelocity, spacing);
}

// What the throat stage hands to the flux stage: the face ids, in which every interface
// face of a patch leads to its throat slot (flow/face_kernels.hpp), and the throat list.
template <class Id>
struct ThroatPatches {
  Kokkos::View<Id*, Kokkos::HostSpace> ids;
  std::vector<int> throats;
};

template <class Id>
ThroatPatches<Id> findThroatPatches(const Exec& exec, const GridGeo& g, const IntView& flowLab,
                                    const SdfView& sdf, const FlowFields& fields,
                                    const Kokkos::View<Id*, Kokkos::HostSpace>& ids) {
  const std::size_t faces = 3 * std::size_t(g.size());
  const FaceMarks<Id> marks{Id(faces)};
  std::vector<long> roots, rootPairs;
  {
    const CharView kind = uninitialized<char>("nf::faceKind", faces);
    kernels::faceInit(exec, g, flowLab, sdf, fields.ox, fields.oy, fields.oz,
                      fields.ox.extent(0) > 0, kind, ids);
    exec.fence();
    kernels::faceMerge(exec, g, flowLab, kind, ids);
    exec.fence();
    kernels::faceFlatten(exec, kind, ids);
    exec.fence();
    kernels::filmReach(exec, g, flowLab, kind, ids);
    exec.fence();
    const Index count = kernels::filmLabel(exec, kind, ids);
    exec.fence();

    const std::size_t r = std::size_t(count);
    const LongView rootFaces = uninitialized<long>("nf::rootFaces", r);
    const LongView rootKeys = uninitialized<long>("nf::rootPairs", r);
    Kokkos::View<Index, Kokkos::HostSpace> next("nf::rootCount");
    Kokkos::parallel_for(
        "nf::collect_roots", rangePolicy(exec, faceBlockCount(faces)),
        KOKKOS_LAMBDA(std::size_t block) {
          forInterfaceFaces(kind, block, [&](std::size_t i) {
            // The film roots that reached a core patch take its root; the remaining roots
            // are the patches.
            const Id v = ids(i);
            if (v < -1) ids(i) = marks.reachedRoot(v);
            if (v != Id(i)) return;
            const Index s = Kokkos::atomic_fetch_add(&next(), Index(1));
            const Index cell = Index(i) / 3;
            const int a = int(Index(i) % 3);
            const auto c = g.coords(cell);
            const Index far = g.index(c.x + (a == 0), c.y + (a == 1), c.z + (a == 2));
            rootFaces(s) = long(i);
            rootKeys(s) = pairKey(flowLab(cell), flowLab(far));
          });
        });
    exec.fence();
    roots.assign(rootFaces.data(), rootFaces.data() + r);
    rootPairs.assign(rootKeys.data(), rootKeys.data() + r);
  }

  ThroatTable table = buildThroatTable(roots, rootPairs);
  const LongView slotRoots = uploadVector("nf::slotRoots", table.roots);
  Kokkos::parallel_for(
      "nf::throat_slots", rangePolicy(exec, slotRoots.extent(0)),
      KOKKOS_LAMBDA(std::size_t s) { ids(slotRoots(s)) = FaceMarks<Id>::slot(Id(s)); });
  exec.fence();
  return {ids, std::move(table.throats)};
}

// Per-throat and per-basin sums of the flux stage, the images and the pressure drops, and,
// with the geometry, the throats' images and radii.
template <class Id>
void measureThroats(const Exec& exec, const GridGeo& g, const IntView& flowLab,
                    const FlowFields& fields, const SdfView& sdf, const IntView& peak,
                    std::array<int, 3> dims, std::array<float, 3> origin,
                    std::array<float, 3> spacing, std::array<double, 3> grad, Periodic periodic,
                    const FluxScales& scales, bool withGeometry,
                    const Kokkos::View<Id*, Kokkos::HostSpace>& faceIds,
                    NetworkFlowResult& result) {
  ThroatPatches<Id> patches = findThroatPatches<Id>(exec, g, flowLab, sdf, fields, faceIds);
  const std::size_t m = patches.throats.size() / 2;
  const std::size_t basins = peak.extent(0);
  result.throats = std::move(patches.throats);

  // The throats' offsets are counted from the peak voxel of their first basin.
  const PeakCells peaks = peakCells(g, peak);

  const std::size_t slots = std::size_t(exec.space.concurrency());
  FluxSums sums{
      Kokkos::View<ThroatSum**, Kokkos::LayoutRight, Kokkos::HostSpace>("nf::throatSums", slots, m),
      Kokkos::View<FixedSum**, Kokkos::LayoutRight, Kokkos::HostSpace>("nf::resid", slots, basins),
      Kokkos::View<FixedSum**, Kokkos::LayoutRight, Kokkos::HostSpace>(
          "nf::boundary", slots, anyNonPeriodic(periodic) ? 6 * basins : 0)};
  kernels::throatFlux(exec, g, flowLab, sdf, fields.u, fields.v, fields.w, fields.ox, fields.oy,
                      fields.oz, fields.ox.extent(0) > 0, patches.ids, peaks.x, peaks.y, peaks.z,
                      spacing, scales, withGeometry, sums);
  exec.fence();
  kernels::sumThroatSlots(exec, sums);
  kernels::sumSlotRows(exec, sums.residual);
  kernels::sumSlotRows(exec, sums.boundary);
  exec.fence();

  std::array<std::vector<double>, 3> weightedOffset;
  for (auto& offsets : weightedOffset) offsets.resize(m);
  result.throat_flow.resize(m);
  result.throat_area.resize(m);
  if (withGeometry) result.throat_radius.resize(m);
  for (std::size_t t = 0; t < m; ++t) {
    const ThroatSum& total = sums.throats(0, t);
    result.throat_flow[t] = total.flow.value(scales.flux);
    result.throat_area[t] = total.area.value(scales.area);
    for (int k = 0; k < 3; ++k)  // half cells times area, as a length times area
      weightedOffset[k][t] = total.offset[k].value(scales.offset) * (0.5 * double(spacing[k]));
    if (withGeometry) result.throat_radius[t] = total.radius;
  }
  result.pore_residual.resize(basins);
  for (std::size_t k = 0; k < basins; ++k)
    result.pore_residual[k] = sums.residual(0, k).value(scales.flux);
  result.pore_boundary_flow.resize(sums.boundary.extent(1));
  for (std::size_t k = 0; k < result.pore_boundary_flow.size(); ++k)
    result.pore_boundary_flow[k] = sums.boundary(0, k).value(scales.flux);
  const std::vector<int> images =
      throatImages({result.throats, peakAnchors(g, peak, origin, spacing), result.throat_area,
                    weightedOffset, dims, spacing, periodic});
  result.throat_dp = throatPressureDrops(
      {result.throats, result.pores, result.pore_pressure, images, dims, spacing, grad});
  if (!withGeometry) return;

  result.throat_image.resize(3 * m);
  for (std::size_t t = 0; t < m; ++t)
    for (int k = 0; k < 3; ++k) result.throat_image[3 * t + k] = images[3 * t + 2 - k];
}

}  // namespace

NetworkFlowResult extractNetworkFlow(const SdfView& sdf, std::array<int, 3> dims,
                                     std::array<float, 3> origin, std::array<float, 3> spacing,
                                     const FlowFields& fields, std::array<double, 3> grad,
                                     Periodic periodic, const IntView& segmentation) {
  NetworkFlowResult result;
  if (sdf.extent(0) == 0) return result;
  requireInt32Voxels(makeGrid(dims).size());

  const Exec exec;
  const FluxScales scales =
      validFluxScales(requireValidFields(exec, fields), spacing);
  const GridGeo g = makeGrid(dims, periodic);
  const std::size_t n = std::size_t(g.size());

  // The face ids (int32 while every face index and the marks below -1 fit, 64-bit
  // otherwise) are allocated first: until the faces need them, their memory holds the
  // segmentation's three voxel-sized int buffers, so those need no pages of their own.
  const bool narrowIds = 3 * g.size() + 2 < Index(std::numeric_limits<int>::max());
  const std::size_t idBytes = 3 * n * (narrowIds ? sizeof(int) : sizeof(long));
  const Kokkos::View<char*, Kokkos::HostSpace> faceMemory =
      uninitialized<char>("nf::faceIds", idBytes);
  const auto intBuffer = [&](std::size_t k) {
    return IntView(reinterpret_cast<int*>(faceMemory.data()) + k * n, n);
  };

  // With the geometry the labels are kept, in the caller's View.
  const bool withGeometry = segmentation.extent(0) == n;
  const IntView flowLab = uninitialized<int>("nf::flowLabels", n);
  std::vector<int> basinKeys;
  {
    SegmentExtras extras;
    // A flow label only says which basin a voxel drains into; the grains are only wanted
    // for the segmentation handed back.
    extras.grains = withGeometry;
    extras.keys = intBuffer(0);
    extras.walk = intBuffer(1);
    basinKeys = segmentWithFlowLabels(exec, g, sdf, dims, spacing, periodic, fields,
                                      withGeometry ? segmentation : intBuffer(2), flowLab,
                                      extras);
  }
  const int poreCount = int(basinKeys.size());
  if (poreCount <= 0) return result;
  const std::size_t basins = std::size_t(poreCount);

  // A basin's peak is the voxel that keys it: the peak its walks end on, or, for a basin
  // keyed by walks cut at the move limit, the voxel where those walks stopped.
  const IntView peak = uploadVector("nf::peak", basinKeys);

  result.pores = basinPores(exec, g, sdf, peak, origin, spacing);
  if (withGeometry) {
    measureNetworkGeometry(exec, g, sdf, segmentation, peak, origin, spacing, result.geometry);
  }

  result.pore_pressure.resize(basins);
  {
    const ConstDoubleView pf = fields.p;
    const Kokkos::View<Pore*, Kokkos::HostSpace, Kokkos::MemoryUnmanaged> pores(result.pores.data(),
                                                                               basins);
    const Kokkos::View<double*, Kokkos::HostSpace, Kokkos::MemoryUnmanaged> ppres(
        result.pore_pressure.data(), basins);
    Kokkos::parallel_for(
        "nf::pore_pressure", Kokkos::RangePolicy<Kokkos::OpenMP>(exec.space, 0, poreCount),
        KOKKOS_LAMBDA(int k) {
          const PressureStencil s = pressureStencil(g, pores(k), Index(peak(k)), origin, spacing);
          double values[8];
          for (int j = 0; j < 8; ++j) values[j] = pf(s.cell[j]);
          ppres(k) = interpolatedPressure(s, values);
        });
    exec.fence();
  }

  if (narrowIds)
    measureThroats<int>(exec, g, flowLab, fields, sdf, peak, dims, origin, spacing, grad,
                        periodic, scales, withGeometry, Kokkos::View<int*, Kokkos::HostSpace>(
                                      reinterpret_cast<int*>(faceMemory.data()), 3 * n),
                        result);
  else
    measureThroats<long>(exec, g, flowLab, fields, sdf, peak, dims, origin, spacing, grad,
                         periodic, scales, withGeometry, Kokkos::View<long*, Kokkos::HostSpace>(
                                       reinterpret_cast<long*>(faceMemory.data()), 3 * n),
                         result);
  return result;
}

void flowLabels(const SdfView& sdf, std::array<int, 3> dims, std::array<float, 3> spacing,
                Periodic periodic, const FlowFields& openness, const IntView& labels) {
  if (sdf.extent(0) == 0) return;
  const GridGeo g = makeGrid(dims, periodic);
  requireInt32Voxels(g.size());
  const Exec exec;
  segmentWithFlowLabels(exec, g, sdf, dims, spacing, periodic, openness,
                        uninitialized<int>("nf::segmentation", std::size_t(g.size())), labels,
                        SegmentExtras());
}

}  // namespace pnm
