// Python bindings of the geometry drivers and the Pore class.

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "geometry/drivers.hpp"
#include "module/bindings.hpp"
#include "module/call_guard.hpp"
#include "module/convert.hpp"
#include "module/runtime.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace pnm::bind {
namespace {

constexpr const char* pore_doc =
    "One detected pore: a strict local maximum of the SDF over its 26-neighbourhood (periodic "
    "in all three directions). The centre is the peak voxel's position plus a "
    "squared-SDF-weighted sub-voxel offset over the 3x3x3 stencil, in the unit system of "
    "origin_zyx / spacing_zyx; the radius is the SDF value at the peak, i.e. the physical "
    "inscribed-sphere radius. All fields are float32. The centre is exposed as three "
    "self-named scalars x, y, z (not a triple), so no axis order is implied and no _zyx suffix "
    "applies \u2014 the documented exception to NAMING.md 1.7.";

constexpr const char* extract_pores_doc =
    "Pore detection: every voxel with sdf > 0 that is a strict local maximum of the SDF over "
    "its 26 neighbours (periodic wrap in x, y, z; ties broken towards the higher flat index) "
    "becomes a Pore. sdf is a float32 (Nz,Ny,Nx) C-order array; origin_zyx / spacing_zyx are "
    "the grid's z-y-x origin and cell size (narrowed to float32). Returns the list of Pore(x, "
    "y, z, radius) in the input unit system, in flat-index order of the peak voxels (z slowest, "
    "x fastest: the same order on every call and for any thread count). Every peak is "
    "returned; there is no cap.";

constexpr const char* segment_volume_doc =
    "Marker-controlled watershed segmentation of the SDF grid. Returns an int32 (Nz,Ny,Nx) "
    "C-order label array (sdf.shape; the same memory as the kernels' flat x-fastest label "
    "vector \u2014 no copy, no reshape needed): pore voxels (sdf > 0) carry the id of the pore "
    "basin they belong to, 1, 2, ... in first-encounter (flat-index) order of the basin peaks "
    "\u2014 the same peaks extract_pores finds \u2014 assigned by a gradient-ascent path to "
    "the local SDF maximum; solid voxels (sdf <= 0) carry the NEGATIVE id -1, -2, ... of their "
    "connected solid grain (26-connected components of the deep solid, sdf < -1.5 * min "
    "spacing, flooded outwards by a Jacobi min-label sweep), and 0 marks solid debris no grain "
    "reached. Periodic in all three directions. spacing_zyx only sets the deep-solid marker "
    "threshold.";

constexpr const char* extract_topology_doc =
    "Label adjacency of a segment_volume result: the sorted, unique (a, b) pairs with a < b of "
    "labels that share a voxel face (+x, +y, +z, periodic wrap), as an (M,2) int32 array. "
    "segmentation is the int32 (Nz,Ny,Nx) array segment_volume returned (read in place, no "
    "copy); a flat x-fastest label vector is accepted too, then shape_zyx = (Nz, Ny, Nx) of "
    "the grid it was made on (= sdf.shape) is required. Rows with a label <= 0 are pore-solid "
    "(or grain-grain / debris) contacts; the pore-to-pore throats are the rows with both "
    "labels > 0. One row per label pair (a per-PATCH throat list, which can repeat a pair, is "
    "what extract_network_flow returns).";

constexpr const char* extract_pore_network_doc =
    "Fused extraction (SDF uploaded once, segmentation device-resident across stages): "
    "returns the tuple (pores, segmentation, connections), in that order, each element "
    "exactly what extract_pores, segment_volume and extract_topology return (list[Pore]; "
    "int32 (Nz,Ny,Nx) array; (M,2) int32 array).\n\nUNITS: everything is in the system "
    "`origin_zyx` / `spacing_zyx` and the SDF are stated in (the VTI's own, straight from "
    "SDFReader.read_vti) \u2014 pore centres are physical coordinates and a pore radius is the "
    "physical inscribed radius, not a voxel count. Pass spacing_zyx = [1,1,1] and origin_zyx = "
    "[0,0,0] to work in voxels. Measured on flow/data/packing_ring.vti: doubling the spacing, "
    "the origin and the SDF together leaves the pore count (7199) and the throat-connection "
    "count (53020) unchanged and doubles every radius BITWISE. One sub-voxel caveat: the "
    "centre's intra-cell offset is guarded by an absolute `sw > 1e-6` on a squared-distance "
    "weight sum, so a near-degenerate peak's centre can shift by a fraction of a cell "
    "(measured up to 0.37 cells) under a change of unit system. Radii, counts and topology are "
    "unaffected.";

// The SDF as the drivers read it: the caller's array in place (or the one converted copy).
SdfView borrow(const HostSdf& host) { return SdfView(host.data(), std::size_t(host.size())); }

// Labels for a segmentation to write: every element is written, so no zero fill.
std::unique_ptr<int[]> label_buffer(const HostSdf& host) {
  return std::make_unique_for_overwrite<int[]>(std::size_t(host.size()));
}

IntView label_view(const std::unique_ptr<int[]>& labels, const HostSdf& host) {
  return IntView(labels.get(), std::size_t(host.size()));
}

std::vector<Pore> extract_pores(const SdfArray& sdf_array, const std::vector<double>& origin_zyx,
                                const std::vector<double>& spacing_zyx,
                                const PeriodicArg& periodic_zyx) {
  runtime::require_running();
  const auto periodic = periodic_xyz(periodic_zyx);
  const HostSdf host = host_sdf(sdf_array);
  const auto origin = origin_xyz(origin_zyx);
  const auto spacing = spacing_xyz(spacing_zyx);
  if (host.size() == 0) return {};
  return run_driver(
      [&] { return detectPoresView(borrow(host), host.dims, origin, spacing, periodic); });
}

IntResult segment_volume(const SdfArray& sdf_array, const std::vector<double>& spacing_zyx,
                         const PeriodicArg& periodic_zyx) {
  runtime::require_running();
  const auto periodic = periodic_xyz(periodic_zyx);
  const HostSdf host = host_sdf(sdf_array);
  const auto spacing = spacing_xyz(spacing_zyx);
  if (host.size() == 0) return vector_to_ndarray(std::vector<int>{}, host.dims);
  std::unique_ptr<int[]> labels = label_buffer(host);
  run_driver([&] { segmentInto(borrow(host), host.dims, spacing, periodic, label_view(labels, host)); });
  return labels_to_ndarray(std::move(labels), host.dims);
}

IntResult extract_topology(const LabelArray& segmentation_arg,
                           const std::optional<std::vector<int>>& shape_zyx,
                           const PeriodicArg& periodic_zyx) {
  runtime::require_running();
  const auto periodic = periodic_xyz(periodic_zyx);
  require_integer_labels(segmentation_arg, "segmentation");
  const ArrayShape segmentation = shape_of(segmentation_arg.array);
  const std::size_t ndim = segmentation.ndim();
  const auto given = [&] { return shape_text({shape_zyx->begin(), shape_zyx->end()}); };
  const auto matches_array = [&](const std::vector<int>& s) {
    return s.size() == 3 && std::int64_t(s[0]) == segmentation.shape(0) &&
           std::int64_t(s[1]) == segmentation.shape(1) &&
           std::int64_t(s[2]) == segmentation.shape(2);
  };
  if (ndim == 3 && shape_zyx && !matches_array(*shape_zyx))
    throw std::runtime_error("shape_zyx does not match the (Nz,Ny,Nx) segmentation: got " +
                             given() + ", expected " + shape_text(segmentation.extents));
  if (ndim != 3 && ndim != 1)
    throw std::runtime_error("segmentation must be (Nz,Ny,Nx) or flat: got shape " +
                             shape_text(segmentation.extents));
  std::array<int, 3> dims{};
  if (ndim == 1) {
    if (!shape_zyx)
      throw std::runtime_error("a flat segmentation needs shape_zyx = (Nz, Ny, Nx): got shape " +
                               shape_text(segmentation.extents) + " and no shape_zyx");
    if (shape_zyx->size() != 3)
      throw std::runtime_error("shape_zyx must be (Nz, Ny, Nx): got " + given());
    const auto& s = *shape_zyx;
    if (s[0] < 0 || s[1] < 0 || s[2] < 0 ||
        std::int64_t(s[0]) * s[1] * s[2] != segmentation.shape(0))
      throw std::runtime_error("segmentation length does not match shape_zyx: got " +
                               std::to_string(segmentation.shape(0)) + " labels for shape_zyx " +
                               given());
    dims = {s[2], s[1], s[0]};
  } else {
    for (std::size_t d = 0; d < 3; ++d)
      if (segmentation.shape(d) > std::numeric_limits<int>::max())
        throw std::runtime_error("segmentation extent exceeds 2147483647 along one axis");
    dims = {int(segmentation.shape(2)), int(segmentation.shape(1)), int(segmentation.shape(0))};
  }
  if (segmentation.size() > std::numeric_limits<int>::max())
    throw std::runtime_error(
        "segmentation has more than 2147483647 voxels; the module's grids index voxels with "
        "32-bit integers");
  if (segmentation.size() == 0) return vector_to_ndarray(std::vector<int>{});

  const HostArray<std::int32_t> labels = integer_labels(segmentation_arg, "segmentation");
  return vector_to_ndarray(run_driver([&] {
    return extractTopologyView(ConstIntView(labels.data(), labels.size()), dims, periodic);
  }));
}

nb::tuple extract_pore_network(const SdfArray& sdf_array, const std::vector<double>& origin_zyx,
                               const std::vector<double>& spacing_zyx,
                               const PeriodicArg& periodic_zyx) {
  runtime::require_running();
  const auto periodic = periodic_xyz(periodic_zyx);
  const HostSdf host = host_sdf(sdf_array);
  const auto origin = origin_xyz(origin_zyx);
  const auto spacing = spacing_xyz(spacing_zyx);

  std::vector<Pore> pores;
  std::vector<int> pairs;
  std::unique_ptr<int[]> labels;
  if (host.size() > 0) {
    labels = label_buffer(host);
    run_driver([&] {
      const IntView seg = label_view(labels, host);
      SegmentExtras extras;
      extras.pores = &pores;
      extras.origin = origin;
      segmentInto(borrow(host), host.dims, spacing, periodic, seg, extras);
      pairs = extractTopologyView(seg, host.dims, periodic);
    });
  }
  nb::object connections = nb::cast(vector_to_ndarray(std::move(pairs)));
  nb::object segmentation =
      labels ? nb::cast(labels_to_ndarray(std::move(labels), host.dims))
             : nb::cast(vector_to_ndarray(std::vector<int>{}, host.dims));
  nb::object pore_list = nb::cast(std::move(pores));
  return nb::make_tuple(pore_list, segmentation, connections);
}

}  // namespace

