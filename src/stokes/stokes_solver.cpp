#include "stokes/stokes_solver.hpp"

#include <Kokkos_Core.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "stokes/level_kernels.hpp"

namespace pnm::stokes {
namespace {

// Multigrid parameters, chosen by measurement on sphere packings.
constexpr double vankaOmega = 0.8;
constexpr int smoothingSweeps = 2;     // before and after the coarse correction
constexpr int coarsestSweeps = 40;
constexpr int coarsestExtent = 4;      // an axis is halved while it has at least this many

struct Level {
  MacGrid grid;
  StoredOperator op;  // unused on the finest level
  Kokkos::View<std::uint8_t*, Kokkos::HostSpace> cells;
  Fields<float> x, rhs, tmp;
  Transfer down;      // to the next coarser level
  int colours = 2;
};

// Sum of x.y over every unknown, in a fixed order.
double dot(const Exec& exec, const MacGrid& g, const Fields<float>& x, const Fields<float>& y) {
  Index total = 0;
  for (int c = 0; c < 4; ++c) total += g.rows(c);
  Kokkos::View<double*, Kokkos::HostSpace> partial(Kokkos::view_alloc(Kokkos::WithoutInitializing, "stokes::dot"), std::size_t(total));
  Index base = 0;
  for (int c = 0; c < 4; ++c) {
    const auto xc = x.c[c], yc = y.c[c];
    const int len = g.rowLength(c);
    const Index first = base;
    kernels::forRows(
        exec, "pnm::stokes_dot", g.rows(c), g.size(c), KOKKOS_LAMBDA(std::size_t r) {
          double s = 0.0;
          const Index at = Index(r) * len;
          for (int i = 0; i < len; ++i) s += double(xc(at + i)) * double(yc(at + i));
          partial(first + r) = s;
        });
    base += g.rows(c);
  }
  exec.fence();
  double sum = 0.0;
  for (Index r = 0; r < total; ++r) sum += partial(r);
  return sum;
}

// y += alpha x
template <class T>
void axpy(const Exec& exec, const MacGrid& g, double alpha, const Fields<float>& x, const Fields<T>& y) {
  for (int c = 0; c < 4; ++c) {
    const auto xc = x.c[c];
    const auto yc = y.c[c];
    kernels::forEntries(
        exec, "pnm::stokes_axpy", g.size(c),
        KOKKOS_LAMBDA(std::size_t i) { yc(i) = T(double(yc(i)) + alpha * double(xc(i))); });
  }
}

void scale(const Exec& exec, const MacGrid& g, double alpha, const Fields<float>& x) {
  for (int c = 0; c < 4; ++c) {
    const auto xc = x.c[c];
    kernels::forEntries(
        exec, "pnm::stokes_scale", g.size(c),
        KOKKOS_LAMBDA(std::size_t i) { xc(i) = float(alpha * double(xc(i))); });
  }
}

void zero(const Exec& exec, const MacGrid& g, const Fields<float>& x) {
  for (int c = 0; c < 4; ++c) {
    const auto xc = x.c[c];
    kernels::forEntries(exec, "pnm::stokes_zero", g.size(c), KOKKOS_LAMBDA(std::size_t i) { xc(i) = 0.0f; });
  }
}

struct Hierarchy {
  FineOperator fine;
  std::vector<Level> levels;  // levels[0] is the fine grid
};

template <class Op>
void smooth(const Exec& exec, const Op& op, Level& level, int sweeps) {
  for (int s = 0; s < sweeps; ++s)
    for (int colour = 0; colour < level.colours; ++colour) {
      kernels::residual(exec, op, level.x, level.rhs, level.tmp);
      exec.fence();
      kernels::vanka(exec, op, level.tmp, level.x, colour, level.colours, vankaOmega);
      exec.fence();
    }
}

void vcycle(const Exec& exec, Hierarchy& h, std::size_t l);

template <class Op>
void vcycleAt(const Exec& exec, Hierarchy& h, std::size_t l, const Op& op) {
  Level& level = h.levels[l];
  zero(exec, level.grid, level.x);
  if (l + 1 == h.levels.size()) {
    smooth(exec, op, level, coarsestSweeps);
    return;
  }
  smooth(exec, op, level, smoothingSweeps);
  kernels::residual(exec, op, level.x, level.rhs, level.tmp);
  exec.fence();
  Level& coarse = h.levels[l + 1];
  kernels::restrictResidual(exec, level.down, coarse.op, level.tmp, coarse.rhs);
  exec.fence();
  vcycle(exec, h, l + 1);
  kernels::prolongAdd(exec, level.down, op, coarse.x, level.x);
  exec.fence();
  smooth(exec, op, level, smoothingSweeps);
}

void vcycle(const Exec& exec, Hierarchy& h, std::size_t l) {
  if (l == 0) vcycleAt(exec, h, l, h.fine);
  else vcycleAt(exec, h, l, h.levels[l].op);
}

template <class FineOp>
Level coarsen(const Exec& exec, const MacGrid& g, const FineOp& fineOp, Transfer& down) {
  MacGrid cg = g;
  for (int a = 0; a < 3; ++a) {
    down.axis[a] = AxisMap::make(g.n[a], g.periodic[a], g.n[a] >= coarsestExtent);
    cg.n[a] = down.axis[a].nc;
  }
  down.fine = g;
  down.coarse = cg;
  Level c;
  c.grid = cg;
  c.cells = Kokkos::View<std::uint8_t*, Kokkos::HostSpace>("stokes::cells", std::size_t(cg.cells()));
  c.op.grid = cg;
  for (int a = 0; a < 3; ++a) {
    c.op.stencil[a] = StencilView("stokes::stencil", std::size_t(cg.faces(a)));
    c.op.bw[a] = WeightView("stokes::bw", std::size_t(cg.faces(a)));
  }
  kernels::coarseCells(exec, down, fineOp, c.cells);
  kernels::galerkin(exec, down, fineOp, c.op);
  exec.fence();
  c.op.cellActive = c.cells;
  return c;
}

bool coarsenable(const MacGrid& g) {
  return g.n[0] >= coarsestExtent || g.n[1] >= coarsestExtent || g.n[2] >= coarsestExtent;
}

}  // namespace

Report solve(const std::uint8_t* pore, const Settings& s, const Solution& solution,
             const std::function<void(int, double)>& progress) {
  Report report;
  MacGrid g{{s.dims[0], s.dims[1], s.dims[2]}, {s.periodic[0], s.periodic[1], s.periodic[2]}};
  if (g.cells() == 0) return report;
  const double G = std::sqrt(s.grad[0] * s.grad[0] + s.grad[1] * s.grad[1] + s.grad[2] * s.grad[2]);
  if (G == 0.0) {
    report.converged = true;
    return report;
  }
  const Exec exec;

  // Units: the smallest spacing is 1, mu = 1 and the driving gradient has norm 1.
  const double hmin = std::min({s.spacing[0], s.spacing[1], s.spacing[2]});
  Hierarchy h;
  FineOperator& fine = h.fine;
  fine.grid = g;
  fine.pore = ByteView(pore, std::size_t(g.cells()));
  double rel[3];
  for (int a = 0; a < 3; ++a) rel[a] = s.spacing[a] / hmin;
  fine.volume = rel[0] * rel[1] * rel[2];
  fine.driven = -1;
  for (int a = 0; a < 3; ++a) {
    fine.coupling[a] = fine.volume / (rel[a] * rel[a]);
    fine.area[a] = fine.volume / rel[a];
    fine.force[a] = g.periodic[a] ? -s.grad[a] / G : 0.0;
    if (!g.periodic[a] && s.grad[a] != 0.0) fine.driven = a;
  }
  fine.pIn = fine.pOut = 0.0;
  if (fine.driven >= 0) {
    const int d = fine.driven;
    fine.pIn = -(s.grad[d] / G) * g.n[d] * rel[d];
  }

  for (int a = 0; a < 3; ++a) {
    const auto code = fine.code[a] = Kokkos::View<std::uint16_t*, Kokkos::HostSpace>(
        Kokkos::view_alloc(Kokkos::WithoutInitializing, "stokes::codes"), std::size_t(g.faces(a)));
    kernels::forRows(exec, "pnm::stokes_codes", g.rows(a), g.faces(a), KOKKOS_LAMBDA(std::size_t row) {
      const int ex = g.extent(a, 0), ey = g.extent(a, 1);
      int q[3] = {0, int(row % ey), int(row / ey)};
      for (q[0] = 0; q[0] < ex; ++q[0]) code(g.faceIndex(a, q)) = std::uint16_t(fine.makeCode(a, q));
    });
  }
  exec.fence();

  // The hierarchy.
  Level top;
  top.grid = g;
  h.levels.push_back(top);
  {
    MacGrid cur = g;
    bool first = true;
    while (coarsenable(cur)) {
      Transfer down;
      Level c = first ? coarsen(exec, cur, fine, down) : coarsen(exec, cur, h.levels.back().op, down);
      h.levels.back().down = down;
      h.levels.push_back(std::move(c));
      cur = h.levels.back().grid;
      first = false;
    }
  }
  for (std::size_t l = 0; l < h.levels.size(); ++l) {
    Level& level = h.levels[l];
    level.colours = kernels::colourCount(level.grid);
    if (l > 0) level.x = makeFields<float>("stokes::x", level.grid);
    level.rhs = l > 0 ? makeFields<float>("stokes::rhs", level.grid) : Fields<float>{};
    level.tmp = makeFields<float>("stokes::tmp", level.grid);
  }
  report.levels = int(h.levels.size());

  // The solution in place, in double precision.
  Fields<double> x;
  double* out[4] = {solution.u, solution.v, solution.w, solution.p};
  for (int c = 0; c < 4; ++c) x.c[c] = Kokkos::View<double*, Kokkos::HostSpace>(out[c], std::size_t(g.size(c)));

  const int kept = std::clamp(s.keptDirections, 1, 15);
  std::vector<Fields<float>> dirs, images;
  for (int k = 0; k <= kept; ++k) {
    dirs.push_back(makeFields<float>("stokes::direction", g));
    images.push_back(makeFields<float>("stokes::image", g));
  }
  const Fields<float> r = makeFields<float>("stokes::residual", g);
  Index rows = 0;
  for (int c = 0; c < 4; ++c) rows += g.rows(c);
  const PartialView partial("stokes::norms", std::size_t(rows), 4);
  const Fields<float> none{};

  std::vector<bool> valid(std::size_t(kept + 1), false);
  for (int it = 0;; ++it) {
    kernels::residual(exec, fine, x, none, r, partial);
    exec.fence();
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    for (Index i = 0; i < rows; ++i)
      for (int k = 0; k < 4; ++k) sums[k] += partial(i, k);
    report.iterations = it;
    report.momentum = sums[1] > 0.0 ? std::sqrt(sums[0] / sums[1]) : 0.0;
    report.continuity = sums[2] > 0.0 ? (sums[3] > 0.0 ? std::sqrt(sums[2] / sums[3]) : INFINITY) : 0.0;
    report.residual = std::max(report.momentum, report.continuity);
    if (progress) progress(it, report.residual);
    if (report.residual <= s.tolerance) {
      report.converged = true;
      break;
    }
    if (it >= s.maxIterations) break;
    interruptionPoint();

    // z = M r by one V-cycle, w = K z, both orthogonalised against the kept directions.
    const int slot = it % (kept + 1);
    Level& top0 = h.levels[0];
    top0.x = dirs[slot];
    top0.rhs = r;
    vcycle(exec, h, 0);
    kernels::residual(exec, fine, dirs[slot], Fields<float>{}, images[slot], PartialView{}, true);
    exec.fence();
    // Classical Gram-Schmidt against the kept images, which are orthonormal. When the new
    // image is nearly in their span, subtracting it would leave mostly rounding error
    // (they are single precision): the kept directions are dropped instead, a restart.
    const double before = dot(exec, g, images[slot], images[slot]);
    double beta[16] = {};
    double removed = 0.0;
    for (int k = 0; k <= kept; ++k) {
      if (k == slot || !valid[std::size_t(k)]) continue;
      beta[k] = dot(exec, g, images[slot], images[k]);
      removed += beta[k] * beta[k];
    }
    if (before - removed < 1e-4 * before) {
      std::fill(valid.begin(), valid.end(), false);
    } else {
      for (int k = 0; k <= kept; ++k) {
        if (k == slot || !valid[std::size_t(k)]) continue;
        axpy(exec, g, -beta[k], images[k], images[slot]);
        axpy(exec, g, -beta[k], dirs[k], dirs[slot]);
      }
      exec.fence();
    }
    const double norm = std::sqrt(dot(exec, g, images[slot], images[slot]));
    if (!(norm > 0.0)) break;
    scale(exec, g, 1.0 / norm, images[slot]);
    scale(exec, g, 1.0 / norm, dirs[slot]);
    exec.fence();
    const double alpha = dot(exec, g, r, images[slot]);
    axpy(exec, g, alpha, dirs[slot], x);
    exec.fence();
    valid[std::size_t(slot)] = true;
  }

  // Back to the caller's units.
  const double velocityScale = G * hmin * hmin / s.viscosity, pressureScale = G * hmin;
  for (int c = 0; c < 4; ++c) {
    const auto xc = x.c[c];
    const double f = c < 3 ? velocityScale : pressureScale;
    Kokkos::parallel_for(
        "pnm::stokes_units", rangePolicy(exec, std::size_t(g.size(c))),
        KOKKOS_LAMBDA(std::size_t i) { xc(i) *= f; });
  }
  exec.fence();
  return report;
}

}  // namespace pnm::stokes
