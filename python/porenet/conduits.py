"""Hydraulic and diffusive size factors of the network's conduits, from the image alone.

A conduit runs from the centre of pore 1 through the throat to the centre of pore 2. Its
size factors S1, St, S2 (pore 1 part, throat part, pore 2 part) are OpenPNM's: a conduit
conducts ``g = 1 / (mu / S1 + mu / St + mu / S2)`` to viscous flow and
``g = D / (1 / S1 + 1 / St + 1 / S2)`` to diffusion, so that
``openpnm.models.physics.hydraulic_conductance.generic_hydraulic`` and
``openpnm.models.physics.diffusive_conductance.generic_diffusive`` take them as they are.

The model, its derivation and its references are in the Notes of
:func:`porenet.extract_network`. In short, with the throat's section A, the moments
J1 = int d dA and J2 = int d^2 dA of the distance d to the wall over it, its shape factor
G = A / P^2, the inscribed radii r (throat), R1, R2 (pores) and the distances l1, l2 from
the pores' centres to the throat's centre:

- hydraulic: ``1 / St = pi w / J1 + L / (kappa J2)`` (an orifice in series with a channel
  of length L outside the pores' inscribed spheres, kappa from 1 for a slit to 3/4 for a
  circle), ``S_i = R_i^3 / HYDRAULIC_BODY``, every distance DELTA cells longer;
- diffusive: ``S_i = A / (DIFFUSIVE_LENGTH l_i)``, ``St = sqrt(A) / DIFFUSIVE_ACCESS``.

The constants were fitted against Stokes and voxel diffusion solves along x, y and z on
five periodic 96^3 images (blobs of porosity 0.4, 0.55 and 0.7, overlapping spheres, a
sphere packing: ``bench/bench_conductance.py --set fit``) and are validated on other
images of the same kinds, periodic and not (``--set validation``).
"""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

__all__ = ["size_factors", "DELTA", "HYDRAULIC_BODY", "DIFFUSIVE_LENGTH", "DIFFUSIVE_ACCESS"]

# Fitted constants (see the module's docstring and bench/bench_conductance.py).
DELTA = 0.32               # cells added to every distance to the wall
HYDRAULIC_BODY = 0.236     # pore part: S_i = R_i^3 / HYDRAULIC_BODY
DIFFUSIVE_LENGTH = 0.658   # pore part: S_i = A / (DIFFUSIVE_LENGTH * l_i)
DIFFUSIVE_ACCESS = 0.115   # throat part: St = sqrt(A) / DIFFUSIVE_ACCESS


def _conduit(net: dict[str, NDArray[Any]], cell: float) -> dict[str, NDArray[np.float64]]:
    """The measures the size factors are made of, per throat."""
    conns = net["throat.conns"]
    coords = net["pore.coords"]
    projected = net["throat.projected_area"]
    faces = projected.sum(axis=1)
    area = np.linalg.norm(projected, axis=1)
    scale = np.divide(area, faces, out=np.ones_like(area), where=faces > 0)
    moments = net["throat.wall_distance_moments"] * scale[:, None]
    # The two halves of the conduit, no shorter than half a cell.
    l1 = np.linalg.norm(net["throat.coords"] - coords[conns[:, 0]], axis=1)
    l2 = net["throat.total_length"] - l1
    floor = 0.5 * cell
    return {
        "area": area, "j1": moments[:, 0], "j2": moments[:, 1],
        "perimeter": net["throat.perimeter"],
        "r": 0.5 * net["throat.inscribed_diameter"],
        "R1": 0.5 * net["pore.inscribed_diameter"][conns[:, 0]],
        "R2": 0.5 * net["pore.inscribed_diameter"][conns[:, 1]],
        "l1": np.maximum(l1, floor), "l2": np.maximum(l2, floor),
    }


def channel_conductance(c: dict[str, NDArray[np.float64]], delta: float = 0.0
                        ) -> NDArray[np.float64]:
    """kappa J2, the conductance times length (mu = 1) of a channel of each throat's section
    with every distance to the wall `delta` longer: W^3 / 12 per unit depth for a slit,
    pi a^4 / 8 for a round tube of radius a."""
    area = c["area"]
    j2 = c["j2"] + 2.0 * delta * c["j1"] + delta**2 * area
    with np.errstate(divide="ignore", invalid="ignore"):
        shape = np.where(c["perimeter"] > 0, area / c["perimeter"] ** 2, np.inf)
    return (1.0 - 0.25 * np.minimum(4.0 * np.pi * shape, 1.0)) * j2


def hydraulic(c: dict[str, NDArray[np.float64]], cell: float) -> NDArray[np.float64]:
    """(T, 3) hydraulic size factors of the conduits measured by :func:`_conduit`."""
    delta = DELTA * cell
    j1 = c["j1"] + delta * c["area"]  # int (d + delta) dA
    channel = channel_conductance(c, delta)
    r = c["r"] + delta
    r1 = np.maximum(c["R1"] + delta, r)
    r2 = np.maximum(c["R2"] + delta, r)
    e1 = np.minimum(np.sqrt(np.maximum(r1**2 - r**2, 0.0)), c["l1"])
    e2 = np.minimum(np.sqrt(np.maximum(r2**2 - r**2, 0.0)), c["l2"])
    length = c["l1"] + c["l2"] - e1 - e2
    fade = 1.0 - 0.5 * ((r / r1) ** 3 + (r / r2) ** 3)
    resistance = np.zeros_like(j1)
    open_ = j1 > 0
    resistance[open_] = (np.pi * fade[open_] / j1[open_]
                         + length[open_] / channel[open_])
    throat = np.divide(1.0, resistance, out=np.zeros_like(j1), where=open_)
    return np.stack([r1**3 / HYDRAULIC_BODY, throat, r2**3 / HYDRAULIC_BODY], axis=1)


def diffusive(c: dict[str, NDArray[np.float64]]) -> NDArray[np.float64]:
    """(T, 3) diffusive size factors of the conduits measured by :func:`_conduit`."""
    area = c["area"]
    return np.stack([area / (DIFFUSIVE_LENGTH * c["l1"]), np.sqrt(area) / DIFFUSIVE_ACCESS,
                     area / (DIFFUSIVE_LENGTH * c["l2"])], axis=1)


def size_factors(net: dict[str, NDArray[Any]], cell: float
                 ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """The hydraulic and diffusive size factors, (T, 3) each, of a network that carries the
    geometric keys; `cell` is the grid's smallest spacing."""
    c = _conduit(net, cell)
    return hydraulic(c, cell), diffusive(c)


def add_size_factors(net: dict[str, NDArray[Any]], cell: float) -> None:
    """Adds ``throat.hydraulic_size_factors`` and ``throat.diffusive_size_factors``."""
    net["throat.hydraulic_size_factors"], net["throat.diffusive_size_factors"] = \
        size_factors(net, cell)
