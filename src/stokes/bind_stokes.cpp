// Python binding of the Stokes solver.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/function.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "module/bindings.hpp"
#include "module/call_guard.hpp"
#include "module/convert.hpp"
#include "module/runtime.hpp"
#include "stokes/stokes_solver.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace pnm::bind {
namespace {

// Handed to Python by bind_stokes as the docstring of solve_stokes.
constexpr const char* solve_stokes_doc = R"doc(Steady incompressible Stokes flow through the pore space of a voxel image.

Solves -mu Lap u + grad p = 0, div u = 0 in the pore cells, with no slip on the faces of the
solid cells, on the staggered (MAC) grid that extract_network_flow reads: u, v, w on the
-x, -y, -z faces of each cell, p at its centre. A face is open where the cells on both of
its sides are pore; a closed face carries no velocity.

Driving, by the mean pressure gradient grad_p_zyx:
- along a periodic axis it acts as a body force and p is the periodic part of the pressure
  (the total pressure is p + grad_p . position);
- along a non-periodic axis (then the only nonzero component) the box faces of that axis
  are the inlet and the outlet: pressure -grad_p * L on the low face and 0 on the high one,
  L the box length along it, and p is the whole pressure. These two faces are open
  boundaries with zero viscous stress (no normal gradient of any velocity component there);
  each boundary face's equation is taken over the half cell inside the box. The box faces
  of every other non-periodic axis are no-slip walls.
Velocities along a non-periodic axis have one face more (N + 1): faces 0 and N are the
box's own faces.

The system is solved by GCR with a multigrid preconditioner (Galerkin coarse grids, Vanka
smoothing, over the pore space only) until the relative residual, the larger of |momentum residual| / |driving
force| and |net flux out of the cells| / |face fluxes| (Euclidean norms), is at most
tolerance. Results do not depend on the thread count.

Parameters
----------
pore : ndarray of uint8, shape (Nz, Ny, Nx)
    Nonzero in the pore space.
spacing_zyx : sequence of 3 floats
    Cell size, z, y, x (narrowed to float32, as the extraction functions do).
grad_p_zyx : sequence of 3 floats
    Mean pressure gradient, z, y, x.
periodic_zyx : bool or sequence of 3 bools, default True
viscosity : float, default 1
tolerance : float, default 1e-8
max_iterations : int, default 500
progress : callable, optional
    Called as progress(iteration, residual) from the calling thread while the solver
    runs, at most every 50 ms and once at the end; an exception it raises stops the solve.

Returns
-------
dict
    u, v, w (float64, MAC shapes; 0 on closed faces), p (float64, (Nz, Ny, Nx): in the
    pore cells the pressure, with zero mean when the flow is driven along periodic axes
    only; in a solid cell next to the pore space the mean of its pore neighbours among the
    26 around it, so that interpolation near walls sees no false zero; 0 elsewhere),
    iterations, residual,
    momentum_residual, continuity_residual, converged, levels (of the multigrid).

Raises
------
ValueError
    For a gradient along a non-periodic axis together with another component, a viscosity
    or tolerance that is not positive, or a spacing that is not positive.)doc";

using PoreArray = nb::ndarray<const std::uint8_t, nb::ndim<3>, nb::c_contig, nb::device::cpu>;
using Field3 = nb::ndarray<nb::numpy, double, nb::ndim<3>>;

// Hands the buffer in data to a NumPy array without a copy. The capsule's deleter rebuilds a
// unique_ptr so the array is freed when Python drops its last reference. data releases the buffer
// only after the capsule exists, so it owns the buffer until then.
Field3 field(std::unique_ptr<double[]>& data, std::size_t nz, std::size_t ny, std::size_t nx) {
  double* raw = data.get();
  nb::capsule owner(raw, [](void* p) noexcept { std::unique_ptr<double[]>(static_cast<double*>(p)); });
  data.release();
  return Field3(raw, {nz, ny, nx}, owner);
}

// The result keyed by name, arrays and numbers.
using StokesResult = nb::typed<nb::dict, nb::str, nb::any>;