void bind_geometry(nb::module_& m) {
  nb::class_<Pore>(m, "Pore", pore_doc)
      .def(nb::init<>())
      .def(nb::init<float, float, float, float>(), "x"_a, "y"_a, "z"_a, "radius"_a)
      .def_rw("x", &Pore::x, "Centre x coordinate (physical units of origin_zyx / spacing_zyx).")
      .def_rw("y", &Pore::y, "Centre y coordinate.")
      .def_rw("z", &Pore::z, "Centre z coordinate.")
      .def_rw("radius", &Pore::radius,
              "Inscribed-sphere radius = the SDF value at the peak voxel (physical units).")
      .def("__repr__", [](const Pore& p) {
        char buffer[128];
        std::snprintf(buffer, sizeof buffer, "Pore(x=%g, y=%g, z=%g, radius=%g)", double(p.x),
                      double(p.y), double(p.z), double(p.radius));
        return std::string(buffer);
      });

  m.def("extract_pores", &extract_pores, "sdf"_a, "origin_zyx"_a, "spacing_zyx"_a, nb::kw_only(),
        "periodic_zyx"_a = true, extract_pores_doc);
  m.def("segment_volume", &segment_volume, "sdf"_a, "spacing_zyx"_a, nb::kw_only(),
        "periodic_zyx"_a = true, segment_volume_doc);
  m.def("extract_topology", &extract_topology, "segmentation"_a, "shape_zyx"_a = nb::none(),
        nb::kw_only(), "periodic_zyx"_a = true, extract_topology_doc);
  m.def("extract_pore_network", &extract_pore_network, "sdf"_a, "origin_zyx"_a, "spacing_zyx"_a,
        nb::kw_only(), "periodic_zyx"_a = true, extract_pore_network_doc);
}

}  // namespace pnm::bind
