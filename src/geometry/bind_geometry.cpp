// Python bindings of the geometry drivers and the Pore class.

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

#include "geometry/drivers.hpp"
#include "module/bindings.hpp"
#include "module/call_guard.hpp"
#include "module/convert.hpp"
#include "module/host_views.hpp"
#include "module/runtime.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace pnm::bind {
namespace {

// Class docstring of Pore, passed to nb::class_ in bind_geometry below; its repr example depends
// on the %g format of __repr__, which prints 1.0 as 1, and its claims about equality and hashing
// rest on the __eq__, __ne__ and __hash__ = None set there.
constexpr const char* pore_doc = R"doc(One pore: a strict local maximum of the SDF in the pore space.

A pore sits at a voxel whose SDF is positive and larger than at each of its 26 neighbours
(which wrap around along periodic axes). Its centre is the peak voxel's position plus a
sub-voxel offset, the squared-SDF-weighted mean position over the 3x3x3 block around it, in
the unit system of origin_zyx and spacing_zyx. Its radius is the SDF at the peak: the radius
of the largest sphere inscribed in the pore space there. All four fields are float32.

The centre is three named scalars x, y, z rather than a triple, so no axis order is implied.
Two pores are equal when their four fields are; pores pickle (so they cross process
boundaries), and they are not hashable, since they are mutable.

Parameters
----------
x, y, z : float
    Centre coordinates. Default 0.
radius : float
    Inscribed-sphere radius. Default 0.

Examples
--------
>>> import pickle, _pnm
>>> p = _pnm.Pore(1.0, 2.0, 3.0, radius=0.5)
>>> p
Pore(x=1, y=2, z=3, radius=0.5)
>>> pickle.loads(pickle.dumps(p)) == p
True)doc";

// Docstring of extract_pores; the keyword-only periodic_zyx with default True that it describes is
// set by the m.def call in bind_geometry, not by the function itself.
constexpr const char* extract_pores_doc = R"doc(Find the pores of an SDF: its strict local maxima in the pore space.

Every voxel with sdf > 0 that is larger than each of its 26 neighbours becomes a Pore; of two
neighbours with the same value, only the one with the higher flat index can be one.
Neighbours wrap around along periodic axes; along the others the box ends. A pore's centre
is refined below the voxel size (see Pore); its radius is the SDF at the peak.

Parameters
----------
sdf : array_like of float, shape (Nz, Ny, Nx)
    Signed distance: positive in the pore space, negative in the solid. Read as float32.
origin_zyx : sequence of 3 floats
    Position of voxel (0, 0, 0), z, y, x; narrowed to float32.
spacing_zyx : sequence of 3 floats
    Cell size, z, y, x; narrowed to float32.
periodic_zyx : bool or sequence of 3 bools, default True
    Whether the grid wraps around along each axis (z, y, x), or along all.

Returns
-------
list of Pore
    Every pore, in the flat-index order of the peak voxels (z slowest, x fastest): the same
    order on every call and for any number of threads. Centres and radii are in the unit
    system of origin_zyx and spacing_zyx.

Examples
--------
A spherical pore of radius 3 in the middle of a solid block:

>>> import numpy as np, _pnm
>>> z, y, x = np.indices((9, 9, 9)) - 4.0
>>> sdf = 3.0 - np.sqrt(x**2 + y**2 + z**2)
>>> _pnm.extract_pores(sdf, [0, 0, 0], [1, 1, 1])
[Pore(x=4, y=4, z=4, radius=3)])doc";

// Docstring of segment_volume; unlike extract_pores the binding takes no origin_zyx, and a
// zero-size sdf returns an empty array of the sdf's dims without entering the driver.
constexpr const char* segment_volume_doc = R"doc(Segment an SDF into pore basins and solid grains: a marker-controlled watershed.

Every pore voxel (sdf > 0) climbs the SDF by steepest ascent to a peak, the peaks being those
extract_pores finds, and takes the id of that peak's basin: 1, 2, ... in the flat-index
order of the peaks. Every solid voxel (sdf <= 0) takes the negative id -1, -2, ... of its
grain: the 26-connected components of the deep solid (sdf below -1.5 times the smallest
cell size), grown outwards into the rest of the solid by repeated sweeps that pass the
smallest grain label on to neighbours. 0 marks solid that no grain reached.

Parameters
----------
sdf : array_like of float, shape (Nz, Ny, Nx)
    Signed distance: positive in the pore space, negative in the solid. Read as float32.
spacing_zyx : sequence of 3 floats
    Cell size, z, y, x. It only sets the deep-solid threshold of the grains.
