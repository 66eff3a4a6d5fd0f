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

from .conduits import add_size_factors
from .progress import Progress, ProgressArg, reporting
from .geometry import add_geometric_keys, merge_basins
from .typing import FlowField, FlowResult, GeometryResult, Network
from .volume import (Volume, as_chunked_volume, as_volume, box_length_xyz, is_chunked,
                     only_for_chunked, periodic_flags)

__all__ = ["extract_network", "segment", "periodic_flags", "box_length_xyz"]

_FLOW_KEYS = {"u", "v", "w", "p", "ox", "oy", "oz", "grad_p_zyx"}
# What porenet.solve_stokes returns besides the field: passed over here.
_SOLVER_KEYS = {"permeability", "iterations", "residual", "converged", "axis",
                "inlet_pressure", "outlet_pressure"}
# Columns of _pnm's per-pore box-face tables: -z, +z, -y, +y, -x, +x.
_BOX_FACE_COLUMNS = {"z": (0, 1), "y": (2, 3), "x": (4, 5)}


def extract_network(image_or_sdf: ArrayLike, spacing_zyx: ArrayLike = 1.0,
                    origin_zyx: ArrayLike = (0.0, 0.0, 0.0),
                    periodic_zyx: bool | Sequence[bool] = False,
                    flow: FlowField | None = None, *,
                    pore_values: ArrayLike | None = None,
                    progress: ProgressArg = False,
                    merge_ratio: float | None = None, labels_out: Any = None,
                    chunks: Any = None) -> Network:
    """Extract the pore network of a binary image or a signed-distance field, ready for
    OpenPNM.

    An image goes through an exact Euclidean distance transform first
    (:func:`porenet.sdf_from_image`). The SDF is segmented into pore basins (one pore each)
    and the faces between basins into throats, exactly as ``_pnm`` does; this function
    renumbers and merges the results into a flat dict of NumPy arrays with ``pore.*`` and
    ``throat.*`` keys, 0-based ids and coordinates in (x, y, z) order, which
    ``openpnm.network.Network`` takes as it is, and ``param.*`` keys that record the grid.

    With a flow field (the velocity and pressure of a Stokes solution on the same grid) the
    throats also carry the flow rate and pressure drop measured in the field, and a hydraulic
    conductance ``g = flow / dp``: a network solved with these conductances under the same
    pressure gradient reproduces the field's pore pressures and its mean flux.

    Parameters
    ----------
    image_or_sdf : array_like, (Nz, Ny, Nx) or (Ny, Nx); or a Dask or Zarr array
        A bool or integer array is an image: nonzero voxels are pore (or those whose value
        is in `pore_values`). A float array is a signed-distance field: positive in the
        pore space, negative in the solid, converted to float32. A float array that holds
        only 0 and 1 is refused, since it is an image stored as floats: pass it as
        ``array.astype(bool)``. A 2-D array is a slab one voxel thick (see Notes). A Dask
        or Zarr array (3-D) is processed chunk by chunk (:mod:`porenet.chunked`), never
        whole in one process, and gives the same network bit for bit; the network comes
        back in memory.
    spacing_zyx : float or array_like of 3 floats, optional
        Voxel size: one number for all three axes, or (z, y, x), in the unit of the
        results. Default 1.
    origin_zyx : float or array_like of 3 floats, optional
        Position (z, y, x) of voxel (0, 0, 0). Default 0.
    periodic_zyx : bool or sequence of 3 bools, optional
        Which axes wrap around (one bool for all, or z, y, x). Default False: a scanned
        sample, whose opposite faces are not joined. Pass True for a periodic cell, such as
        a simulation box.
    flow : dict, optional
        A MAC flow field on the grid: ``u``, ``v``, ``w`` (the velocity through the
        -x, -y, -z face of each cell; along a non-periodic axis its velocity has one face
        more, N+1), ``p`` (the periodic part of the pressure at the cell centres), optionally
        ``ox``, ``oy``, ``oz`` (face openness, all three or none) and ``grad_p_zyx`` (the
        mean pressure gradient, zero along non-periodic axes). See
        ``_pnm.extract_network_flow``. Only for a 3-D grid. With a Dask or Zarr input the
        fields may be NumPy, Dask or Zarr arrays; they are read chunk by chunk.
    pore_values : sequence of numbers, optional
        For an image: the values that are pore, every other value being solid. Needed for
        an integer image with more than two values (a labelled, multi-phase image).
    progress : bool, str or callable, optional
        Show the stages as they run: True for a progress bar (tqdm, where it is installed)
        or stage lines, "bar", "lines", or a callable ``callback(stage, fraction)``; see
        :mod:`porenet.progress`. Default False.
    merge_ratio : float, optional
        Merge basins into coarser pore bodies: two bodies become one where a throat between
        them is nearly as wide as both, its inscribed radius at least ``merge_ratio`` times
        the larger of the two bodies' radii (a body's radius is its widest basin's, the SDF
        at that pore's centre). Throats are taken from the widest (relative to the larger
        of their two pores) down, and a merge that would join a body to a periodic copy of
        itself, or to a body that it also meets through another periodic image, is left
        out. A body keeps the pore (centre, radius, pressure) of its widest basin; volumes,
        surfaces, throat areas and flows add up, so with ``flow`` the conductances still
        reproduce the field. The bodies then take the place of the basins: pore i is body
        i + 1, numbered in the order of their lowest basin label. ``bench/bench_geometry.py``
        prints pore counts, coordination and formation factors at several ratios. Default
        None: every basin is a pore.
    labels_out : Zarr array, or a path or store for a new one, optional
        Only for a chunked input: where its segmentation goes (int32, chunked as the
        input); with `merge_ratio`, the bodies' labels.
    chunks : tuple of ints, optional
        Only for a chunked input: the chunk shape to work in, instead of the input's.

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
        ``pore.equivalent_diameter`` (P,) float64
            The diameter of the sphere of that volume, ``(6 V / pi) ** (1 / 3)``.
        ``pore.diameter`` (P,) float64
            The equivalent diameter, made smaller where needed so that OpenPNM's
            spheres-and-cylinders models take the network: on every throat the plane where
            the spheres of its two pores intersect lies between their centres,
            ``|R_a**2 - R_b**2| < L**2`` with L the throat's spacing (the largest such
            diameters, found by a shortest-path search in R**2). Chosen over the inscribed
            diameter by the formation factor that OpenPNM's spheres-and-cylinders
            diffusive size factors give: with equivalent pore and inscribed throat
            diameters it is within 20 % of a voxel diffusion solve on 96^3 blobs of
            porosity 0.45 and 0.65, a sphere packing and overlapping spheres, periodic or
            not (``bench/bench_geometry.py``), where equivalent throat diameters make the
            network 1.25 to 1.45 times too conductive and inscribed pore diameters give
            from 0.73 to 1.5 times the formation factor. The spheres may overlap, so
            models of cubes (``cubes_and_cuboids``) give some conduits a negative
            length; the sphere, cone and pyramid models give none.
        ``pore.geometric_centroid`` (P, 3) float64
            The mean position of the basin's voxels (each at its periodic image nearest to
            the basin's peak), wrapped into the box along periodic axes as the coordinates
            are.
        ``pore.surface_area`` (P,) float64
            Area of the basin's interface with the solid, a smooth estimate: each voxel
            face between the basin and a solid voxel counts its area times the component
            across it of the SDF's unit gradient (taken over three cells to either side),
            which removes the staircase's excess; spheres of radius 3 to 20 cells come out
            within 3 %. The box faces of a non-periodic axis are not solid and not counted.
        ``pore.xmin``, ``pore.xmax``, ``pore.ymin``, ... (P,) bool
            Only for non-periodic axes: the basin touches that face of the box.
        ``throat.conns`` (T, 2) int64
            The two pores (a, b), a < b.
        ``throat.image`` (T, 3) int64
            Periodic image (x, y, z) of pore b that the throat reaches from pore a: the copy
            of b it leads to sits at ``coords[b] + image * box_length``. A pair of pores
            that meets across two different seams has two throats with different images;
            parallel patches of faces between the same pair and image are one throat.
            Zero along non-periodic axes.
        ``throat.cross_sectional_area`` (T,) float64
            Open area of the faces between the two basins.
        ``throat.inscribed_diameter`` (T,) float64
            Twice the largest SDF at the centre of a throat face (0 where it is negative).
        ``throat.equivalent_diameter`` (T,) float64
            The diameter of the disc of the throat's area, ``(4 A / pi) ** (1 / 2)``.
        ``throat.diameter`` (T,) float64
            The inscribed diameter, at most the smaller ``pore.diameter`` of its two pores
            (OpenPNM's spheres-and-cylinders models refuse a throat wider than its pores).
        ``throat.perimeter`` (T,) float64
            The length of the line where the throat's faces end against the solid, a smooth
            estimate: each voxel edge on it counts its length times the component along it
            of the line's tangent (across the SDF's gradient and the direction from pore a
            to pore b); a round hole of radius r gives 2 pi r within a few per cent.
        ``throat.coords`` (T, 3) float64
            The throat's centre: the centre of its widest face (largest SDF at a face
            centre, the lowest face index among equals), at its periodic copy nearest to
            pore a, so that it lies between ``coords[a]`` and ``coords[b] + image *
            box_length``. A throat of the flow route whose faces all lie in the solid has
            its centre halfway between those two points.
        ``throat.spacing``, ``throat.direct_length`` (T,) float64
            The distance from pore a to the copy of pore b the throat reaches.
        ``throat.total_length`` (T,) float64
            The length of the path from pore a through the throat's centre to that copy
            of b.
        ``throat.projected_area`` (T, 3) float64
            x, y, z: the area of the throat's faces across that axis, the projection of its
            surface on the plane normal to the axis; the three add up to
            ``throat.cross_sectional_area``.
        ``throat.wall_distance_moments`` (T, 2) float64
            The integrals over the throat's faces of d dA and of d**2 dA, d the SDF at the
            face's centre (0 where it is negative): the distance to the wall, whose
            integrals over a section give its conductance (see Notes).
        ``throat.hydraulic_size_factors``, ``throat.diffusive_size_factors`` (T, 3) float64
            The pore a, throat and pore b parts S1, St, S2 of each conduit, in OpenPNM's
            layout: its ``generic_hydraulic`` and ``generic_diffusive`` models take them as
            they are, a conduit conducting ``1 / (mu / S1 + mu / St + mu / S2)``. Every
            entry finite and >= 0, from the image alone (see Notes). A throat of the flow
            route whose faces all lie in the solid has a throat part of 0: it conducts
            nothing.

        With ``flow`` also:

        ``pore.pressure`` (P,) float64
            ``p`` interpolated at the pore centre (the periodic part only).
        ``pore.residual`` (P,) float64
            Net outward flux of the basin: about 0 for a divergence-free field.
        ``pore.boundary_flow`` (P, 6) float64
            Only when an axis is not periodic: outward flux through the box faces,
            columns -x, +x, -y, +y, -z, +z.
        ``pore.boundary_conductance`` (P, 6) float64
            With ``pore.boundary_flow``: where the field held a box face at a pressure
            (the inlet and outlet of :func:`porenet.solve_stokes`, named by the flow's
            ``axis``, ``inlet_pressure`` and ``outlet_pressure``), the pore's outward flow
            through that face over its pressure minus the face's: the conductance that
            joins the pore to the reservoir beyond the face, so that
            :func:`porenet.solve_flow` reproduces the field; 0 elsewhere (NaN where the
            two pressures are equal and the flow is not 0).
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

        And the grid, in the ``param.`` keys that OpenPNM keeps for values that belong to
        neither pores nor throats:

        ``param.shape_zyx`` (3,) int64
            The image's extents (Nz, Ny, Nx); Nz = 1 for a 2-D image.
        ``param.spacing_zyx``, ``param.origin_zyx`` (3,) float64
            Voxel size and position of voxel (0, 0, 0), (z, y, x).
        ``param.periodic_zyx`` (3,) bool
            The axes that wrap around.

        ``porenet.box_length_xyz(net)`` gives the box's edge lengths from them.

    Raises
    ------
    ValueError
        For an input that is not 2-D or 3-D, is empty or has more than 2147483647 voxels
        (refused before anything is converted); a float input that holds only 0 and 1; an
        integer image with more than two values and no `pore_values`; bad spacing, origin
        or `pore_values`; a ``flow`` dict with unknown keys, without u, v, w or p, or with
        a 2-D input; a ``merge_ratio`` that is not a positive number; ``labels_out`` or
        ``chunks`` with a NumPy input.
    TypeError
        For an input that is not bools, integers or floats, or a ``periodic_zyx`` that is
        not one bool or three.

    Notes
    -----
    The result agrees with ``_pnm``'s own: pore i is ``pores[i]`` of
    ``_pnm.extract_network_flow`` (basin i + 1); a throat's flow and area are the sums of
    the per-patch rows of its pair and image, and its ``dp`` is theirs.

    The size factors are a model of each conduit made of the network's own measures: the
    throat's section (A the Euclidean norm of ``throat.projected_area``, the area of a flat
    section with those projections; the moments J1 = int d dA and J2 = int d**2 dA of the
    distance to the wall, scaled by A over the summed face area; the shape factor
    G = A / P**2 with P the perimeter), the inscribed radii r of the throat and R1, R2 of
    its pores, and the distances l1, l2 from each pore's centre to the throat's centre.

    Hydraulic. The throat part is a constriction in series with a channel. The
    constriction is Sampson's orifice, whose resistance for a round hole of radius a in a
    thin wall is 3 mu / a**3 = pi mu / J1 (Sampson 1891); it fades where the throat is
    nearly as wide as its pores, each of its halves weighted by 1 - (r / R_i)**3. The
    channel runs over the part of the conduit outside the pores' inscribed spheres,
    L = l1 + l2 - e1 - e2, e_i = min(l_i, sqrt(R_i**2 - r**2)), and conducts
    kappa J2 / L: the lubrication integral J2 is exact for a slit (W**3 / 12 per unit
    depth), and kappa = 1 - min(4 pi G, 1) / 4 takes it to Hagen-Poiseuille for a round
    tube (pi a**4 / 8 = (3/4) J2), with the shape factor of Patzek & Silin (2001) and
    Valvatne & Blunt (2004). Orifice plus channel is within a few per cent of the exact
    resistance of a round tube of any length between reservoirs (Dagan, Weinbaum &
    Pfeffer 1982). So ``1 / St = pi w / J1 + L / (kappa J2)``, w = 1 - ((r / R1)**3 +
    (r / R2)**3) / 2. The pore parts are the bodies' resistance to the flow that spreads
    through them, ``S_i = R_i**3 / c_body``. Every distance (d, r, R_i) is taken
    ``delta`` cells longer: a Stokes solution on the voxel grid conducts more than the
    continuum through channels a few cells wide.

    Diffusive. The throat's section describes diffusion better than the inscribed spheres
    do, its resistance being spread along the whole conduit: each pore part is a channel
    of section A over the distance from the pore's centre to the throat's centre,
    shortened since the sections widen into the pore, ``S_i = A / (c_length l_i)``, and the
    throat part an access resistance of the form of Hall's (1975), ``St = sqrt(A) /
    c_access``.

    The four constants (``porenet.conduits``: delta 0.32, c_body 0.236, c_length 0.658,
    c_access 0.115) were fitted, per throat and to the permeabilities and formation
    factors, against Stokes and voxel diffusion solves along x, y and z on five periodic
    96^3 images (blobs of porosity 0.4, 0.55 and 0.7, overlapping spheres, a sphere
    packing), and validated on other images of the same kinds, periodic and not
    (``bench/bench_conductance.py``, whose figures are in the README).

    References: R. A. Sampson (1891), Phil. Trans. R. Soc. A 182, 449-518; Z. Dagan,
    S. Weinbaum, R. Pfeffer (1982), J. Fluid Mech. 115, 505-523; T. W. Patzek, D. B. Silin
    (2001), J. Colloid Interface Sci. 236, 295-304; P. H. Valvatne, M. J. Blunt (2004),
    Water Resour. Res. 40, W07406; J. E. Hall (1975), J. Gen. Physiol. 66, 531-532.

    A 2-D image (Ny, Nx) is taken as a slab one voxel thick, of thickness
    ``spacing_zyx[0]``, not periodic along z: the network is flat, every ``pore.coords``
    has the same z (the origin's), and volumes and areas are those of the slab, so per
    unit of thickness divide them by ``spacing_zyx[0]`` (a pore's area in the plane, a
    throat's length across). It has no ``pore.zmin`` or ``pore.zmax``.

    In OpenPNM, ``pn.update(net)`` stores the ``param.`` entries as they are, beside the
    pore and throat arrays: the health check and the models take no notice of them, but
    ``openpnm.topotools.extend`` (and the tools built on it, such as
    ``add_boundary_pores``) does not expect them. Setting the entries one by one,
    ``for key, value in net.items(): pn[key] = value``, puts them into ``pn.params``
    instead, where every tool expects them.

    Examples
    --------
    A scan: a bool image, nonzero = pore, no axis periodic. Two cubic cavities joined by a
    channel give two pores and one throat.

    >>> import numpy as np, porenet
    >>> image = np.zeros((9, 9, 21), bool)
    >>> image[1:8, 1:8, 1:8] = image[1:8, 1:8, 13:20] = image[3:6, 3:6, 8:13] = True
    >>> net = porenet.extract_network(image, spacing_zyx=0.5)
    >>> len(net["pore.coords"]), net["throat.conns"].tolist(), net["param.shape_zyx"].tolist()
    (2, [[0, 1]], [9, 9, 21])

    A periodic cell: eight solid spheres, one in each cell of 8 voxels of a box of 16, as an
    SDF. Eight pores, each meeting each of its three neighbours twice, inside the box and
    across its faces.

    >>> z, y, x = np.indices((16, 16, 16)) % 8 - 3.5
    >>> sdf = np.sqrt(x**2 + y**2 + z**2) - 3.2
    >>> net = porenet.extract_network(sdf, periodic_zyx=True)
    >>> len(net["pore.coords"]), len(net["throat.conns"])
    (8, 24)
    >>> net["throat.conns"][:2].tolist(), net["throat.image"][:2].tolist()
    ([[0, 1], [0, 1]], [[0, 0, 0], [1, 0, 0]])
    """
    if is_chunked(image_or_sdf):
        if flow is not None:
            _check_flow(flow)
        grid = as_chunked_volume(image_or_sdf, spacing_zyx, periodic_zyx,
                                 origin_zyx=origin_zyx, pore_values=pore_values, chunks=chunks)
        with reporting(progress) as report:
            return extract_chunked(grid, report, merge_ratio, labels_out, flow)
    only_for_chunked(labels_out=labels_out, chunks=chunks)
    volume = as_volume(image_or_sdf, spacing_zyx, periodic_zyx, origin_zyx=origin_zyx,
                       pore_values=pore_values)
    with reporting(progress) as report:
        return extract_volume(volume, flow, report, merge_ratio=merge_ratio)[0]


