"""Steady flow through a periodic pore network under a mean pressure gradient.

The pressure is split as in periodic flow solvers: a periodic part ``p`` per pore plus the
mean gradient ``G`` times position. A throat from pore a to the copy of pore b at
``coords[b] + image * box`` carries ``Q = g * (p_a - p_b - G . d)`` with
``d = coords[b] + image * box - coords[a]``, and mass balance at every pore fixes ``p`` up to
a constant per connected cluster of pores.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, TypedDict

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .io import _optional

__all__ = ["FlowSolution", "solve_flow", "permeability", "throat_vectors"]


class FlowSolution(TypedDict):
    """What :func:`solve_flow` returns."""

    pressure: NDArray[np.float64]
    flow: NDArray[np.float64]
    mean_velocity: NDArray[np.float64]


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
               grad_p_xyz: ArrayLike, conductance: ArrayLike | None = None) -> FlowSolution:
    """Solve the periodic network for its pore pressures and throat flows.

    Parameters
    ----------
    network : dict
        A network as :func:`porenet.extract_network` returns it: ``pore.coords``,
        ``throat.conns``, ``throat.image`` and, unless `conductance` is given,
        ``throat.hydraulic_conductance``.
    box_length_xyz : array_like of 3 floats
        The box's edge lengths (x, y, z), see :func:`porenet.box_length_xyz`.
    grad_p_xyz : array_like of 3 floats
        Mean pressure gradient (x, y, z).
    conductance : array_like, (T,), optional
        Hydraulic conductance of every throat; by default ``throat.hydraulic_conductance``.
        Every value must be finite: the conductances of an extracted network are NaN where
        the field's pressure drop was 0, so fill those first (for example with
        ``np.nan_to_num``, which reproduces the field under its own gradient).

    Returns
    -------
    dict
        ``pressure`` (P,): the periodic part of the pore pressures, zero mean over each
        connected cluster of pores; ``flow`` (T,): flow rate from a to b; ``mean_velocity``
        (3,): the superficial velocity (x, y, z), the sum of flow times throat vector over
        the box volume.

    Raises
    ------
    ValueError
        For conductances that are not finite or not one per throat, a box length that is
        not finite and positive, or a gradient that is not finite.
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
    sparse, csgraph, linalg = _scipy_sparse()
    coords = np.asarray(network["pore.coords"], dtype=np.float64).reshape(-1, 3)
    conns = np.asarray(network["throat.conns"], dtype=np.int64).reshape(-1, 2)
    pores, throats = len(coords), len(conns)
    g = np.asarray(network["throat.hydraulic_conductance"] if conductance is None
                   else conductance, dtype=np.float64).reshape(-1)
    if g.shape != (throats,):
        raise ValueError(f"conductance has {g.size} values for {throats} throats")
    bad = ~np.isfinite(g)
    if bad.any():
        raise ValueError(f"conductance is not finite at {int(bad.sum())} throats; fill those "
                         "values first (for example with np.nan_to_num)")
    box = np.asarray(box_length_xyz, dtype=np.float64).reshape(3)
    if not np.all(np.isfinite(box) & (box > 0)):
        raise ValueError(f"box_length_xyz must be finite and positive, got {box.tolist()}")
    grad = np.asarray(grad_p_xyz, dtype=np.float64).reshape(3)
    if not np.all(np.isfinite(grad)):
        raise ValueError(f"grad_p_xyz must be finite, got {grad.tolist()}")
    d = throat_vectors(network, box)
    drive = g * (d @ grad)  # flow a -> b is g * (p_a - p_b) - drive
    a, b = conns[:, 0], conns[:, 1]

    # Pores joined by a throat of nonzero conductance form clusters; each cluster's
    # pressure is fixed by pinning its first pore, then shifted to zero mean.
    linked = g != 0.0
    graph = sparse.coo_matrix((np.ones(int(linked.sum())), (a[linked], b[linked])),
                              shape=(pores, pores))
    clusters, cluster = csgraph.connected_components(graph, directed=False)
    pinned = np.zeros(pores, bool)
    pinned[np.unique(cluster, return_index=True)[1]] = True

    rows = np.concatenate([a, b, a, b])
    cols = np.concatenate([a, b, b, a])
    vals = np.concatenate([g, g, -g, -g])
    keep = ~pinned[rows]
    rows = np.concatenate([rows[keep], np.flatnonzero(pinned)])
    cols = np.concatenate([cols[keep], np.flatnonzero(pinned)])
    vals = np.concatenate([vals[keep], np.ones(int(pinned.sum()))])
    matrix = sparse.csr_matrix((vals, (rows, cols)), shape=(pores, pores))
    rhs = np.zeros(pores)
    np.add.at(rhs, a, drive)
    np.add.at(rhs, b, -drive)
    rhs[pinned] = 0.0

    pressure = np.zeros(pores)
    if pores:
        pressure = np.atleast_1d(linalg.spsolve(matrix.tocsc(), rhs))
        if not np.all(np.isfinite(pressure)):
            raise np.linalg.LinAlgError("the network equations have no unique solution")
        mean = np.bincount(cluster, pressure, clusters) / np.bincount(cluster, None, clusters)
        pressure = pressure - mean[cluster]
    flow = g * (pressure[a] - pressure[b]) - drive
    velocity = (flow @ d) / float(np.prod(box)) if throats else np.zeros(3)
    return {"pressure": pressure, "flow": flow, "mean_velocity": np.asarray(velocity)}


def permeability(network: Mapping[str, Any], box_length_xyz: ArrayLike,
                 viscosity: float = 1.0, conductance: ArrayLike | None = None
                 ) -> NDArray[np.float64]:
    """The permeability tensor of a periodic network.

    Solves the network under a unit pressure gradient along x, y and z in turn; by Darcy's
    law, ``mean_velocity = -K @ grad_p / viscosity``, so column j of K is
    ``-viscosity * mean_velocity`` under the gradient along j.

    Parameters
    ----------
    network, box_length_xyz, conductance
        As for :func:`solve_flow`.
    viscosity : float, optional
        The fluid's viscosity, in the units the conductances were measured with (they
        scale as 1 / viscosity). Default 1.

    Returns
    -------
    ndarray, (3, 3) float64
        K, rows and columns in (x, y, z) order, in units of length squared.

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
    """
    columns = [solve_flow(network, box_length_xyz, unit, conductance)["mean_velocity"]
               for unit in np.eye(3)]
    out: NDArray[np.float64] = -float(viscosity) * np.stack(columns, axis=1)
    return out