periodic_zyx : bool or sequence of 3 bools, default True
    Whether the grid wraps around along each axis (z, y, x), or along all.

Returns
-------
ndarray of int32, shape (Nz, Ny, Nx)
    The label of every voxel, in C order, shaped as sdf.

Examples
--------
Two spherical pores side by side along x, joined by a neck:

>>> import numpy as np, _pnm
>>> z, y, x = np.indices((8, 8, 16))
>>> first = np.sqrt((x - 4)**2 + (y - 3.5)**2 + (z - 3.5)**2)
>>> second = np.sqrt((x - 11)**2 + (y - 3.5)**2 + (z - 3.5)**2)
>>> sdf = 4.0 - np.minimum(first, second)
>>> labels = _pnm.segment_volume(sdf, [1, 1, 1], periodic_zyx=False)
>>> int(labels.max()), labels[3, 3, 4], labels[3, 3, 11]
(2, np.int32(1), np.int32(2)))doc";

// Docstring of extract_topology; the shape rules it states (a flat vector needs shape_zyx, a 3-D
// array must match any shape_zyx given) are checked in extract_topology, which raises RuntimeError
// for each.
constexpr const char* extract_topology_doc = R"doc(List the labels of a segmentation that touch: its label adjacency.

Returns the sorted, unique pairs (a, b), a < b, of labels that share a voxel face, wrapping
around along periodic axes. Rows with a label <= 0 are contacts between a pore and the solid
(or between grains, or with unreached solid); the pore-to-pore connections are the rows with
both labels > 0. There is one row per pair of labels, however the faces lie: for throats
per connected patch of faces see extract_network_flow, per pair and periodic image
extract_network_geometry.

Parameters
----------
segmentation : array_like of int32, shape (Nz, Ny, Nx), or flat
    Labels as segment_volume returns them. A flat vector in C order (x fastest) is taken
    too, with shape_zyx.
shape_zyx : sequence of 3 ints, optional
    (Nz, Ny, Nx) of the grid a flat segmentation was made on (sdf.shape); required then.
periodic_zyx : bool or sequence of 3 bools, default True
    Whether the grid wraps around along each axis (z, y, x), or along all.

Returns
-------
ndarray of int32, shape (M, 2)
    The pairs, sorted.

Examples
--------
>>> import numpy as np, _pnm
>>> labels = np.array([[[1, 1, 2, -1]]], dtype=np.int32)
>>> _pnm.extract_topology(labels).tolist()
[[-1, 1], [-1, 2], [1, 2]]
>>> _pnm.extract_topology(labels, periodic_zyx=False).tolist()
[[-1, 2], [1, 2]])doc";

// Docstring of extract_pore_network; the order pores, segmentation, connections is the order of
// make_tuple at the end of extract_pore_network, and the return type in help() comes from the
// explicit nb::sig in bind_geometry.
constexpr const char* extract_pore_network_doc = R"doc(Pores, segmentation and label adjacency in one call, uploading the SDF once.

Returns exactly what extract_pores, segment_volume and extract_topology return on the same
arguments, in that order; the segmentation stays in the kernels' memory between the stages.

Everything is in the unit system of the SDF, origin_zyx and spacing_zyx (a VTI file's own,
as SDFReader.read_vti returns it): pore centres are positions and radii are lengths in that
system, not voxel counts. Pass spacing_zyx = [1, 1, 1] and origin_zyx = [0, 0, 0] to work in
voxels. Doubling the SDF, the origin and the spacing together leaves the number of pores and
the connections unchanged and doubles every radius exactly. A centre's sub-voxel offset is
the exception: it is taken only where the block's squared-SDF weights sum to more than
1e-6, an absolute threshold, so the centre of a nearly flat peak can move by a fraction of a
cell under a change of units.

Parameters
----------
sdf : array_like of float, shape (Nz, Ny, Nx)
    Signed distance: positive in the pore space, negative in the solid. Read as float32.
origin_zyx : sequence of 3 floats
    Position of voxel (0, 0, 0), z, y, x; narrowed to float32.
spacing_zyx : sequence of 3 floats
    Cell size, z, y, x; narrowed to float32.
periodic_zyx : bool or sequence of 3 bools, default True
    Whether the grid wraps around along each axis (z, y, x), or along all.

Returns
-------
pores : list of Pore
    As extract_pores returns them.
segmentation : ndarray of int32, shape (Nz, Ny, Nx)
    As segment_volume returns it.
connections : ndarray of int32, shape (M, 2)
    As extract_topology returns them for the segmentation.

