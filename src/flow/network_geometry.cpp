#include "flow/network_geometry.hpp"

#include <Kokkos_Core.hpp>

#include <algorithm>
#include <tuple>

#include "flow/face_geometry.hpp"
#include "flow/face_kernels.hpp"
#include "flow/pore_basins.hpp"
#include "geometry/drivers.hpp"

namespace pnm {
namespace {

// One face between voxels of two different basins a < b.
struct InterfaceFace {
  long pair;              // pairKey(a, b)
  double radius;          // SDF at the face centre
  std::int8_t image[3];   // z, y, x: the copy of b that the face reaches from a
  std::int8_t axis;       // 0, 1, 2: an x, y or z face
};

// Cells per block of the count-then-fill append: each block counts its faces, a scan of
// the counts gives each block its first slot, and each block fills its slots in cell order,
// so the list comes out in the same order whatever the thread count.
constexpr Index cellsPerBlock = 4096;

// Calls visit(x, y, z, c, a, n, l0, l1) for every face between cell c = (x, y, z) and its +a
// neighbour n whose labels l0 and l1 are two different basins, for the cells of flat
// indices [begin, end) in order. Along a non-periodic axis the last cell has no +a
// neighbour.
template <class LabelView, class Visit>
KOKKOS_INLINE_FUNCTION void forInterfaceFaces(const GridGeo& g, const LabelView& seg, Index begin,
                                              Index end, const Visit& visit) {
  const Index row = g.nx, plane = Index(g.nx) * g.ny;
  const Index step[3] = {1, row, plane};
  const Index wrapBack[3] = {Index(g.nx - 1), Index(g.ny - 1) * row, Index(g.nz - 1) * plane};
  const int extent[3] = {g.nx, g.ny, g.nz};
  const auto start = g.coords(begin);
  int coord[3] = {start.x, start.y, start.z};
  for (Index c = begin; c < end; ++c) {
    const int l0 = seg(c);
    if (l0 > 0) {
      for (int a = 0; a < 3; ++a) {
        const bool last = coord[a] + 1 == extent[a];
        if (last && !g.periodic[a]) continue;
        const Index n = last ? c - wrapBack[a] : c + step[a];
        const int l1 = seg(n);
        if (l1 > 0 && l1 != l0) visit(coord[0], coord[1], coord[2], c, a, n, l0, l1);
      }
    }
    if (++coord[0] == g.nx) {
      coord[0] = 0;
      if (++coord[1] == g.ny) {
        coord[1] = 0;
        ++coord[2];
      }
    }
  }
}

}  // namespace

namespace kernels {

template <class LabelView, class CountView>
void interfaceCount(const Exec& exec, const GridGeo& geo, const LabelView& seg,
                    const CountView& counts) {
  const GridGeo g = geo;
  const Index cells = g.size();
  Kokkos::parallel_for(
      "pnm::interface_count", rangePolicy(exec, counts.extent(0)), KOKKOS_LAMBDA(std::size_t i) {
        const Index begin = Index(i) * cellsPerBlock;
        const Index end = Kokkos::min(begin + cellsPerBlock, cells);
        Index count = 0;
        forInterfaceFaces(g, seg, begin, end, [&](int, int, int, Index, int, Index, int, int) {
          ++count;
        });
        counts(i) = count;
      });
}

// Exclusive scan of the block counts into first slots; returns the total.
template <class CountView>
Index interfaceScan(const Exec& exec, const CountView& counts, const CountView& starts) {
  Index total = 0;
  Kokkos::parallel_scan(
      "pnm::interface_scan", rangePolicy(exec, counts.extent(0)),
      KOKKOS_LAMBDA(std::size_t i, Index& running, bool final) {
        if (final) starts(i) = running;
        running += counts(i);
      },
      total);
  exec.fence();
  return total;
}

// The image of a face is taken along each periodic axis from the offset of its centre to
// the anchor of its lower basin a and the offset between the anchors of a and b (see
// faceImage); along a non-periodic axis it is 0.
template <class LabelView, class SdfView, class CountView, class AnchorView, class FaceView>
void interfaceFill(const Exec& exec, const GridGeo& geo, const LabelView& seg,
                   const SdfView& sdf, const CountView& starts, const AnchorView& ancX,
                   const AnchorView& ancY, const AnchorView& ancZ, std::array<float, 3> origin,
                   std::array<float, 3> spacing, const FaceView& faces) {
  const GridGeo g = geo;
  const Index cells = g.size();
  const double o0[3] = {origin[0], origin[1], origin[2]};
  const double h[3] = {spacing[0], spacing[1], spacing[2]};
  const double period[3] = {g.nx * h[0], g.ny * h[1], g.nz * h[2]};
  Kokkos::parallel_for(
      "pnm::interface_fill", rangePolicy(exec, starts.extent(0)), KOKKOS_LAMBDA(std::size_t i) {
        const Index begin = Index(i) * cellsPerBlock;
        const Index end = Kokkos::min(begin + cellsPerBlock, cells);
        Index slot = starts(i);
        forInterfaceFaces(g, seg, begin, end,
                          [&](int x, int y, int z, Index c, int a, Index n, int l0, int l1) {
          const int lo = Kokkos::min(l0, l1), hi = Kokkos::max(l0, l1);
          const double anchorA[3] = {ancX(lo - 1), ancY(lo - 1), ancZ(lo - 1)};
          const double anchorB[3] = {ancX(hi - 1), ancY(hi - 1), ancZ(hi - 1)};
          const int coord[3] = {x, y, z};
          InterfaceFace face{pairKey(l0, l1), faceCentreSdf(sdf(c), sdf(n)), {0, 0, 0},
                             std::int8_t(a)};
          for (int k = 0; k < 3; ++k) {
            if (!g.periodic[k]) continue;
            const double centre = o0[k] + (double(coord[k]) + (k == a ? 0.5 : 0.0)) * h[k];
            face.image[2 - k] = std::int8_t(
                faceImage(centre - anchorA[k], anchorB[k] - anchorA[k], period[k]));
          }
          faces(slot++) = face;
        });
      });
}

}  // namespace kernels

namespace {

auto throatKey(const InterfaceFace& f) {
  return std::make_tuple(f.pair, f.image[0], f.image[1], f.image[2]);
}

// One throat per run of faces with the same pair and image in the sorted list: the area of
// its faces counted per axis, so that the sum does not depend on the order within the run,
// and the largest face-centre SDF.
void reduceThroats(const InterfaceFace* faces, std::size_t count, std::array<float, 3> spacing,
                   NetworkGeometryResult& result) {
  const double h[3] = {spacing[0], spacing[1], spacing[2]};
  const double area[3] = {h[1] * h[2], h[0] * h[2], h[0] * h[1]};
  for (std::size_t i = 0; i < count;) {
    std::size_t j = i;
    Index perAxis[3] = {0, 0, 0};
    double radius = faces[i].radius;
    for (; j < count && throatKey(faces[j]) == throatKey(faces[i]); ++j) {
      ++perAxis[faces[j].axis];
      radius = std::max(radius, faces[j].radius);
    }
    result.throats.push_back(int(faces[i].pair >> 32));
    result.throats.push_back(int(faces[i].pair & 0xffffffffL));
    for (const std::int8_t image : faces[i].image) result.throat_image.push_back(image);
    result.throat_area.push_back(double(perAxis[0]) * area[0] + double(perAxis[1]) * area[1] +
                                 double(perAxis[2]) * area[2]);
    result.throat_radius.push_back(radius);
    i = j;
  }
}

}  // namespace

NetworkGeometryResult extract_network_geometry_k(const std::vector<float>& sdfHost,
                                                 std::array<int, 3> dims,
                                                 std::array<float, 3> origin,
                                                 std::array<float, 3> spacing,
                                                 Periodic periodic) {
  NetworkGeometryResult result;
  if (sdfHost.empty()) return result;
  requireInt32Voxels(makeGrid(dims).size());

  const Exec exec;
  const GridGeo g = makeGrid(dims, periodic);

  const FloatView sdf = uploadVector("ng::sdf", sdfHost);
  PoreBasins basins = findPoreBasins(exec, g, sdf, origin, spacing);
  basins.roots = IntView();  // only the segmentation and the peaks are read from here on
  result.segmentation = downloadView(basins.seg);
  if (basins.pores.empty()) return result;
  result.pores = std::move(basins.pores);
  BasinExtent extent = basinExtent(exec, g, basins.seg, result.pores.size());
  result.pore_voxels = std::move(extent.voxels);
  result.pore_box_faces = std::move(extent.boxFaces);

  const Anchors anchors = peakAnchors(g, basins.peak, origin, spacing);
  const DoubleView ancX = uploadVector("ng::ancX", anchors.x);
  const DoubleView ancY = uploadVector("ng::ancY", anchors.y);
  const DoubleView ancZ = uploadVector("ng::ancZ", anchors.z);

  const std::size_t blocks = std::size_t((g.size() + cellsPerBlock - 1) / cellsPerBlock);
  Kokkos::View<Index*, Kokkos::HostSpace> counts("ng::blockFaces", blocks);
  Kokkos::View<Index*, Kokkos::HostSpace> starts("ng::blockStart", blocks);
  kernels::interfaceCount(exec, g, basins.seg, counts);
  exec.fence();
  const Index total = kernels::interfaceScan(exec, counts, starts);

  Kokkos::View<InterfaceFace*, Kokkos::HostSpace> faces(
      Kokkos::view_alloc(Kokkos::WithoutInitializing, "ng::faces"), std::size_t(total));
  kernels::interfaceFill(exec, g, basins.seg, sdf, starts, ancX, ancY, ancZ, origin, spacing,
                         faces);
  exec.fence();

  std::sort(faces.data(), faces.data() + total, [](const InterfaceFace& l, const InterfaceFace& r) {
    return throatKey(l) < throatKey(r);
  });
  reduceThroats(faces.data(), std::size_t(total), spacing, result);
  return result;
}

}  // namespace pnm
