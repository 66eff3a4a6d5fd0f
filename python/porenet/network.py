"""Assembly of a pore network in OpenPNM's convention from what ``_pnm`` extracts.

``_pnm`` speaks in basin labels (1-based), (z, y, x) triples and one throat row per connected
patch of interface faces. The network here has 0-based pore ids, coordinates and images in
(x, y, z) order, pore centres wrapped into the box on periodic axes, and one throat per pair
of pores and periodic image, so that it can be loaded into a pore-network tool as it is.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, cast

import numpy as np
from numpy.typing import ArrayLike, NDArray

import _pnm

from .typing import FlowField, FlowResult, GeometryResult, Network

__all__ = ["extract_network", "periodic_flags", "box_length_xyz"]

_FLOW_KEYS = {"u", "v", "w", "p", "ox", "oy", "oz", "grad_p_zyx"}
# Columns of _pnm's per-pore box-face tables: -z, +z, -y, +y, -x, +x.
_BOX_FACE_COLUMNS = {"z": (0, 1), "y": (2, 3), "x": (4, 5)}


def periodic_flags(periodic_zyx: bool | Sequence[bool]) -> tuple[bool, bool, bool]:
    """The (z, y, x) periodicity flags from one bool or three.

    Raises
    ------
    TypeError
        For anything but one bool or a sequence of three.
    """
    if isinstance(periodic_zyx, (bool, np.bool_)):
        return (bool(periodic_zyx),) * 3
    flags = tuple(periodic_zyx)
    if len(flags) != 3 or not all(isinstance(f, (bool, np.bool_)) for f in flags):
        raise TypeError("periodic_zyx must be one bool or three bools (z, y, x)")
    return (bool(flags[0]), bool(flags[1]), bool(flags[2]))


def box_length_xyz(shape_zyx: Sequence[int], spacing_zyx: ArrayLike = (1.0, 1.0, 1.0)
                   ) -> NDArray[np.float64]:
    """The box's edge lengths (x, y, z): extent times cell size, with the cell size narrowed
    to float32 as ``_pnm`` narrows it, so that periodic images line up with its results.

    Examples
    --------
    >>> box_length_xyz((10, 20, 30), (1.0, 0.5, 0.25))
    array([ 7.5, 10. , 10. ])
    """
    spacing = np.asarray(spacing_zyx, dtype=np.float32).astype(np.float64)
    return np.asarray(shape_zyx, dtype=np.float64)[::-1] * spacing[::-1]


def extract_network(sdf: ArrayLike, spacing_zyx: ArrayLike = (1.0, 1.0, 1.0),
                    origin_zyx: ArrayLike = (0.0, 0.0, 0.0),
                    periodic_zyx: bool | Sequence[bool] = True,
                    flow: FlowField | None = None, *, labels_out: Any = None,
                    chunks: Any = None) -> Network:
    """Extract the pore network of a signed-distance field, ready for OpenPNM.

    The SDF is segmented into pore basins (one pore each) and the faces between basins into
    throats, exactly as ``_pnm`` does; this function renumbers and merges the results into
    a flat dict of NumPy arrays with ``pore.*`` and ``throat.*`` keys, 0-based ids and
    coordinates in (x, y, z) order, which ``openpnm.network.Network`` takes as it is.

    With a flow field (the velocity and pressure of a Stokes solution on the same grid) the
    throats also carry the flow rate and pressure drop measured in the field, and a hydraulic
    conductance ``g = flow / dp``: a network solved with these conductances under the same
    pressure gradient reproduces the field's pore pressures and its mean flux.

    Parameters
    ----------
    sdf : array_like, Dask array or Zarr array, (Nz, Ny, Nx)
        Signed distance to the solid surface: positive in the pore space, negative in the
        solid. Converted to float32. A Dask or Zarr array is processed chunk by chunk
        (``porenet.chunked``) and gives the same network bit for bit; the network comes
        back in memory. Flow fields are not taken with it yet.
    spacing_zyx : array_like of 3 floats, optional
        Cell size (z, y, x), in the unit of the results. Default 1.
    origin_zyx : array_like of 3 floats, optional
        Position (z, y, x) of voxel (0, 0, 0). Default 0.
    periodic_zyx : bool or sequence of 3 bools, optional
        Which axes wrap around (one bool for all, or z, y, x). Default True.
    flow : dict, optional
        A MAC flow field on the SDF's grid: ``u``, ``v``, ``w`` (the velocity through the
        -x, -y, -z face of each cell; along a non-periodic axis its velocity has one face
        more, N+1), ``p`` (the periodic part of the pressure at the cell centres), optionally
        ``ox``, ``oy``, ``oz`` (face openness, all three or none) and ``grad_p_zyx`` (the
        mean pressure gradient, zero along non-periodic axes). See
        ``_pnm.extract_network_flow``.
    labels_out : Zarr array, or a path or store for a new one, optional
        Only for a chunked SDF: where its segmentation goes (int32).
    chunks : tuple of ints, optional
        Only for a chunked SDF: the chunk shape to work in.

    Returns
    -------
    dict
        P pores and T throats, every array a NumPy array:

        ``pore.coords`` (P, 3) float64
            Pore centre (x, y, z): the sub-voxel centre of the basin's SDF peak, wrapped
            into ``[origin, origin + box length)`` along periodic axes.
        ``pore.region_label`` (P,) int64
            The basin's label in ``_pnm``'s segmentation: pore i is basin i + 1.
        ``pore.inscribed_diameter`` (P,) float64
            Twice the SDF at the peak.
        ``pore.volume`` (P,) float64
            The basin's pore voxels (SDF > 0) times the cell volume.
        ``pore.xmin``, ``pore.xmax``, ``pore.ymin``, ... (P,) bool
            Only for non-periodic axes: the basin touches that face of the box.
        ``throat.conns`` (T, 2) int64
            The two pores (a, b), a < b.
        ``throat.image`` (T, 3) int64
            Periodic image (x, y, z) of pore b that the throat reaches from pore a: the copy
            of b it leads to sits at ``coords[b] + image * box_length``. A pair of pores
            that meets across two different seams has two throats with different images;
            parallel patches of faces between the same pair and image are one throat.
        ``throat.cross_sectional_area`` (T,) float64
            Open area of the faces between the two basins.
        ``throat.inscribed_diameter`` (T,) float64
            Twice the largest SDF at the centre of a throat face (0 where it is negative).

        With ``flow`` also:

        ``pore.pressure`` (P,) float64
            ``p`` interpolated at the pore centre (the periodic part only).
        ``pore.residual`` (P,) float64
            Net outward flux of the basin: about 0 for a divergence-free field.
        ``pore.boundary_flow`` (P, 6) float64
            Only when an axis is not periodic: outward flux through the box faces,
            columns -x, +x, -y, +y, -z, +z.
        ``throat.flow`` (T,) float64
            Flow rate from a to b.
        ``throat.dp`` (T,) float64
            Pressure drop P_a - P_b, the mean gradient included along the vector from a to
            the image of b.
        ``throat.hydraulic_conductance`` (T,) float64
            ``flow / dp``; NaN where ``dp`` is 0. Some values are negative: where the
            watershed splits one pore body into several basins, the field's pressure
            differences between them are small and of either sign. They are kept as they
            are, since together they are what reproduces the field.

    Raises
    ------
    ValueError
        For a ``flow`` dict with unknown keys or without u, v, w or p.
    TypeError
        For a ``periodic_zyx`` that is not one bool or three.

    Notes
    -----
    The result agrees with ``_pnm``'s own: pore i is ``pores[i]`` of
    ``_pnm.extract_network_flow`` (basin i + 1); a throat's flow and area are the sums of
    the per-patch rows of its pair and image, and its ``dp`` is theirs.

    Examples
    --------
    Eight solid spheres, one in each cell of 8 voxels of a periodic box of 16: eight pores,
    each meeting each of its three neighbours twice, inside the box and across its faces.

    >>> import numpy as np, porenet
    >>> z, y, x = np.indices((16, 16, 16)) % 8 - 3.5
    >>> net = porenet.extract_network(np.sqrt(x**2 + y**2 + z**2) - 3.2)
    >>> len(net["pore.coords"]), len(net["throat.conns"])
    (8, 24)
    >>> net["throat.conns"][:2].tolist(), net["throat.image"][:2].tolist()
    ([[0, 1], [0, 1]], [[0, 0, 0], [1, 0, 0]])
    """
    from . import chunked

    if chunked.is_chunked(sdf):
        if flow is not None:
            raise NotImplementedError("flow fields are not taken with a chunked SDF yet")
        flags = periodic_flags(periodic_zyx)
        spacing = [float(s) for s in np.asarray(spacing_zyx, dtype=np.float64).reshape(3)]
        origin = [float(o) for o in np.asarray(origin_zyx, dtype=np.float64).reshape(3)]
        raw = chunked.extract_geometry(sdf, spacing, origin, flags, labels_out=labels_out,
                                       chunks=chunks)
        return _assemble(cast(GeometryResult, raw), tuple(int(n) for n in sdf.shape), spacing,
                         origin, flags)
    if labels_out is not None or chunks is not None:
        raise ValueError("labels_out= and chunks= are for Dask and Zarr arrays")
    return _extract_with_labels(sdf, spacing_zyx, origin_zyx, periodic_zyx, flow)[0]


def _extract_with_labels(sdf: ArrayLike, spacing_zyx: ArrayLike, origin_zyx: ArrayLike,
                         periodic_zyx: bool | Sequence[bool], flow: FlowField | None = None
                         ) -> tuple[Network, NDArray[np.int32]]:
    """extract_network, and the segmentation it was made from."""
    flags = periodic_flags(periodic_zyx)
    sdf32 = np.asarray(sdf, dtype=np.float32)  # read in place by _pnm when it is float32
    if sdf32.ndim != 3:
        raise ValueError(f"sdf must be 3-D (Nz, Ny, Nx), got shape {sdf32.shape}")
    spacing = [float(s) for s in np.asarray(spacing_zyx, dtype=np.float64).reshape(3)]
    origin = [float(o) for o in np.asarray(origin_zyx, dtype=np.float64).reshape(3)]

    raw: FlowResult | GeometryResult
    if flow is None:
        raw = _pnm.extract_network_geometry(sdf32, origin, spacing, periodic_zyx=flags)
    else:
        raw = _extract_flow(sdf32, origin, spacing, flags, flow)
    return _assemble(raw, sdf32.shape, spacing, origin, flags), raw["segmentation"]


def _field(flow: FlowField, key: str) -> NDArray[np.float64] | None:
    value = cast(dict[str, Any], flow).get(key)
    return None if value is None else np.ascontiguousarray(value, dtype=np.float64)


def _required(flow: FlowField, key: str) -> NDArray[np.float64]:
    return np.ascontiguousarray(cast(dict[str, Any], flow)[key], dtype=np.float64)


def _extract_flow(sdf: NDArray[np.float32], origin: list[float], spacing: list[float],
                  flags: tuple[bool, bool, bool], flow: FlowField) -> FlowResult:
    unknown = set(flow) - _FLOW_KEYS
    if unknown:
        raise ValueError(f"flow has unknown keys {sorted(unknown)}; it takes "
                         f"{sorted(_FLOW_KEYS)}")
    missing = [k for k in ("u", "v", "w", "p") if k not in flow]
    if missing:
        raise ValueError(f"flow needs u, v, w and p; {', '.join(missing)} missing")
    u, v, w, p = (_required(flow, k) for k in ("u", "v", "w", "p"))
    ox, oy, oz = (_field(flow, k) for k in ("ox", "oy", "oz"))
    grad = [float(g) for g in flow.get("grad_p_zyx", (0.0, 0.0, 0.0))]
    return _pnm.extract_network_flow(sdf, origin, spacing, u, v, w, p, ox, oy, oz, grad,
                                     periodic_zyx=flags, with_geometry=True)


def _assemble(raw: FlowResult | GeometryResult, shape_zyx: tuple[int, ...],
              spacing_zyx: list[float], origin_zyx: list[float],
              flags_zyx: tuple[bool, bool, bool]) -> Network:
    pores = raw["pores"]
    centres = np.array([(q.x, q.y, q.z) for q in pores], dtype=np.float64).reshape(-1, 3)
    radius = np.array([q.radius for q in pores], dtype=np.float64)

    # Wrap the centres into the box on periodic axes. Moving pore i by shift[i] box lengths
    # moves its copies too, so a throat from a to b now reaches image + shift_a - shift_b.
    box = box_length_xyz(shape_zyx, spacing_zyx)
    origin = np.asarray(origin_zyx, dtype=np.float32).astype(np.float64)[::-1]
    periodic = np.array(flags_zyx[::-1])
    shift = np.where(periodic, -np.floor((centres - origin) / box), 0.0)
    coords = centres + shift * box
    shift_int = shift.astype(np.int64)

    pairs = np.asarray(raw["throats"], dtype=np.int64).reshape(-1, 2) - 1
    image = np.asarray(raw["throat_image"], dtype=np.int64).reshape(-1, 3)[:, ::-1]
    image = image + shift_int[pairs[:, 0]] - shift_int[pairs[:, 1]]

    # One throat per pair and image: merge parallel patches (the flow result has one row per
    # patch; the geometry result is merged already, and sorting it changes nothing).
    keys = np.concatenate([pairs, image], axis=1)
    unique, group = np.unique(keys, axis=0, return_inverse=True)
    group = group.reshape(-1)
    count = len(unique)

    def summed(values: NDArray[np.float64]) -> NDArray[np.float64]:
        return np.bincount(group, weights=values, minlength=count).astype(np.float64)

    throat_radius = np.full(count, -np.inf)
    np.maximum.at(throat_radius, group, np.asarray(raw["throat_radius"], dtype=np.float64))

    cell_volume = float(np.prod(spacing_zyx))
    net: dict[str, NDArray[Any]] = {
        "pore.coords": coords,
        "pore.region_label": np.arange(1, len(pores) + 1, dtype=np.int64),
        "pore.inscribed_diameter": 2.0 * radius,
        "pore.volume": np.asarray(raw["pore_voxels"], dtype=np.float64) * cell_volume,
    }
    faces = np.asarray(raw["pore_box_faces"], dtype=bool).reshape(-1, 6)
    for axis, periodic_axis in zip("zyx", flags_zyx):
        if not periodic_axis:
            low, high = _BOX_FACE_COLUMNS[axis]
            net[f"pore.{axis}min"] = faces[:, low].copy()
            net[f"pore.{axis}max"] = faces[:, high].copy()
    net["throat.conns"] = unique[:, :2].copy()
    net["throat.image"] = unique[:, 2:].copy()
    net["throat.cross_sectional_area"] = summed(np.asarray(raw["throat_area"], np.float64))
    net["throat.inscribed_diameter"] = 2.0 * np.maximum(throat_radius, 0.0)

    if "throat_flow" in raw:
        flow_raw = cast(FlowResult, raw)
        dp_rows = np.asarray(flow_raw["throat_dp"], dtype=np.float64)
        dp = np.zeros(count)
        dp[group] = dp_rows
        # Every patch of one pair and image has the same pore-to-pore vector, so the same dp.
        if not np.allclose(dp[group], dp_rows, rtol=1e-12, atol=0.0):
            raise RuntimeError("the patches of one throat disagree on its pressure drop")
        flow_rate = summed(np.asarray(flow_raw["throat_flow"], dtype=np.float64))
        with np.errstate(divide="ignore", invalid="ignore"):
            conductance = np.where(dp != 0.0, flow_rate / np.where(dp != 0.0, dp, 1.0), np.nan)
        net["pore.pressure"] = np.asarray(flow_raw["pore_pressure"], dtype=np.float64)
        net["pore.residual"] = np.asarray(flow_raw["pore_residual"], dtype=np.float64)
        if "pore_boundary_flow" in flow_raw:
            # _pnm's columns are -z, +z, -y, +y, -x, +x; here x comes first, as everywhere.
            boundary = np.asarray(flow_raw["pore_boundary_flow"], np.float64).reshape(-1, 6)
            net["pore.boundary_flow"] = boundary[:, [4, 5, 2, 3, 0, 1]]
        net["throat.flow"] = flow_rate
        net["throat.dp"] = dp
        net["throat.hydraulic_conductance"] = conductance
    return cast(Network, net)
