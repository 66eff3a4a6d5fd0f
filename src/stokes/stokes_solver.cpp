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

// Multigrid parameters, chosen by measurement on sphere packings, ducts and sphere arrays.
constexpr double vankaOmega = 1.0;
constexpr int preSweeps = 2, postSweeps = 1;  // around the coarse correction
constexpr int coarsestSweeps = 40;
constexpr int coarsestExtent = 4;  // an axis is halved while it has at least this many

// A GCR step whose normalised image has |cos| below this with the residual it started from
// leaves that residual almost in place. The next V-cycle would then make the same direction
// again; its image lies almost in the span of the kept ones, the restart drops them, and the
// step along it again gains nothing: the iteration stalls (a simple cubic array at 80 voxels
// per cell did, at a relative residual of 0.02). After such a step the next direction comes
// from the V-cycle applied to that image instead (M K applied to the last direction), which
// extends the space of directions as a Krylov method does.
constexpr double neutralCosine = 1e-2;

using PartialView = Kokkos::View<double**, Kokkos::LayoutRight, Kokkos::HostSpace>;
using DoubleView = Kokkos::View<double*, Kokkos::HostSpace>;

struct Level {
  CellMap map;
  RowColours colours;
  StoredOperator op;       // coarse levels only
  VectorView x, rhs, tmp;  // the finest level's are the GCR vectors of the iteration
  Transfer down;           // to the next coarser level
};

struct Hierarchy {
  FineOperator fine;
  std::vector<Level> levels;  // levels[0] is the fine grid
};

using SolutionView = Kokkos::View<double*, Kokkos::HostSpace>;  // packed, as the vectors

// The numbered cells of the finest level: the pore cells, and the cells beyond the outlet
// that own an open outlet face.
CellMap fineMap(const Exec& exec, const PoreOperator& pore) {
  CellMap map;
  map.grid = pore.grid;
  for (int a = 0; a < 3; ++a) map.ext[a] = CellMap::extent(pore.grid, a);
  map.number = NumberView("stokes::cell_numbers", std::size_t(map.cells()));
  const CellMap m = map;
  const MacGrid g = pore.grid;
  kernels::forRows(exec, "pnm::stokes_fine_cells", m.rows(), m.cells(), KOKKOS_LAMBDA(std::size_t r) {
    const int y = int(Index(r) % m.ext[1]), z = int(Index(r) / m.ext[1]);
    for (int x = 0; x < m.ext[0]; ++x) {
      const int q[3] = {x, y, z};
      int outside = 0, axis = -1;
      for (int a = 0; a < 3; ++a)
        if (q[a] >= g.n[a]) {
          ++outside;
          axis = a;
        }
      bool numbered = false;
      if (outside == 0) numbered = pore.isPore(x, y, z);
      else if (outside == 1 && axis == pore.scales.driven) numbered = pore.open(axis, q);
      m.number(m.cellIndex(x, y, z)) = numbered ? 1 : 0;
    }
  });
  exec.fence();
  kernels::numberCells(exec, map);
  return map;
}

// The finest level's diagonals (see FineOperator::diag).
Kokkos::View<float*, Kokkos::HostSpace> fineDiagonals(const Exec& exec, const PoreOperator& pore,
                                                      const CellMap& map) {
  Kokkos::View<float*, Kokkos::HostSpace> diag("stokes::fine_diagonals", map.slots());
  const MacGrid g = pore.grid;
  kernels::forRows(exec, "pnm::stokes_fine_diagonals", map.rows(), map.cells(), KOKKOS_LAMBDA(std::size_t r) {
    const int y = int(Index(r) % map.ext[1]), z = int(Index(r) / map.ext[1]);
    for (int x = 0; x < map.ext[0]; ++x) {
      const std::int32_t k = map.number(map.cellIndex(x, y, z));
      if (k < 0) continue;
      const int q[3] = {x, y, z};
      for (int a = 0; a < 3; ++a) {
        bool inside = true;
        for (int t = 0; t < 3; ++t) inside = inside && q[t] < g.extent(a, t);
        diag(4 * Index(k) + a) = inside && pore.open(a, q) ? float(pore.diagonal(a, q)) : 0.0f;
      }
      diag(4 * Index(k) + 3) = (x < g.n[0] && y < g.n[1] && z < g.n[2]) ? 1.0f : 0.0f;
    }
  });
  exec.fence();
  return diag;
}

