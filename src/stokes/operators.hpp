#pragma once
// The Stokes operator of each multigrid level, in the form
//
//     [ A   -B^T ] [u]   [f]
//     [ -B    0  ] [p] = [g],
//
// symmetric: A is the viscous operator on the open faces (the finite-volume integral of
// -mu Lap u over each face's control volume), B the divergence (net outward flux of each
// cell) and -B^T the pressure gradient integrated over the same volumes. A face's column of
// B holds its divergence weight `bw`: the open area it carries, +bw for the cell behind it
// and -bw for the cell in front.
//
// The fine level is assembled on the fly from the pore mask (FineOperator); the coarser ones
// are stored as 15-point stencils and weights (StoredOperator), made by Galerkin
// coarsening. Both give the same interface: row(), weight(), active().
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

#include <Kokkos_Core.hpp>

#include <cstdint>

#include "stokes/mac_grid.hpp"

namespace pnm::stokes {

using ByteView = Kokkos::View<const std::uint8_t*, Kokkos::HostSpace>;
using StencilView = Kokkos::View<float* [stencilSize], Kokkos::LayoutRight, Kokkos::HostSpace>;
using WeightView = Kokkos::View<float*, Kokkos::HostSpace>;

// One velocity row: the coefficients of the stencil slots (slot 0 the diagonal, all 0 on a
// closed face).
struct Row {
  double coef[stencilSize];
};

// Bits of a fine face's code: open, then the open state of its neighbour faces along its
// axis (- and +) and across (next axis -, +, the one after -, +), then "inlet or outlet",
// then for the neighbours across whether both cells of that face are solid.
inline constexpr int codeOpen = 1, codeHalf = 128;
KOKKOS_FORCEINLINE_FUNCTION int codeBit(int slot) {  // slots 1, 2 and 7..10
  return slot <= 2 ? (1 << slot) : (1 << (slot - 4));
}
KOKKOS_FORCEINLINE_FUNCTION int solidBit(int slot) { return 1 << (slot + 1); }  // slots 7..10

struct FineOperator {
  // The slots a fine row can fill besides the diagonal: its six face neighbours.
  static constexpr int offSlots[6] = {1, 2, 7, 8, 9, 10};
  MacGrid grid;
  ByteView pore;        // 1 in a pore cell
  int driven;           // the non-periodic axis with an inlet and an outlet, or -1
  double coupling[3];   // V / h_a^2: the viscous coupling across a face along axis a
  double area[3];       // V / h_a: the area of an a-face
  double volume;
  double force[3];      // the body force per volume along each periodic axis (-grad p)
  double pIn, pOut;     // the pressures imposed on the inlet and outlet faces
  Kokkos::View<std::uint16_t*, Kokkos::HostSpace> code[3];  // per face, from makeCode

  KOKKOS_FORCEINLINE_FUNCTION bool isPore(int x, int y, int z) const {
    return pore(grid.cellIndex(x, y, z)) != 0;
  }

  // Box face along a non-periodic a: i = 0 or n.
  KOKKOS_FORCEINLINE_FUNCTION bool boxFace(int a, const int q[3]) const {
    return !grid.periodic[a] && (q[a] == 0 || q[a] == grid.n[a]);
  }

  // Whether a-face q is open, from the pore mask (makeCodes).
  KOKKOS_FORCEINLINE_FUNCTION bool maskOpen(int a, const int q[3]) const {
    int lo[3] = {q[0], q[1], q[2]};
    if (boxFace(a, q)) {
      if (a != driven) return false;
      lo[a] = q[a] == 0 ? 0 : grid.n[a] - 1;
      return isPore(lo[0], lo[1], lo[2]);
    }
    lo[a] = GridGeo::wrap(q[a] - 1, grid.n[a]);
    return isPore(lo[0], lo[1], lo[2]) && isPore(q[0], q[1], q[2]);
  }

  KOKKOS_FORCEINLINE_FUNCTION int makeCode(int a, const int q[3]) const {
    if (!maskOpen(a, q)) return 0;
    int c = codeOpen | (boxFace(a, q) ? codeHalf : 0);
    int nb[3];
    for (int s : {1, 2, 7, 8, 9, 10}) {
      if (!grid.neighbour(a, q, s, nb)) continue;
      if (maskOpen(a, nb)) {
        c |= codeBit(s);
      } else if (s >= 7) {
        // The cells of the neighbour face: the one inside the box for a box face.
        int lo[3] = {nb[0], nb[1], nb[2]}, hi[3] = {nb[0], nb[1], nb[2]};
        if (boxFace(a, nb)) {
          lo[a] = hi[a] = nb[a] == 0 ? 0 : grid.n[a] - 1;
        } else {
          lo[a] = GridGeo::wrap(nb[a] - 1, grid.n[a]);
        }
        if (!isPore(lo[0], lo[1], lo[2]) && !isPore(hi[0], hi[1], hi[2])) c |= solidBit(s);
      }
    }
    return c;
  }

