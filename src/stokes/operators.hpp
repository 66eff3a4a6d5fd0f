#pragma once
// The Stokes operator of each multigrid level, in the form
//
//     [ A   -B^T ] [u]   [f]
//     [ -B    0  ] [p] = [g],
//
// symmetric: A is the viscous operator on the open faces (the finite-volume integral of
// -mu Lap u over each face's control volume), B the divergence (net outward flux of each
// cell) and -B^T the pressure gradient integrated over the same volumes. A face's column of
// B holds its divergence weight: the open area it carries, +w for the cell behind it and -w
// for the cell in front.
//
// Fine discretisation, in units where the smallest spacing is 1 and mu = 1: a face is open
// when the cells on both sides are pore; on the box faces of the driven axis when it is not
// periodic (the inlet and outlet) when the cell inside is pore; never on the box faces of
// any other non-periodic axis (walls). Closed faces carry no velocity. For an open face:
// - along its own axis a neighbour face that is closed holds 0 (a wall face one spacing
//   away); beyond the inlet or outlet there is no neighbour (zero normal gradient);
// - across, a closed neighbour face or the box of a wall axis is a no-slip wall half a
//   spacing away (the mirror value -u); beyond the inlet or outlet there is no neighbour
//   (zero shear);
// - an inlet or outlet face's control volume is the half cell inside the box, so its
//   terms across are halved; its pressure term is the difference between the cell's
//   pressure and the pressure imposed on the box face, which goes to the right-hand side.
//
// PoreOperator states that discretisation from the pore mask and is read once, to set up
// the finest level: which cells are numbered and each open face's diagonal. FineOperator is
// the finest level as the solver applies it, from those diagonals alone: every other
// coefficient of a fine row is a coupling constant, and a closed neighbour holds 0 in every
// vector, so no kernel tests a neighbour. StoredOperator is a coarse level, its rows stored
// as 15-point stencils made by Galerkin coarsening. Both give the kernels the same
// interface: the residual of one face from the values around it, the diagonal, the coupling
// of a cell's two faces along one axis, divergence weights, and full rows for the next
// Galerkin product.

#include <Kokkos_Core.hpp>

#include <cstdint>
#include <utility>

#include "stokes/cell_map.hpp"
#include "stokes/mac_grid.hpp"

namespace pnm::stokes {

using ByteView = Kokkos::View<const std::uint8_t*, Kokkos::HostSpace>;

// One velocity row: the coefficients of the stencil slots (slot 0 the diagonal, all 0 on a
// closed face).
struct Row {
  double coef[stencilSize];
};

// The offset (x, y, z) of stencil slot s of an a-face.
KOKKOS_FORCEINLINE_FUNCTION void slotVector(int a, int s, int d[3]) {
  const SlotOffset o = slotOffset(s);
  d[a] = o.n;
  d[(a + 1) % 3] = o.t1;
  d[(a + 2) % 3] = o.t2;
}

// 1 along axis I when it is axis A, else 0: the components of the unit vector e_A.
template <int A, int I>
inline constexpr int unit = A == I ? 1 : 0;

// Component i of the offset of stencil slot s of an A-face.
KOKKOS_FORCEINLINE_FUNCTION constexpr int slotComponent(int A, int s, int i) {
  return i == A ? slotOffsets[s].n : i == (A + 1) % 3 ? slotOffsets[s].t1 : slotOffsets[s].t2;
}

// The values of one vector around a cell, read by constant offsets: component C of the
// cell at offset (DX, DY, DZ), 0 for a cell that is not numbered (the absent cell).
// The arithmetic is done in T: float in the multigrid cycle, double for the residual of
// the solution.
template <class T>
struct NeighbourValues {
  using Real = T;
  const CellMap::Neighbourhood& nb;
  Kokkos::View<const T*, Kokkos::HostSpace> v;
  template <int DX, int DY, int DZ, int C>
  KOKKOS_FORCEINLINE_FUNCTION T at() const {
    return v(4 * Index(nb.template at<DX, DY, DZ>()) + C);
  }
};

// The scaled problem every level shares: coupling and area per axis, and how the fine
// level is driven.
struct Scales {
  double coupling[3];   // V / h_a^2: the viscous coupling across a face along axis a
  double area[3];       // V / h_a: the area of an a-face
  double volume;
  double force[3];      // the body force per volume along each periodic axis (-grad p)
  double pIn, pOut;     // the pressures imposed on the inlet and outlet faces
  int driven;           // the non-periodic axis with an inlet and an outlet, or -1
};

struct PoreOperator {
  MacGrid grid;
  ByteView pore;  // 1 in a pore cell
  Scales scales;

  KOKKOS_FORCEINLINE_FUNCTION bool isPore(int x, int y, int z) const {
    return pore(grid.cellIndex(x, y, z)) != 0;
  }

