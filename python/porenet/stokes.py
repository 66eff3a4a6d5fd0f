"""Stokes flow through the pore space of an image, on the grid the network extraction reads.

:func:`solve_stokes` returns a MAC flow field (velocities on the cell faces, pressure at the
cell centres) that :func:`porenet.extract_network` takes as its ``flow`` as it is, together
with the apparent permeability of the sample along the driven direction.
"""

from __future__ import annotations

import warnings
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

import _pnm

from .network import periodic_flags

__all__ = ["solve_stokes"]

_AXES = {"x": 2, "y": 1, "z": 0}  # NumPy axis of each named axis


def _pore_mask(image_or_sdf: ArrayLike) -> NDArray[np.uint8]:
    """The pore space of a binary image (bool or integer: nonzero is pore) or of an SDF
    (float: pore where it is above 0), as a C-ordered uint8 mask."""
    array = np.asarray(image_or_sdf)
    if array.ndim != 3:
        raise ValueError(f"the image must be 3-D (z, y, x), got shape {array.shape}")
    if array.dtype.kind in "biu":
        return np.ascontiguousarray(array != 0, dtype=np.uint8)
    if array.dtype.kind == "f":
        with np.errstate(invalid="ignore"):
            return np.ascontiguousarray(array > 0, dtype=np.uint8)
    raise TypeError(f"the image must hold bools, integers or floats, got dtype {array.dtype}")


def _driving(axis: str | None, grad_p_zyx: ArrayLike | None) -> NDArray[np.float64]:
    if (axis is None) == (grad_p_zyx is None):
        raise ValueError("give either axis ('x', 'y' or 'z') or grad_p_zyx")
    if axis is not None:
        if axis not in _AXES:
            raise ValueError(f"axis must be 'x', 'y' or 'z', got {axis!r}")
        grad = np.zeros(3)
        grad[_AXES[axis]] = -1.0
        return grad
    grad = np.asarray(grad_p_zyx, dtype=np.float64).reshape(-1)
    if grad.shape != (3,) or not np.all(np.isfinite(grad)):
        raise ValueError("grad_p_zyx must be three finite numbers (z, y, x)")
    if not np.any(grad):
        raise ValueError("grad_p_zyx is zero: there is nothing to drive the flow")
    return grad


def _openness(pore: NDArray[np.bool_], periodic: tuple[bool, bool, bool],
              driven: int | None) -> list[NDArray[np.float64]]:
    """Face openness (z, y, x NumPy axes -> oz, oy, ox) exactly as the solver takes it: a
    face is open where the cells on both sides are pore; on the box faces of the driven
    non-periodic axis where the cell inside is pore; never on other box faces."""
    out = []
    for axis in range(3):
        if periodic[axis]:
            faces = pore & np.roll(pore, 1, axis=axis)
        else:
            shape = list(pore.shape)
            shape[axis] += 1
            faces = np.zeros(shape, dtype=bool)
            inner = [slice(None)] * 3
            inner[axis] = slice(1, -1)
            lo = [slice(None)] * 3
            lo[axis] = slice(0, -1)
            hi = [slice(None)] * 3
            hi[axis] = slice(1, None)
            faces[tuple(inner)] = pore[tuple(lo)] & pore[tuple(hi)]
            if driven == axis:
                first = [slice(None)] * 3
                first[axis] = 0
                last = [slice(None)] * 3
                last[axis] = -1
                faces[tuple(first)] = np.take(pore, 0, axis=axis)
                faces[tuple(last)] = np.take(pore, -1, axis=axis)
        out.append(faces.astype(np.float64))
    return out


def _box_sum(values: NDArray[np.float64], periodic: tuple[bool, bool, bool]
             ) -> NDArray[np.float64]:
    """The sum over each cell's 3x3x3 block, wrapped along periodic axes, cut at the box
    along the others."""
    out = values
    for axis in range(3):
        if periodic[axis]:
            out = out + np.roll(out, 1, axis=axis) + np.roll(out, -1, axis=axis)
            continue
        total = out.copy()
        lo = [slice(None)] * 3
        hi = [slice(None)] * 3
        lo[axis], hi[axis] = slice(1, None), slice(None, -1)
        total[tuple(lo)] += out[tuple(hi)]
        total[tuple(hi)] += out[tuple(lo)]
        out = total
    return out