template <class FineOp>
Level coarsen(const Exec& exec, const CellMap& fine, const FineOp& fineOp, Transfer& down) {
  MacGrid cg = fine.grid;
  for (int a = 0; a < 3; ++a) {
    down.axis[a] = AxisMap::make(fine.grid.n[a], fine.grid.periodic[a],
                                 fine.grid.n[a] >= coarsestExtent);
    cg.n[a] = down.axis[a].nc;
  }
  Level c;
  c.map.grid = cg;
  for (int a = 0; a < 3; ++a) c.map.ext[a] = CellMap::extent(cg, a);
  c.map.number = NumberView("stokes::cell_numbers", std::size_t(c.map.cells()));
  down.fine = fine;
  down.coarse = c.map;
  kernels::coarseCells(exec, down, c.map);
  down.coarse = c.map;
  const std::size_t count = std::size_t(c.map.count) + 1;  // with the absent cell
  c.op.map = c.map;
  c.op.stencil = Kokkos::View<float*, Kokkos::HostSpace>("stokes::stencil", 3 * stencilSize * count);
  c.op.bw = Kokkos::View<float*, Kokkos::HostSpace>("stokes::bw", 3 * count);
  c.op.pressure = Kokkos::View<std::uint8_t*, Kokkos::HostSpace>("stokes::pressure", count);
  kernels::galerkin(exec, down, fineOp, c.op);
  exec.fence();
  c.colours = makeRowColours(c.map);
  c.x = VectorView("stokes::x", c.map.slots());
  c.rhs = VectorView("stokes::rhs", c.map.slots());
  c.tmp = VectorView("stokes::tmp", c.map.slots());
  return c;
}

bool coarsenable(const MacGrid& g) {
  return g.n[0] >= coarsestExtent || g.n[1] >= coarsestExtent || g.n[2] >= coarsestExtent;
}

void zero(const Exec& exec, const VectorView& x) {
  kernels::forRows(exec, "pnm::stokes_zero", Index(x.extent(0)), Index(x.extent(0)),
                   KOKKOS_LAMBDA(std::size_t i) { x(i) = 0.0f; });
}

template <class Op>
void smooth(const Exec& exec, const Op& op, const Level& level, int sweeps) {
  for (int s = 0; s < sweeps; ++s) kernels::vanka(exec, op, level.colours, level.rhs, level.x, vankaOmega);
}

void vcycle(const Exec& exec, Hierarchy& h, std::size_t l);

template <class Op>
void vcycleAt(const Exec& exec, Hierarchy& h, std::size_t l, const Op& op) {
  Level& level = h.levels[l];
  zero(exec, level.x);
  exec.fence();
  if (l + 1 == h.levels.size()) {
    smooth(exec, op, level, coarsestSweeps);
    return;
  }
  smooth(exec, op, level, preSweeps);
  kernels::residual(exec, op, level.x, level.rhs, level.tmp);
  exec.fence();
  Level& coarse = h.levels[l + 1];
  kernels::restrictResidual(exec, level.down, coarse.op, level.tmp, coarse.rhs);
  exec.fence();
  vcycle(exec, h, l + 1);
  kernels::prolongAdd(exec, level.down, op, coarse.x, level.x);
  exec.fence();
  smooth(exec, op, level, postSweeps);
}

void vcycle(const Exec& exec, Hierarchy& h, std::size_t l) {
  if (l == 0) vcycleAt(exec, h, l, h.fine);
  else vcycleAt(exec, h, l, h.levels[l].op);
}