  // Box face along a non-periodic a: i = 0 or n.
  KOKKOS_FORCEINLINE_FUNCTION bool boxFace(int a, const int q[3]) const {
    return !grid.periodic[a] && (q[a] == 0 || q[a] == grid.n[a]);
  }

  // Whether a-face q (inside the a-field) is open.
  KOKKOS_FORCEINLINE_FUNCTION bool open(int a, const int q[3]) const {
    int lo[3] = {q[0], q[1], q[2]};
    if (boxFace(a, q)) {
      if (a != scales.driven) return false;
      lo[a] = q[a] == 0 ? 0 : grid.n[a] - 1;
      return isPore(lo[0], lo[1], lo[2]);
    }
    lo[a] = GridGeo::wrap(q[a] - 1, grid.n[a]);
    return isPore(lo[0], lo[1], lo[2]) && isPore(q[0], q[1], q[2]);
  }

  // Whether both cells of closed a-face q are solid (the one inside the box for a box face).
  KOKKOS_FORCEINLINE_FUNCTION bool bothSolid(int a, const int q[3]) const {
    int lo[3] = {q[0], q[1], q[2]}, hi[3] = {q[0], q[1], q[2]};
    if (boxFace(a, q)) {
      lo[a] = hi[a] = q[a] == 0 ? 0 : grid.n[a] - 1;
    } else {
      lo[a] = GridGeo::wrap(q[a] - 1, grid.n[a]);
    }
    return !isPore(lo[0], lo[1], lo[2]) && !isPore(hi[0], hi[1], hi[2]);
  }

  // The diagonal of open a-face q.
  KOKKOS_FORCEINLINE_FUNCTION double diagonal(int a, const int q[3]) const {
    const double half = boxFace(a, q) ? 0.5 : 1.0;
    double diag = 0.0;
    // Along a: a neighbour face exists unless this is an inlet or outlet face.
    for (int s = 1; s <= 2; ++s) {
      const bool exists = grid.periodic[a] || (s == 1 ? q[a] > 0 : q[a] < grid.n[a]);
      if (exists) diag += scales.coupling[a];
    }
    // Across: slots 7, 8 (next axis -, +) and 9, 10 (the one after -, +).
    int nb[3];
    for (int s = 7; s <= 10; ++s) {
      const int t = s <= 8 ? (a + 1) % 3 : (a + 2) % 3;
      const double k = scales.coupling[t] * half;
      if (!grid.neighbour(a, q, s, nb)) {
        if (t != scales.driven) diag += 2.0 * k;  // the box of a wall axis
      } else if (open(a, nb)) {
        diag += k;
      } else if (bothSolid(a, nb)) {
        diag += 2.0 * k;  // a wall across the whole side, half a spacing away
      } else {
        // The neighbour face is closed by one solid cell: over the half of the side that
        // borders it the wall is half a spacing away, over the other half the closed face
        // (zero velocity) one spacing away.
        diag += 1.5 * k;
      }
    }
    return diag;
  }
};

struct FineOperator {
  static constexpr int offSlots[6] = {1, 2, 7, 8, 9, 10};
  // The cells a cell's Vanka step reads: its faces' neighbours along and across, and the
  // cells beside each face.
  static constexpr int reach[19][3] = {
      {0, 0, 0},  {-1, 0, 0}, {1, 0, 0},  {0, -1, 0}, {0, 1, 0},  {0, 0, -1}, {0, 0, 1},
      {2, 0, 0},  {0, 2, 0},  {0, 0, 2},  {1, -1, 0}, {1, 1, 0},  {1, 0, -1}, {1, 0, 1},
      {-1, 1, 0}, {0, 1, -1}, {0, 1, 1},  {-1, 0, 1}, {0, -1, 1}};
  static constexpr int residualReach = 7;  // the first of them, enough for a residual
  CellMap map;
  // Per cell: the diagonals of its three faces (0 where closed), and 1 for a pore cell's
  // pressure (0 for a virtual cell).
  Kokkos::View<const float*, Kokkos::HostSpace> diag;
  Scales scales;

  KOKKOS_FORCEINLINE_FUNCTION double diagonal(std::int32_t k, int a) const {
    return double(diag(4 * Index(k) + a));
  }
  KOKKOS_FORCEINLINE_FUNCTION bool hasPressure(std::int32_t k) const {
    return diag(4 * Index(k) + 3) != 0.0f;
  }
  KOKKOS_FORCEINLINE_FUNCTION double weight(std::int32_t k, int a) const {
    return diag(4 * Index(k) + a) > 0.0f ? scales.area[a] : 0.0;
  }
  // Whether a-face q is an inlet or outlet face.
  KOKKOS_FORCEINLINE_FUNCTION bool half(int a, const int q[3]) const {
    return a == scales.driven && (q[a] == 0 || q[a] == map.grid.n[a]);
  }