def extract_volume(volume: Volume, flow: FlowField | None = None,
                   progress: ProgressArg = False, *, merge_ratio: float | None = None
                   ) -> tuple[Network, NDArray[np.int32]]:
    """:func:`extract_network` on a checked :class:`~porenet.volume.Volume`, and the
    segmentation the network was made from ((Nz, Ny, Nx) int32; (Ny, Nx) for a 2-D input)."""
    _check_merge_ratio(merge_ratio)
    if flow is not None:
        _check_flow(flow)
        if volume.flat:
            raise ValueError("a flow field needs a 3-D grid: give the 2-D image as an array "
                             "of shape (1, Ny, Nx), with its flow fields on that grid")
    with reporting(progress) as report:
        sdf = _volume_sdf(volume, report)
        report.start("network")
        spacing, origin = list(volume.spacing_zyx), list(volume.origin_zyx)
        flags = volume.periodic_zyx
        raw: FlowResult | GeometryResult
        if flow is None:
            raw = _pnm.extract_network_geometry(sdf, origin, spacing, periodic_zyx=flags)
        else:
            raw = _extract_flow(sdf, origin, spacing, flags, flow)
        if merge_ratio is not None:
            g = [0.0, 0.0, 0.0] if flow is None else [
                float(x) for x in flow.get("grad_p_zyx", (0.0, 0.0, 0.0))]
            raw = cast(GeometryResult, merge_basins(
                cast(dict[str, Any], raw), float(merge_ratio), sdf.shape, spacing, flags,
                (g[0], g[1], g[2])))
        net = _assemble(raw, sdf.shape, spacing, origin, flags)
        if flow is not None and "pore.boundary_flow" in net:
            _boundary_conductance(cast(dict[str, Any], net), cast(dict[str, Any], flow))
        if volume.flat:  # a slab's own faces are not faces of the image
            for key in ("pore.zmin", "pore.zmax"):
                net.pop(key, None)  # type: ignore[misc]
        net.update(volume.params())  # type: ignore[typeddict-item]
        report.done(f"network: {len(net['pore.coords'])} pores, "
                    f"{len(net['throat.conns'])} throats")
    labels = raw["segmentation"]
    return net, (labels[0] if volume.flat else labels)


