// Python binding of the network-geometry extraction.

#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <utility>

#include "flow/bind_network_geometry.hpp"
#include "flow/network_geometry.hpp"
#include "module/bindings.hpp"
#include "module/call_guard.hpp"
#include "module/convert.hpp"
#include "module/host_views.hpp"
#include "module/runtime.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace pnm::bind {
namespace {

// The docstring passed to m.def. In its example, np.tile turns the 12 x values into an SDF of
// shape (3, 3, 12). The two pores meet only across the periodic x seam, between x = 11 and x = 0.
// That seam holds 3 × 3 faces of unit area, which gives the single throat its area of 9.0.
constexpr const char* extract_network_geometry_doc =
    "Pore-network geometry of an SDF: pores, basins and throats, without a flow field.\n"
    "\n"
    "Segments the SDF into pore basins as segment_volume does, gives every basin the pore "
    "that extract_network_flow gives it, and groups the voxel faces between two basins into "
    "throats: one throat per pair of basins (a, b) and copy of b that a reaches through "
    "those faces. Two basins that touch inside the box and again across a periodic box face "
    "give two throats.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "sdf : ndarray of float32, shape (Nz, Ny, Nx)\n"
    "    Signed distance to the solid surface: positive in the pore space, negative in the\n"
    "    solid.\n"
    "origin_zyx : sequence of three floats\n"
    "    Position of voxel (0, 0, 0), z, y, x.\n"
    "spacing_zyx : sequence of three floats\n"
    "    Cell size, z, y, x. Centres, areas and radii come out in these units.\n"
    "periodic_zyx : bool or three bools (z, y, x), default True\n"
    "    Whether the grid wraps around along each axis. Along an axis that does not, no face\n"
    "    crosses the box and every throat image is 0.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "dict\n"
    "    These keys, in this order, for P pores and T throats:\n"
    "\n"
    "    pores : list of Pore\n"
    "        pores[k] is basin k+1: the refined centre of the voxel that keys the basin (its\n"
    "        SDF peak), with the SDF there as radius; the pores extract_network_flow gives.\n"
    "    segmentation : ndarray of int32, shape (Nz, Ny, Nx)\n"
    "        The labels segment_volume gives: basins 1 to P, solid grains -1, -2, ..., and 0\n"
    "        for solid that no grain reached.\n"
    "    pore_voxels : ndarray of int64, shape (P,)\n"
    "        Number of voxels of each basin.\n"
    "    pore_box_faces : ndarray of bool, shape (P, 6)\n"
    "        Columns -z, +z, -y, +y, -x, +x: whether the basin has a voxel in the first or\n"
    "        last layer of voxels along that axis; given for every axis, periodic or not.\n"
    "    throats : ndarray of int32, shape (T, 2)\n"
    "        The basins a < b of each throat. Rows are sorted by a, b and then the image\n"
    "        z, y, x.\n"
    "    throat_image : ndarray of int32, shape (T, 3)\n"
    "        z, y, x: how many box lengths (extent times cell size) to add to the centre of\n"
    "        pore b to reach the copy of b that this throat connects a to; -1, 0 or +1, and\n"
    "        always 0 along a non-periodic axis. Each face picks the copy of b nearest to it,\n"
    "        the face being taken at its copy nearest to the peak voxel of a.\n"
    "    throat_area : ndarray of float64, shape (T,)\n"
    "        Summed area of the throat's faces: y times z cell size for a face across x, and\n"
    "        so on.\n"
    "    throat_radius : ndarray of float64, shape (T,)\n"
    "        The largest SDF at the centre of any of the throat's faces, the SDF at a face\n"
    "        centre being the mean of its two voxels.\n"
    "    pore_centroid : ndarray of float64, shape (P, 3)\n"
    "        z, y, x: the mean position of the basin's voxels, each taken at its periodic\n"
    "        image nearest to the basin's peak voxel (so a basin that crosses a periodic box\n"
    "        face has its centroid beside its peak, maybe outside the box).\n"
    "    pore_surface_area : ndarray of float64, shape (P,)\n"
    "        Area of the basin's interface with the solid: its voxel faces on solid voxels,\n"
    "        each weighted by the component across it of the SDF's unit gradient, which\n"
    "        turns the staircase of faces into an estimate of the smooth surface's area.\n"
    "        Faces on the box faces of a non-periodic axis are not solid and not counted.\n"
    "    throat_perimeter : ndarray of float64, shape (T,)\n"
    "        Length of the throat's edge on the solid: the voxel edges where its faces end\n"
    "        against solid voxels, each weighted by the component of the SDF's in-plane unit\n"
    "        gradient across the face it ends, an estimate of the smooth curve's length.\n"
    "    throat_centre : ndarray of float64, shape (T, 3)\n"
    "        z, y, x: the centre of the throat's widest face (the one whose SDF is\n"
    "        throat_radius, the lowest face id 3 * voxel + axis among equals), taken at its\n"
    "        periodic image nearest to the peak voxel of a.\n"
    "    throat_projected_area : ndarray of float64, shape (T, 3)\n"
    "        z, y, x: the summed area of the throat's faces across that axis, the projection\n"
    "        of the throat's surface on the plane normal to it; the three add up to\n"
    "        throat_area.\n"
    "    throat_wall_distance_moments : ndarray of float64, shape (T, 2)\n"
    "        The integrals over the throat's faces of d dA and of d^2 dA, d the SDF at a face\n"
    "        centre (0 where it is negative, at most 16384 times the smallest spacing): the\n"
    "        distance to the wall, whose integrals over a section give its conductances to\n"
    "        flow through it.\n"
    "\n"
    "Every sum behind these keys is an integer (voxel and face counts, cell offsets, fixed-\n"
    "point weights) and every maximum breaks ties by the lowest index, so none depends on\n"
    "the thread count.\n"
    "\n"
    "Raises\n"
    "------\n"
    "RuntimeError\n"
    "    If the SDF is not 3-D or holds NaN, or a triple has fewer than three elements.\n"
    "TypeError\n"
    "    If periodic_zyx is neither a bool nor three bools.\n"
    "\n"
    "Examples\n"
    "--------\n"
    "Two pores that touch only across the periodic x faces, a solid wall between them inside\n"
    "the box:\n"
    "\n"
    ">>> import numpy as np, _pnm\n"
    ">>> sdf = np.tile(np.array([1.5, 2.5, 3.0, 2.0, 1.0, -1.0, -2.0, -1.0, 1.0, 2.0, 3.2, 2.0]),\n"
    "...               (3, 3, 1))\n"
    ">>> net = _pnm.extract_network_geometry(sdf, [0, 0, 0], [1, 1, 1])\n"
    ">>> net[\"throats\"].tolist(), net[\"throat_image\"].tolist(), net[\"throat_area\"].tolist()\n"
    "([[1, 2]], [[0, 0, -1]], [9.0])";

// Converts the Python arguments, runs the extraction with the SDF read in place, and packs the
// result into a dict whose insertion order is the key order the docstring promises.
nb::dict extract_network_geometry(const SdfArray& sdf_array, const std::vector<double>& origin_zyx,
                                  const std::vector<double>& spacing_zyx,
                                  const PeriodicArg& periodic_zyx) {
  // Checked before any argument is converted or any label buffer is allocated.
  runtime::require_running();
  // The arguments arrive in z, y, x order, as the signature names them. These helpers turn them
  // into the values extractNetworkGeometry takes.
  const auto periodic = periodic_xyz(periodic_zyx);
  // sdf supplies both the data that borrow() hands to the extraction and the size and dims used
  // for the label buffer and the segmentation's shape.
  const HostSdf sdf = host_sdf(sdf_array);
  const auto origin = origin_xyz(origin_zyx);
  const auto spacing = spacing_xyz(spacing_zyx);

  // The SDF is read in place and the segmentation written straight into the result's memory.
  std::unique_ptr<int[]> labels;
  // An empty SDF allocates nothing: labels stays null, and that null buffer is what label_view and
  // labels_to_ndarray receive.
  if (sdf.size() > 0) labels = label_buffer(sdf.size());
  // The lambda captures by reference, so sdf and labels must stay alive until run_driver returns.
  // The segmentation is complete only after this call.
  NetworkGeometryResult r = run_driver([&] {
    // label_view points the extraction at labels' memory, so the int32 segmentation needs no copy
    // afterwards.
    return extractNetworkGeometry(borrow(sdf), sdf.dims, origin, spacing, periodic,
                                  label_view(labels, sdf));
  });

  // Python dicts keep insertion order, so the order of the assignments here and in
  // put_network_geometry is the documented key order.
  nb::dict out;
  // Moves the pore list out of r, leaving r.pores moved-from. Nothing below reads it.
  out["pores"] = nb::cast(std::move(r.pores));
  // Must follow run_driver, because the buffer is filled there. Ownership of the buffer passes to
  // the array, which is shaped by sdf.dims.
  out["segmentation"] = nb::cast(labels_to_ndarray(std::move(labels), sdf.dims));
  // One voxel count per basin, giving shape (P,).
  out["pore_voxels"] = nb::cast(vector_to_ndarray(std::move(r.pore_voxels)));
  // The flat vector holds six flags per pore. The column count 6 gives the documented (P, 6)
  // shape: -z, +z, -y, +y, -x, +x.
  out["pore_box_faces"] = nb::cast(vector_to_ndarray(std::move(r.pore_box_faces), 6));
  // Called last so that the throat and remaining pore keys follow the four pore keys above. r goes
  // in non-const because its vectors are moved out.
  put_network_geometry(out, r);
  return out;
}

}  // namespace