  // The residual rhs - (K x) of the open A-face of the cell at offset S e_A from cell q0,
  // whose number is `owner`. Closed neighbours hold 0, so every coupling is taken as it is.
  template <int A, int S, class Values, class Real = typename Values::Real>
  KOKKOS_FORCEINLINE_FUNCTION Real faceResidual(const int q0[3], std::int32_t owner, Real rhs,
                                                const Values& v) const {
    constexpr int T1 = (A + 1) % 3, T2 = (A + 2) % 3;
    constexpr int X = unit<A, 0> * S, Y = unit<A, 1> * S, Z = unit<A, 2> * S;
    constexpr int XA = unit<A, 0>, YA = unit<A, 1>, ZA = unit<A, 2>;
    constexpr int X1 = unit<T1, 0>, Y1 = unit<T1, 1>, Z1 = unit<T1, 2>;
    constexpr int X2 = unit<T2, 0>, Y2 = unit<T2, 1>, Z2 = unit<T2, 2>;
    const int face = q0[A] + S;
    const Real h = (A == scales.driven && (face == 0 || face == map.grid.n[A])) ? Real(0.5) : Real(1);
    const Real along = v.template at<X - XA, Y - YA, Z - ZA, A>() +
                       v.template at<X + XA, Y + YA, Z + ZA, A>();
    const Real across1 = v.template at<X - X1, Y - Y1, Z - Z1, A>() +
                         v.template at<X + X1, Y + Y1, Z + Z1, A>();
    const Real across2 = v.template at<X - X2, Y - Y2, Z - Z2, A>() +
                         v.template at<X + X2, Y + Y2, Z + Z2, A>();
    const Real grad = v.template at<X, Y, Z, 3>() - v.template at<X - XA, Y - YA, Z - ZA, 3>();
    return rhs - Real(diag(4 * Index(owner) + A)) * v.template at<X, Y, Z, A>() +
           Real(scales.coupling[A]) * along +
           h * (Real(scales.coupling[T1]) * across1 + Real(scales.coupling[T2]) * across2) -
           Real(scales.area[A]) * grad;
  }

  // The coefficient in the row of a cell's -a face of the same cell's +a face.
  KOKKOS_FORCEINLINE_FUNCTION double alongCoupling(std::int32_t, int a) const {
    const MacGrid& g = map.grid;
    return -scales.coupling[a] * ((g.periodic[a] && g.n[a] == 2) ? 2.0 : 1.0);
  }
  // The part of a face's diagonal that couples it with itself: along a periodic axis of
  // one cell its neighbours are the face itself.
  KOKKOS_FORCEINLINE_FUNCTION double selfCoupling(int a, const int q[3]) const {
    const MacGrid& g = map.grid;
    const double h = half(a, q) ? 0.5 : 1.0;
    double self = 0.0;
    for (int t = 0; t < 3; ++t)
      if (g.periodic[t] && g.n[t] == 1) self += 2.0 * scales.coupling[t] * (t == a ? 1.0 : h);
    return self;
  }

  // The right-hand side of a-face q: the body force on an open face of a periodic axis,
  // the imposed pressure times the area on an inlet or outlet face.
  KOKKOS_FORCEINLINE_FUNCTION double source(int a, const int q[3]) const {
    if (half(a, q)) return q[a] == 0 ? scales.area[a] * scales.pIn : -scales.area[a] * scales.pOut;
    return scales.force[a] * scales.volume;
  }

