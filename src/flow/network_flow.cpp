#include "flow/network_flow.hpp"

#include <Kokkos_Core.hpp>

#include <cmath>

#include "flow/face_kernels.hpp"
#include "flow/throat_flux.hpp"
#include "flow/throat_table.hpp"
#include "geometry/basin_kernels.hpp"
#include "geometry/drivers.hpp"
#include "geometry/grain_kernels.hpp"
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

}  // namespace kernels

namespace {

struct Fields {
  DoubleView u, v, w, p, ox, oy, oz;
  bool useOpenness;
};

// What the throat stage hands to the flux stage.
struct ThroatPatches {
  LongView fpar;
  LongView keys;
  IntView slots;
  std::vector<int> throats;
};

// Runs a union-find merge of near faces of equal pair key until a pass changes nothing.
void mergePatches(const Exec& exec, const GridGeo& g, const LongView& fccl, const LongView& fpair,
                  const CounterView& changed, std::size_t faces) {
  do {
    Kokkos::deep_copy(changed, 0);
    kernels::faceMerge(exec, g, fccl, fpair, changed);
    exec.fence();
    kernels::cclFlatten(exec, fccl, faces);
    exec.fence();
  } while (changed() != 0);
}

ThroatPatches findThroatPatches(const Exec& exec, const GridGeo& g, const IntView& flowLab,
                                const SdfView& sdf, const Fields& fields) {
  const std::size_t faces = 3 * std::size_t(g.size());
  LongView fpar("nf::fpar", faces), fpair("nf::fpair", faces);
  {
    CharView fcore("nf::fcore", faces);
    LongView fccl("nf::fccl", faces);
    CounterView changed("nf::fchanged");

    kernels::faceInit(exec, g, flowLab, sdf, fields.ox, fields.oy, fields.oz, fields.useOpenness,
                      fcore, fccl, fpair);
    exec.fence();
    mergePatches(exec, g, fccl, fpair, changed, faces);
    kernels::faceLabelCore(exec, faces, fpar, fccl, fpair);
    exec.fence();

    kernels::leftoverInit(exec, faces, fccl, fpar);
    exec.fence();
    mergePatches(exec, g, fccl, fpair, changed, faces);
    kernels::filmReach(exec, g, fpar, fpair, fcore, fccl);
    exec.fence();
    kernels::faceLabelFilm(exec, faces, fpar, fccl);
    exec.fence();
  }

  std::vector<long> roots, rootPairs;
  {
    LongView rbuf("nf::rbuf", std::max<std::size_t>(faces, 1));
    LongView pbuf("nf::pbuf", std::max<std::size_t>(faces, 1));
    CounterView rcnt("nf::rcnt");
    Kokkos::deep_copy(rcnt, 0);
    Kokkos::parallel_for(
        "nf::face_roots", rangePolicy(exec, faces), KOKKOS_LAMBDA(std::size_t i) {
          if (fpar(i) != long(i)) return;
          const int s = Kokkos::atomic_fetch_add(&rcnt(), 1);
          rbuf(s) = long(i);
          pbuf(s) = fpair(i);
        });
    exec.fence();
    const std::size_t r = std::size_t(rcnt());
    roots.assign(rbuf.data(), rbuf.data() + r);
    rootPairs.assign(pbuf.data(), pbuf.data() + r);
  }

  ThroatTable table = buildThroatTable(roots, rootPairs);
  return {fpar, uploadVector("nf::keys", table.keys), uploadVector("nf::slots", table.slots),
          std::move(table.throats)};
}

}  // namespace

