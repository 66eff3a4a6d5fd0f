#pragma once
// Steady incompressible Stokes flow through the pore space of a voxel image, on the MAC
// grid that the network-flow extraction reads.
//
// The saddle-point system of stokes/operators.hpp is solved by truncated GCR (generalised
// conjugate residuals) in double precision, preconditioned by one multigrid V-cycle in
// single precision: Galerkin coarse operators (stokes/transfer.hpp) and Vanka smoothing,
// each cell with its faces solved together. The residual that decides convergence is
// recomputed from the double-precision solution at every iteration.

#include <array>
#include <cstdint>
#include <functional>

#include "geometry/grid.hpp"

namespace pnm::stokes {

struct Settings {
  std::array<int, 3> dims;         // cells x, y, z
  Periodic periodic;
  std::array<double, 3> spacing;   // x, y, z
  double viscosity = 1.0;
  // The mean pressure gradient (x, y, z). Along periodic axes it drives as a body force
  // and p is the periodic part; a component along a non-periodic axis (then the only one
  // that is not 0) sets the pressures of the inlet and outlet box faces of that axis:
  // -grad * length at the low face, 0 at the high one.
  std::array<double, 3> grad;
  double tolerance = 1e-8;
  int maxIterations = 500;
  int keptDirections = 3;          // GCR directions kept for orthogonalisation
};

// The solution, written in place: u, v, w in their MAC shapes (one face more along a
// non-periodic axis), p per cell; all zero on entry.
struct Solution {
  double* u;
  double* v;
  double* w;
  double* p;
};

struct Report {
  int iterations = 0;
  double residual = 0.0;     // max of the two below
  double momentum = 0.0;     // |f - A u + B^T p| / |f|
  double continuity = 0.0;   // |B u| / |face fluxes|
  bool converged = false;
  int levels = 0;
};

// `pore` holds one byte per cell (x fastest), nonzero in the pore space. `progress` is
// called after each residual evaluation with the iteration and the relative residual.
Report solve(const std::uint8_t* pore, const Settings& settings, const Solution& solution,
             const std::function<void(int, double)>& progress = {});

}  // namespace pnm::stokes
