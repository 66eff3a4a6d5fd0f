#pragma once
// The kernels of one multigrid level over its packed vectors (stokes/cell_map.hpp):
// multiplicative Vanka smoothing, residual, restriction, prolongation, the Galerkin product
// that makes the next coarser operator, and the numbering of the coarser level's cells.
//
// Every kernel but the smoother gathers: a work item (one row of cells along x) writes only
// the entries of its own cells and reads anything else, so no two work items write one
// entry. The smoother visits the rows of one colour at a time, which neither write what
// another reads nor write the same entry, and the cells of a row in order. So no result
// depends on the thread count.

#include <Kokkos_Core.hpp>

#include <cstddef>
#include <cstdint>

#include "stokes/cell_map.hpp"
#include "stokes/mac_grid.hpp"
#include "stokes/operators.hpp"
#include "stokes/transfer.hpp"

namespace pnm::stokes::kernels {

// Below this many entries a pass runs on the calling thread: on a coarse level the threads'
// start and barrier cost more than the work, and on a loaded machine far more. The kernels
// give the same result either way.
inline constexpr Index serialEntries = 16384;

template <class Body>
void forRows(const Exec& exec, const char* label, Index rows, Index entries, const Body& body) {
  if (entries < serialEntries) {
    for (Index r = 0; r < rows; ++r) body(std::size_t(r));
  } else {
    Kokkos::parallel_for(label, rangePolicy(exec, std::size_t(rows)), body);
  }
}

// The cells an operator's kernels read around cell x of a frame's row: the first Count of
// its reach.
template <class Op, std::size_t... I>
KOKKOS_FORCEINLINE_FUNCTION void gatherReach(const CellMap::Frame& f, int x, std::int32_t absent,
                                             CellMap::Neighbourhood& nb, std::index_sequence<I...>) {
  (nb.template fill<Op::reach[I][0], Op::reach[I][1], Op::reach[I][2]>(f, x, absent), ...);
}

template <class Op, std::size_t Count>
KOKKOS_FORCEINLINE_FUNCTION void gather(const CellMap& map, const CellMap::Frame& f, int x,
                                        CellMap::Neighbourhood& nb) {
  gatherReach<Op>(f, x, std::int32_t(map.count), nb, std::make_index_sequence<Count>());
}

// Numbers the flagged cells of a map (number holds 1 for a cell to number, 0 otherwise) in
// index order, -1 for the others; sets map.count.
inline void numberCells(const Exec& exec, CellMap& map) {
  const auto number = map.number;
  const int ex = map.ext[0];
  const Index rows = map.rows();
  Kokkos::View<Index*, Kokkos::HostSpace> offsets("stokes::row_offsets", std::size_t(rows));
  forRows(exec, "pnm::stokes_count_cells", rows, map.cells(), KOKKOS_LAMBDA(std::size_t r) {
    Index count = 0;
    for (int x = 0; x < ex; ++x) count += number(Index(r) * ex + x);
    offsets(r) = count;
  });
  exec.fence();
  Index sum = 0;
  for (Index r = 0; r < rows; ++r) {
    const Index count = offsets(r);
    offsets(r) = sum;
    sum += count;
  }
  if (sum > Index(INT32_MAX)) throw std::length_error("too many cells for the Stokes solver");
  map.count = sum;
  forRows(exec, "pnm::stokes_number_cells", rows, map.cells(), KOKKOS_LAMBDA(std::size_t r) {
    Index k = offsets(r);
    for (int x = 0; x < ex; ++x) {
      const Index i = Index(r) * ex + x;
      number(i) = number(i) != 0 ? std::int32_t(k++) : -1;
    }
  });
  exec.fence();
}

// What a cell's Vanka step collects about its faces: per axis A, entries 2A (the -A face,
// the cell's own) and 2A + 1 (the +A face, owned by the next cell). Single precision, as
// the vectors of the cycle are.
struct VankaLocal {
  std::int32_t owner[6];
  float res[6], b[6];
  bool active[6];
  float inverse[3][3];  // per axis: the 2 x 2 inverse of its viscous block, 00, 01, 11
  float S = 0.0f, T = 0.0f, div = 0.0f;
};

template <int A, class Op, class Values>
KOKKOS_FORCEINLINE_FUNCTION void vankaAxis(const Op& op, const int q0[3], std::int32_t k,
                                           const CellMap::Neighbourhood& nb, const Values& value,
                                           const VectorView& rhs, VankaLocal& c) {
  const MacGrid& g = op.map.grid;
  const bool single = g.periodic[A] && g.n[A] == 1;  // the cell's two faces are one
  const int m = 2 * A, p = 2 * A + 1;
  c.owner[m] = k;
  c.owner[p] = nb.template at<unit<A, 0>, unit<A, 1>, unit<A, 2>>();
  float dm = float(op.diagonal(c.owner[m], A));
  float dp = single ? 0.0f : float(op.diagonal(c.owner[p], A));
  c.active[m] = dm > 0.0f;
  c.active[p] = dp > 0.0f;
  float rm = 0.0f, rp = 0.0f, bm = 0.0f, bp = 0.0f;
  int q[3] = {q0[0], q0[1], q0[2]};
  if (c.active[m]) {
    rm = op.template faceResidual<A, 0>(q0, k, rhs(4 * Index(k) + A), value);
    dm -= float(op.selfCoupling(A, q));
    bm = single ? 0.0f : -float(op.weight(k, A));
    c.div += bm * value.template at<0, 0, 0, A>();
  }
  if (c.active[p]) {
    rp = op.template faceResidual<A, 1>(q0, c.owner[p], rhs(4 * Index(c.owner[p]) + A), value);
    q[A] = g.periodic[A] ? GridGeo::wrap(q[A] + 1, g.n[A]) : q[A] + 1;
    dp -= float(op.selfCoupling(A, q));
    bp = float(op.weight(c.owner[p], A));
    c.div += bp * value.template at<unit<A, 0>, unit<A, 1>, unit<A, 2>, A>();
  }
  c.res[m] = rm;
  c.res[p] = rp;
  c.b[m] = bm;
  c.b[p] = bp;
  // The inverse of the axis's 2 x 2 viscous block, or of what is left of it.
  const float coupling = (c.active[m] && c.active[p]) ? float(op.alongCoupling(k, A)) : 0.0f;
  const float det = dm * dp - coupling * coupling;
  float* inv = c.inverse[A];
  if (c.active[m] && c.active[p] && det > 1e-3f * dm * dp) {
    inv[0] = dp / det;
    inv[1] = -coupling / det;
    inv[2] = dm / det;
  } else {
    inv[0] = c.active[m] ? 1.0f / dm : 0.0f;
    inv[1] = 0.0f;
    inv[2] = c.active[p] ? 1.0f / dp : 0.0f;
  }
  const float ibm = inv[0] * bm + inv[1] * bp, ibp = inv[1] * bm + inv[2] * bp;
  c.S += bm * ibm + bp * ibp;
  c.T += ibm * rm + ibp * rp;
}

// One multiplicative Vanka sweep: the cells that have a pressure, row colour by row colour,
// each solving its own saddle-point problem (its pressure and its up to six faces, the
// viscous block of each axis's two faces exactly) for the residual it computes from the
// current values, and adding omega times the correction.
template <class Op>
void vanka(const Exec& exec, const Op& op, const RowColours& colours, const VectorView& rhs,
           const VectorView& xv, double omega) {
  const CellMap map = op.map;
  const MacGrid g = map.grid;
  const auto rows = colours.rows;
  const bool parallel = g.cells() >= serialEntries;
  const float w = float(omega);
  for (int colour = 0; colour < CellMap::colours; ++colour) {
    const Index first = colours.start[std::size_t(colour)];
    const Index count = colours.start[std::size_t(colour) + 1] - first;
    if (count == 0) continue;
    forRows(exec, "pnm::stokes_vanka", count, parallel ? serialEntries : 0, KOKKOS_LAMBDA(std::size_t i) {
      const int row = rows(first + Index(i));
      const int y = row % g.n[1], z = row / g.n[1];
      const CellMap::Frame f = map.frame(y, z);
      CellMap::Neighbourhood nb;
      for (int x0 = 0; x0 < g.n[0]; ++x0) {
        const std::int32_t k = f.at(x0, 0, 0, 0);
        if (k < 0 || !op.hasPressure(k)) continue;
        gather<Op, sizeof(Op::reach) / sizeof(Op::reach[0])>(map, f, x0, nb);
        const NeighbourValues<float> value{nb, xv};
        const int q0[3] = {x0, y, z};
        VankaLocal c;
        vankaAxis<0>(op, q0, k, nb, value, rhs, c);
        vankaAxis<1>(op, q0, k, nb, value, rhs, c);
        vankaAxis<2>(op, q0, k, nb, value, rhs, c);
        const Index cell = 4 * Index(k) + 3;
        const float dpress = c.S > 0.0f ? -(rhs(cell) + c.div + c.T) / c.S : 0.0f;
        for (int a = 0; a < 3; ++a) {
          const int m = 2 * a, p = 2 * a + 1;
          const float um = c.res[m] + c.b[m] * dpress, up = c.res[p] + c.b[p] * dpress;
          const float* inv = c.inverse[a];
          if (c.active[m]) xv(4 * Index(c.owner[m]) + a) += w * (inv[0] * um + inv[1] * up);
          if (c.active[p]) xv(4 * Index(c.owner[p]) + a) += w * (inv[1] * um + inv[2] * up);
        }
        xv(cell) += w * dpress;
      }
    });
    if (parallel) exec.fence();
  }
}

template <int A, class Op, class Values>
KOKKOS_FORCEINLINE_FUNCTION float faceAndFlux(const Op& op, const int q0[3], std::int32_t k,
                                              const CellMap::Neighbourhood& nb,
                                              const Values& value, float rhs, float& div) {
  const std::int32_t next = nb.template at<unit<A, 0>, unit<A, 1>, unit<A, 2>>();
  div += float(op.weight(next, A)) * value.template at<unit<A, 0>, unit<A, 1>, unit<A, 2>, A>() -
         float(op.weight(k, A)) * value.template at<0, 0, 0, A>();
  return op.diagonal(k, A) > 0.0 ? op.template faceResidual<A, 0>(q0, k, rhs, value) : 0.0f;
}

// out = rhs - K x, 0 on the unknowns that do not exist; with `apply`, out = K x (rhs is
// not read).
template <class Op>
void residual(const Exec& exec, const Op& op, const VectorView& xv, const VectorView& rhs,
              const VectorView& out, bool apply = false) {
  const CellMap map = op.map;
  const int ex = map.ext[0], ey = map.ext[1];
  forRows(exec, "pnm::stokes_residual", map.rows(), 4 * map.count, KOKKOS_LAMBDA(std::size_t r) {
    const int y = int(Index(r) % ey), z = int(Index(r) / ey);
    const CellMap::Frame f = map.frame(y, z);
    CellMap::Neighbourhood nb;
    for (int x0 = 0; x0 < ex; ++x0) {
      const std::int32_t k = f.at(x0, 0, 0, 0);
      if (k < 0) continue;
      gather<Op, Op::residualReach>(map, f, x0, nb);
      const NeighbourValues<float> value{nb, xv};
      const int q0[3] = {x0, y, z};
      const Index at = 4 * Index(k);
      float div = 0.0f;
      const float r0 = faceAndFlux<0>(op, q0, k, nb, value, apply ? 0.0f : rhs(at), div);
      const float r1 = faceAndFlux<1>(op, q0, k, nb, value, apply ? 0.0f : rhs(at + 1), div);
      const float r2 = faceAndFlux<2>(op, q0, k, nb, value, apply ? 0.0f : rhs(at + 2), div);
      const float sign = apply ? -1.0f : 1.0f;
      out(at) = sign * r0;
      out(at + 1) = sign * r1;
      out(at + 2) = sign * r2;
      out(at + 3) = op.hasPressure(k) ? (apply ? -div : rhs(at + 3) + div) : 0.0f;
    }
  });
}

// The fine cells of one coarse cell, as offsets from its first fine cell: count[a] of them
// along each axis, and along a the faces the coarse face gathers from: the one on it (offset
// 0, weight 1) and those inside a coarse cell just before and after it (offsets -1 and +1,
// weight 1/2) where they exist.
struct Children {
  int first[3], count[3];
  float before[3], after[3];  // weights of the faces at offsets -1 and +1 (0: none)