def _solid_pressure(p: NDArray[np.float64], pore: NDArray[np.bool_],
                    periodic: tuple[bool, bool, bool]) -> None:
    """Gives each solid cell next to the pore space the mean pressure of its pore cells
    among its 26 neighbours, so that pressures interpolated between cell centres near a wall
    see no false zero; other solid cells keep 0."""
    total = _box_sum(np.where(pore, p, 0.0), periodic)
    count = _box_sum(pore.astype(np.float64), periodic)
    near = ~pore & (count > 0.0)
    p[near] = total[near] / count[near]


def solve_stokes(image: ArrayLike, axis: str | None = None, *,
                 grad_p_zyx: ArrayLike | None = None,
                 spacing_zyx: ArrayLike = (1.0, 1.0, 1.0),
                 periodic_zyx: bool | Sequence[bool] = False, viscosity: float = 1.0,
                 tolerance: float = 1e-8, max_iterations: int = 500,
                 progress: Callable[[int, float], Any] | None = None) -> dict[str, Any]:
    """Steady incompressible Stokes flow through the pore space of an image.

    Solves ``-viscosity * Lap(u) + grad(p) = 0``, ``div(u) = 0`` in the pore voxels with no
    slip on the faces of the solid voxels, by finite volumes on the staggered (MAC) grid of
    the image: the velocity through each voxel face, the pressure at each voxel centre. A
    face is open where the voxels on both of its sides are pore; a closed face carries no
    velocity. The result is the ``flow`` that :func:`porenet.extract_network` takes.

    Parameters
    ----------
    image : array_like, (Nz, Ny, Nx)
        A binary image (bool or integer: nonzero is pore) or a signed-distance field
        (float: pore where it is above 0).
    axis : {"x", "y", "z"}, optional
        Drive the flow towards +axis under a mean pressure gradient of -1 (pressure per
        unit of spacing). Give either this or `grad_p_zyx`.
    grad_p_zyx : array_like of 3 floats, optional
        The mean pressure gradient (z, y, x). Along a periodic axis it acts as a body force
        and ``p`` is the periodic part of the pressure. A component along a non-periodic
        axis must be the only nonzero one; that axis is then driven by its box faces, see
        Notes.
    spacing_zyx : array_like of 3 floats, optional
        Voxel size (z, y, x); anisotropic spacing is allowed. Default 1.
    periodic_zyx : bool or sequence of 3 bools, optional
        Which axes wrap around (one bool for all, or z, y, x). Default False: a scan.
    viscosity : float, optional
        Dynamic viscosity. Default 1.
    tolerance : float, optional
        The relative residual to reach (see Notes). Default 1e-8.
    max_iterations : int, optional
        Default 500. A solve that stops here unconverged warns with a RuntimeWarning.
    progress : callable, optional
        Called as ``progress(iteration, residual)`` while the solver runs (at most every
        50 ms, and once at the end). An exception it raises stops the solve.

    Returns
    -------
    dict
        ``u``, ``v``, ``w`` : float64 arrays
            The velocity through the -x, -y, -z face of each voxel; along a non-periodic
            axis one face more (``u`` is (Nz, Ny, Nx + 1) when x is not periodic): faces 0
            and N are the box's own faces.
        ``p`` : float64 (Nz, Ny, Nx)
            The pressure at the voxel centres: its periodic part when the flow is driven
            along periodic axes (zero mean over the pore voxels), the whole pressure when
            it is driven through the box faces. A solid voxel next to the pore space holds
            the mean of its pore neighbours, so that interpolation near walls sees no false
            zero; other solid voxels hold 0.
        ``ox``, ``oy``, ``oz`` : float64 arrays, shaped as ``u``, ``v``, ``w``
            Face openness, 1 or 0.
        ``grad_p_zyx`` : tuple of 3 floats
            The mean gradient that ``p`` leaves out: the driving gradient along periodic
            axes, 0 along the others.
        ``permeability`` : float
            The apparent permeability along the driving gradient G, by Darcy's law from the
            mean superficial velocity U: ``-viscosity * (U . G) / |G|^2``, in units of the
            spacing squared.
        ``iterations``, ``residual``, ``converged``
            The solver's iterations, the relative residual it reached, whether that is at
            most `tolerance`.
        ``axis`` : str or None
            The axis the gradient lies along, None when it is not along one.
        ``inlet_pressure``, ``outlet_pressure`` : float
            Only when the driven axis is not periodic: the pressures of its low and high
            box faces.

    Raises
    ------
    ValueError
        For an image that is not 3-D, neither or both of `axis` and `grad_p_zyx`, a zero
        or non-finite gradient, a gradient along a non-periodic axis with another nonzero
        component, or a viscosity, tolerance or spacing that is not positive.

    Notes
    -----
    Boundaries. Along a periodic axis the flow wraps around. When the flow is driven along
    a non-periodic axis, its box faces are an inlet and an outlet held at pressures
    ``-G * L`` (low face) and 0 (high face), L the box length along it: open boundaries
    with zero viscous stress (no normal gradient of any velocity component at the face),
    where the velocity through a box face next to a pore voxel is an unknown of its own,
    balanced over the half voxel inside the box against the difference between the
    voxel's pressure and the face's. The box faces of every other non-periodic axis are
    no-slip walls. So a scan needs no added reservoirs or buffer layers.

    Convergence. The relative residual is the larger of the momentum residual over the
    driving force and of the net flux out of the voxels over the face fluxes, both in the
    Euclidean norm. The solver is GCR preconditioned by a multigrid V-cycle (Galerkin
    coarse grids, Vanka smoothing); its iteration count hardly grows with the size of the
    image. The results do not depend on the number of threads.

    Examples
    --------
    A slit of 6 pore voxels between two solid layers, periodic along x and y: plane
    Poiseuille flow, whose permeability is W^2 / 12 times the porosity, up to the
    discretisation error (here (W^2 + 2) / 12, exactly).

    >>> import numpy as np, porenet
    >>> image = np.zeros((8, 4, 4), bool); image[1:7] = True
    >>> flow = porenet.solve_stokes(image, "x", periodic_zyx=(False, True, True))
    >>> round(flow["permeability"] / (6 / 8), 6), flow["converged"]
    (3.166667, True)
    """
    pore_u8 = _pore_mask(image)
    pore = pore_u8.astype(bool)
    periodic = periodic_flags(periodic_zyx)
    grad = _driving(axis, grad_p_zyx)
    spacing = np.asarray(spacing_zyx, dtype=np.float64).reshape(-1)
    if spacing.size == 1:
        spacing = np.repeat(spacing, 3)
    driven = None
    for numpy_axis in range(3):
        if grad[numpy_axis] != 0.0 and not periodic[numpy_axis]:
            driven = numpy_axis

    raw = _pnm.solve_stokes(pore_u8, [float(s) for s in spacing], [float(g) for g in grad],
                            periodic_zyx=periodic, viscosity=float(viscosity),
                            tolerance=float(tolerance), max_iterations=int(max_iterations),
                            progress=progress)
    if not raw["converged"]:
        warnings.warn(f"solve_stokes stopped after {raw['iterations']} iterations at a "
                      f"relative residual of {raw['residual']:.3g}, above the tolerance "
                      f"{tolerance:.3g}", RuntimeWarning, stacklevel=2)
    u, v, w, p = raw["u"], raw["v"], raw["w"], raw["p"]
    if driven is None and pore.any():
        p[pore] -= p[pore].mean()
    _solid_pressure(p, pore, periodic)
    oz, oy, ox = _openness(pore, periodic, driven)

    # Mean superficial velocity (z, y, x): along each axis, the mean over all of its face
    # layers (N of them, or N + 1 with the box faces), each layer carrying the flow rate.
    mean_velocity = np.array([w.mean() if w.size else 0.0, v.mean() if v.size else 0.0,
                              u.mean() if u.size else 0.0])
    k = -float(viscosity) * float(mean_velocity @ grad) / float(grad @ grad)

    out: dict[str, Any] = {
        "u": u, "v": v, "w": w, "p": p, "ox": ox, "oy": oy, "oz": oz,
        "grad_p_zyx": tuple(0.0 if driven is not None else float(g) for g in grad),
        "permeability": k,
        "iterations": int(raw["iterations"]),
        "residual": float(raw["residual"]),
        "converged": bool(raw["converged"]),
    }
    named = [a for a, i in _AXES.items() if grad[i] != 0.0]
    out["axis"] = named[0] if len(named) == 1 else None
    if driven is not None:
        h = float(np.float32(spacing[driven]))
        out["inlet_pressure"] = -float(grad[driven]) * pore.shape[driven] * h
        out["outlet_pressure"] = 0.0
    return out
