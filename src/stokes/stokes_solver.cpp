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
constexpr int preSweeps = 2, postSweeps = 1;  // around the coarse correction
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

// The active unknowns of the fine level (open faces, pore cells), row by row. A vector over
// them alone, "packed", holds a GCR direction in a fraction of the grid's size; rows keep
// their order, so packing and unpacking are gathers with per-row offsets.
struct Packing {
  Kokkos::View<Index*, Kokkos::HostSpace> offsets;  // per row of every component, then the total
  Index rowBase[4];
  Index total = 0;
};

using PackedView = Kokkos::View<float*, Kokkos::HostSpace>;

KOKKOS_INLINE_FUNCTION bool activeUnknown(const FineOperator& fine, int c, const int q[3]) {
  return c < 3 ? (fine.codeAt(c, q) & codeOpen) != 0 : fine.isPore(q[0], q[1], q[2]);
}

// Calls body(row of component c, y, z) for every row of every component.
template <class Body>
void forComponentRows(const Exec& exec, const MacGrid& g, const char* label, const Body& body) {
  for (int c = 0; c < 4; ++c) {
    const int ey = c < 3 ? g.extent(c, 1) : g.n[1];
    kernels::forRows(exec, label, g.rows(c), g.size(c), KOKKOS_LAMBDA(std::size_t r) {
      body(c, Index(r), int(Index(r) % ey), int(Index(r) / ey));
    });
  }
}

Packing makePacking(const Exec& exec, const FineOperator& fine) {
  const MacGrid g = fine.grid;
  Packing p;
  Index rows = 0;
  for (int c = 0; c < 4; ++c) {
    p.rowBase[c] = rows;
    rows += g.rows(c);
  }
  p.offsets = Kokkos::View<Index*, Kokkos::HostSpace>("stokes::pack_offsets", std::size_t(rows + 1));
  const auto offsets = p.offsets;
  const Index base[4] = {p.rowBase[0], p.rowBase[1], p.rowBase[2], p.rowBase[3]};
  forComponentRows(exec, g, "pnm::stokes_pack_count", [=](int c, Index r, int y, int z) {
    Index count = 0;
    int q[3] = {0, y, z};
    for (q[0] = 0; q[0] < g.rowLength(c); ++q[0]) count += activeUnknown(fine, c, q) ? 1 : 0;
    offsets(base[c] + r) = count;
  });
  exec.fence();
  Index sum = 0;
  for (Index r = 0; r < rows; ++r) {
    const Index count = offsets(r);
    offsets(r) = sum;
    sum += count;
  }
  offsets(rows) = sum;
  p.total = sum;
  return p;
}

// Calls body(c, flat index in component c, packed index) for every active unknown.
template <class Body>
void forActive(const Exec& exec, const Packing& p, const FineOperator& fine, const char* label,
               const Body& body) {
  const MacGrid g = fine.grid;
  const auto offsets = p.offsets;
  const Index base[4] = {p.rowBase[0], p.rowBase[1], p.rowBase[2], p.rowBase[3]};
  forComponentRows(exec, g, label, [=](int c, Index r, int y, int z) {
    Index k = offsets(base[c] + r);
    int q[3] = {0, y, z};
    const Index first = r * g.rowLength(c);
    for (q[0] = 0; q[0] < g.rowLength(c); ++q[0])
      if (activeUnknown(fine, c, q)) body(c, first + q[0], k++);
  });
}

void pack(const Exec& exec, const Packing& p, const FineOperator& fine, const Fields<float>& full,
          const PackedView& out) {
  const Fields<float> f = full;
  forActive(exec, p, fine, "pnm::stokes_pack",
            [=](int c, Index at, Index k) { out(k) = f.c[c](at); });
}

// x += alpha * packed, on the full grid.
void unpackAdd(const Exec& exec, const Packing& p, const FineOperator& fine, const PackedView& in,
               double alpha, const Fields<double>& x) {
  const Fields<double> f = x;
  forActive(exec, p, fine, "pnm::stokes_unpack",
            [=](int c, Index at, Index k) { f.c[c](at) += alpha * double(in(k)); });
}

// Sums over packed vectors, in fixed chunks added up in order.
constexpr Index packedChunk = 8192;