def _volume_sdf(volume: Volume, report: Progress) -> NDArray[np.float32]:
    """The volume's SDF, an image's distance transform reported as a stage."""
    if volume.kind == "sdf":
        return volume.sdf()
    report.start("distance transform")
    sdf = volume.sdf()
    report.done()
    return sdf


def _check_merge_ratio(merge_ratio: float | None) -> None:
    if merge_ratio is not None and not (np.isfinite(merge_ratio) and merge_ratio > 0):
        raise ValueError(f"merge_ratio must be a positive number or None, got {merge_ratio}")


def extract_chunked(grid: Volume, report: Progress, merge_ratio: float | None,
                     labels_out: Any, flow: FlowField | None = None) -> Network:
    """:func:`extract_network` of a chunked input (as_chunked_volume's), with a flow field
    of NumPy, Dask or Zarr arrays when given; the labels go to `labels_out` when given."""
    from . import chunked

    _check_merge_ratio(merge_ratio)
    spacing, origin, flags = list(grid.spacing_zyx), list(grid.origin_zyx), grid.periodic_zyx
    target = None if labels_out is None else chunked.labels_target(labels_out, grid.values)
    with chunked.sdf_of(grid.values, grid.kind, spacing, flags, report) as sdf:
        report.start("network")
        if flow is None:
            raw = chunked.extract_geometry(sdf, spacing, origin, flags, labels_out=target,
                                           report=report)
        else:
            raw = chunked.extract_flow(sdf, cast(dict[str, Any], flow), spacing, origin, flags,
                                       labels_out=target, report=report)
        if merge_ratio is not None:
            g = [0.0, 0.0, 0.0] if flow is None else [
                float(x) for x in flow.get("grad_p_zyx", (0.0, 0.0, 0.0))]
            raw = merge_basins(raw, float(merge_ratio), grid.shape_zyx, spacing, flags,
                               (g[0], g[1], g[2]))
            if target is not None:
                chunked.relabel(target, raw["basin_body"])
        net = _assemble(cast(GeometryResult, raw), grid.shape_zyx, spacing, origin, flags)
        if flow is not None and "pore.boundary_flow" in net:
            _boundary_conductance(cast(dict[str, Any], net), cast(dict[str, Any], flow))
        net.update(grid.params())  # type: ignore[typeddict-item]
        report.done(f"network: {len(net['pore.coords'])} pores, "
                    f"{len(net['throat.conns'])} throats")
    return net