NetworkFlowResult extract_network_flow_k(const std::vector<float>& sdfHost, std::array<int, 3> dims,
                                         std::array<float, 3> origin,
                                         std::array<float, 3> spacing,
                                         const std::vector<double>& u,
                                         const std::vector<double>& v,
                                         const std::vector<double>& w,
                                         const std::vector<double>& p,
                                         const std::vector<double>& ox,
                                         const std::vector<double>& oy,
                                         const std::vector<double>& oz,
                                         std::array<double, 3> grad, Periodic periodic) {
  NetworkFlowResult result;
  if (sdfHost.empty()) return result;
  requireInt32Voxels(makeGrid(dims).size());

  const Exec exec;
  const GridGeo g = makeGrid(dims, periodic);
  const std::size_t n = std::size_t(g.size());

  const SdfView sdf(sdfHost.data(), n);
  IntView flowLab;
  std::vector<int> basinKeys;
  {
    // Every voxel ascends: a pore voxel's walk end keys its basin, and every voxel's walk
    // end gives it the flow label of the basin its ascent drains into.
    const IntView seg = uninitialized<int>("seg", n);
    SegmentExtras extras;
    extras.ends = &flowLab;
    basinKeys = segmentInto(sdf, dims, spacing, periodic, seg, extras);
    Kokkos::parallel_for(
        "nf::flow_labels", rangePolicy(exec, n),
        KOKKOS_LAMBDA(std::size_t i) { flowLab(i) = seg(flowLab(i)); });
    exec.fence();
  }
  const int poreCount = int(basinKeys.size());
  if (poreCount <= 0) return result;
  const std::size_t basins = std::size_t(poreCount);

  // A basin's peak is the voxel that keys it: the peak its walks end on, or, for a basin
  // keyed by walks cut at the move limit, the voxel where those walks stopped.
  const IntView peak = uploadVector("nf::peak", basinKeys);

  Kokkos::View<Pore*, Kokkos::HostSpace> pores("nf::pores", basins);
  Kokkos::parallel_for(
      "nf::centers", Kokkos::RangePolicy<Kokkos::OpenMP>(exec.space, 0, poreCount),
      KOKKOS_LAMBDA(int k) {
        const auto c = g.coords(peak(k));
        pores(k) = refinedPore(g, sdf, c.x, c.y, c.z, origin, spacing);
      });
  exec.fence();
  result.pores = downloadView(pores);

  Fields fields{uploadVector("nf::u", u),   uploadVector("nf::v", v),   uploadVector("nf::w", w),
                uploadVector("nf::p", p),   uploadVector("nf::ox", ox), uploadVector("nf::oy", oy),
                uploadVector("nf::oz", oz), !ox.empty()};

  DoubleView ppres("nf::ppres", basins);
  {
    const DoubleView pf = fields.p;
    Kokkos::parallel_for(
        "nf::pore_pressure", Kokkos::RangePolicy<Kokkos::OpenMP>(exec.space, 0, poreCount),
        KOKKOS_LAMBDA(int k) {
          const Pore c = pores(k);
          // On an axis of zero cell size every sample sits at the origin, and the fraction is
          // 0/0; with an origin far larger than the cell, rounding can push it far off the
          // grid. The pore then reads the samples of its own peak cell along that axis.
          const auto pc = g.coords(peak(k));
          const float peakCell[3] = {float(pc.x), float(pc.y), float(pc.z)};
          const auto fraction = [&](float position, int axis) {
            const float f = (position - origin[axis]) / spacing[axis];
            return Kokkos::isfinite(f) && Kokkos::fabs(f) < 1e9f ? f : peakCell[axis];
          };
          const float fx = fraction(c.x, 0), fy = fraction(c.y, 1), fz = fraction(c.z, 2);
          const float flx = std::floor(fx), fly = std::floor(fy), flz = std::floor(fz);
          const int ix = int(flx), iy = int(fly), iz = int(flz);
          const double tx = double(fx) - double(flx);
          const double ty = double(fy) - double(fly);
          const double tz = double(fz) - double(flz);
          // A periodic axis wraps. A non-periodic one has no sample beyond its ends: a centre
          // lies within them (its refinement only weighs voxels in the box), so a sample
          // index beyond an end has weight zero, or a rounding-sized one, and reads the end.
          const auto sample = [&](int i, int axis, int extent) {
            if (g.periodic[axis]) return GridGeo::wrap(i, extent);
            return i < 0 ? 0 : i >= extent ? extent - 1 : i;
          };
          const int x0 = sample(ix, 0, g.nx), x1 = sample(ix + 1, 0, g.nx);
          const int y0 = sample(iy, 1, g.ny), y1 = sample(iy + 1, 1, g.ny);
          const int z0 = sample(iz, 2, g.nz), z1 = sample(iz + 1, 2, g.nz);
          double sum = 0.0;
          sum += pf(g.index(x0, y0, z0)) * (1 - tx) * (1 - ty) * (1 - tz);
          sum += pf(g.index(x1, y0, z0)) * tx * (1 - ty) * (1 - tz);
          sum += pf(g.index(x0, y1, z0)) * (1 - tx) * ty * (1 - tz);
          sum += pf(g.index(x1, y1, z0)) * tx * ty * (1 - tz);
          sum += pf(g.index(x0, y0, z1)) * (1 - tx) * (1 - ty) * tz;
          sum += pf(g.index(x1, y0, z1)) * tx * (1 - ty) * tz;
          sum += pf(g.index(x0, y1, z1)) * (1 - tx) * ty * tz;
          sum += pf(g.index(x1, y1, z1)) * tx * ty * tz;
          ppres(k) = sum;
        });
    exec.fence();
  }
  result.pore_pressure = downloadView(ppres);

  ThroatPatches patches = findThroatPatches(exec, g, flowLab, sdf, fields);
  const std::size_t m = patches.throats.size() / 2;
  result.throats = std::move(patches.throats);

  // Anchors: the peak-voxel position of every basin, the reference of the throats' offsets.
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
  const DoubleView ancX = uploadVector("nf::ancX", anchors.x);
  const DoubleView ancY = uploadVector("nf::ancY", anchors.y);
  const DoubleView ancZ = uploadVector("nf::ancZ", anchors.z);

  DoubleView Q("nf::Q", m), A("nf::A", m), resid("nf::resid", basins);
  DoubleView Cx("nf::Cx", m), Cy("nf::Cy", m), Cz("nf::Cz", m);
  DoubleView boundary("nf::boundary", anyNonPeriodic(periodic) ? 6 * basins : 0);
  kernels::throatFlux(exec, g, flowLab, fields.u, fields.v, fields.w, fields.ox, fields.oy,
                      fields.oz, fields.useOpenness, patches.fpar, patches.keys, patches.slots, m,
                      ancX, ancY, ancZ, origin, spacing, dims, Q, A, Cx, Cy, Cz, resid, boundary);
  exec.fence();

  const std::array<std::vector<double>, 3> weightedOffset{downloadView(Cx), downloadView(Cy),
                                                          downloadView(Cz)};
  result.throat_flow = downloadView(Q);
  result.throat_area = downloadView(A);
  result.pore_residual = downloadView(resid);
  result.pore_boundary_flow = downloadView(boundary);
  result.throat_dp = throatPressureDrops({result.throats, result.pores, result.pore_pressure,
                                          anchors, result.throat_area, weightedOffset, dims,
                                          spacing, grad, periodic});
  return result;
}

}  // namespace pnm
