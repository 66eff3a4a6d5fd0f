// Module entry: starts the Kokkos runtime once per process, installs the Python surface and
// arranges the runtime's deterministic teardown (finalize() or interpreter exit).

#include <nanobind/nanobind.h>

#include "chunks/bind_chunks.hpp"
#include "module/bindings.hpp"
#include "module/call_guard.hpp"
#include "module/runtime.hpp"

namespace nb = nanobind;

namespace {

constexpr const char* module_doc = R"doc(Pore networks from signed-distance fields of porous media, computed by Kokkos kernels.

A signed-distance field (SDF) on a voxel grid is negative inside the solid and positive in
the pore space, its value in a pore voxel being the distance to the nearest solid surface.
From it this module finds the pores (extract_pores), segments the grid into pore basins and
solid grains (segment_volume), lists the labels that touch (extract_topology), measures the
geometry of pores and throats (extract_network_geometry) and, from a flow field on the same
grid, the flow through every throat (extract_network_flow). sdf_from_image makes an SDF of
a binary image; SDFReader reads one from a VTI file.

Arrays are (Nz, Ny, Nx) in C order and every triple is given z, y, x (its name ends in
``_zyx``). Precision: the SDF is float32 and the geometry kernels compute in float32;
origin_zyx and spacing_zyx are narrowed to float32, so pore centres and radii are float32 in
the caller's unit system. The flow fields (u, v, w, p, ox, oy, oz) are float64 and their
sums are double.

The package ``porenet`` builds on this module: networks in OpenPNM's convention, a network
solver, image files and the ``porenet`` command.)doc";

constexpr const char* finalize_doc = R"doc(Tear the module's runtime down.

Finalises Kokkos, once: a deterministic teardown, also run by itself at interpreter exit.
Calling it again does nothing. Arrays and pores the module returned stay valid; any later
call of a function that runs kernels raises RuntimeError.)doc";

constexpr const char* sub_interpreter_refusal =
    "_pnm cannot be imported in a sub-interpreter: its runtime and its driver thread serve "
    "the whole process and run only for the main interpreter; import it there";

}  // namespace

// nanobind's definition of the module, under an inner name: PyInit__pnm below wraps it.
NB_MODULE(_pnm_main_interpreter, m) {
  m.doc() = module_doc;
  // Every function takes or returns NumPy arrays. Imported here, NumPy is not imported by a
  // call's first result array: a Ctrl-C pending from the call would land in that import,
  // fail the conversion (TypeError) and leave NumPy half-imported for the whole process.
  // Without NumPy no array can pass either way; the module still imports, so that a tool
  // reading only its signatures (the stub generator in an isolated build) can load it.
  try {
    nb::module_::import_("numpy");
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_ImportError)) throw;
  }
  pnm::runtime::start();

  // Teardown waits for a running call to stop; other Python threads run meanwhile.
  const auto teardown = [] {
    nb::gil_scoped_release released;
    pnm::runtime::teardown();
  };
  m.def("finalize", teardown, finalize_doc);
  m.attr("execution_space") = "OpenMP";
  m.attr("__version__") = PNM_VERSION;

  // The exit hook is a separate, anonymous function object with the same body, so that
  // rebinding or deleting the module attribute cannot disable the teardown.
  nb::module_::import_("atexit").attr("register")(nb::cpp_function(teardown));
  pnm::bind::install_fork_hooks();

  pnm::bind::bind_io(m);
  pnm::bind::bind_geometry(m);
  pnm::bind::bind_distance(m);
  pnm::bind::bind_flow(m);
  pnm::bind::bind_network_geometry(m);
  pnm::bind::bind_chunk_distance(m);
  pnm::bind::bind_chunk_segment(m);
  pnm::bind::bind_stokes(m);
}

// The interpreter calls this in every interpreter that imports the module. Only the main
// interpreter may load it: nanobind keeps its state in process-wide variables that an
// import in a sub-interpreter would replace with state owned by that interpreter, and the
// sub-interpreter's exit hook would then finalise the runtime of the whole process. Python
// 3.12 and later refuse the import themselves (the definition declares no support for
// sub-interpreters); 3.11 does not, so the check comes first, before nanobind, the runtime
// or any other process-wide state is touched.
extern "C" NB_EXPORT PyObject* PyInit__pnm();
extern "C" PyObject* PyInit__pnm() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError, sub_interpreter_refusal);
    return nullptr;
  }
  return PyInit__pnm_main_interpreter();
}