Examples
--------
>>> import numpy as np, _pnm
>>> z, y, x = np.indices((8, 8, 16))
>>> first = np.sqrt((x - 4)**2 + (y - 3.5)**2 + (z - 3.5)**2)
>>> second = np.sqrt((x - 11)**2 + (y - 3.5)**2 + (z - 3.5)**2)
>>> sdf = 4.0 - np.minimum(first, second)
>>> pores, labels, pairs = _pnm.extract_pore_network(sdf, [0, 0, 0], [1, 1, 1])
>>> len(pores), int(labels.max()), pairs[(pairs > 0).all(axis=1)].tolist()
(2, 2, [[1, 2]]))doc";

// Converts the periodicity, the SDF, the origin and the spacing in that order, so a bad argument
// is reported before any later one is read, then runs detectPoresView on a borrowed view of the
// host SDF.
std::vector<Pore> extract_pores(const SdfArray& sdf_array, const std::vector<double>& origin_zyx,
                                const std::vector<double>& spacing_zyx,
                                const PeriodicArg& periodic_zyx) {
  // Called first, so its check comes before any argument conversion below.
  runtime::require_running();
  const auto periodic = periodic_xyz(periodic_zyx);
  const HostSdf host = host_sdf(sdf_array);
  const auto origin = origin_xyz(origin_zyx);
  const auto spacing = spacing_xyz(spacing_zyx);
  // A zero-size SDF gives an empty list without entering the driver; the origin and spacing have
  // still been converted and checked.
  if (host.size() == 0) return {};
  // The lambda captures by reference; host stays alive until run_driver has returned, so the
  // borrowed view never outlives its memory.
  return run_driver(
      [&] { return detectPoresView(borrow(host), host.dims, origin, spacing, periodic); });
}

// The labels are written straight into a buffer that segmentInto fills through label_view, and
// labels_to_ndarray then takes ownership, so the result array is not copied here.
IntResult segment_volume(const SdfArray& sdf_array, const std::vector<double>& spacing_zyx,
                         const PeriodicArg& periodic_zyx) {
  runtime::require_running();
  const auto periodic = periodic_xyz(periodic_zyx);
  const HostSdf host = host_sdf(sdf_array);
  const auto spacing = spacing_xyz(spacing_zyx);
  // Keeps the result shaped by host.dims even when empty, so a caller sees the same shape as for a
  // nonempty sdf of those dims.
  if (host.size() == 0) return vector_to_ndarray(std::vector<int>{}, host.dims);
  // Held by unique_ptr until labels_to_ndarray takes it, so a failure in segmentInto frees the
  // buffer.
  std::unique_ptr<int[]> labels = label_buffer(host.size());
  run_driver([&] { segmentInto(borrow(host), host.dims, spacing, periodic, label_view(labels, host)); });
  return labels_to_ndarray(std::move(labels), host.dims);
}

