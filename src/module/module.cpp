// Module entry: starts the Kokkos runtime once per process, installs the Python surface and
// arranges the runtime's deterministic teardown (finalize() or interpreter exit).

#include <nanobind/nanobind.h>

#include "module/bindings.hpp"
#include "module/call_guard.hpp"
#include "module/runtime.hpp"

namespace nb = nanobind;

namespace {

constexpr const char* module_doc =
    "pnm \u2014 pore-network extraction from SDF geometry (Kokkos).\n\n"
    "Arrays are (Nz,Ny,Nx) C-order and every describing triple is z-y-x with a `_zyx` suffix. "
    "Precision: the SDF is float32 and the geometry kernels compute in float32; origin_zyx / "
    "spacing_zyx are doubles narrowed to float32 (pore centres and radii are float32 in the "
    "input unit system); the network-flow MAC fields (u, v, w, p, ox, oy, oz) are float64 and "
    "their sums are double. SDF sign: negative inside the solid, positive in the pore space.";

constexpr const char* finalize_doc =
    "Release every live object and zero-copy array of this module, then Kokkos::finalize() "
    "(deterministic teardown; also run automatically at interpreter exit). Idempotent. After "
    "it, the module's solver objects and *_view arrays must not be used.";

}  // namespace

NB_MODULE(_pnm, m) {
  m.doc() = module_doc;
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
}
