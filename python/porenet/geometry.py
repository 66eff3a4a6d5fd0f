"""Geometric keys of the network, and the merging of basins into coarser pore bodies.

``_pnm`` measures the basins and throats from the voxels with integer sums (voxel and face
counts, cell offsets, fixed-point weights of faces and edges) and maxima whose ties go to
the lowest index. What is left here is per pore and per throat: diameters, lengths and the
periodic bookkeeping, each computed in a fixed order, so the keys do not depend on the
thread count either.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

from .io import _optional

__all__ = ["add_geometric_keys", "merge_basins", "body_labels"]


def _wrap(points: NDArray[np.float64], origin: NDArray[np.float64], box: NDArray[np.float64],
          periodic: NDArray[np.bool_]) -> NDArray[np.float64]:
    """Points (x, y, z) moved by whole box lengths into [origin, origin + box) along the
    periodic axes."""
    shift = np.where(periodic, -np.floor((points - origin) / box), 0.0)
    out: NDArray[np.float64] = points + shift * box
    return out


def _throat_rows(raw: dict[str, Any], prefix: str) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    """A throat table of ``raw`` as 0-based pairs and images (x, y, z)."""
    pairs = np.asarray(raw[prefix + "throats"], dtype=np.int64).reshape(-1, 2) - 1
    image = np.asarray(raw[prefix + "throat_image"], dtype=np.int64).reshape(-1, 3)[:, ::-1]
    return pairs, image


def _widest(group: NDArray[np.int64], radius: NDArray[np.float64], count: int
            ) -> NDArray[np.int64]:
    """Per group, the row of the largest radius, the first such row among equals; -1 for a
    group without rows."""
    order = np.lexsort((np.arange(len(group)), -radius, group))
    first = np.ones(len(order), dtype=bool)
    first[1:] = group[order][1:] != group[order][:-1]
    out = np.full(count, -1, dtype=np.int64)
    out[group[order][first]] = order[first]
    return out


def add_geometric_keys(net: dict[str, NDArray[Any]], raw: dict[str, Any],
                       group: NDArray[np.int64], shift: NDArray[np.int64],
                       box: NDArray[np.float64], origin: NDArray[np.float64],
                       periodic: NDArray[np.bool_]) -> None:
    """Add the geometric keys to a network assembled from ``raw``.

    ``net`` holds ``pore.coords``, ``pore.volume``, ``throat.conns``, ``throat.image`` and
    ``throat.cross_sectional_area``; ``group[i]`` is the network throat of row i of
    ``raw["throats"]``, ``shift`` the whole box lengths (x, y, z) by which each pore centre
    was moved into the box, ``periodic`` the flags (x, y, z).
    """
    coords = net["pore.coords"]
    conns = net["throat.conns"]
    image = net["throat.image"]
    count = len(conns)

    centroid = np.asarray(raw["pore_centroid"], dtype=np.float64).reshape(-1, 3)[:, ::-1]
    net["pore.geometric_centroid"] = _wrap(centroid, origin, box, periodic)
    net["pore.surface_area"] = np.asarray(raw["pore_surface_area"], dtype=np.float64).copy()
    net["pore.equivalent_diameter"] = np.cbrt(6.0 * net["pore.volume"] / np.pi)

    # The throats as the geometry pass measured them: the network's own rows when it made
    # them, else its table, matched to the network's throats by pair and image.
    if "geometry_throats" in raw:
        pairs, rows_image = _throat_rows(raw, "geometry_")
        prefix = "geometry_"
        rows_image = rows_image + shift[pairs[:, 0]] - shift[pairs[:, 1]]
        keys = np.concatenate([conns, image], axis=1)
        found = np.concatenate([pairs, rows_image], axis=1)
        order = np.lexsort(keys.T[::-1])
        place = _find_rows(keys[order], found)
        rows_group = np.where(place >= 0, order[np.maximum(place, 0)], -1)
        # A contact the flow pass grouped under another image of the same pair (a basin
        # reaching over half a box length) goes to that pair's first throat.
        lost = rows_group < 0
        if lost.any():
            by_pair = _find_rows(conns[order], pairs[lost])
            rows_group[lost] = np.where(by_pair >= 0, order[np.maximum(by_pair, 0)], -1)
        keep = rows_group >= 0
        pairs, rows_group = pairs[keep], rows_group[keep]
    else:
        prefix = ""
        pairs, _ = _throat_rows(raw, "")
        rows_group, keep = group, np.ones(len(group), dtype=bool)

    perimeter = np.asarray(raw[prefix + "throat_perimeter"], dtype=np.float64)[keep]
    radius = np.asarray(raw[prefix + "throat_radius"], dtype=np.float64)[keep]
    centre = np.asarray(raw[prefix + "throat_centre"], dtype=np.float64).reshape(-1, 3)
    centre = centre[keep][:, ::-1] + shift[pairs[:, 0]] * box
    net["throat.perimeter"] = np.bincount(rows_group, weights=perimeter, minlength=count)
    projected = np.asarray(raw[prefix + "throat_projected_area"], dtype=np.float64)
    net["throat.projected_area"] = _summed_rows(
        rows_group, projected.reshape(-1, 3)[keep][:, ::-1], count)
    moments = np.asarray(raw[prefix + "throat_wall_distance_moments"], dtype=np.float64)
    net["throat.wall_distance_moments"] = _summed_rows(rows_group, moments.reshape(-1, 2)[keep],
                                                       count)

    # A throat without a face between pore voxels (its faces all in the solid) has its
    # centre halfway between its pores.
    far = coords[conns[:, 1]] + image * box
    widest = _widest(rows_group, radius, count)
    throat_centre = 0.5 * (coords[conns[:, 0]] + far)
    has = widest >= 0
    throat_centre[has] = centre[widest[has]]
    net["throat.coords"] = throat_centre
    net["throat.equivalent_diameter"] = np.sqrt(4.0 * net["throat.cross_sectional_area"] / np.pi)
    spacing = np.linalg.norm(far - coords[conns[:, 0]], axis=1)
    net["throat.spacing"] = spacing
    net["throat.direct_length"] = spacing.copy()
    net["throat.total_length"] = (np.linalg.norm(throat_centre - coords[conns[:, 0]], axis=1)
                                  + np.linalg.norm(far - throat_centre, axis=1))
    _add_diameters(net)


def _summed_rows(group: NDArray[np.int64], values: NDArray[np.float64], count: int
                 ) -> NDArray[np.float64]:
    """Per group, the sum of the rows of ``values`` (one column at a time)."""
    out = np.zeros((count, values.shape[1]))
    for k in range(values.shape[1]):
        out[:, k] = np.bincount(group, weights=values[:, k], minlength=count)
    return out


def _find_rows(table: NDArray[np.int64], rows: NDArray[np.int64]) -> NDArray[np.int64]:
    """Index in ``table`` (rows sorted lexicographically) of the first row equal to each of
    ``rows`` on as many leading columns as ``rows`` has; -1 where there is none."""
    width = rows.shape[1]
    view_t = np.ascontiguousarray(table[:, :width])
    view_r = np.ascontiguousarray(rows)
    dtype = np.dtype([(f"c{k}", np.int64) for k in range(width)])
    t = view_t.view(dtype).reshape(-1)
    r = view_r.view(dtype).reshape(-1)
    at = np.searchsorted(t, r, side="left")
    ok = at < len(t)
    ok[ok] = t[at[ok]] == r[ok]
    return np.where(ok, at, -1).astype(np.int64)


def _add_diameters(net: dict[str, NDArray[Any]]) -> None:
    """``pore.diameter`` and ``throat.diameter``: see :func:`porenet.extract_network`."""
    conns = net["throat.conns"]
    pore = fit_pore_diameters(net["pore.equivalent_diameter"], conns, net["throat.spacing"])
    net["pore.diameter"] = pore
    net["throat.diameter"] = fit_throat_diameters(net["throat.inscribed_diameter"], pore, conns)


def fit_pore_diameters(diameter: NDArray[np.float64], conns: NDArray[np.int64],
                       spacing: NDArray[np.float64]) -> NDArray[np.float64]:
    """The largest diameters, at most ``diameter``, whose spheres meet OpenPNM's
    spheres-and-cylinders rule on every throat: the plane where the spheres of its two pores
    intersect lies between their centres, ``|R_a^2 - R_b^2| <= L^2`` with L the throat's
    spacing. That is ``R_a^2 <= R_b^2 + L^2`` both ways (with a margin of 1e-6 L^2), a
    shortest-path problem in R^2 (edge weights L^2), solved exactly by one Dijkstra search
    from a source joined to every pore at its own R^2."""
    count = len(diameter)
    if count == 0 or len(conns) == 0:
        return np.asarray(diameter, dtype=np.float64).copy()
    need = "fitting the pore diameters"
    coo_matrix = _optional("scipy.sparse", "scipy", need).coo_matrix
    dijkstra = _optional("scipy.sparse.csgraph", "scipy", need).dijkstra

    squared = (0.5 * np.asarray(diameter, dtype=np.float64)) ** 2
    # A margin of 1e-6 of L^2 keeps the rule after the roundings of OpenPNM's arithmetic.
    weight = (1.0 - 1e-6) * np.asarray(spacing, dtype=np.float64) ** 2
    # csgraph drops zero weights as missing edges: the smallest positive double stands in.
    tiny = np.finfo(np.float64).tiny
    source = np.full(count, count)
    rows = np.concatenate([conns[:, 0], conns[:, 1], source])
    cols = np.concatenate([conns[:, 1], conns[:, 0], np.arange(count)])
    vals = np.maximum(np.concatenate([weight, weight, squared]), tiny)
    graph = coo_matrix((vals, (rows, cols)), shape=(count + 1, count + 1)).tocsr()
    reach = dijkstra(graph, directed=True, indices=count)[:count]
    fitted: NDArray[np.float64] = 2.0 * np.sqrt(np.minimum(reach, squared))
    return fitted


def fit_throat_diameters(diameter: NDArray[np.float64], pore: NDArray[np.float64],
                         conns: NDArray[np.int64]) -> NDArray[np.float64]:
    """``diameter``, at most the smaller of the throat's two pore diameters."""
    if len(conns) == 0:
        return np.asarray(diameter, dtype=np.float64).copy()
    out: NDArray[np.float64] = np.minimum(diameter, np.minimum(pore[conns[:, 0]],
                                                               pore[conns[:, 1]]))
    return out


