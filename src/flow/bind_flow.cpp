// Python binding of the network-flow extraction.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

#include "flow/field_checks.hpp"
#include "flow/network_flow.hpp"
#include "flow/pore_basins.hpp"
#include "module/bindings.hpp"
#include "module/call_guard.hpp"
#include "module/convert.hpp"
#include "module/host_views.hpp"
#include "module/runtime.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace pnm::bind {
namespace {

// The docstring bind_flow attaches to extract_network_flow. Its parameter names, defaults and key
// order must stay in step with the m.def arguments, the nb::sig text and the order in which
// extract_network_flow fills its dict, because Python users read the contract from here.
constexpr const char* extract_network_flow_doc = R"doc(Pore-network flow data from a staggered (MAC) flow field on the SDF's grid.

Segments the SDF into pore basins as segment_volume does, gives every basin a pore and a
pressure, groups the faces between basins into throats, one per connected patch of faces,
and measures on every throat its flow rate, open area and pressure drop, and on every basin
its net outward flux.

The fields live on the SDF's grid, staggered: p at each cell's sample point, where the SDF
sits; u, v, w the velocity through the cell's -x, -y, -z face (u[z, y, x] through the face
shared with cell x - 1, positive towards +x); ox, oy, oz the open fraction (0 to 1) of the
same faces. Along an axis that is not periodic, the velocity and openness across that axis
have one face more (N + 1): faces 0 and N are the box's own faces.