  KOKKOS_FORCEINLINE_FUNCTION Children(const AxisMap m[3], const int Q[3]) {
    for (int a = 0; a < 3; ++a) {
      m[a].children(Q[a], first[a], count[a]);
      int i = m[a].onFace(Q[a]) - 1;
      before[a] = m[a].inside(i) ? 0.5f : 0.0f;
      i = m[a].onFace(Q[a]) + 1;
      after[a] = m[a].inside(i) ? 0.5f : 0.0f;
    }
  }
};

// coarse = R fine: each coarse unknown gathers the fine unknowns its prolongation reaches.
// A work item is a row of coarse cells; the fine cells are read through a frame at the
// row's first fine row, which wraps and cuts as the fine grid does.
template <class CoarseOp>
void restrictResidual(const Exec& exec, const Transfer& tr, const CoarseOp& coarseOp,
                      const VectorView& fine, const VectorView& coarse) {
  const CellMap fm = tr.fine, cm = tr.coarse;
  const AxisMap m[3] = {tr.axis[0], tr.axis[1], tr.axis[2]};
  forRows(exec, "pnm::stokes_restrict", cm.rows(), 4 * cm.count, KOKKOS_LAMBDA(std::size_t r) {
    const int Y = int(Index(r) % cm.ext[1]), Z = int(Index(r) / cm.ext[1]);
    int first[3], count[3];
    m[1].children(Y, first[1], count[1]);
    m[2].children(Z, first[2], count[2]);
    const CellMap::Frame f = fm.frame(first[1], first[2]);
    for (int X = 0; X < cm.ext[0]; ++X) {
      const std::int32_t K = cm.number(cm.cellIndex(X, Y, Z));
      if (K < 0) continue;
      const int Q[3] = {X, Y, Z};
      const Children c(m, Q);
      const int x0 = c.first[0];
      const auto value = [&](int dx, int dy, int dz, int slot) {
        const std::int32_t j = f.at(x0, dx, dy, dz);
        return j < 0 ? 0.0f : fine(4 * Index(j) + slot);
      };
      for (int a = 0; a < 3; ++a) {
        const int t1 = (a + 1) % 3, t2 = (a + 2) % 3;
        float sum = 0.0f;
        if (coarseOp.diagonal(K, a) > 0.0)
          for (int i = 0; i < c.count[t1]; ++i)
            for (int j = 0; j < c.count[t2]; ++j) {
              int d[3];
              d[t1] = i;
              d[t2] = j;
              d[a] = 0;
              sum += value(d[0], d[1], d[2], a);
              if (c.before[a] > 0.0f) {
                d[a] = -1;
                sum += c.before[a] * value(d[0], d[1], d[2], a);
              }
              if (c.after[a] > 0.0f) {
                d[a] = 1;
                sum += c.after[a] * value(d[0], d[1], d[2], a);
              }
            }
        coarse(4 * Index(K) + a) = sum;
      }
      float sum = 0.0f;
      if (coarseOp.hasPressure(K))
        for (int k = 0; k < c.count[2]; ++k)
          for (int j = 0; j < c.count[1]; ++j)
            for (int i = 0; i < c.count[0]; ++i) sum += value(i, j, k, 3);
      coarse(4 * Index(K) + 3) = sum;
    }
  });
}

// fine += P coarse on the fine unknowns that exist. A work item is a row of coarse cells and
// writes the fine cells they hold, each of which has one coarse cell.
template <class FineOp>
void prolongAdd(const Exec& exec, const Transfer& tr, const FineOp& fineOp,
                const VectorView& coarse, const VectorView& fine) {
  const CellMap fm = tr.fine, cm = tr.coarse;
  const AxisMap m[3] = {tr.axis[0], tr.axis[1], tr.axis[2]};
  const std::int32_t absent = std::int32_t(cm.count);
  forRows(exec, "pnm::stokes_prolong", cm.rows(), 4 * fm.count, KOKKOS_LAMBDA(std::size_t r) {
    const int Y = int(Index(r) % cm.ext[1]), Z = int(Index(r) / cm.ext[1]);
    const CellMap::Frame cf = cm.frame(Y, Z);
    for (int X = 0; X < cm.ext[0]; ++X) {
      const std::int32_t K = cf.at(X, 0, 0, 0);
      if (K < 0) continue;
      const int Q[3] = {X, Y, Z};
      const Children c(m, Q);
      // The coarse cells after K along each axis, for the fine faces inside K.
      std::int32_t next[3] = {cf.at(X, 1, 0, 0), cf.at(X, 0, 1, 0), cf.at(X, 0, 0, 1)};
      float own[4], mean[3];
      for (int a = 0; a < 4; ++a) own[a] = coarse(4 * Index(K) + a);
      for (int a = 0; a < 3; ++a)
        mean[a] = 0.5f * (own[a] + coarse(4 * Index(next[a] < 0 ? absent : next[a]) + a));
      for (int k = 0; k < c.count[2]; ++k)
        for (int j = 0; j < c.count[1]; ++j)
          for (int i = 0; i < c.count[0]; ++i) {
            const int q[3] = {c.first[0] + i, c.first[1] + j, c.first[2] + k};
            const std::int32_t n = fm.number(fm.cellIndex(q[0], q[1], q[2]));
            if (n < 0) continue;
            const int d[3] = {i, j, k};
            for (int a = 0; a < 3; ++a)
              if (fineOp.diagonal(n, a) > 0.0) fine(4 * Index(n) + a) += d[a] == 1 ? mean[a] : own[a];
            if (fineOp.hasPressure(n)) fine(4 * Index(n) + 3) += own[3];
          }
    }
  });
}

// Flags the coarse cells to number: those whose own fine cells, or the fine cells of the
// coarse cell before them along any axis, are numbered (a coarse face gathers fine faces
// from the cells on both of its sides). Then numbers them.
inline void coarseCells(const Exec& exec, const Transfer& tr, CellMap& coarse) {
  const CellMap fm = tr.fine, cm = coarse;
  const AxisMap m[3] = {tr.axis[0], tr.axis[1], tr.axis[2]};
  const auto number = cm.number;
  forRows(exec, "pnm::stokes_coarse_cells", cm.rows(), cm.cells(), KOKKOS_LAMBDA(std::size_t r) {
    const int Y = int(Index(r) % cm.ext[1]), Z = int(Index(r) / cm.ext[1]);
    for (int X = 0; X < cm.ext[0]; ++X) {
      bool any = false;
      for (int back = 0; back < 4 && !any; ++back) {
        int Q[3] = {X, Y, Z};
        if (back > 0) {
          const int a = back - 1;
          Q[a] -= 1;
          if (cm.grid.periodic[a]) Q[a] = GridGeo::wrap(Q[a], cm.grid.n[a]);
          else if (Q[a] < 0) continue;
        }
        int first[3], count[3];
        for (int a = 0; a < 3; ++a) m[a].children(Q[a], first[a], count[a]);
        for (int k = 0; k < count[2] && !any; ++k)
          for (int j = 0; j < count[1] && !any; ++j)
            for (int i = 0; i < count[0] && !any; ++i) {
              const int q[3] = {first[0] + i, first[1] + j, first[2] + k};
              any = fm.at(q) >= 0;
            }
      }
      number(cm.cellIndex(X, Y, Z)) = any ? 1 : 0;
    }
  });
  exec.fence();
  numberCells(exec, coarse);
}

// The coarse operator P^T K P: its velocity stencils, divergence weights and the cells
// that have a pressure (those holding a fine cell that has one).
template <class FineOp>
void galerkin(const Exec& exec, const Transfer& tr, const FineOp& fineOp,
              const StoredOperator& coarse) {
  const MacGrid fg = tr.fine.grid;
  const CellMap cm = tr.coarse;
  const AxisMap m[3] = {tr.axis[0], tr.axis[1], tr.axis[2]};
  const auto st = coarse.stencil;
  const auto bw = coarse.bw;
  const auto pressure = coarse.pressure;
  forRows(exec, "pnm::stokes_galerkin", cm.rows(), cm.cells(), KOKKOS_LAMBDA(std::size_t r) {
    const int Y = int(Index(r) % cm.ext[1]), Z = int(Index(r) / cm.ext[1]);
    Row row;
    for (int X = 0; X < cm.ext[0]; ++X) {
      const std::int32_t K = cm.number(cm.cellIndex(X, Y, Z));
      if (K < 0) continue;
      const int Q[3] = {X, Y, Z};
      for (int a = 0; a < 3; ++a) {
        const int t1 = (a + 1) % 3, t2 = (a + 2) % 3;
        double acc[stencilSize] = {};
        double weightSum = 0.0;
        int nb[3];
        forEachFineFace(m, a, Q, [&](const int q[3], double w1) {
          fineOp.row(a, q, row);
          if (row.coef[0] == 0.0) return;
          if (q[a] == m[a].onFace(Q[a])) weightSum += fineOp.faceWeight(a, q);
          for (int k2 = -1; k2 < int(sizeof(FineOp::offSlots) / sizeof(int)); ++k2) {
            const int s = k2 < 0 ? 0 : FineOp::offSlots[k2];
            if (row.coef[s] == 0.0) continue;
            fg.neighbour(a, q, s, nb);
            int I0 = 0, I1 = 0;
            const int parents = m[a].parents(nb[a], I0, I1);
            const int d1 = m[t1].offset(m[t1].parentCell(nb[t1]) - Q[t1]);
            const int d2 = m[t2].offset(m[t2].parentCell(nb[t2]) - Q[t2]);
            const double w = w1 * row.coef[s] * (parents == 2 ? 0.5 : 1.0);
            for (int p = 0; p < parents; ++p) {
              const int dn = m[a].offset((p == 0 ? I0 : I1) - Q[a]);
              const int slot = slotOf(dn, d1, d2);
              if (dn != 2 && d1 != 2 && d2 != 2 && slot >= 0) acc[slot] += w;
            }
          }
        });
        for (int s = 0; s < stencilSize; ++s) st(coarse.at(K, a, s)) = float(acc[s]);
        bw(3 * Index(K) + a) = float(weightSum);
      }
      bool any = false;
      if (X < cm.grid.n[0] && Y < cm.grid.n[1] && Z < cm.grid.n[2])
        for (int k = 0; k < m[2].cellCount(Z) && !any; ++k)
          for (int j = 0; j < m[1].cellCount(Y) && !any; ++j)
            for (int i = 0; i < m[0].cellCount(X) && !any; ++i) {
              const int q[3] = {m[0].firstCell(X) + i, m[1].firstCell(Y) + j, m[2].firstCell(Z) + k};
              const std::int32_t c = tr.fine.at(q);
              any = c >= 0 && fineOp.hasPressure(c);
            }
      pressure(K) = any ? 1 : 0;
    }
  });
}

}  // namespace pnm::stokes::kernels