def body_labels(labels: NDArray[Any], basin_body: NDArray[np.int32]) -> NDArray[np.int32]:
    """Basin labels replaced by their bodies' (`basin_body`, merge_basins'); grains and 0
    kept."""
    return np.where(labels > 0, basin_body[np.maximum(labels, 0)], labels).astype(np.int32)


def merge_basins(raw: dict[str, Any], ratio: float, shape_zyx: tuple[int, ...],
                 spacing_zyx: list[float], flags_zyx: tuple[bool, bool, bool],
                 grad_zyx: tuple[float, float, float] = (0.0, 0.0, 0.0)) -> dict[str, Any]:
    """The result of a ``_pnm`` extraction with basins merged into pore bodies.

    Two bodies become one where a throat between them is nearly as wide as the wider of
    them: ``throat_radius >= ratio * max(R_a, R_b)``, a body's R being the largest pore
    radius among its basins. Throats are taken from the widest (relative to the larger of
    their two pores) down; a merge that would join a body to a periodic copy of itself, or
    to a body it also meets through another image, is left out, so that no body reaches
    itself across the box. A body keeps the pore (centre, radius,
    pressure) of its member with the largest radius (the lowest label among equals); its
    voxels, surface, flow residuals add up, and the throats between two bodies are the
    throats between their members, re-imaged. The segmentation (where `raw` holds one) is
    relabelled: body k + 1 holds the members of the k-th body in order of their lowest
    label; ``basin_body`` maps basin labels to body labels (entry 0 for label 0).
    """
    pores = raw["pores"]
    count = len(pores)
    radius = np.array([q.radius for q in pores], dtype=np.float64)
    prefix = "geometry_" if "geometry_throats" in raw else ""
    pairs, image = _throat_rows(raw, prefix)
    throat_radius = np.asarray(raw[prefix + "throat_radius"], dtype=np.float64)
    # Every contact counts against a merge, the flow pass's patches through the solid too.
    contacts = [_throat_rows(raw, p) for p in {prefix, ""}]
    flags = np.array(flags_zyx[::-1])
    body, offset = _merge_bodies(count, pairs, image, throat_radius, radius, ratio, flags,
                                 contacts)

    # Bodies numbered by their lowest member; each keeps its widest member's pore.
    roots, first = np.unique(body, return_index=True)
    order = np.argsort(first, kind="stable")
    new_id = np.empty(count, dtype=np.int64)
    rank = np.empty(len(roots), dtype=np.int64)
    rank[order] = np.arange(len(roots))
    new_id[:] = rank[np.searchsorted(roots, body)]
    bodies = len(roots)
    members = np.lexsort((np.arange(count), -radius, new_id))
    lead_mask = np.ones(count, dtype=bool)
    lead_mask[1:] = new_id[members][1:] != new_id[members][:-1]
    lead = np.empty(bodies, dtype=np.int64)
    lead[new_id[members][lead_mask]] = members[lead_mask]
    # Each member's copy that belongs to its body, in box lengths from the body's leader.
    rel = offset - offset[lead[new_id]]

    spacing = np.asarray(spacing_zyx, dtype=np.float32).astype(np.float64)[::-1]
    box = np.asarray(shape_zyx, dtype=np.float64)[::-1] * spacing

    out: dict[str, Any] = {}
    out["pores"] = [pores[k] for k in lead]
    voxels = np.asarray(raw["pore_voxels"], dtype=np.int64)
    out["pore_voxels"] = np.bincount(new_id, weights=voxels, minlength=bodies).astype(np.int64)
    faces = np.asarray(raw["pore_box_faces"], dtype=bool).reshape(-1, 6)
    merged_faces = np.zeros((bodies, 6), dtype=bool)
    np.logical_or.at(merged_faces, new_id, faces)
    out["pore_box_faces"] = merged_faces
    centroid = np.asarray(raw["pore_centroid"], dtype=np.float64).reshape(-1, 3)
    moved = centroid + (rel * box)[:, ::-1]
    weights = voxels.astype(np.float64)
    total = np.maximum(out["pore_voxels"].astype(np.float64), 1.0)
    out["pore_centroid"] = np.stack(
        [np.bincount(new_id, weights=moved[:, k] * weights, minlength=bodies) / total
         for k in range(3)], axis=1)
    out["pore_surface_area"] = np.bincount(new_id, weights=raw["pore_surface_area"],
                                           minlength=bodies)
    lut = np.concatenate([[0], new_id + 1]).astype(np.int32)
    out["basin_body"] = lut
    if "segmentation" in raw:
        out["segmentation"] = body_labels(np.asarray(raw["segmentation"]), lut)

    def relabel(prefix: str) -> tuple[NDArray[np.bool_], NDArray[np.float64],
                                      NDArray[np.float64]]:
        """The throats of one table between bodies, re-imaged: which rows stay, the sign
        of their flow and the move (x, y, z) of their centres into the frame of their new
        first body."""
        p, img = _throat_rows(raw, prefix)
        a, b = new_id[p[:, 0]], new_id[p[:, 1]]
        img = img + rel[p[:, 0]] - rel[p[:, 1]]
        keep = a != b
        swap = a > b
        move = (rel[p[:, 0]] - np.where(swap[:, None], img, 0)) * box
        lo, hi = np.where(swap, b, a), np.where(swap, a, b)
        img = np.where(swap[:, None], -img, img)
        sign = np.where(swap, -1.0, 1.0)
        out[prefix + "throats"] = np.stack([lo, hi], axis=1)[keep].astype(np.int32) + 1
        out[prefix + "throat_image"] = img[keep][:, ::-1].astype(np.int32)
        return keep, sign[keep], move[keep]

    for prefix in ["geometry_"] if "geometry_throats" in raw else [""]:
        keep, _, move = relabel(prefix)
        for key in ("throat_area", "throat_radius", "throat_perimeter", "throat_projected_area",
                    "throat_wall_distance_moments"):
            out[prefix + key] = np.asarray(raw[prefix + key], dtype=np.float64)[keep]
        centre = np.asarray(raw[prefix + "throat_centre"], dtype=np.float64).reshape(-1, 3)
        out[prefix + "throat_centre"] = centre[keep] + move[:, ::-1]
    if "throat_flow" in raw:
        keep, sign, _ = relabel("")
        out["throat_area"] = np.asarray(raw["throat_area"], dtype=np.float64)[keep]
        out["throat_radius"] = np.asarray(raw["throat_radius"], dtype=np.float64)[keep]
        out["throat_flow"] = sign * np.asarray(raw["throat_flow"], dtype=np.float64)[keep]
        pressure = np.asarray(raw["pore_pressure"], dtype=np.float64)[lead]
        out["pore_pressure"] = pressure
        out["pore_residual"] = np.bincount(new_id, weights=raw["pore_residual"],
                                           minlength=bodies)
        if "pore_boundary_flow" in raw:
            boundary = np.asarray(raw["pore_boundary_flow"], dtype=np.float64).reshape(-1, 6)
            out["pore_boundary_flow"] = np.stack(
                [np.bincount(new_id, weights=boundary[:, k], minlength=bodies)
                 for k in range(6)], axis=1)
        out["throat_dp"] = _pressure_drops(out, box, grad_zyx)
    return out