A pore's pressure is p interpolated trilinearly at its centre. A throat's flow is the sum of
the face fluxes o*u*A over its faces, positive from its lower to its higher basin id, and its
area the sum of o*A. Its pressure drop is P_a - P_b, to which grad_p_zyx adds the mean
gradient along the vector from pore a to the copy of pore b that the throat reaches; a
positive drop drives flow from a to b. A basin's residual, the net flux out through its
whole boundary, is about 0 (the flow solver's tolerance) for a divergence-free field.
Throats are per patch: two separate contacts between the same two basins are two throats,
so a pair can repeat.

The openness must be the one the velocity field was computed with: a field whose openness is
0 on every face gives 0 for every flow and area.

Parameters
----------
sdf : array_like of float, shape (Nz, Ny, Nx)
    Signed distance: positive in the pore space, negative in the solid. Read as float32.
origin_zyx : sequence of 3 floats
    Position of voxel (0, 0, 0), z, y, x; narrowed to float32.
spacing_zyx : sequence of 3 floats
    Cell size, z, y, x; narrowed to float32.
u, v, w : array_like of float
    Face velocities, shaped as sdf, with N + 1 faces along their own axis (x for u, y for
    v, z for w) where it is not periodic. Read as float64.
p : array_like of float, shape (Nz, Ny, Nx)
    Pressure at the cells. Along periodic axes only its periodic part: the mean gradient
    goes in grad_p_zyx.
ox, oy, oz : array_like of float, optional
    Face openness from 0 (closed) to 1 (open), shaped as u, v, w: all three or none. Without
    them every face is open.
grad_p_zyx : sequence of 3 floats, default [0, 0, 0]
    Mean pressure gradient, z, y, x. It must be 0 along non-periodic axes, where p holds the
    whole pressure.
periodic_zyx : bool or sequence of 3 bools, default True
    Whether the grid wraps around along each axis (z, y, x), or along all.
with_geometry : bool, default False
    Also return the segmentation and the geometry of pores and throats (below); without it
    none of that is computed.

Returns
-------
dict
    For P pores (basins 1 to P) and M throat patches, these keys in this order:

    pores : list of Pore
        pores[k] is basin k+1.
    pore_pressure, pore_residual : ndarray of float64, shape (P,)
    pore_boundary_flow : ndarray of float64, shape (P, 6)
        Only when an axis is not periodic: each basin's outward flow through the box
        faces, columns -z, +z, -y, +y, -x, +x.
    throats : ndarray of int32, shape (M, 2)
        Basin pairs a < b, one row per patch.
    throat_flow, throat_area, throat_dp : ndarray of float64, shape (M,)

    With with_geometry=True also:

    segmentation : ndarray of int32, shape (Nz, Ny, Nx)
        The labels segment_volume gives.
    pore_voxels : ndarray of int64, shape (P,)
        The number of voxels of each basin.
    pore_box_faces : ndarray of bool, shape (P, 6)
        Columns -z, +z, -y, +y, -x, +x: the basin has a voxel in the first or last layer
        along that axis.
    throat_image : ndarray of int32, shape (M, 3)
        z, y, x: how many box lengths to add to the centre of pore b to reach the copy of b
        the throat connects a to, the copy its throat_dp is taken to; 0 along a
        non-periodic axis.
    throat_radius : ndarray of float64, shape (M,)
        The largest SDF at the centre of any of the throat's faces, the mean of the face's
        two voxels.
    pore_centroid, pore_surface_area : ndarray of float64, shapes (P, 3) and (P,)
        As extract_network_geometry gives them.
    geometry_throats, geometry_throat_image : ndarray of int32, shapes (T, 2) and (T, 3)
    geometry_throat_area, geometry_throat_radius, geometry_throat_perimeter : (T,) float64
    geometry_throat_centre, geometry_throat_projected_area : (T, 3) float64
    geometry_throat_wall_distance_moments : ndarray of float64, shape (T, 2)
        The throats of the segmentation as extract_network_geometry gives them (its
        throats, throat_image, throat_area, throat_radius, throat_perimeter,
        throat_centre, throat_projected_area and throat_wall_distance_moments): one row
        per pair of basins and image, made of the faces between pore voxels only, with
        each face's image taken from the face itself.

Raises
------
RuntimeError
    For arrays whose shapes do not match the SDF's grid, or some but not all of ox, oy, oz.
ValueError
    For a gradient along a non-periodic axis, a field holding NaN or infinite values, or an
    openness outside [0, 1]; the message names the array and how many values are wrong.

Examples
--------
A uniform stream along x through two pores that meet twice: inside the box through the wall
between them (no openness is given, so every face is open) and across the periodic x faces:

>>> import numpy as np, _pnm
>>> sdf = np.tile(np.array([1.5, 2.5, 3.0, 2.0, 1.0, -1.0, -2.0, -1.0, 1.0, 2.0, 3.2, 2.0]),
...               (3, 3, 1))
>>> u, v, w, p = np.ones(sdf.shape), np.zeros(sdf.shape), np.zeros(sdf.shape), np.zeros(sdf.shape)
>>> flow = _pnm.extract_network_flow(sdf, [0, 0, 0], [1, 1, 1], u, v, w, p,
...                                  grad_p_zyx=[0.0, 0.0, -0.01], with_geometry=True)
>>> flow["throats"].tolist(), flow["throat_flow"].tolist(), flow["throat_image"].tolist()
([[1, 2], [1, 2]], [9.0, -9.0], [[0, 0, 0], [0, 0, -1]]))doc";

using OptionalField = std::optional<FieldArray>;

// The velocity and openness of axis a hold one face more along a when a is not periodic.
int face_axis(int a, const Periodic& periodic) { return periodic[a] ? -1 : a; }

// Along a non-periodic axis there is no periodic image to carry a mean gradient: p holds the
// whole pressure there, and a gradient would be counted twice.
void require_no_gradient_across_walls(const std::array<double, 3>& grad, const Periodic& periodic) {
  // Indexed by axis in x, y, z order, the same order periodic and grad use, so names[a] names the
  // axis being checked.
  const char* names[3] = {"x", "y", "z"};
  // Counting down checks z before y before x. When several axes carry a gradient, the message
  // names the first one in the z, y, x order the caller wrote.
  for (int a = 2; a >= 0; --a)
    if (!periodic[a] && grad[a] != 0.0)
      throw std::invalid_argument(
          std::string("grad_p_zyx must be 0 along ") + names[a] + ": " + names[a] +
          " is not periodic, so p must carry the whole pressure there, gradient included");
}

// given is how many of ox, oy, oz were passed. For example, ox and oy without oz gives 2 and
// throws, while 0 (every face open) and 3 pass.
void require_all_openness_or_none(int given) {
  if (given != 0 && given != 3)
    throw std::runtime_error("pass all three openness arrays (ox,oy,oz) or none");
}

