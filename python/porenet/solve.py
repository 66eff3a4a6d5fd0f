"""Steady flow through a pore network: a periodic one under a mean pressure gradient, or a
sample between an inlet and an outlet.

Periodic: the pressure is split as in periodic flow solvers, a periodic part ``p`` per pore
plus the mean gradient ``G`` times position. A throat from pore a to the copy of pore b at
``coords[b] + image * box`` carries ``Q = g * (p_a - p_b - G . d)`` with
``d = coords[b] + image * box - coords[a]``, and mass balance at every pore fixes ``p`` up to
a constant per connected cluster of pores.

Between an inlet and an outlet (a scan, driven along an axis that is not periodic): the two
box faces of that axis are reservoirs held at given pressures, and a pore on a box face
meets the reservoir beyond it through a boundary conductance ``g_b``, carrying
``g_b * (p_face - p)`` into the pore. Mass balance at every pore then fixes every pressure
of a cluster that reaches a reservoir.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, NotRequired, TypedDict

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .io import _optional

__all__ = ["FlowSolution", "solve_flow", "permeability", "throat_vectors"]


class FlowSolution(TypedDict):
    """What :func:`solve_flow` returns; the last two only between an inlet and an outlet."""

    pressure: NDArray[np.float64]
    flow: NDArray[np.float64]
    mean_velocity: NDArray[np.float64]
    flow_rate: NotRequired[float]
    boundary_flow: NotRequired[NDArray[np.float64]]


def _scipy_sparse() -> tuple[Any, Any, Any]:
    need = "solving a network"
    return (_optional("scipy.sparse", "scipy", need),
            _optional("scipy.sparse.csgraph", "scipy", need),
            _optional("scipy.sparse.linalg", "scipy", need))


def throat_vectors(network: Mapping[str, Any], box_length_xyz: ArrayLike
                   ) -> NDArray[np.float64]:
    """The vector (x, y, z) of every throat, from pore a to the copy of pore b it reaches.

    Parameters
    ----------
    network : dict
        A network with ``pore.coords``, ``throat.conns`` and ``throat.image``.
    box_length_xyz : array_like of 3 floats
        The box's edge lengths (x, y, z), see :func:`porenet.box_length_xyz`.

    Returns
    -------
    ndarray, (T, 3) float64
        ``coords[b] + image * box_length - coords[a]``.
    """
    coords = np.asarray(network["pore.coords"], dtype=np.float64)
    conns = np.asarray(network["throat.conns"], dtype=np.int64).reshape(-1, 2)
    image = np.asarray(network["throat.image"], dtype=np.float64).reshape(-1, 3)
    box = np.asarray(box_length_xyz, dtype=np.float64).reshape(3)
    out: NDArray[np.float64] = coords[conns[:, 1]] + image * box - coords[conns[:, 0]]
    return out


def solve_flow(network: Mapping[str, Any], box_length_xyz: ArrayLike,
               grad_p_xyz: ArrayLike | None = None, conductance: ArrayLike | None = None, *,
               axis: str | None = None, inlet_pressure: float = 1.0,
               outlet_pressure: float = 0.0, boundary_conductance: ArrayLike | None = None
               ) -> FlowSolution:
    """Solve the network for its pore pressures and throat flows: periodic under a mean
    pressure gradient, or driven from an inlet to an outlet along `axis`.

    Parameters
    ----------
    network : dict
        A network as :func:`porenet.extract_network` returns it: ``pore.coords``,
        ``throat.conns``, ``throat.image`` and, unless `conductance` is given,
        ``throat.hydraulic_conductance``.
    box_length_xyz : array_like of 3 floats
        The box's edge lengths (x, y, z), see :func:`porenet.box_length_xyz`.
    grad_p_xyz : array_like of 3 floats
        Mean pressure gradient (x, y, z) of a periodic network. Not with `axis`.
    conductance : array_like, (T,), optional
        Hydraulic conductance of every throat; by default ``throat.hydraulic_conductance``.
        Every value must be finite: the conductances of an extracted network are NaN where
        the field's pressure drop was 0, so fill those first (for example with
        ``np.nan_to_num``, which reproduces the field under its own gradient).
    axis : {"x", "y", "z"}, optional
        Drive the flow from the low box face of this axis (the inlet, at `inlet_pressure`)
        to the high one (the outlet, at `outlet_pressure`) instead of by a gradient: the
        case of a scan, not periodic along `axis`.
    inlet_pressure, outlet_pressure : float, optional
        The pressures of the two reservoirs. Default 1 and 0.
    boundary_conductance : array_like, (P, 6), optional
        With `axis`: the conductance between each pore and the reservoir beyond each box
        face, columns -x, +x, -y, +y, -z, +z (only the two columns of `axis` are read);
        by default ``pore.boundary_conductance``, which :func:`porenet.extract_network`
        takes from the field's boundary flows. Must be finite there.

    Returns
    -------
    dict
        ``pressure`` (P,): the pore pressures; for a periodic network their periodic part,
        zero mean over each connected cluster of pores; between an inlet and an outlet the
        whole pressure, zero mean over each cluster that reaches neither. ``flow`` (T,):
        flow rate from a to b. ``mean_velocity`` (3,): the superficial velocity (x, y, z):
        for a periodic network the sum of flow times throat vector over the box volume,
        otherwise the flow rate over the box's cross section, along `axis`. With `axis`
        also ``flow_rate``: the flow from the inlet reservoir into the pores, and
        ``boundary_flow`` (P, 6): each pore's outward flow through the box faces, in the
        columns of ``pore.boundary_flow``.

    Raises
    ------
    ValueError
        For conductances that are not finite or not one per throat, a box length that is
        not finite and positive, a gradient that is not finite, both or neither of
        `grad_p_xyz` and `axis`, or an unknown `axis`.
    numpy.linalg.LinAlgError
        When the network equations have no unique solution.

    Examples
    --------
    Three pores in a row along x in a periodic box of length 3, the last one joined to the
    first across the seam:

    >>> import numpy as np
    >>> net = {"pore.coords": np.array([[0.5, 0.5, 0.5], [1.5, 0.5, 0.5], [2.5, 0.5, 0.5]]),
    ...        "throat.conns": np.array([[0, 1], [1, 2], [0, 2]]),
    ...        "throat.image": np.array([[0, 0, 0], [0, 0, 0], [-1, 0, 0]])}
    >>> out = solve_flow(net, [3.0, 1.0, 1.0], [-1.0, 0.0, 0.0], conductance=[2.0, 2.0, 2.0])
    >>> out["flow"], out["mean_velocity"]
    (array([ 2.,  2., -2.]), array([2., 0., 0.]))
    """
    if (grad_p_xyz is None) == (axis is None):
        raise ValueError("give grad_p_xyz for a periodic network, or axis for a sample "
                         "driven from an inlet to an outlet")
    if axis is not None and axis not in ("x", "y", "z"):
        raise ValueError(f"axis must be 'x', 'y' or 'z', got {axis!r}")
    sparse, csgraph, linalg = _scipy_sparse()
    coords = np.asarray(network["pore.coords"], dtype=np.float64).reshape(-1, 3)
    conns = np.asarray(network["throat.conns"], dtype=np.int64).reshape(-1, 2)
    pores, throats = len(coords), len(conns)
    g = _finite(network["throat.hydraulic_conductance"] if conductance is None
                else conductance, (throats,), "conductance", "throats")
    box = np.asarray(box_length_xyz, dtype=np.float64).reshape(3)
    if not np.all(np.isfinite(box) & (box > 0)):
        raise ValueError(f"box_length_xyz must be finite and positive, got {box.tolist()}")
    d = throat_vectors(network, box)
    a, b = conns[:, 0], conns[:, 1]
    # Flow into each pore from the reservoirs is g_res * (p_res - p); none when periodic.
    g_res = np.zeros((pores, 2))
    p_res = np.array([float(inlet_pressure), float(outlet_pressure)])
    if axis is None:
        grad = np.asarray(grad_p_xyz, dtype=np.float64).reshape(3)
        if not np.all(np.isfinite(grad)):
            raise ValueError(f"grad_p_xyz must be finite, got {grad.tolist()}")
        drive = g * (d @ grad)  # flow a -> b is g * (p_a - p_b) - drive
    else:
        column = 2 * "xyz".index(axis)
        table = np.asarray(network["pore.boundary_conductance"] if boundary_conductance is None
                           else boundary_conductance, dtype=np.float64).reshape(pores, 6)
        g_res = _finite(table[:, column:column + 2], (pores, 2), "boundary_conductance",
                        "pores")
        drive = np.zeros(throats)

    # Pores joined by a throat of nonzero conductance form clusters; a cluster that reaches
    # no reservoir has its pressure fixed by pinning its first pore, then shifted to zero
    # mean.
    linked = g != 0.0
    graph = sparse.coo_matrix((np.ones(int(linked.sum())), (a[linked], b[linked])),
                              shape=(pores, pores))
    clusters, cluster = csgraph.connected_components(graph, directed=False)
    reached = np.zeros(clusters, bool)
    reached[cluster[(g_res != 0.0).any(axis=1)]] = True
    pinned = np.zeros(pores, bool)
    first = np.unique(cluster, return_index=True)[1]
    pinned[first[~reached[cluster[first]]]] = True

    rows = np.concatenate([a, b, a, b, np.arange(pores)])
    cols = np.concatenate([a, b, b, a, np.arange(pores)])
    vals = np.concatenate([g, g, -g, -g, g_res.sum(axis=1)])
    keep = ~pinned[rows]
    rows = np.concatenate([rows[keep], np.flatnonzero(pinned)])
    cols = np.concatenate([cols[keep], np.flatnonzero(pinned)])
    vals = np.concatenate([vals[keep], np.ones(int(pinned.sum()))])
    matrix = sparse.csr_matrix((vals, (rows, cols)), shape=(pores, pores))
    rhs = g_res @ p_res
    np.add.at(rhs, a, drive)
    np.add.at(rhs, b, -drive)
    rhs[pinned] = 0.0

    pressure = np.zeros(pores)
    if pores:
        pressure = np.atleast_1d(linalg.spsolve(matrix.tocsc(), rhs))
        if not np.all(np.isfinite(pressure)):
            raise np.linalg.LinAlgError("the network equations have no unique solution")
        free = ~reached[cluster]
        counts = np.bincount(cluster[free], None, clusters)
        mean = np.bincount(cluster[free], pressure[free], clusters) / np.maximum(counts, 1)
        pressure = pressure - np.where(free, mean[cluster], 0.0)
    flow = g * (pressure[a] - pressure[b]) - drive
    if axis is None:
        velocity = (flow @ d) / float(np.prod(box)) if throats else np.zeros(3)
        return {"pressure": pressure, "flow": flow, "mean_velocity": np.asarray(velocity)}
    inflow = g_res * (p_res - pressure[:, None])  # into each pore from each reservoir
    boundary = np.zeros((pores, 6))
    boundary[:, column:column + 2] = -inflow
    rate = float(inflow[:, 0].sum())
    velocity = np.zeros(3)
    k = "xyz".index(axis)
    velocity[k] = rate * box[k] / float(np.prod(box))
    return {"pressure": pressure, "flow": flow, "mean_velocity": velocity,
            "flow_rate": rate, "boundary_flow": boundary}


def _finite(values: Any, shape: tuple[int, ...], name: str, what: str) -> NDArray[np.float64]:
    """`values` as float64 of `shape` (one row per throat or pore), every value finite."""
    out = np.asarray(values, dtype=np.float64)
    if out.size != int(np.prod(shape)):
        raise ValueError(f"{name} has {out.size} values for {shape[0]} {what}")
    out = out.reshape(shape)
    bad = ~np.isfinite(out).reshape(shape[0], -1).all(axis=1)
    if bad.any():
        raise ValueError(f"{name} is not finite at {int(bad.sum())} {what}; fill those "
                         "values first (for example with np.nan_to_num)")
    return out


def permeability(network: Mapping[str, Any], box_length_xyz: ArrayLike,
                 viscosity: float = 1.0, conductance: ArrayLike | None = None, *,
                 axis: str | None = None, boundary_conductance: ArrayLike | None = None
                 ) -> Any:
    """The permeability tensor of a periodic network, or the permeability of a sample
    along `axis` between an inlet and an outlet.

    Periodic: solves the network under a unit pressure gradient along x, y and z in turn;
    by Darcy's law, ``mean_velocity = -K @ grad_p / viscosity``, so column j of K is
    ``-viscosity * mean_velocity`` under the gradient along j.

    With `axis`: holds the inlet reservoir (the low box face of `axis`) at pressure 1 and
    the outlet at 0 and takes ``k = viscosity * Q * L / (A * 1)`` from the flow rate Q, the
    box length L along `axis` and the cross section A.

    Parameters
    ----------
    network, box_length_xyz, conductance, boundary_conductance
        As for :func:`solve_flow`.
    viscosity : float, optional
        The fluid's viscosity, in the units the conductances were measured with (they
        scale as 1 / viscosity). Default 1.
    axis : {"x", "y", "z"}, optional
        The axis of a sample that is not periodic along it, driven through its box faces.

    Returns
    -------
    ndarray, (3, 3) float64, or float
        K, rows and columns in (x, y, z) order, in units of length squared; with `axis`,
        the permeability along it.

    Examples
    --------
    >>> import numpy as np
    >>> net = {"pore.coords": np.array([[0.5, 0.5, 0.5]] * 2) + [[0, 0, 0], [1, 0, 0]],
    ...        "throat.conns": np.array([[0, 1], [0, 1]]),
    ...        "throat.image": np.array([[0, 0, 0], [-1, 0, 0]])}
    >>> permeability(net, [2.0, 1.0, 1.0], conductance=[1.0, 1.0]).round(12) + 0.0
    array([[1., 0., 0.],
           [0., 0., 0.],
           [0., 0., 0.]])

    Two pores in a row between an inlet and an outlet, each joined to its reservoir by a
    conductance of 2 and to the other by 1: the series conductance is 1/2.

    >>> net = {"pore.coords": np.array([[0.5, 0.5, 0.5], [1.5, 0.5, 0.5]]),
    ...        "throat.conns": np.array([[0, 1]]), "throat.image": np.zeros((1, 3), int),
    ...        "throat.hydraulic_conductance": np.array([1.0]),
    ...        "pore.boundary_conductance": np.array([[2.0, 0, 0, 0, 0, 0],
    ...                                               [0, 2.0, 0, 0, 0, 0]])}
    >>> permeability(net, [2.0, 1.0, 1.0], axis="x")
    1.0
    """
    if axis is not None:
        box = np.asarray(box_length_xyz, dtype=np.float64).reshape(3)
        out = solve_flow(network, box, conductance=conductance, axis=axis,
                         boundary_conductance=boundary_conductance)
        k = "xyz".index(axis)
        return float(float(viscosity) * out["flow_rate"] * box[k] ** 2 / float(np.prod(box)))
    columns = [solve_flow(network, box_length_xyz, unit, conductance)["mean_velocity"]
               for unit in np.eye(3)]
    tensor: NDArray[np.float64] = -float(viscosity) * np.stack(columns, axis=1)
    return tensor