// Validates the label dtype, then the rank and shape, then the voxel count, and only then converts
// the labels to int32 and runs extractTopologyView with dims in x, y, z order.
IntResult extract_topology(const LabelArray& segmentation_arg,
                           const std::optional<std::vector<int>>& shape_zyx,
                           const PeriodicArg& periodic_zyx) {
  runtime::require_running();
  const auto periodic = periodic_xyz(periodic_zyx);
  // The dtype is checked before any shape, so a float array is refused for its type even when its
  // shape is also wrong.
  require_integer_labels(segmentation_arg, "segmentation");
  const ArrayShape segmentation = shape_of(segmentation_arg.array);
  const std::size_t ndim = segmentation.ndim();
  // Called only where shape_zyx holds a value: after the shape_zyx test at the 3-D check, or after
  // the flat branch has thrown for a missing one.
  const auto given = [&] { return shape_text({shape_zyx->begin(), shape_zyx->end()}); };
  // Compares in 64 bits, so an extent above the int range is not truncated into a false match; a
  // shape_zyx of other than three entries never matches.
  const auto matches_array = [&](const std::vector<int>& s) {
    return s.size() == 3 && std::int64_t(s[0]) == segmentation.shape(0) &&
           std::int64_t(s[1]) == segmentation.shape(1) &&
           std::int64_t(s[2]) == segmentation.shape(2);
  };
  // For a 3-D array shape_zyx is optional and checked only when given: an array of shape (2, 3, 4)
  // passes with [2, 3, 4] and throws with [4, 3, 2].
  if (ndim == 3 && shape_zyx && !matches_array(*shape_zyx))
    throw std::runtime_error("shape_zyx does not match the (Nz,Ny,Nx) segmentation: got " +
                             given() + ", expected " + shape_text(segmentation.extents));
  // Any other rank, for example a 2-D array, is refused here.
  if (ndim != 3 && ndim != 1)
    throw std::runtime_error("segmentation must be (Nz,Ny,Nx) or flat: got shape " +
                             shape_text(segmentation.extents));
  // Grid extents in x, y, z order, the reverse of the zyx order the caller uses.
  std::array<int, 3> dims{};
  if (ndim == 1) {
    if (!shape_zyx)
      throw std::runtime_error("a flat segmentation needs shape_zyx = (Nz, Ny, Nx): got shape " +
                               shape_text(segmentation.extents) + " and no shape_zyx");
    if (shape_zyx->size() != 3)
      throw std::runtime_error("shape_zyx must be (Nz, Ny, Nx): got " + given());
    const auto& s = *shape_zyx;
    // Negative extents are refused before the product, so two negatives cannot multiply into a
    // matching positive length; shape_zyx [2, 3, 4] needs a flat length of 24.
    if (s[0] < 0 || s[1] < 0 || s[2] < 0 ||
        std::int64_t(s[0]) * s[1] * s[2] != segmentation.shape(0))
      throw std::runtime_error("segmentation length does not match shape_zyx: got " +
                               std::to_string(segmentation.shape(0)) + " labels for shape_zyx " +
                               given());
    // Reversed to x, y, z: shape_zyx [2, 3, 4] gives dims {4, 3, 2}, x fastest as in the flat C
    // order.
    dims = {s[2], s[1], s[0]};
  } else {
    // Each extent must fit int, since dims holds ints.
    for (std::size_t d = 0; d < 3; ++d)
      if (segmentation.shape(d) > std::numeric_limits<int>::max())
        throw std::runtime_error("segmentation extent exceeds 2147483647 along one axis");
    dims = {int(segmentation.shape(2)), int(segmentation.shape(1)), int(segmentation.shape(0))};
  }
  // Applies to both the flat and the 3-D form, after dims are set.
  if (segmentation.size() > std::numeric_limits<int>::max())
    throw std::runtime_error(
        "segmentation has more than 2147483647 voxels; the module's grids index voxels with "
        "32-bit integers");
  // An empty segmentation gives an empty pair array without entering the driver.
  if (segmentation.size() == 0) return vector_to_ndarray(std::vector<int>{});

  // The labels as int32 on the host, converted only after every shape check has passed.
  const HostArray<std::int32_t> labels = integer_labels(segmentation_arg, "segmentation");
  return vector_to_ndarray(run_driver([&] {
    // The view is flat; dims tells extractTopologyView how a flat index maps to x, y, z.
    return extractTopologyView(ConstIntView(labels.data(), labels.size()), dims, periodic);
  }));
}

// Converts the SDF once and runs segmentation and topology in one run_driver call, with pore
// detection folded into segmentInto through SegmentExtras.
nb::tuple extract_pore_network(const SdfArray& sdf_array, const std::vector<double>& origin_zyx,
                               const std::vector<double>& spacing_zyx,
                               const PeriodicArg& periodic_zyx) {
  runtime::require_running();
  const auto periodic = periodic_xyz(periodic_zyx);
  const HostSdf host = host_sdf(sdf_array);
  const auto origin = origin_xyz(origin_zyx);
  const auto spacing = spacing_xyz(spacing_zyx);

  // Left empty when the sdf has no voxel, so the tuple still holds an empty list, an empty label
  // array of the sdf's dims and an empty pair array.
  std::vector<Pore> pores;
  std::vector<int> pairs;
  std::unique_ptr<int[]> labels;
  if (host.size() > 0) {
    labels = label_buffer(host.size());
    run_driver([&] {
      // A view of the label buffer, written by segmentInto and then read by extractTopologyView;
      // that order is what lets the segmentation feed the topology without a second upload.
      const IntView seg = label_view(labels, host);
      SegmentExtras extras;
      // segmentInto appends the pores to this local vector, which outlives the driver call.
      extras.pores = &pores;
      // The origin goes only through extras: pore centres need it, labels do not.
      extras.origin = origin;
      segmentInto(borrow(host), host.dims, spacing, periodic, seg, extras);
      pairs = extractTopologyView(seg, host.dims, periodic);
    });
  }
  // Converted after run_driver returns, so the pairs and labels are moved into their arrays once
  // the driver is done with them.
  nb::object connections = nb::cast(vector_to_ndarray(std::move(pairs)));
  nb::object segmentation = nb::cast(labels_to_ndarray(std::move(labels), host.dims));
  nb::object pore_list = nb::cast(std::move(pores));
  // Same order as the docstring and the nb::sig return type: pores, segmentation, connections.
  return nb::make_tuple(pore_list, segmentation, connections);
}

}  // namespace