// Checks the wall rule on the raw triple before the finite check. Because NaN != 0.0 is true, a
// NaN along a non-periodic axis gets the wall message rather than the finiteness one.
std::array<double, 3> valid_gradient(const std::vector<double>& grad_p_zyx, const Periodic& periodic) {
  // Along a wall the whole pressure is in p: that refusal says more than "not finite".
  require_no_gradient_across_walls(triple_xyz(grad_p_zyx, "grad_p_zyx"), periodic);
  // The triple_xyz result above is used only for its check. The returned gradient is the one
  // finite_xyz builds, in x, y, z order.
  return finite_xyz(grad_p_zyx, "grad_p_zyx");
}

// Every argument check runs before any field array is converted: periodicity, the SDF, openness
// all or none, origin, spacing, the gradient, then the arrays' shapes in the order oz, oy, ox, p,
// w, v, u. check_flow_arguments repeats the same order for chunked fields, so a change to the
// order here must be made there too.
nb::dict extract_network_flow(const SdfArray& sdf_array, const std::vector<double>& origin_zyx,
                              const std::vector<double>& spacing_zyx, const FieldArray& u,
                              const FieldArray& v, const FieldArray& w, const FieldArray& p,
                              const OptionalField& ox, const OptionalField& oy,
                              const OptionalField& oz, const std::vector<double>& grad_p_zyx,
                              const PeriodicArg& periodic_zyx, const BoolArg& with_geometry_arg) {
  // Refuses the call before any array is touched.
  runtime::require_running();
  // The bool or three-bool argument becomes per-axis flags indexed x = 0, y = 1, z = 2, the
  // indexing face_axis and the gradient check rely on.
  const auto periodic = periodic_xyz(periodic_zyx);
  const bool with_geometry = with_geometry_arg.get();
  const HostSdf sdf = host_sdf(sdf_array);
  // Counted here so the all-or-none refusal comes before origin, spacing or any field is read.
  const int given = int(ox.has_value()) + int(oy.has_value()) + int(oz.has_value());
  require_all_openness_or_none(given);
  const auto origin = origin_xyz(origin_zyx);
  const auto spacing = spacing_xyz(spacing_zyx);
  // The gradient is refused before the large arrays are converted, so a bad gradient costs no copy
  // of u, v, w or p.
  const auto grad = valid_gradient(grad_p_zyx, periodic);

  // Read in place when they are float64 and C-contiguous; converted once otherwise.
  std::optional<HostArray<double>> oxa, oya, oza;
  // Converted in z, y, x order, the order check_flow_arguments checks their shapes in, so both
  // name the same bad array first.
  if (given == 3) {
    // face_axis passes the axis that holds one face more, or -1 when it wraps. For example, with z
    // not periodic and Nz = 4, oz must have 5 layers along z; with z periodic it must have 4.
    oza = host_field(*oz, sdf.dims, "oz", face_axis(2, periodic));
    oya = host_field(*oy, sdf.dims, "oy", face_axis(1, periodic));
    oxa = host_field(*ox, sdf.dims, "ox", face_axis(0, periodic));
  }
  // p sits at the cell sample points, so it takes no extra face along any axis.
  const HostArray<double> pa = host_field(p, sdf.dims, "p");
  const HostArray<double> wa = host_field(w, sdf.dims, "w", face_axis(2, periodic));
  const HostArray<double> va = host_field(v, sdf.dims, "v", face_axis(1, periodic));
  const HostArray<double> ua = host_field(u, sdf.dims, "u", face_axis(0, periodic));
  // An absent array gives an empty ConstDoubleView. When no openness is passed, FlowFields
  // receives empty openness views, which the docstring documents as every face open.
  const auto view = [](const std::optional<HostArray<double>>& a) {
    return a ? ConstDoubleView(a->data(), a->size()) : ConstDoubleView();
  };
  // The views point into ua to oza and pa. These locals must outlive run_driver below, and they do
  // because they live until the function returns. FlowFields takes them in the order u, v, w, p,
  // ox, oy, oz.
  const FlowFields fields{view(ua), view(va), view(wa), view(pa), view(oxa), view(oya), view(oza)};

  // With the geometry the segmentation is written straight into the result's memory.
  std::unique_ptr<int[]> labels;
  // An empty grid gets no buffer, so the driver then receives an empty IntView, exactly as in a
  // call without geometry.
  if (with_geometry && sdf.size() > 0) labels = label_buffer(sdf.size());
  // The lambda captures by reference the converted arrays and the label buffer, all of which stay
  // alive for the call.
  NetworkFlowResult r = run_driver([&] {
    return extractNetworkFlow(borrow(sdf), sdf.dims, origin, spacing, fields, grad, periodic,
                              labels ? label_view(labels, sdf) : IntView());
  });

  // Python dicts keep insertion order, so the order of these assignments is the key order the
  // docstring promises.
  nb::dict out;
  out["pores"] = nb::cast(std::move(r.pores));
  out["pore_pressure"] = nb::cast(vector_to_ndarray(std::move(r.pore_pressure)));
  out["pore_residual"] = nb::cast(vector_to_ndarray(std::move(r.pore_residual)));
  // The box-face flows exist only when some axis is a wall, with six values per basin reshaped to
  // P rows of 6.
  if (anyNonPeriodic(periodic))
    out["pore_boundary_flow"] = nb::cast(vector_to_ndarray(std::move(r.pore_boundary_flow), 6));
  out["throats"] = nb::cast(vector_to_ndarray(std::move(r.throats)));
  out["throat_flow"] = nb::cast(vector_to_ndarray(std::move(r.throat_flow)));
  out["throat_area"] = nb::cast(vector_to_ndarray(std::move(r.throat_area)));
  out["throat_dp"] = nb::cast(vector_to_ndarray(std::move(r.throat_dp)));
  // Nothing below is filled unless with_geometry is set. r.geometry is moved from entry by entry,
  // so nothing may read geo after this block.
  if (with_geometry) {
    // The buffer the driver wrote the segmentation into is moved into the array, so labels is
    // empty afterwards.
    out["segmentation"] = nb::cast(labels_to_ndarray(std::move(labels), sdf.dims));
    NetworkGeometryResult& geo = r.geometry;
    out["pore_voxels"] = nb::cast(vector_to_ndarray(std::move(geo.pore_voxels)));
    out["pore_box_faces"] = nb::cast(vector_to_ndarray(std::move(geo.pore_box_faces), 6));
    // throat_image and throat_radius belong to the flow's throats, one per patch, and come from r.
    // The geometry_ keys below come from geo, which has one throat per basin pair and image, so
    // the two throat lists can differ in length.
    out["throat_image"] = nb::cast(vector_to_ndarray(std::move(r.throat_image), 3));
    out["throat_radius"] = nb::cast(vector_to_ndarray(std::move(r.throat_radius)));
    out["pore_centroid"] = nb::cast(vector_to_ndarray(std::move(geo.pore_centroid), 3));
    out["pore_surface_area"] = nb::cast(vector_to_ndarray(std::move(geo.pore_surface_area)));
    out["geometry_throats"] = nb::cast(vector_to_ndarray(std::move(geo.throats)));
    out["geometry_throat_image"] = nb::cast(vector_to_ndarray(std::move(geo.throat_image), 3));
    out["geometry_throat_area"] = nb::cast(vector_to_ndarray(std::move(geo.throat_area)));
    out["geometry_throat_radius"] = nb::cast(vector_to_ndarray(std::move(geo.throat_radius)));
    out["geometry_throat_perimeter"] =
        nb::cast(vector_to_ndarray(std::move(geo.throat_perimeter)));
    out["geometry_throat_centre"] = nb::cast(vector_to_ndarray(std::move(geo.throat_centre), 3));
    out["geometry_throat_projected_area"] =
        nb::cast(vector_to_ndarray(std::move(geo.throat_projected_area), 3));
    out["geometry_throat_wall_distance_moments"] =
        nb::cast(vector_to_ndarray(std::move(geo.throat_wall_distance_moments), 2));
  }
  // The dict returned holds only the keys set above. Without with_geometry it has no segmentation
  // or geometry keys.
  return out;
}