def segment(image_or_sdf: Any, spacing_zyx: ArrayLike = 1.0, *,
            periodic_zyx: bool | Sequence[bool] = False,
            pore_values: ArrayLike | None = None, progress: ProgressArg = False,
            out: Any = None, chunks: Any = None) -> Any:
    """Watershed labels of an image or SDF: pore basins 1, 2, ... and solid grains -1, -2, ....

    The segmentation :func:`extract_network` makes its network of: every pore voxel climbs
    the SDF by steepest ascent to a peak and takes its basin's id (basin i is pore i - 1 of
    the network); every solid voxel takes its grain's (0 where no grain reached); ids
    follow each basin's and grain's first voxel in flat order.

    Parameters
    ----------
    image_or_sdf : array_like, (Nz, Ny, Nx) or (Ny, Nx); or a Dask or Zarr array
        An image or an SDF, read as :func:`extract_network` reads it. A Dask or Zarr
        array (3-D) is segmented chunk by chunk, with the same labels bit for bit as in
        memory.
    spacing_zyx : float or array_like of 3 floats, optional
        Voxel size; it sets the deep-solid threshold of the grains. Default 1.
    periodic_zyx : bool or sequence of 3 bools, optional
        Which axes wrap around. Default False: a scan.
    pore_values : sequence of numbers, optional
        For an image: the values that are pore.
    progress : bool, str or callable, optional
        Show the stages as they run (see :mod:`porenet.progress`). Default False.
    out : Zarr array, or a path or store for a new one, optional
        Only for a chunked input: where the labels go (int32, chunked as the input).
    chunks : tuple of ints, optional
        Only for a chunked input: the chunk shape to work in.

    Returns
    -------
    ndarray, Dask array or Zarr array of int32, the input's shape
        For a chunked input `out`, or without `out` a Dask array whose chunks are labelled
        when computed (an image's distance field is then computed again with them: give
        `out` for a large image).

    Examples
    --------
    >>> import numpy as np, dask.array as da, porenet
    >>> sdf = np.tile(np.float32([1.5, 2.5, 3.0, 2.0, 1.0, -1.0, -2.0, -1.0, 1.0, 2.0,
    ...                           3.2, 2.0]), (3, 3, 1))
    >>> porenet.segment(sdf)[0, 0].tolist()
    [1, 1, 1, 1, 1, -1, -1, -1, 2, 2, 2, 2]
    >>> bool((porenet.segment(da.from_array(sdf, chunks=4)).compute()
    ...       == porenet.segment(sdf)).all())
    True
    """
    with reporting(progress) as report:
        if is_chunked(image_or_sdf):
            from . import chunked

            grid = as_chunked_volume(image_or_sdf, spacing_zyx, periodic_zyx,
                                     pore_values=pore_values, chunks=chunks)
            spacing, flags = list(grid.spacing_zyx), grid.periodic_zyx
            if out is None and grid.kind == "image":
                sdf = chunked.sdf_from_image(grid.values, spacing, flags)
                return chunked.segment(sdf, spacing, flags, report=report)
            with chunked.sdf_of(grid.values, grid.kind, spacing, flags, report) as sdf:
                report.start("segmentation")
                labels = chunked.segment(sdf, spacing, flags, out=out, report=report)
                report.done()
            return labels
        only_for_chunked(out=out, chunks=chunks)
        volume = as_volume(image_or_sdf, spacing_zyx, periodic_zyx, pore_values=pore_values)
        sdf = _volume_sdf(volume, report)
        report.start("segmentation")
        labels = _pnm.segment_volume(sdf, list(volume.spacing_zyx),
                                     periodic_zyx=volume.periodic_zyx)
        report.done()
    return labels[0] if volume.flat else labels