// The residual of the A-face of cell q0 (number k) under the operator's own source, with
// its terms of the norms and of the cell's divergence.
template <int A>
KOKKOS_FORCEINLINE_FUNCTION double sourceResidual(const FineOperator& fine, const int q0[3],
                                                  std::int32_t k, const CellMap::Neighbourhood& nb,
                                                  const NeighbourValues<double>& value, double& div,
                                                  double& rr, double& bb, double& ff) {
  const double area = fine.scales.area[A];
  const double own = value.at<0, 0, 0, A>();
  div += area * (value.at<unit<A, 0>, unit<A, 1>, unit<A, 2>, A>() - own);
  if (fine.diagonal(k, A) <= 0.0) return 0.0;
  const double src = fine.source(A, q0);
  const double res = fine.faceResidual<A, 0>(q0, k, src, value);
  rr += res * res;
  bb += src * src;
  ff += area * own * area * own;
  return res;
}

// r = f - K x from the double-precision solution, and per row of cells the sums of the
// momentum residual^2, the source^2, the continuity residual^2 and the face fluxes^2.
void trueResidual(const Exec& exec, const FineOperator& fine, const SolutionView& x,
                  const VectorView& r, const PartialView& partial) {
  const CellMap map = fine.map;
  kernels::forRows(exec, "pnm::stokes_true_residual", map.rows(), 4 * map.count, KOKKOS_LAMBDA(std::size_t row) {
    const int y = int(Index(row) % map.ext[1]), z = int(Index(row) / map.ext[1]);
    const CellMap::Frame f = map.frame(y, z);
    CellMap::Neighbourhood nb;
    double rr = 0.0, bb = 0.0, pp = 0.0, ff = 0.0;
    for (int x0 = 0; x0 < map.ext[0]; ++x0) {
      const std::int32_t k = f.at(x0, 0, 0, 0);
      if (k < 0) continue;
      kernels::gather<FineOperator, FineOperator::residualReach>(map, f, x0, nb);
      const NeighbourValues<double> value{nb, x};
      const int q0[3] = {x0, y, z};
      double div = 0.0;
      const Index at = 4 * Index(k);
      r(at) = float(sourceResidual<0>(fine, q0, k, nb, value, div, rr, bb, ff));
      r(at + 1) = float(sourceResidual<1>(fine, q0, k, nb, value, div, rr, bb, ff));
      r(at + 2) = float(sourceResidual<2>(fine, q0, k, nb, value, div, rr, bb, ff));
      const double continuity = fine.hasPressure(k) ? div : 0.0;
      r(at + 3) = float(continuity);
      pp += continuity * continuity;
    }
    partial(row, 0) = rr;
    partial(row, 1) = bb;
    partial(row, 2) = pp;
    partial(row, 3) = ff;
  });
}

// x += alpha * z
void solutionUpdate(const Exec& exec, const SolutionView& x, const VectorView& z, double alpha) {
  kernels::forRows(exec, "pnm::stokes_solution_update", Index(x.extent(0)), Index(x.extent(0)),
                   KOKKOS_LAMBDA(std::size_t i) { x(i) += alpha * double(z(i)); });
}

// The MAC fields of the packed solution, times the unit scales; 0 on closed faces and in
// the solid.
void unpackSolution(const Exec& exec, const FineOperator& fine, const SolutionView& x,
                    double velocityScale, double pressureScale, Solution& out) {
  const CellMap map = fine.map;
  const MacGrid g = map.grid;
  for (int c = 0; c < 4; ++c) {
    out.c[c] = std::make_unique_for_overwrite<double[]>(std::size_t(g.size(c)));
    const DoubleView field(out.c[c].get(), std::size_t(g.size(c)));
    const int ex = c < 3 ? g.extent(c, 0) : g.n[0], ey = c < 3 ? g.extent(c, 1) : g.n[1];
    const double scale = c < 3 ? velocityScale : pressureScale;
    const Index rows = c < 3 ? g.rows(c) : g.rows(3);
    kernels::forRows(exec, "pnm::stokes_unpack", rows, g.size(c), KOKKOS_LAMBDA(std::size_t r) {
      const int y = int(Index(r) % ey), z = int(Index(r) / ey);
      for (int x0 = 0; x0 < ex; ++x0) {
        const std::int32_t k = map.number(map.cellIndex(x0, y, z));
        field(Index(r) * ex + x0) = k < 0 ? 0.0 : scale * x(4 * Index(k) + c);
      }
    });
  }
  exec.fence();
}