// Runs the same openness checks and conversion as extract_network_flow but reads no velocity,
// pressure, origin or gradient. This lets a chunked extraction compare its labels against the
// whole-grid ones.
IntResult flow_labels(const SdfArray& sdf_array, const std::vector<double>& spacing_zyx,
                      const OptionalField& ox, const OptionalField& oy, const OptionalField& oz,
                      const PeriodicArg& periodic_zyx) {
  runtime::require_running();
  const auto periodic = periodic_xyz(periodic_zyx);
  const HostSdf sdf = host_sdf(sdf_array);
  const int given = int(ox.has_value()) + int(oy.has_value()) + int(oz.has_value());
  require_all_openness_or_none(given);
  const auto spacing = spacing_xyz(spacing_zyx);
  std::optional<HostArray<double>> oxa, oya, oza;
  if (given == 3) {
    oza = host_field(*oz, sdf.dims, "oz", face_axis(2, periodic));
    oya = host_field(*oy, sdf.dims, "oy", face_axis(1, periodic));
    oxa = host_field(*ox, sdf.dims, "ox", face_axis(0, periodic));
  }
  const auto view = [](const std::optional<HostArray<double>>& a) {
    return a ? ConstDoubleView(a->data(), a->size()) : ConstDoubleView();
  };
  // Only the openness views are set. The velocity and pressure views keep their default state,
  // because flowLabels only needs to know which faces are open.
  FlowFields openness;
  openness.ox = view(oxa);
  openness.oy = view(oya);
  openness.oz = view(oza);
  // Unlike extract_network_flow, the buffer is allocated for every grid size, because the labels
  // are this function's whole result.
  std::unique_ptr<int[]> labels = label_buffer(sdf.size());
  // The driver's return value is not used. The labels arrive through the view into labels.
  run_driver([&] {
    flowLabels(borrow(sdf), sdf.dims, spacing, periodic, openness, label_view(labels, sdf));
  });
  return labels_to_ndarray(std::move(labels), sdf.dims);
}