  // The full row of a-face q, for the Galerkin product.
  KOKKOS_FORCEINLINE_FUNCTION void row(int a, const int q[3], Row& r) const {
    for (int s = 0; s < stencilSize; ++s) r.coef[s] = 0.0;
    const std::int32_t k = map.at(q);
    if (k < 0 || diag(4 * Index(k) + a) <= 0.0f) return;
    r.coef[0] = diagonal(k, a);
    const double h = half(a, q) ? 0.5 : 1.0;
    int nb[3];
    for (const int s : offSlots) {
      if (!map.grid.neighbour(a, q, s, nb)) continue;
      const std::int32_t j = map.at(nb);
      if (j < 0 || diag(4 * Index(j) + a) <= 0.0f) continue;
      const int t = s <= 2 ? a : s <= 8 ? (a + 1) % 3 : (a + 2) % 3;
      r.coef[s] -= scales.coupling[t] * (s <= 2 ? 1.0 : h);
    }
  }
  KOKKOS_FORCEINLINE_FUNCTION double faceWeight(int a, const int q[3]) const {
    const std::int32_t k = map.at(q);
    return k < 0 ? 0.0 : weight(k, a);
  }
};

struct StoredOperator {
  static constexpr int offSlots[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  // The cells a cell's Vanka step reads: every offset of -1 .. 1 with at most two nonzero
  // components (the stencils of the cell's own faces), and the stencils' reach beyond the
  // +a face along a.
  static constexpr int reach[34][3] = {
      {0, 0, 0},   {-1, 0, 0},  {1, 0, 0},   {0, -1, 0},  {0, 1, 0},   {0, 0, -1},  {0, 0, 1},
      {-1, -1, 0}, {1, -1, 0},  {-1, 1, 0},  {1, 1, 0},   {-1, 0, -1}, {1, 0, -1},  {-1, 0, 1},
      {1, 0, 1},   {0, -1, -1}, {0, 1, -1},  {0, -1, 1},  {0, 1, 1},   {2, 0, 0},   {2, -1, 0},
      {2, 1, 0},   {2, 0, -1},  {2, 0, 1},   {0, 2, 0},   {-1, 2, 0},  {1, 2, 0},   {0, 2, -1},
      {0, 2, 1},   {0, 0, 2},   {-1, 0, 2},  {1, 0, 2},   {0, -1, 2},  {0, 1, 2}};
  static constexpr int residualReach = 19;  // the first of them, enough for a residual
  CellMap map;
  Kokkos::View<float*, Kokkos::HostSpace> stencil;  // per cell: 3 faces x 15 slots
  Kokkos::View<float*, Kokkos::HostSpace> bw;       // per cell: 3 divergence weights
  Kokkos::View<std::uint8_t*, Kokkos::HostSpace> pressure;  // per cell: 1 where it has one

  KOKKOS_FORCEINLINE_FUNCTION Index at(std::int32_t k, int a, int s) const {
    return (3 * Index(k) + a) * stencilSize + s;
  }
  KOKKOS_FORCEINLINE_FUNCTION double diagonal(std::int32_t k, int a) const {
    return double(stencil(at(k, a, 0)));
  }
  KOKKOS_FORCEINLINE_FUNCTION bool hasPressure(std::int32_t k) const { return pressure(k) != 0; }
  KOKKOS_FORCEINLINE_FUNCTION double weight(std::int32_t k, int a) const {
    return double(bw(3 * Index(k) + a));
  }

  template <int A, int X, int Y, int Z, class Values, int... I>
  KOKKOS_FORCEINLINE_FUNCTION static auto stencilSum(const float* row, const Values& v,
                                                     std::integer_sequence<int, I...>) {
    using Real = typename Values::Real;
    return (Real(0) + ... +
            (Real(row[I]) * v.template at<X + slotComponent(A, I, 0), Y + slotComponent(A, I, 1),
                                           Z + slotComponent(A, I, 2), A>()));
  }

  // The residual rhs - (K x) of the A-face of the cell at offset S e_A from the kernel's
  // cell, whose number is `owner`.
  template <int A, int S, class Values, class Real = typename Values::Real>
  KOKKOS_FORCEINLINE_FUNCTION Real faceResidual(const int*, std::int32_t owner, Real rhs,
                                                const Values& v) const {
    constexpr int X = unit<A, 0> * S, Y = unit<A, 1> * S, Z = unit<A, 2> * S;
    const Real sum = stencilSum<A, X, Y, Z>(&stencil(at(owner, A, 0)), v,
                                            std::make_integer_sequence<int, stencilSize>());
    const Real grad = v.template at<X, Y, Z, 3>() -
                      v.template at<X - unit<A, 0>, Y - unit<A, 1>, Z - unit<A, 2>, 3>();
    return rhs - sum - Real(bw(3 * Index(owner) + A)) * grad;
  }

  KOKKOS_FORCEINLINE_FUNCTION double alongCoupling(std::int32_t k, int a) const {
    const MacGrid& g = map.grid;
    double c = double(stencil(at(k, a, 2)));
    if (g.periodic[a] && g.n[a] == 2) c += double(stencil(at(k, a, 1)));
    return c;
  }
  KOKKOS_FORCEINLINE_FUNCTION double selfCoupling(int, const int*) const { return 0.0; }

  KOKKOS_FORCEINLINE_FUNCTION void row(int a, const int q[3], Row& r) const {
    const std::int32_t k = map.at(q);
    if (k < 0) {
      for (int s = 0; s < stencilSize; ++s) r.coef[s] = 0.0;
      return;
    }
    for (int s = 0; s < stencilSize; ++s) r.coef[s] = double(stencil(at(k, a, s)));
  }
  KOKKOS_FORCEINLINE_FUNCTION double faceWeight(int a, const int q[3]) const {
    const std::int32_t k = map.at(q);
    return k < 0 ? 0.0 : weight(k, a);
  }
};

}  // namespace pnm::stokes