def _boundary_conductance(net: dict[str, Any], flow: dict[str, Any]) -> None:
    """``pore.boundary_conductance``: for the box faces whose pressure the field imposed (the
    inlet and outlet of porenet.solve_stokes), each pore's outward flow through them over
    its pressure minus the face's; 0 on every other box face."""
    flows = net["pore.boundary_flow"]
    conductance = np.zeros_like(flows)
    axis = flow.get("axis")
    if "inlet_pressure" in flow and axis in ("x", "y", "z"):
        column = 2 * "xyz".index(str(axis))
        pressure = net["pore.pressure"]
        for side, face in ((0, float(flow["inlet_pressure"])), (1, float(flow["outlet_pressure"]))):
            drop = pressure - face
            q = flows[:, column + side]
            with np.errstate(divide="ignore", invalid="ignore"):
                conductance[:, column + side] = np.where(
                    drop != 0.0, q / np.where(drop != 0.0, drop, 1.0), np.where(q == 0.0, 0.0, np.nan))
    net["pore.boundary_conductance"] = conductance


def _field(flow: FlowField, key: str) -> NDArray[np.float64] | None:
    value = cast(dict[str, Any], flow).get(key)
    return None if value is None else np.ascontiguousarray(value, dtype=np.float64)


def _required(flow: FlowField, key: str) -> NDArray[np.float64]:
    return np.ascontiguousarray(cast(dict[str, Any], flow)[key], dtype=np.float64)


def _check_flow(flow: FlowField) -> None:
    unknown = set(flow) - _FLOW_KEYS - _SOLVER_KEYS
    if unknown:
        raise ValueError(f"flow has unknown keys {sorted(unknown)}; it takes "
                         f"{sorted(_FLOW_KEYS)} (and what porenet.solve_stokes adds)")
    missing = [k for k in ("u", "v", "w", "p") if k not in flow]
    if missing:
        raise ValueError(f"flow needs u, v, w and p; {', '.join(missing)} missing")


def _extract_flow(sdf: NDArray[np.float32], origin: list[float], spacing: list[float],
                  flags: tuple[bool, bool, bool], flow: FlowField) -> FlowResult:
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
    add_geometric_keys(net, cast(dict[str, Any], raw), group, shift_int, box, origin, periodic)
    add_size_factors(net, float(np.min(np.asarray(spacing_zyx, dtype=np.float32))))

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