// The flow fields of a chunked extraction are checked chunk by chunk before any other
// work: a summary per chunk of each field, then the refusals and the bound of the flux
// sums' units from the merged summaries, exactly as extract_network_flow checks the whole.
using FieldValues = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;
// (values NaN or infinite, openness NaN or infinite, finite openness outside [0, 1],
// largest |value * openness| over finite pairs)
using SummaryTuple = std::tuple<std::int64_t, std::int64_t, std::int64_t, double>;

// Summarises one chunk of one field so that chunks can be checked without holding the whole field.
// The openness, when given, must pair value by value with the field, so a size mismatch is refused
// before any work.
SummaryTuple flow_field_summary(const FieldValues& values, const std::optional<FieldValues>& openness) {
  runtime::require_running();
  if (openness && openness->size() != values.size())
    throw std::invalid_argument("openness must hold as many values as the field: got " +
                                std::to_string(openness->size()) + " and " +
                                std::to_string(values.size()));
  // The kernel runs inside run_driver on its own Exec, which is fenced before the summary is
  // returned.
  const FieldSummary s = run_driver([&] {
    const Exec exec;
    const ConstDoubleView in(values.data(), values.size());
    // No openness gives an empty view, which the docstring of this function treats as every face
    // open.
    const ConstDoubleView open = openness ? ConstDoubleView(openness->data(), openness->size())
                                          : ConstDoubleView();
    const FieldSummary summary = kernels::summarizeField(exec, in, open);
    exec.fence();
    return summary;
  });
  // The tuple order (non-finite values, non-finite openness, openness outside [0, 1], largest
  // flow) is the order merged_summary unpacks. The two must change together.
  return {s.nonFinite, s.opennessNonFinite, s.opennessOutside, s.largestFlow};
}

using Extents = std::vector<std::int64_t>;