// Each vector of r is moved into an array, so r's fields are left moved-from and must not be read
// afterwards. The assignment order fixes these keys' position in the dict.
void put_network_geometry(nb::dict& out, NetworkGeometryResult& r) {
  // The (a, b) pairs with a < b, in the sorted row order the docstring gives.
  out["throats"] = nb::cast(vector_to_ndarray(std::move(r.throats)));
  // Three integers per throat, z, y, x, each in -1..+1, giving shape (T, 3).
  out["throat_image"] = nb::cast(vector_to_ndarray(std::move(r.throat_image), 3));
  // Summed face areas. Each throat's value equals the sum of its three throat_projected_area
  // columns.
  out["throat_area"] = nb::cast(vector_to_ndarray(std::move(r.throat_area)));
  // The largest face-centre SDF of each throat.
  out["throat_radius"] = nb::cast(vector_to_ndarray(std::move(r.throat_radius)));
  // Three coordinates per pore, z, y, x. A basin that crosses a periodic face may have its
  // centroid outside the box.
  out["pore_centroid"] = nb::cast(vector_to_ndarray(std::move(r.pore_centroid), 3));
  // Gradient-weighted solid-facing face area per pore, giving shape (P,).
  out["pore_surface_area"] = nb::cast(vector_to_ndarray(std::move(r.pore_surface_area)));
  // Gradient-weighted edge length per throat, giving shape (T,).
  out["throat_perimeter"] = nb::cast(vector_to_ndarray(std::move(r.throat_perimeter)));
  // Centre of each throat's widest face, three coordinates z, y, x, giving shape (T, 3).
  out["throat_centre"] = nb::cast(vector_to_ndarray(std::move(r.throat_centre), 3));
  // Per throat, the face area across z, y and x, in three columns.
  out["throat_projected_area"] =
      nb::cast(vector_to_ndarray(std::move(r.throat_projected_area), 3));
  // Two columns per throat: the integral of d dA and the integral of d^2 dA.
  out["throat_wall_distance_moments"] =
      nb::cast(vector_to_ndarray(std::move(r.throat_wall_distance_moments), 2));
}

// Registers extract_network_geometry on module m. put_network_geometry stays outside the anonymous
// namespace so that it can be shared.
void bind_network_geometry(nb::module_& m) {
  // nb::kw_only() makes periodic_zyx keyword-only, and its default of true applies to all three
  // axes. nb::sig replaces the generated signature, so the declared return type is the TypedDict
  // rather than a plain dict.
  m.def("extract_network_geometry", &extract_network_geometry, "sdf"_a, "origin_zyx"_a,
        "spacing_zyx"_a, nb::kw_only(), "periodic_zyx"_a = true,
        // The result is a dict with fixed keys: a TypedDict declared in the porenet package.
        nb::sig("def extract_network_geometry(sdf: numpy.ndarray[dtype=float32], "
                "origin_zyx: collections.abc.Sequence[float], "
                "spacing_zyx: collections.abc.Sequence[float], *, "
                "periodic_zyx: bool | collections.abc.Sequence[bool] = True) -> "
                "porenet.typing.GeometryResult"),
        extract_network_geometry_doc);
}

}  // namespace pnm::bind
