#pragma once
// The kernels of one multigrid level: residual, Vanka smoothing, restriction,
// prolongation and the Galerkin product that makes the next coarser operator.
//
// Every kernel gathers: a work item (one row of a field along x) writes only the entries of
// its own row and reads anything else, so no two work items write one entry and no result
// depends on the thread count. Sums over a whole field go through per-row partial sums,
// added up on the host in row order.

#include <Kokkos_Core.hpp>

#include <cstddef>

#include "stokes/mac_grid.hpp"
#include "stokes/operators.hpp"
#include "stokes/transfer.hpp"

namespace pnm::stokes {

using PartialView = Kokkos::View<double**, Kokkos::LayoutRight, Kokkos::HostSpace>;

struct Transfer {
  AxisMap axis[3];
  MacGrid fine, coarse;
};

// Calls body(q, weight) for every fine a-face q that coarse a-face Q prolongs into (the
// support of Q's column of the prolongation), with its weight.
template <class Body>
KOKKOS_INLINE_FUNCTION void forEachFineFace(const AxisMap m[3], int a, const int Q[3],
                                            const Body& body) {
  const int t1 = (a + 1) % 3, t2 = (a + 2) % 3;
  int normal[3];
  double weight[3];
  int count = 0;
  normal[count] = m[a].onFace(Q[a]);
  weight[count++] = 1.0;
  for (int side = -1; side <= 1; side += 2) {
    int i = normal[0] + side;
    if (m[a].inside(i)) {
      normal[count] = i;
      weight[count++] = 0.5;
    }
  }
  int q[3];
  for (int k = 0; k < count; ++k) {
    q[a] = normal[k];
    for (int j = 0; j < m[t1].cellCount(Q[t1]); ++j) {
      q[t1] = m[t1].firstCell(Q[t1]) + j;
      for (int l = 0; l < m[t2].cellCount(Q[t2]); ++l) {
        q[t2] = m[t2].firstCell(Q[t2]) + l;
        body(q, weight[k]);
      }
    }
  }
}

namespace kernels {

// Below this many entries a pass runs on the calling thread: on a coarse level the threads'
// start and barrier cost more than the work, and on a loaded machine far more. The kernels
// gather, so the result is the same either way.
inline constexpr Index serialEntries = 16384;

template <class Body>
void forRows(const Exec& exec, const char* label, Index rows, Index entries, const Body& body) {
  if (entries < serialEntries) {
    for (Index r = 0; r < rows; ++r) body(std::size_t(r));
  } else {
    Kokkos::parallel_for(label, rangePolicy(exec, std::size_t(rows)), body);
  }
}

// The same over single entries.
template <class Body>
void forEntries(const Exec& exec, const char* label, Index entries, const Body& body) {
  forRows(exec, label, entries, entries, body);
}

// out = rhs - K x, zero on inactive unknowns; `rhs` empty (no data) means the operator's own
// source. With `apply`, out = K x instead. With `partial` sized (rows, 4) also the per-row sums of out_u^2, rhs_u^2, out_p^2
// and (bw u)^2, rows numbered component after component.
template <class Op, class X, class Out>
void residual(const Exec& exec, const Op& op, const Fields<X>& x, const Fields<float>& rhs,
              const Fields<Out>& out, const PartialView& partial = {}, bool apply = false) {
  const MacGrid g = op.grid;
  const bool ownSource = rhs.c[0].data() == nullptr;
  const bool sums = partial.extent(0) > 0;
  Index base = 0;
  for (int a = 0; a < 3; ++a) {
    const auto xa = x.c[a];
    const auto xp = x.c[3];
    const auto ra = rhs.c[a];
    const auto oa = out.c[a];
    const Index first = base;
    forRows(exec, "pnm::stokes_residual_u", g.rows(a), g.size(a),
        KOKKOS_LAMBDA(std::size_t row) {
          const int ex = g.extent(a, 0), ey = g.extent(a, 1);
          int q[3] = {0, int(row % ey), int(row / ey)};
          double rr = 0.0, bb = 0.0, ff = 0.0;
          const MacGrid::RowFrame faces = g.rowFrame(a, q[1], q[2]);
          const MacGrid::RowFrame cells = g.rowFrame(3, q[1], q[2]);
          const int ux = a == 0, uy = a == 1, uz = a == 2;
          Row r;
          for (q[0] = 0; q[0] < ex; ++q[0]) {
            const Index f = faces.base[1][1] + q[0];
            op.row(a, q, r);
            if (r.coef[0] == 0.0) {
              oa(f) = Out(0);
              continue;
            }
            const double src = apply ? 0.0 : ownSource ? op.source(a, q) : double(ra(f));
            double ax = r.coef[0] * double(xa(f));
            for (const int s : Op::offSlots) {
              if (r.coef[s] == 0.0) continue;
              const SlotOffset o = slotOffset(s);
              int d[3];
              d[a] = o.n;
              d[(a + 1) % 3] = o.t1;
              d[(a + 2) % 3] = o.t2;
              ax += r.coef[s] * double(xa(faces.at(q[0], d[0], d[1], d[2])));
            }
            const Index hi = cells.at(q[0], 0, 0, 0), lo = cells.at(q[0], -ux, -uy, -uz);
            const double w = op.weight(a, q);
            const double grad = w * ((hi >= 0 ? double(xp(hi)) : 0.0) -
                                     (lo >= 0 ? double(xp(lo)) : 0.0));
            const double res = src - ax - grad;
            oa(f) = Out(apply ? -res : res);
            rr += res * res;
            bb += src * src;
            const double flux = w * double(xa(f));
            ff += flux * flux;
          }
          if (sums) {
            partial(first + row, 0) = rr;
            partial(first + row, 1) = bb;
            partial(first + row, 2) = 0.0;
            partial(first + row, 3) = ff;
          }
        });
    base += g.rows(a);
  }
  const auto xu = x.c[0], xv = x.c[1], xw = x.c[2];
  const auto rp = rhs.c[3];
  const auto op3 = out.c[3];
  const Index first = base;
  forRows(exec, "pnm::stokes_residual_p", g.rows(3), g.size(3),
      KOKKOS_LAMBDA(std::size_t row) {
        const int y = int(row % g.n[1]), z = int(row / g.n[1]);
        double pp = 0.0;
        for (int x0 = 0; x0 < g.n[0]; ++x0) {
          const Index c = g.cellIndex(x0, y, z);
          if (!op.active(x0, y, z)) {
            op3(c) = Out(0);
            continue;
          }
          double div = 0.0;
          for (int a = 0; a < 3; ++a) {
            const auto& xa = a == 0 ? xu : a == 1 ? xv : xw;
            int lo[3] = {x0, y, z}, hi[3] = {x0, y, z};
            if (g.periodic[a]) hi[a] = GridGeo::wrap(hi[a] + 1, g.n[a]);
            else hi[a] += 1;
            div += op.weight(a, hi) * double(xa(g.faceIndex(a, hi))) -
                   op.weight(a, lo) * double(xa(g.faceIndex(a, lo)));
          }
          const double res = (ownSource || apply ? 0.0 : double(rp(c))) + div;
          op3(c) = Out(apply ? -res : res);
          pp += res * res;
        }
        if (sums) {
          partial(first + row, 0) = 0.0;
          partial(first + row, 1) = 0.0;
          partial(first + row, 2) = pp;
          partial(first + row, 3) = 0.0;
        }
      });
}

// The colour of a cell for the Vanka sweeps: cells that share a face never share a colour.
// Two colours by the parity of x + y + z; four on a grid with an odd periodic extent, where
// the last cell along such an axis counts 2 instead of its parity.
KOKKOS_INLINE_FUNCTION int cellColour(const MacGrid& g, int x, int y, int z, int colours) {
  const int c[3] = {x, y, z};
  int sum = 0;
  for (int a = 0; a < 3; ++a) {
    const bool odd = g.periodic[a] && (g.n[a] & 1) && g.n[a] > 1;
    sum += (odd && c[a] == g.n[a] - 1) ? 2 : (c[a] & 1);
  }
  return sum % colours;
}

inline int colourCount(const MacGrid& g) {
  for (int a = 0; a < 3; ++a)
    if (g.periodic[a] && (g.n[a] & 1) && g.n[a] > 1) return 4;
  return 2;
}

// One Vanka pass over the cells of one colour: each active cell solves its own small
// saddle-point problem (its pressure and its up to six faces, the viscous block by its
// diagonal) for the residual `res` and adds omega times the correction to x. Two cells of
// one colour share no face, so each entry has one writer.
template <class Op>
void vanka(const Exec& exec, const Op& op, const Fields<float>& res, const Fields<float>& x,
           int colour, int colours, double omega) {
  const MacGrid g = op.grid;
  const auto r0 = res.c[0], r1 = res.c[1], r2 = res.c[2], r3 = res.c[3];
  const auto x0v = x.c[0], x1v = x.c[1], x2v = x.c[2], x3v = x.c[3];
  forRows(exec, "pnm::stokes_vanka", g.rows(3), g.size(3),
      KOKKOS_LAMBDA(std::size_t row) {
        const int y = int(row % g.n[1]), z = int(row / g.n[1]);
        for (int x0 = 0; x0 < g.n[0]; ++x0) {
          if (cellColour(g, x0, y, z, colours) != colour || !op.active(x0, y, z)) continue;
          Index at[6];
          double d[6], b[6], rf[6];
          int count = 0;
          double S = 0.0, T = 0.0;
          for (int a = 0; a < 3; ++a) {
            const auto& ra = a == 0 ? r0 : a == 1 ? r1 : r2;
            const bool single = g.periodic[a] && g.n[a] == 1;  // the cell's two faces are one
            for (int side = 0; side < (single ? 1 : 2); ++side) {
              int q[3] = {x0, y, z};
              if (side == 1) q[a] = g.periodic[a] ? GridGeo::wrap(q[a] + 1, g.n[a]) : q[a] + 1;
              const double diag = op.diagonal(a, q);
              if (diag <= 0.0) continue;
              const double w = single ? 0.0 : op.weight(a, q);
              at[count] = g.faceIndex(a, q) * 3 + a;
              d[count] = diag;
              b[count] = side == 1 ? w : -w;
              rf[count] = ra(g.faceIndex(a, q));
              S += b[count] * b[count] / d[count];
              T += b[count] * rf[count] / d[count];
              ++count;
            }
          }
          const Index c = g.cellIndex(x0, y, z);
          const double dp = S > 0.0 ? -(double(r3(c)) + T) / S : 0.0;
          for (int k = 0; k < count; ++k) {
            const int a = int(at[k] % 3);
            const Index f = at[k] / 3;
            const auto& xa = a == 0 ? x0v : a == 1 ? x1v : x2v;
            xa(f) += float(omega * (rf[k] + b[k] * dp) / d[k]);
          }
          x3v(c) += float(omega * dp);
        }
      });
}

// coarse = P^T fine, component by component.
template <class CoarseOp>
void restrictResidual(const Exec& exec, const Transfer& tr, const CoarseOp& coarseOp,
                      const Fields<float>& fine, const Fields<float>& coarse) {
  const MacGrid fg = tr.fine, cg = tr.coarse;
  for (int a = 0; a < 3; ++a) {
    const auto fa = fine.c[a];
    const auto ca = coarse.c[a];
    const AxisMap m[3] = {tr.axis[0], tr.axis[1], tr.axis[2]};
    forRows(exec, "pnm::stokes_restrict_u", cg.rows(a), cg.size(a),
        KOKKOS_LAMBDA(std::size_t row) {
          const int ex = cg.extent(a, 0), ey = cg.extent(a, 1);
          int Q[3] = {0, int(row % ey), int(row / ey)};
          for (Q[0] = 0; Q[0] < ex; ++Q[0]) {
            const Index F = cg.faceIndex(a, Q);
            if (coarseOp.diagonal(a, Q) == 0.0) {
              ca(F) = 0.0f;
              continue;
            }
            double sum = 0.0;
            forEachFineFace(m, a, Q, [&](const int q[3], double w) {
              sum += w * double(fa(fg.faceIndex(a, q)));
            });
            ca(F) = float(sum);
          }
        });
  }
  const auto fp = fine.c[3];
  const auto cp = coarse.c[3];
  const AxisMap m[3] = {tr.axis[0], tr.axis[1], tr.axis[2]};
  forRows(exec, "pnm::stokes_restrict_p", cg.rows(3), cg.size(3),
      KOKKOS_LAMBDA(std::size_t row) {
        const int Y = int(row % cg.n[1]), Z = int(row / cg.n[1]);
        for (int X = 0; X < cg.n[0]; ++X) {
          double sum = 0.0;
          for (int k = 0; k < m[2].cellCount(Z); ++k)
            for (int j = 0; j < m[1].cellCount(Y); ++j)
              for (int i = 0; i < m[0].cellCount(X); ++i)
                sum += double(fp(fg.cellIndex(m[0].firstCell(X) + i, m[1].firstCell(Y) + j,
                                              m[2].firstCell(Z) + k)));
          cp(cg.cellIndex(X, Y, Z)) = float(sum);
        }
      });
}

// fine += P coarse on the active fine unknowns.
template <class FineOp>
void prolongAdd(const Exec& exec, const Transfer& tr, const FineOp& fineOp,
                const Fields<float>& coarse, const Fields<float>& fine) {
  const MacGrid fg = tr.fine, cg = tr.coarse;
  const AxisMap m[3] = {tr.axis[0], tr.axis[1], tr.axis[2]};
  for (int a = 0; a < 3; ++a) {
    const auto fa = fine.c[a];
    const auto ca = coarse.c[a];
    forRows(exec, "pnm::stokes_prolong_u", fg.rows(a), fg.size(a),
        KOKKOS_LAMBDA(std::size_t row) {
          const int ex = fg.extent(a, 0), ey = fg.extent(a, 1);
          int q[3] = {0, int(row % ey), int(row / ey)};
          const int t1 = (a + 1) % 3, t2 = (a + 2) % 3;
          for (q[0] = 0; q[0] < ex; ++q[0]) {
            if (fineOp.diagonal(a, q) == 0.0) continue;
            int I0 = 0, I1 = 0;
            const int count = m[a].parents(q[a], I0, I1);
            int Q[3];
            Q[t1] = m[t1].parentCell(q[t1]);
            Q[t2] = m[t2].parentCell(q[t2]);
            Q[a] = I0;
            double v = double(ca(cg.faceIndex(a, Q)));
            if (count == 2) {
              Q[a] = I1;
              v = 0.5 * (v + double(ca(cg.faceIndex(a, Q))));
            }
            fa(fg.faceIndex(a, q)) += float(v);
          }
        });
  }
  const auto fp = fine.c[3];
  const auto cp = coarse.c[3];
  forRows(exec, "pnm::stokes_prolong_p", fg.rows(3), fg.size(3),
      KOKKOS_LAMBDA(std::size_t row) {
        const int y = int(row % fg.n[1]), z = int(row / fg.n[1]);
        for (int x0 = 0; x0 < fg.n[0]; ++x0) {
          if (!fineOp.active(x0, y, z)) continue;
          fp(fg.cellIndex(x0, y, z)) +=
              cp(cg.cellIndex(m[0].parentCell(x0), m[1].parentCell(y), m[2].parentCell(z)));
        }
      });
}

// The coarse operator P^T K P: its velocity stencils, divergence weights and active cells.
template <class FineOp>
void galerkin(const Exec& exec, const Transfer& tr, const FineOp& fineOp,
              const StoredOperator& coarse) {
  const MacGrid fg = tr.fine, cg = tr.coarse;
  const AxisMap m[3] = {tr.axis[0], tr.axis[1], tr.axis[2]};
  for (int a = 0; a < 3; ++a) {
    const auto st = coarse.stencil[a];
    const auto bw = coarse.bw[a];
    forRows(exec, "pnm::stokes_galerkin", cg.rows(a), cg.size(a),
        KOKKOS_LAMBDA(std::size_t row) {
          const int ex = cg.extent(a, 0), ey = cg.extent(a, 1);
          int Q[3] = {0, int(row % ey), int(row / ey)};
          const int t1 = (a + 1) % 3, t2 = (a + 2) % 3;
          Row r;
          for (Q[0] = 0; Q[0] < ex; ++Q[0]) {
            double acc[stencilSize] = {};
            double weightSum = 0.0;
            int nb[3];
            forEachFineFace(m, a, Q, [&](const int q[3], double w1) {
              fineOp.row(a, q, r);
              if (r.coef[0] == 0.0) return;
              if (q[a] == m[a].onFace(Q[a])) weightSum += fineOp.weight(a, q);
              for (int k2 = -1; k2 < int(sizeof(FineOp::offSlots) / sizeof(int)); ++k2) {
                const int s = k2 < 0 ? 0 : FineOp::offSlots[k2];
                if (r.coef[s] == 0.0) continue;
                fg.neighbour(a, q, s, nb);
                int I0 = 0, I1 = 0;
                const int parents = m[a].parents(nb[a], I0, I1);
                const int d1 = m[t1].offset(m[t1].parentCell(nb[t1]) - Q[t1]);
                const int d2 = m[t2].offset(m[t2].parentCell(nb[t2]) - Q[t2]);
                const double w = w1 * r.coef[s] * (parents == 2 ? 0.5 : 1.0);
                for (int p = 0; p < parents; ++p) {
                  const int dn = m[a].offset((p == 0 ? I0 : I1) - Q[a]);
                  const int slot = slotOf(dn, d1, d2);
                  if (dn != 2 && d1 != 2 && d2 != 2 && slot >= 0) acc[slot] += w;
                }
              }
            });
            const Index F = cg.faceIndex(a, Q);
            for (int s = 0; s < stencilSize; ++s) st(F, s) = float(acc[s]);
            bw(F) = float(weightSum);
          }
        });
  }
}

// The active cells of the coarse level: those holding an active fine cell.
template <class FineOp>
void coarseCells(const Exec& exec, const Transfer& tr, const FineOp& fineOp,
                 const Kokkos::View<std::uint8_t*, Kokkos::HostSpace>& active) {
  const MacGrid cg = tr.coarse;
  const AxisMap m[3] = {tr.axis[0], tr.axis[1], tr.axis[2]};
  forRows(exec, "pnm::stokes_coarse_cells", cg.rows(3), cg.size(3),
      KOKKOS_LAMBDA(std::size_t row) {
        const int Y = int(row % cg.n[1]), Z = int(row / cg.n[1]);
        for (int X = 0; X < cg.n[0]; ++X) {
          bool any = false;
          for (int k = 0; k < m[2].cellCount(Z); ++k)
            for (int j = 0; j < m[1].cellCount(Y); ++j)
              for (int i = 0; i < m[0].cellCount(X); ++i)
                any = any || fineOp.active(m[0].firstCell(X) + i, m[1].firstCell(Y) + j,
                                           m[2].firstCell(Z) + k);
          active(cg.cellIndex(X, Y, Z)) = any ? 1 : 0;
        }
      });
}

}  // namespace kernels
}  // namespace pnm::stokes