// extract_network_flow's checks of its arguments before it reads a value, in its order, on
// the shapes of the arrays: openness all or none, the gradient, then the shapes of oz, oy,
// ox, p, w, v and u.
void check_flow_arguments(const Extents& shape_zyx, const PeriodicArg& periodic_zyx,
                          const Extents& u, const Extents& v, const Extents& w, const Extents& p,
                          const std::optional<Extents>& ox, const std::optional<Extents>& oy,
                          const std::optional<Extents>& oz, const std::vector<double>& grad_p_zyx) {
  // Periodicity is parsed first, as in extract_network_flow, so a bad periodic_zyx is reported
  // before a bad shape.
  const auto periodic = periodic_xyz(periodic_zyx);
  if (shape_zyx.size() != 3) throw std::invalid_argument("shape_zyx must hold 3 extents");
  // Reversed to x, y, z for the shape checks. For example, shape_zyx [4, 5, 6] gives dims {6, 5,
  // 4}.
  const std::array<int, 3> dims{int(shape_zyx[2]), int(shape_zyx[1]), int(shape_zyx[0])};
  require_all_openness_or_none(int(ox.has_value()) + int(oy.has_value()) + int(oz.has_value()));
  // Called only for its refusals; the gradient itself is not needed here.
  valid_gradient(grad_p_zyx, periodic);
  // Testing oz alone is enough: the all-or-none check above has already ensured that oy and ox are
  // present whenever oz is.
  if (oz) {
    require_field_shape(*oz, dims, "oz", face_axis(2, periodic));
    require_field_shape(*oy, dims, "oy", face_axis(1, periodic));
    require_field_shape(*ox, dims, "ox", face_axis(0, periodic));
  }
  // The shapes are checked in the same order extract_network_flow converts the arrays: oz, oy, ox,
  // p, w, v, u.
  require_field_shape(p, dims, "p");
  require_field_shape(w, dims, "w", face_axis(2, periodic));
  require_field_shape(v, dims, "v", face_axis(1, periodic));
  require_field_shape(u, dims, "u", face_axis(0, periodic));
}

// Folds every chunk's tuple into one FieldSummary, starting from a default one. An empty list of
// parts therefore returns the default summary.
FieldSummary merged_summary(const std::vector<SummaryTuple>& parts) {
  FieldSummary total;
  for (const auto& [nonFinite, openNonFinite, outside, largest] : parts)
    total = merged(total, {Index(nonFinite), Index(openNonFinite), Index(outside), largest});
  return total;
}

std::vector<double> check_flow_summaries(const std::vector<SummaryTuple>& u,
                                         const std::vector<SummaryTuple>& v,
                                         const std::vector<SummaryTuple>& w,
                                         const std::vector<SummaryTuple>& p,
                                         const std::vector<double>& spacing_zyx) {
  const auto spacing = spacing_xyz(spacing_zyx);
  // Indexed x, y, z (u, v, w), matching the spacing from spacing_xyz that requireFiniteFluxes
  // pairs them with.
  const FieldSummary faces[3] = {merged_summary(u), merged_summary(v), merged_summary(w)};
  // The refusals come from the merged summaries, so the error counts cover the whole field rather
  // than a single chunk.
  const std::array<double, 3> largest = requireValidSummaries(faces, merged_summary(p));
  requireFiniteFluxes(largest, spacing);
  // The largest values come back in x, y, z order and are returned reversed, as z, y, x. For
  // example, largest {1, 2, 3} returns [3, 2, 1].
  return {largest[2], largest[1], largest[0]};
}

using PeakColumn = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The whole grid of a chunked extraction, and the peaks of its pores checked against it.
GridGeo checked_grid(const std::vector<Pore>& pores, const PeakColumn& peaks,
                     const Extents& shape_zyx, const PeriodicArg& periodic_zyx) {
  // The grid is built with its dims reversed to x, y, z.
  if (shape_zyx.size() != 3) throw std::invalid_argument("shape_zyx must hold 3 extents");
  const GridGeo g = makeGrid({int(shape_zyx[2]), int(shape_zyx[1]), int(shape_zyx[0])},
                             periodic_xyz(periodic_zyx));
  // There must be exactly one peak per pore, and each peak must be a flat index in [0, g.size()).
  // Out-of-range peaks are refused before any lookup uses them.
  if (peaks.shape(0) != pores.size())
    throw std::invalid_argument("peaks must hold one voxel per pore");
  for (std::size_t k = 0; k < pores.size(); ++k)
    if (peaks(k) < 0 || peaks(k) >= g.size())
      throw std::invalid_argument("a peak voxel lies beyond the grid");
  return g;
}