  KOKKOS_FORCEINLINE_FUNCTION bool active(int x, int y, int z) const { return isPore(x, y, z); }

  KOKKOS_FORCEINLINE_FUNCTION int codeAt(int a, const int q[3]) const {
    return code[a](grid.faceIndex(a, q));
  }

  KOKKOS_FORCEINLINE_FUNCTION double weight(int a, const int q[3]) const {
    return (codeAt(a, q) & codeOpen) ? area[a] : 0.0;
  }

  KOKKOS_FORCEINLINE_FUNCTION double diagonal(int a, const int q[3]) const {
    Row r;
    row(a, q, r);
    return r.coef[0];
  }

  KOKKOS_FORCEINLINE_FUNCTION void row(int a, const int q[3], Row& r) const {
    r.coef[0] = r.coef[1] = r.coef[2] = r.coef[7] = r.coef[8] = r.coef[9] = r.coef[10] = 0.0;
    const int c = codeAt(a, q);
    if (!(c & codeOpen)) return;
    const double half = (c & codeHalf) ? 0.5 : 1.0;
    double diag = 0.0;
    // Along a: a neighbour face exists unless this is an inlet or outlet face.
    for (int s = 1; s <= 2; ++s) {
      const bool exists = grid.periodic[a] || (s == 1 ? q[a] > 0 : q[a] < grid.n[a]);
      if (!exists) continue;
      diag += coupling[a];
      if (c & codeBit(s)) r.coef[s] = -coupling[a];
    }
    // Across: slots 7, 8 (next axis -, +) and 9, 10 (the one after -, +).
    for (int s = 7; s <= 10; ++s) {
      const int t = s <= 8 ? (a + 1) % 3 : (a + 2) % 3;
      const bool minus = s == 7 || s == 9;
      const bool exists = grid.periodic[t] || (minus ? q[t] > 0 : q[t] < grid.n[t] - 1);
      const double k = coupling[t] * half;
      if (!exists) {
        if (t != driven) diag += 2.0 * k;  // the box of a wall axis
      } else if (c & codeBit(s)) {
        diag += k;
        r.coef[s] = -k;
      } else if (c & solidBit(s)) {
        diag += 2.0 * k;  // a wall across the whole side, half a spacing away
      } else {
        // The neighbour face is closed by one solid cell: over the half of the side that
        // borders it the wall is half a spacing away, over the other half the closed face
        // (zero velocity) one spacing away.
        diag += 1.5 * k;
      }
    }
    r.coef[0] = diag;
  }

  // The right-hand side of an a-face: the body force on an open face of a periodic axis,
  // the imposed pressure times the area on an inlet or outlet face.
  KOKKOS_FORCEINLINE_FUNCTION double source(int a, const int q[3]) const {
    const int c = codeAt(a, q);
    if (!(c & codeOpen)) return 0.0;
    if (c & codeHalf) return q[a] == 0 ? area[a] * pIn : -area[a] * pOut;
    return force[a] * volume;
  }
};

struct StoredOperator {
  static constexpr int offSlots[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  MacGrid grid;
  StencilView stencil[3];
  WeightView bw[3];
  ByteView cellActive;

  KOKKOS_FORCEINLINE_FUNCTION bool active(int x, int y, int z) const {
    return cellActive(grid.cellIndex(x, y, z)) != 0;
  }
  KOKKOS_FORCEINLINE_FUNCTION double weight(int a, const int q[3]) const {
    return bw[a](grid.faceIndex(a, q));
  }
  KOKKOS_FORCEINLINE_FUNCTION void row(int a, const int q[3], Row& r) const {
    const Index f = grid.faceIndex(a, q);
    for (int s = 0; s < stencilSize; ++s) r.coef[s] = stencil[a](f, s);
  }
  KOKKOS_FORCEINLINE_FUNCTION double diagonal(int a, const int q[3]) const {
    return stencil[a](grid.faceIndex(a, q), 0);
  }
  KOKKOS_FORCEINLINE_FUNCTION double source(int, const int*) const { return 0.0; }
};

// The face coordinates of face index `at` of the a-field (row-major, x fastest).
KOKKOS_FORCEINLINE_FUNCTION void faceCoords(const MacGrid& g, int a, Index at, int q[3]) {
  const int ex = g.extent(a, 0), ey = g.extent(a, 1);
  q[0] = int(at % ex);
  q[1] = int((at / ex) % ey);
  q[2] = int(at / (Index(ex) * ey));
}

}  // namespace pnm::stokes