// Registers the Pore class and the four functions on module m.
void bind_geometry(nb::module_& m) {
  // Kept in a variable so __hash__ can be set after the chained definitions.
  auto pore_class = nb::class_<Pore>(m, "Pore", pore_doc);
  pore_class
      .def(nb::init<>())
      .def(nb::init<float, float, float, float>(), "x"_a, "y"_a, "z"_a, "radius"_a)
      .def_rw("x", &Pore::x, "Centre x coordinate, in the unit system of origin_zyx and spacing_zyx.")
      .def_rw("y", &Pore::y, "Centre y coordinate.")
      .def_rw("z", &Pore::z, "Centre z coordinate.")
      .def_rw("radius", &Pore::radius,
              "Inscribed-sphere radius: the SDF at the peak voxel, in the same units.")
      .def("__repr__", [](const Pore& p) {
        // snprintf writes at most sizeof buffer bytes, so an unusually long number is cut off
        // rather than overflowing.
        char buffer[128];
        // %g drops trailing zeros: 1.0 prints as 1 and 0.5 as 0.5, giving the repr shown in the
        // docstring.
        std::snprintf(buffer, sizeof buffer, "Pore(x=%g, y=%g, z=%g, radius=%g)", double(p.x),
                      double(p.y), double(p.z), double(p.radius));
        return std::string(buffer);
      })
      // Pickled as its four float32 values, so pores cross process boundaries
      // (multiprocessing, concurrent.futures) and files.
      .def("__getstate__",
           [](const Pore& p) { return std::make_tuple(p.x, p.y, p.z, p.radius); })
      .def("__setstate__",
           [](Pore& p, const std::tuple<float, float, float, float>& state) {
             // On unpickling p is uninitialised storage, so the pore is built in place with
             // placement new; the tuple order x, y, z, radius matches __getstate__.
             new (&p) Pore{std::get<0>(state), std::get<1>(state), std::get<2>(state),
                           std::get<3>(state)};
           })
      .def(
          "__eq__",
          [](const Pore& a, const Pore& b) {
            // Plain float comparison: a pore with a NaN field is unequal to itself, and 0.0 equals
            // -0.0.
            return a.x == b.x && a.y == b.y && a.z == b.z && a.radius == b.radius;
          },
          nb::is_operator(), nb::sig("def __eq__(self, other: object, /) -> bool"))
      .def(
          "__ne__",
          [](const Pore& a, const Pore& b) {
            // The exact negation of __eq__, so == and != never disagree.
            return !(a.x == b.x && a.y == b.y && a.z == b.z && a.radius == b.radius);
          },
          nb::is_operator(), nb::sig("def __ne__(self, other: object, /) -> bool"));
  // Equal by value but mutable, so not hashable (as Python's own mutable types).
  pore_class.attr("__hash__") = nb::none();

  // periodic_zyx is keyword-only; its default true goes through the same PeriodicArg conversion as
  // a value the caller passes.
  m.def("extract_pores", &extract_pores, "sdf"_a, "origin_zyx"_a, "spacing_zyx"_a, nb::kw_only(),
        "periodic_zyx"_a = true, extract_pores_doc);
  m.def("segment_volume", &segment_volume, "sdf"_a, "spacing_zyx"_a, nb::kw_only(),
        "periodic_zyx"_a = true, segment_volume_doc);
  // shape_zyx defaults to None, which arrives as an empty optional and takes the 3-D path unless
  // the array is flat.
  m.def("extract_topology", &extract_topology, "segmentation"_a, "shape_zyx"_a = nb::none(),
        nb::kw_only(), "periodic_zyx"_a = true, extract_topology_doc);
  // The signature is given in full so that help() shows the tuple's element types instead of a
  // bare tuple.
  m.def("extract_pore_network", &extract_pore_network, "sdf"_a, "origin_zyx"_a, "spacing_zyx"_a,
        nb::kw_only(), "periodic_zyx"_a = true,
        nb::sig("def extract_pore_network(sdf: numpy.ndarray[dtype=float32], "
                "origin_zyx: collections.abc.Sequence[float], "
                "spacing_zyx: collections.abc.Sequence[float], *, "
                "periodic_zyx: bool | collections.abc.Sequence[bool] = True) -> "
                "tuple[list[_pnm.Pore], numpy.ndarray[dtype=int32], "
                "numpy.ndarray[dtype=int32]]"),
        extract_pore_network_doc);
}

}  // namespace pnm::bind