// The first half of a pore-pressure computation on a field that is read chunk by chunk: it lists
// the cells whose p is needed. The caller gathers p at those cells and passes the values to
// pore_pressures in the same order.
LongResult pore_pressure_cells(const std::vector<Pore>& pores, const PeakColumn& peaks,
                               const Extents& shape_zyx, const PeriodicArg& periodic_zyx,
                               const std::vector<double>& origin_zyx,
                               const std::vector<double>& spacing_zyx) {
  const GridGeo g = checked_grid(pores, peaks, shape_zyx, periodic_zyx);
  return vector_to_ndarray(pressureCells(g, pores, peaks.data(), origin_xyz(origin_zyx),
                                         spacing_xyz(spacing_zyx)));
}

DoubleResult pore_pressures(const std::vector<Pore>& pores, const PeakColumn& peaks,
                            const nb::ndarray<const double, nb::ndim<1>, nb::c_contig,
                                              nb::device::cpu>& values,
                            const Extents& shape_zyx, const PeriodicArg& periodic_zyx,
                            const std::vector<double>& origin_zyx,
                            const std::vector<double>& spacing_zyx) {
  const GridGeo g = checked_grid(pores, peaks, shape_zyx, periodic_zyx);
  // There must be eight values per pore, in pore_pressure_cells' order. For example, 3 pores need
  // 24 values, and any other length is refused.
  if (values.shape(0) != 8 * pores.size())
    throw std::invalid_argument("values must hold eight pressures per pore");
  return vector_to_ndarray(porePressures(g, pores, peaks.data(), values.data(),
                                         origin_xyz(origin_zyx), spacing_xyz(spacing_zyx)));
}

// This text promises that check_flow_arguments gives the same errors in the same order as
// extract_network_flow. Reordering the checks in either function breaks that promise.
constexpr const char* check_flow_arguments_doc =
    "extract_network_flow's checks of its arguments before it reads a value, on the shapes "
    "of the arrays (z, y, x; ox, oy, oz all three or None) and the SDF's shape_zyx: the same "
    "errors in the same order, for a flow field that is not in memory (a chunked one).";

// Documents the tuple order flow_field_summary returns, which is the same order merged_summary
// reads.
constexpr const char* flow_field_summary_doc =
    "The check of one part of a flow field (a chunk of it, any shape, flattened), as "
    "extract_network_flow checks the whole: (values that are NaN or infinite, openness "
    "values that are NaN or infinite, finite openness values outside [0, 1], the largest "
    "|value * openness| over pairs of finite values). Without openness every face is open. "
    "See check_flow_summaries.";

// Documents that the return value is in z, y, x order, which is the reversal check_flow_summaries
// makes from its x, y, z array.
constexpr const char* check_flow_summaries_doc =
    "Refuses a flow field as extract_network_flow refuses it, from the summaries "
    "(flow_field_summary) of every part of u, v and w with their openness and of p: the same "
    "ValueError, naming the first bad array and how many of its values are wrong, or for a "
    "velocity whose flux through a face is beyond the double range. Returns the largest "
    "|velocity * openness| along z, y and x, which set the units of the flow sums.";

}  // namespace