double packedDot(const Exec& exec, const PackedView& x, const PackedView& y) {
  const Index n = Index(x.extent(0)), chunks = (n + packedChunk - 1) / packedChunk;
  Kokkos::View<double*, Kokkos::HostSpace> partial("stokes::packed_dot", std::size_t(chunks));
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
void packedUpdate(const Exec& exec, double beta, const PackedView& y, double alpha, const PackedView& x) {
  kernels::forEntries(exec, "pnm::stokes_packed_update", Index(y.extent(0)), KOKKOS_LAMBDA(std::size_t i) {
    y(i) = float(beta * double(y(i)) + alpha * (x.data() ? double(x(i)) : 0.0));
  });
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

// `fromZero`: x is 0, so the first residual is the right-hand side itself.
template <class Op>
void smooth(const Exec& exec, const Op& op, Level& level, int sweeps, bool fromZero = false) {
  for (int s = 0; s < sweeps; ++s)
    for (int colour = 0; colour < level.colours; ++colour) {
      const bool first = fromZero && s == 0 && colour == 0;
      if (!first) {
        kernels::residual(exec, op, level.x, level.rhs, level.tmp);
        exec.fence();
      }
      kernels::vanka(exec, op, first ? level.rhs : level.tmp, level.x, colour, level.colours,
                     vankaOmega);
      exec.fence();
    }
}

void vcycle(const Exec& exec, Hierarchy& h, std::size_t l);

template <class Op>
void vcycleAt(const Exec& exec, Hierarchy& h, std::size_t l, const Op& op) {
  Level& level = h.levels[l];
  zero(exec, level.grid, level.x);
  if (l + 1 == h.levels.size()) {
    smooth(exec, op, level, coarsestSweeps, true);
    return;
  }
  smooth(exec, op, level, preSweeps, true);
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
    if (l > 0) level.rhs = makeFields<float>("stokes::rhs", level.grid);
    level.tmp = makeFields<float>("stokes::tmp", level.grid);
  }
  report.levels = int(h.levels.size());

  // The solution in place, in double precision.
  Fields<double> x;
  double* out[4] = {solution.u, solution.v, solution.w, solution.p};
  for (int c = 0; c < 4; ++c) x.c[c] = Kokkos::View<double*, Kokkos::HostSpace>(out[c], std::size_t(g.size(c)));

  const int kept = std::clamp(s.keptDirections, 1, 15);
  const Packing packing = makePacking(exec, fine);
  std::vector<PackedView> dirs, images;
  for (int k = 0; k <= kept; ++k) {
    dirs.emplace_back(Kokkos::view_alloc(Kokkos::WithoutInitializing, "stokes::direction"), std::size_t(packing.total));
    images.emplace_back(Kokkos::view_alloc(Kokkos::WithoutInitializing, "stokes::image"), std::size_t(packing.total));
  }
  const Fields<float> r = makeFields<float>("stokes::residual", g);
  const PackedView packedResidual(Kokkos::view_alloc(Kokkos::WithoutInitializing, "stokes::packed_residual"),
                                  std::size_t(packing.total));
  h.levels[0].x = makeFields<float>("stokes::x", g);
  h.levels[0].rhs = r;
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

    // z = M r by one V-cycle and w = K z, packed; w orthonormalised against the kept
    // images and z with it.
    const int slot = it % (kept + 1);
    Level& top0 = h.levels[0];
    vcycle(exec, h, 0);
    pack(exec, packing, fine, top0.x, dirs[slot]);
    kernels::residual(exec, fine, top0.x, Fields<float>{}, top0.tmp, PartialView{}, true);
    exec.fence();
    pack(exec, packing, fine, top0.tmp, images[slot]);
    exec.fence();
    // Classical Gram-Schmidt against the kept images, which are orthonormal. When the new
    // image is nearly in their span, subtracting it would leave mostly rounding error
    // (they are single precision): the kept directions are dropped instead, a restart.
    const double before = packedDot(exec, images[slot], images[slot]);
    double beta[16] = {};
    double removed = 0.0;
    for (int k = 0; k <= kept; ++k) {
      if (k == slot || !valid[std::size_t(k)]) continue;
      beta[k] = packedDot(exec, images[slot], images[k]);
      removed += beta[k] * beta[k];
    }
    if (before - removed < 1e-4 * before) {
      std::fill(valid.begin(), valid.end(), false);
    } else {
      for (int k = 0; k <= kept; ++k) {
        if (k == slot || !valid[std::size_t(k)]) continue;
        packedUpdate(exec, 1.0, images[slot], -beta[k], images[k]);
        packedUpdate(exec, 1.0, dirs[slot], -beta[k], dirs[k]);
      }
      exec.fence();
    }
    const double norm = std::sqrt(packedDot(exec, images[slot], images[slot]));
    if (!(norm > 0.0)) break;
    packedUpdate(exec, 1.0 / norm, images[slot], 0.0, PackedView());
    packedUpdate(exec, 1.0 / norm, dirs[slot], 0.0, PackedView());
    exec.fence();
    pack(exec, packing, fine, r, packedResidual);
    exec.fence();
    const double alpha = packedDot(exec, packedResidual, images[slot]);
    unpackAdd(exec, packing, fine, dirs[slot], alpha, x);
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