def _pressure_drops(out: dict[str, Any], box: NDArray[np.float64],
                    grad_zyx: tuple[float, float, float]) -> NDArray[np.float64]:
    """P_a - P_b minus the mean gradient along the vector from pore a to the copy of b, as
    ``_pnm`` takes it."""
    centres = np.array([(q.x, q.y, q.z) for q in out["pores"]], dtype=np.float64).reshape(-1, 3)
    pairs, image = _throat_rows(out, "")
    grad = np.asarray(grad_zyx, dtype=np.float64)[::-1]
    vector = centres[pairs[:, 1]] - centres[pairs[:, 0]] + image * box
    acc = np.zeros(len(pairs))
    for k in range(3):  # the same sum, term by term, as the extension's
        acc = acc + vector[:, k] * grad[k]
    pressure = out["pore_pressure"]
    drops: NDArray[np.float64] = pressure[pairs[:, 0]] - pressure[pairs[:, 1]] - acc
    return drops


def _merge_bodies(count: int, pairs: NDArray[np.int64], image: NDArray[np.int64],
                  throat_radius: NDArray[np.float64], radius: NDArray[np.float64],
                  ratio: float, periodic: NDArray[np.bool_],
                  tables: list[tuple[NDArray[np.int64], NDArray[np.int64]]]
                  ) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    """Union of basins over the throats (pairs, image) that pass the merge test; `tables`
    holds every contact between basins (pairs, image). Returns each basin's body (a
    representative basin) and its offset in box lengths (x, y, z) from that
    representative: basin v's copy at v + offset[v] box lengths is the one in the body."""
    larger = np.maximum(radius[pairs[:, 0]], radius[pairs[:, 1]])
    with np.errstate(divide="ignore", invalid="ignore"):
        score = np.where(larger > 0, throat_radius / larger, -np.inf)
    candidates = np.flatnonzero(score >= ratio)
    candidates = candidates[np.lexsort((candidates, -score[candidates]))]
    mask = periodic.astype(np.int64)  # a non-periodic axis has no copies
    body_radius = radius.astype(np.float64).tolist()  # a body's: its widest member's

    Offset = tuple[int, int, int]
    parent = list(range(count))
    offset: list[Offset] = [(0, 0, 0)] * count  # from v to parent[v]
    # Per body, its neighbour bodies and the offsets at which it meets them.
    contacts: list[dict[int, set[Offset]]] = [{} for _ in range(count)]

    def find(v: int) -> tuple[int, Offset]:
        path = []
        while parent[v] != v:
            path.append(v)
            v = parent[v]
        total = (0, 0, 0)
        for u in reversed(path):  # every node on the path now points at the root
            o = offset[u]
            total = (total[0] + o[0], total[1] + o[1], total[2] + o[2])
            offset[u], parent[u] = total, v
        return v, total

    def touch(a: int, b: int, d: Offset) -> None:
        contacts[a].setdefault(b, set()).add(d)
        contacts[b].setdefault(a, set()).add((-d[0], -d[1], -d[2]))

    for table_pairs, table_image in tables:
        masked = (table_image * mask).tolist()
        for (a, b), i in zip(table_pairs.tolist(), masked):
            touch(a, b, (i[0], i[1], i[2]))

    images = (image * mask).tolist()
    for t in candidates.tolist():
        ra, oa = find(int(pairs[t, 0]))
        rb, ob = find(int(pairs[t, 1]))
        if ra == rb or throat_radius[t] < ratio * max(body_radius[ra], body_radius[rb]):
            continue
        # rb's copy at `key` box lengths from ra joins it; every contact must agree.
        i = images[t]
        key = (oa[0] + i[0] - ob[0], oa[1] + i[1] - ob[1], oa[2] + i[2] - ob[2])
        if contacts[ra].get(rb) != {key}:
            continue
        if len(contacts[ra]) < len(contacts[rb]):  # keep the larger contact table
            ra, rb, key = rb, ra, (-key[0], -key[1], -key[2])
        parent[rb], offset[rb] = ra, key
        body_radius[ra] = max(body_radius[ra], body_radius[rb])
        del contacts[ra][rb], contacts[rb][ra]
        for other, deltas in contacts[rb].items():
            del contacts[other][rb]
            for d in deltas:
                touch(ra, other, (d[0] + key[0], d[1] + key[1], d[2] + key[2]))
        contacts[rb] = {}

    body = np.empty(count, dtype=np.int64)
    shift = np.empty((count, 3), dtype=np.int64)
    for v in range(count):
        body[v], shift[v] = find(v)
    return body, shift