// Registers every function of this file on the module. The names and defaults below are the Python
// interface the docstrings describe.
void bind_flow(nb::module_& m) {
  // periodic_zyx and with_geometry are keyword-only. nb::sig replaces the generated signature, so
  // any argument or default added here must also be written into that string.
  m.def("extract_network_flow", &extract_network_flow, "sdf"_a, "origin_zyx"_a, "spacing_zyx"_a,
        "u"_a, "v"_a, "w"_a, "p"_a, "ox"_a = nb::none(), "oy"_a = nb::none(), "oz"_a = nb::none(),
        "grad_p_zyx"_a = std::vector<double>{0.0, 0.0, 0.0}, nb::kw_only(),
        "periodic_zyx"_a = true, "with_geometry"_a = false,
        // The result is a dict with fixed keys: a TypedDict declared in the porenet package.
        nb::sig("def extract_network_flow(sdf: numpy.ndarray[dtype=float32], "
                "origin_zyx: collections.abc.Sequence[float], "
                "spacing_zyx: collections.abc.Sequence[float], "
                "u: numpy.ndarray[dtype=float64], v: numpy.ndarray[dtype=float64], "
                "w: numpy.ndarray[dtype=float64], p: numpy.ndarray[dtype=float64], "
                "ox: numpy.ndarray[dtype=float64] | None = None, "
                "oy: numpy.ndarray[dtype=float64] | None = None, "
                "oz: numpy.ndarray[dtype=float64] | None = None, "
                "grad_p_zyx: collections.abc.Sequence[float] = [0.0, 0.0, 0.0], *, "
                "periodic_zyx: bool | collections.abc.Sequence[bool] = True, "
                "with_geometry: bool = False) -> porenet.typing.FlowResult"),
        extract_network_flow_doc);
  // Here only periodic_zyx is keyword-only. The openness arrays keep the same all-or-none rule as
  // extract_network_flow.
  m.def("flow_labels", &flow_labels, "sdf"_a, "spacing_zyx"_a, "ox"_a = nb::none(),
        "oy"_a = nb::none(), "oz"_a = nb::none(), nb::kw_only(), "periodic_zyx"_a = true,
        "The labels extract_network_flow measures its throats and fluxes on (z, y, x, int32): "
        "every pore voxel and every solid voxel with an open face (openness above 0; every "
        "face without ox, oy, oz) takes the segmentation label of the voxel where its "
        "steepest-ascent walk ends; a solid voxel whose six faces are all closed takes "
        "-2**31. For checking a chunked extraction against.");
  // Unlike extract_network_flow, periodic_zyx is positional and has no default here, and the
  // arrays are passed as shapes, not values.
  m.def("check_flow_arguments", &check_flow_arguments, "shape_zyx"_a, "periodic_zyx"_a, "u"_a,
        "v"_a, "w"_a, "p"_a, "ox"_a = nb::none(), "oy"_a = nb::none(), "oz"_a = nb::none(),
        "grad_p_zyx"_a = std::vector<double>{0.0, 0.0, 0.0}, check_flow_arguments_doc);
  // Called once per chunk of each field. Its results go in lists to check_flow_summaries.
  m.def("flow_field_summary", &flow_field_summary, "values"_a, "openness"_a = nb::none(),
        flow_field_summary_doc);
  // The cells are returned pore by pore, eight per pore; pore_pressures expects p at them in that
  // same order.
  m.def("pore_pressure_cells", &pore_pressure_cells, "pores"_a, "peaks"_a, "shape_zyx"_a,
        "periodic_zyx"_a, "origin_zyx"_a, "spacing_zyx"_a,
        "For a flow field read chunk by chunk: the eight cells (grid flat indices, pore by "
        "pore) whose pressures extract_network_flow interpolates at each pore's centre; "
        "peaks holds each pore's peak voxel. See pore_pressures.");
  // It takes the same pores, peaks, grid, origin and spacing as pore_pressure_cells, so that the
  // values line up with the cells it listed.
  m.def("pore_pressures", &pore_pressures, "pores"_a, "peaks"_a, "values"_a, "shape_zyx"_a,
        "periodic_zyx"_a, "origin_zyx"_a, "spacing_zyx"_a,
        "The pores' pressures as extract_network_flow computes them, from p at the cells "
        "pore_pressure_cells lists (values, in its order).");
  // Takes lists of flow_field_summary tuples for each of u, v, w and p, and spacing in z, y, x
  // order.
  m.def("check_flow_summaries", &check_flow_summaries, "u"_a, "v"_a, "w"_a, "p"_a,
        "spacing_zyx"_a, check_flow_summaries_doc);
}

}  // namespace pnm::bind