// Checks the arguments, builds the solver settings and the four output shapes, and runs
// stokes::solve through run_driver. While the solver runs, the calling thread reports progress.
// The packed results are then moved into the returned dict.
StokesResult solve_stokes(const PoreArray& pore, const std::vector<double>& spacing_zyx,
                          const std::vector<double>& grad_p_zyx, const PeriodicArg& periodic_zyx,
                          double viscosity, double tolerance, int max_iterations,
                          const std::optional<nb::object>& progress) {
  // Fails before any work once finalize() or interpreter exit has torn the runtime down.
  runtime::require_running();
  const auto periodic = periodic_xyz(periodic_zyx);
  const auto spacing = spacing_xyz(spacing_zyx);
  const auto grad = finite_xyz(grad_p_zyx, "grad_p_zyx");
  // Written as !(x > 0) so that NaN fails the test too.
  if (!(viscosity > 0.0) || !std::isfinite(viscosity))
    throw std::invalid_argument("viscosity must be positive and finite");
  if (!(tolerance > 0.0)) throw std::invalid_argument("tolerance must be positive");
  if (max_iterations < 0) throw std::invalid_argument("max_iterations must be 0 or more");
  // walled counts nonzero gradient components along non-periodic axes and driven those along
  // periodic axes. With x, y periodic and z not: (0, 0, 1) gives walled 1 and is accepted; (1, 0,
  // 1) gives walled 1 and driven 1 and is refused.
  int walled = 0, driven = 0;
  for (int a = 0; a < 3; ++a)
    if (grad[a] != 0.0) (periodic[a] ? driven : walled) += 1;
  if (walled > 1 || (walled == 1 && driven > 0))
    throw std::invalid_argument(
        "grad_p_zyx along a non-periodic axis sets the pressures of that axis's box faces and "
        "must be the only nonzero component");

  stokes::Settings s;
  // The array shape is (Nz, Ny, Nx), so dims holds x, y, z in that order, matching periodic,
  // spacing and grad.
  s.dims = {int(pore.shape(2)), int(pore.shape(1)), int(pore.shape(0))};
  s.periodic = periodic;
  s.spacing = {spacing[0], spacing[1], spacing[2]};
  s.viscosity = viscosity;
  s.grad = grad;
  s.tolerance = tolerance;
  s.maxIterations = max_iterations;

  // Component c of u, v, w gets one face more along its own axis when that axis is not periodic. p
  // (c = 3) never matches an axis and keeps the cell shape. For example, nx = 10 with x
  // non-periodic gives u 11 faces along x.
  std::size_t n[3] = {std::size_t(s.dims[0]), std::size_t(s.dims[1]), std::size_t(s.dims[2])};
  std::size_t shapes[4][3];
  for (int c = 0; c < 4; ++c)
    for (int a = 0; a < 3; ++a) shapes[c][a] = n[a] + ((c == a && !periodic[a]) ? 1 : 0);

  // The solver's callback writes these on the driver thread, and report reads them on the calling
  // thread. The value -1 means no iteration yet.
  std::atomic<int> iteration{-1};
  std::atomic<double> residual{0.0};
  int reported = -1;
  // Calls progress only when the iteration has changed since the last call, so repeated polls
  // within one iteration report it once. reported is touched only by the calling thread.
  const auto report = [&] {
    const int it = iteration.load();
    if (!progress || it == reported) return;
    reported = it;
    (*progress)(it, residual.load());
  };
  stokes::Solution solution;
  // report is passed only when a progress callable was given; otherwise an empty function is
  // passed.
  const stokes::Report r = run_driver(
      [&] {
        return stokes::solve(pore.data(), s, solution, [&](int it, double res) {
          residual.store(res);
          iteration.store(it);
        });
      },
      progress ? std::function<void()>(report) : std::function<void()>());
  // A last report after the solve delivers the final iteration even when the solve ended between
  // two polls. It does nothing if that iteration was already reported.
  report();

  nb::dict out;
  const char* names[4] = {"u", "v", "w", "p"};
  // The shapes are stored x, y, z, so they are passed in reverse to give C-order (z, y, x) arrays.
  for (int c = 0; c < 4; ++c)
    out[names[c]] = field(solution.c[c], shapes[c][2], shapes[c][1], shapes[c][0]);
  out["iterations"] = r.iterations;
  out["residual"] = r.residual;
  out["momentum_residual"] = r.momentum;
  out["continuity_residual"] = r.continuity;
  out["converged"] = r.converged;
  out["levels"] = r.levels;
  return out;
}

}  // namespace

void bind_stokes(nb::module_& m) {
  // Everything after grad_p_zyx is keyword-only. progress defaults to None, which the optional
  // receives as empty, so no reporting is set up.
  m.def("solve_stokes", &solve_stokes, "pore"_a, "spacing_zyx"_a, "grad_p_zyx"_a, nb::kw_only(),
        "periodic_zyx"_a = true, "viscosity"_a = 1.0, "tolerance"_a = 1e-8,
        "max_iterations"_a = 500, "progress"_a = nb::none(), solve_stokes_doc);
}

}  // namespace pnm::bind