// Sums over packed vectors, in fixed chunks added up in order.
constexpr Index packedChunk = 8192;

double packedDot(const Exec& exec, const VectorView& x, const VectorView& y) {
  const Index n = Index(x.extent(0)), chunks = (n + packedChunk - 1) / packedChunk;
  DoubleView partial("stokes::packed_dot", std::size_t(chunks));
  kernels::forRows(exec, "pnm::stokes_packed_dot", chunks, n, KOKKOS_LAMBDA(std::size_t c) {
    double sum = 0.0;
    const Index end = std::min(n, Index(c + 1) * packedChunk);
    for (Index i = Index(c) * packedChunk; i < end; ++i) sum += double(x(i)) * double(y(i));
    partial(c) = sum;
  });
  exec.fence();
  double sum = 0.0;
  for (Index c = 0; c < chunks; ++c) sum += partial(c);
  return sum;
}

// y = beta * y + alpha * x
void packedUpdate(const Exec& exec, double beta, const VectorView& y, double alpha, const VectorView& x) {
  kernels::forRows(exec, "pnm::stokes_packed_update", Index(y.extent(0)), Index(y.extent(0)),
                   KOKKOS_LAMBDA(std::size_t i) {
    y(i) = float(beta * double(y(i)) + alpha * (x.data() ? double(x(i)) : 0.0));
  });
}

// The pressure of the solid cells next to the pore space: the mean of their pore neighbours
// among the 26 around them (wrapped along periodic axes), so that interpolation between
// cell centres near a wall sees no false zero. Other solid cells keep 0.
void solidPressure(const Exec& exec, const PoreOperator& pore, const DoubleView& p) {
  const MacGrid g = pore.grid;
  kernels::forRows(exec, "pnm::stokes_solid_pressure", g.rows(3), g.cells(), KOKKOS_LAMBDA(std::size_t r) {
    const int y = int(Index(r) % g.n[1]), z = int(Index(r) / g.n[1]);
    for (int x = 0; x < g.n[0]; ++x) {
      if (pore.isPore(x, y, z)) continue;
      double sum = 0.0;
      int count = 0;
      for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            int q[3] = {x + dx, y + dy, z + dz};
            bool inside = true;
            for (int a = 0; a < 3; ++a) {
              if (g.periodic[a]) q[a] = GridGeo::wrap(q[a], g.n[a]);
              else inside = inside && q[a] >= 0 && q[a] < g.n[a];
            }
            if (!inside || !pore.isPore(q[0], q[1], q[2])) continue;
            sum += p(g.cellIndex(q[0], q[1], q[2]));
            ++count;
          }
      if (count > 0) p(g.cellIndex(x, y, z)) = sum / count;
    }
  });
  exec.fence();
}

// Subtracts the mean over the pore cells from their pressures.
void removeMeanPressure(const Exec& exec, const PoreOperator& pore, const DoubleView& p) {
  const MacGrid g = pore.grid;
  const Index rows = g.rows(3);
  PartialView partial("stokes::pressure_sums", std::size_t(rows), 2);
  kernels::forRows(exec, "pnm::stokes_pressure_sum", rows, g.cells(), KOKKOS_LAMBDA(std::size_t r) {
    const int y = int(Index(r) % g.n[1]), z = int(Index(r) / g.n[1]);
    double sum = 0.0, count = 0.0;
    for (int x = 0; x < g.n[0]; ++x)
      if (pore.isPore(x, y, z)) {
        sum += p(g.cellIndex(x, y, z));
        count += 1.0;
      }
    partial(r, 0) = sum;
    partial(r, 1) = count;
  });
  exec.fence();
  double sum = 0.0, count = 0.0;
  for (Index r = 0; r < rows; ++r) {
    sum += partial(r, 0);
    count += partial(r, 1);
  }
  if (count == 0.0) return;
  const double mean = sum / count;
  kernels::forRows(exec, "pnm::stokes_pressure_mean", rows, g.cells(), KOKKOS_LAMBDA(std::size_t r) {
    const int y = int(Index(r) % g.n[1]), z = int(Index(r) / g.n[1]);
    for (int x = 0; x < g.n[0]; ++x)
      if (pore.isPore(x, y, z)) p(g.cellIndex(x, y, z)) -= mean;
  });
  exec.fence();
}

}  // namespace

Report solve(const std::uint8_t* pore, const Settings& s, Solution& solution,
             const std::function<void(int, double)>& progress) {
  Report report;
  MacGrid g{{s.dims[0], s.dims[1], s.dims[2]}, {s.periodic[0], s.periodic[1], s.periodic[2]}};
  const double G = std::sqrt(s.grad[0] * s.grad[0] + s.grad[1] * s.grad[1] + s.grad[2] * s.grad[2]);
  if (g.cells() == 0 || G == 0.0) {
    for (int c = 0; c < 4; ++c) solution.c[c] = std::make_unique<double[]>(std::size_t(g.size(c)));
    report.converged = g.cells() > 0;
    return report;
  }
  const Exec exec;

  // Units: the smallest spacing is 1, mu = 1 and the driving gradient has norm 1.
  const double hmin = std::min({s.spacing[0], s.spacing[1], s.spacing[2]});
  PoreOperator definition;
  definition.grid = g;
  definition.pore = ByteView(pore, std::size_t(g.cells()));
  Scales& sc = definition.scales;
  double rel[3];
  for (int a = 0; a < 3; ++a) rel[a] = s.spacing[a] / hmin;
  sc.volume = rel[0] * rel[1] * rel[2];
  sc.driven = -1;
  for (int a = 0; a < 3; ++a) {
    sc.coupling[a] = sc.volume / (rel[a] * rel[a]);
    sc.area[a] = sc.volume / rel[a];
    sc.force[a] = g.periodic[a] ? -s.grad[a] / G : 0.0;
    if (!g.periodic[a] && s.grad[a] != 0.0) sc.driven = a;
  }
  sc.pIn = sc.pOut = 0.0;
  if (sc.driven >= 0) {
    const int d = sc.driven;
    sc.pIn = -(s.grad[d] / G) * g.n[d] * rel[d];
  }

  // The hierarchy.
  Hierarchy h;
  {
    Level top;
    top.map = fineMap(exec, definition);
    top.colours = makeRowColours(top.map);
    h.fine.map = top.map;
    h.fine.diag = fineDiagonals(exec, definition, top.map);
    h.fine.scales = sc;
    h.levels.push_back(std::move(top));
  }
  while (coarsenable(h.levels.back().map.grid)) {
    Transfer down;
    const std::size_t l = h.levels.size() - 1;
    Level c = l == 0 ? coarsen(exec, h.levels[l].map, h.fine, down)
                     : coarsen(exec, h.levels[l].map, h.levels[l].op, down);
    h.levels[l].down = down;
    h.levels.push_back(std::move(c));
  }
  report.levels = int(h.levels.size());

  // The solution, packed, in double precision.
  const SolutionView x("stokes::solution", h.fine.map.slots());

  const int kept = std::clamp(s.keptDirections, 1, 15);
  const std::size_t unknowns = h.fine.map.slots();
  std::vector<VectorView> dirs, images;
  for (int k = 0; k <= kept; ++k) {
    dirs.emplace_back("stokes::direction", unknowns);
    images.emplace_back("stokes::image", unknowns);
  }
  const VectorView r("stokes::residual", unknowns);
  Level& top = h.levels[0];
  const PartialView partial("stokes::norms", std::size_t(h.fine.map.rows()), 4);

  std::vector<bool> valid(std::size_t(kept + 1), false);
  int extendFrom = -1;  // the slot of the image the next V-cycle applies to, or -1 for r
  for (int it = 0;; ++it) {
    trueResidual(exec, h.fine, x, r, partial);
    exec.fence();
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    for (Index i = 0; i < Index(partial.extent(0)); ++i)
      for (int k = 0; k < 4; ++k) sums[k] += partial(i, k);
    report.iterations = it;
    report.momentum = sums[1] > 0.0 ? std::sqrt(sums[0] / sums[1]) : 0.0;
    report.continuity = sums[2] > 0.0 ? (sums[3] > 0.0 ? std::sqrt(sums[2] / sums[3]) : INFINITY) : 0.0;
    report.residual = std::max(report.momentum, report.continuity);
    // |r|, from the same sums: r holds the momentum residuals and the divergences.
    const double residualNorm = std::sqrt(sums[0] + sums[2]);
    if (progress) progress(it, report.residual);
    if (report.residual <= s.tolerance) {
      report.converged = true;
      break;
    }
    if (it >= s.maxIterations) break;
    interruptionPoint();

    // z = M r by one V-cycle (M applied to the last image after a neutral step) and
    // w = K z; w orthonormalised against the kept images and z with it. The V-cycle's fine
    // level works in z, with w as its scratch.
    const int slot = it % (kept + 1);
    top.x = dirs[std::size_t(slot)];
    top.tmp = images[std::size_t(slot)];
    top.rhs = extendFrom >= 0 ? images[std::size_t(extendFrom)] : r;
    vcycle(exec, h, 0);
    kernels::residual(exec, h.fine, top.x, VectorView(), top.tmp, true);
    exec.fence();
    // Classical Gram-Schmidt against the kept images, which are orthonormal. When the new
    // image is nearly in their span, subtracting it would leave mostly rounding error
    // (they are single precision): the kept directions are dropped instead, a restart.
    const VectorView& w = images[std::size_t(slot)];
    const VectorView& z = dirs[std::size_t(slot)];
    const double before = packedDot(exec, w, w);
    double beta[16] = {};
    double removed = 0.0;
    for (int k = 0; k <= kept; ++k) {
      if (k == slot || !valid[std::size_t(k)]) continue;
      beta[k] = packedDot(exec, w, images[std::size_t(k)]);
      removed += beta[k] * beta[k];
    }
    if (before - removed < 1e-4 * before) {
      std::fill(valid.begin(), valid.end(), false);
    } else {
      for (int k = 0; k <= kept; ++k) {
        if (k == slot || !valid[std::size_t(k)]) continue;
        packedUpdate(exec, 1.0, w, -beta[k], images[std::size_t(k)]);
        packedUpdate(exec, 1.0, z, -beta[k], dirs[std::size_t(k)]);
      }
      exec.fence();
    }
    const double norm = std::sqrt(packedDot(exec, w, w));
    if (!(norm > 0.0)) break;
    packedUpdate(exec, 1.0 / norm, w, 0.0, VectorView());
    packedUpdate(exec, 1.0 / norm, z, 0.0, VectorView());
    exec.fence();
    const double alpha = packedDot(exec, r, w);
    solutionUpdate(exec, x, z, alpha);
    exec.fence();
    valid[std::size_t(slot)] = true;
    const bool neutral = std::abs(alpha) < neutralCosine * residualNorm;
    extendFrom = neutral ? slot : -1;
  }
  h.levels.clear();
  dirs.clear();
  images.clear();

  // The MAC fields in the caller's units; the pressure's mean removed when it is periodic
  // along the driving, and the solid cells next to the pore space given their neighbours'
  // pressure.
  unpackSolution(exec, h.fine, x, G * hmin * hmin / s.viscosity, G * hmin, solution);
  const DoubleView p(solution.c[3].get(), std::size_t(g.cells()));
  if (sc.driven < 0) removeMeanPressure(exec, definition, p);
  solidPressure(exec, definition, p);
  return report;
}

}  // namespace pnm::stokes
