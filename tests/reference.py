"""Plain NumPy versions of the geometry stages, kept deliberately simple so that they can be
read against the algorithm descriptions: pore peaks and centres, the marker watershed
(grains, flood, steepest walks, first-voxel numbering) and the face adjacency of labels.

Every grid is (Nz, Ny, Nx) in C order, so the flat index of (z, y, x) is (z*Ny + y)*Nx + x.
Neighbours are read with np.roll, which wraps the same way on extents of 1 and 2 as
everywhere else. `periodic_zyx` (one bool or three, z, y, x) says which axes wrap: along
the others a neighbour beyond the box does not exist, and `exists` masks it out of every
rule. Meant for small grids (a few thousand voxels)."""

import itertools

import numpy as np

F32 = np.float32

# (dz, dy, dx) of the 3x3x3 block, dz outermost, dx innermost, each from -1 to +1.
BLOCK = list(itertools.product((-1, 0, 1), repeat=3))
NEIGHBOURS = [d for d in BLOCK if d != (0, 0, 0)]

MAX_MOVES = 512


def shifted(a, d):
    """shifted(a, (dz, dy, dx))[z, y, x] == a[z+dz, y+dy, x+dx], periodic."""
    return np.roll(a, tuple(-c for c in d), axis=(0, 1, 2))


def flat_index(shape):
    return np.arange(int(np.prod(shape)), dtype=np.int64).reshape(shape)


def periodic_flags(periodic_zyx):
    """(z, y, x) flags from one bool or three."""
    if np.ndim(periodic_zyx) == 0:
        return (bool(periodic_zyx),) * 3
    return tuple(bool(p) for p in periodic_zyx)


def exists(shape, d, periodic_zyx=True):
    """exists(shape, d)[z, y, x]: whether voxel (z+dz, y+dy, x+dx) exists, that is, lies
    inside the box along every axis that is not periodic."""
    mask = np.ones(shape, bool)
    for axis, (n, c, periodic) in enumerate(zip(shape, d, periodic_flags(periodic_zyx))):
        if periodic or c == 0:
            continue
        moved = np.arange(n) + c
        inside = (moved >= 0) & (moved < n)
        mask &= inside.reshape([-1 if k == axis else 1 for k in range(3)])
    return mask


# ---------------------------------------------------------------------------------------
# Pores


def peak_mask(sdf, periodic_zyx=True):
    """Voxels with sdf > 0 that no neighbour beats: a neighbour beats a voxel when it is
    larger, or equal with a larger flat index."""
    sdf = np.asarray(sdf, F32)
    flat = flat_index(sdf.shape)
    keep = sdf > 0
    for d in NEIGHBOURS:
        v, q = shifted(sdf, d), shifted(flat, d)
        beats = (v > sdf) | ((v == sdf) & (q > flat))
        keep &= ~(beats & exists(sdf.shape, d, periodic_zyx))
    return keep


def inside(point, shape, periodic_zyx=True):
    """Whether the (z, y, x) point lies in the box along every non-periodic axis."""
    return all(p or 0 <= c < n for c, n, p in zip(point, shape, periodic_flags(periodic_zyx)))


def pore_centre(sdf, z, y, x, origin_xyz, spacing_xyz, periodic_zyx=True):
    """Squared-SDF-weighted centre of the block around (z, y, x), all in float32 and
    accumulated in block order; voxels that do not exist weigh nothing."""
    nz, ny, nx = sdf.shape
    sw = sx = sy = sz = F32(0)
    for dz, dy, dx in BLOCK:
        if not inside((z + dz, y + dy, x + dx), sdf.shape, periodic_zyx):
            continue
        v = sdf[(z + dz) % nz, (y + dy) % ny, (x + dx) % nx]
        w = v * v if v > 0 else F32(0)
        sw = F32(sw + w)
        sx = F32(sx + w * F32(dx))
        sy = F32(sy + w * F32(dy))
        sz = F32(sz + w * F32(dz))
    if sw > F32(1e-6):
        offset = (F32(sx / sw), F32(sy / sw), F32(sz / sw))
    else:
        offset = (F32(0), F32(0), F32(0))
    out = []
    for i, o, s, org in zip((x, y, z), offset, spacing_xyz, origin_xyz):
        product = F32(F32(F32(i) + o) * s)
        out.append(F32(product + org))
    return out


def pores(sdf, origin_zyx, spacing_zyx, periodic_zyx=True):
    """(n, 4) float32 rows (x, y, z, radius), one per peak, sorted by (z, y, x, radius)."""
    sdf = np.asarray(sdf, F32)
    origin_xyz = [F32(float(v)) for v in origin_zyx[2::-1]]
    spacing_xyz = [F32(float(v)) for v in spacing_zyx[2::-1]]
    rows = []
    for z, y, x in zip(*np.nonzero(peak_mask(sdf, periodic_zyx))):
        cx, cy, cz = pore_centre(sdf, z, y, x, origin_xyz, spacing_xyz, periodic_zyx)
        rows.append((cx, cy, cz, sdf[z, y, x]))
    return sort_pores(np.array(rows, dtype=F32).reshape(-1, 4))


def sort_pores(rows):
    rows = np.asarray(rows, F32).reshape(-1, 4)
    return rows[np.lexsort((rows[:, 3], rows[:, 0], rows[:, 1], rows[:, 2]))]


# ---------------------------------------------------------------------------------------
# Segmentation


def marker_threshold(spacing_zyx):
    return F32(-1.5) * min(F32(float(s)) for s in spacing_zyx[:3])


def _neighbour_min(values, valid, periodic_zyx=True):
    """Per voxel, the smallest value among the existing 26 neighbours where valid, else -1."""
    big = np.iinfo(np.int64).max
    held = np.where(valid, values, big)
    best = np.full(values.shape, big, dtype=np.int64)
    for d in NEIGHBOURS:
        seen = np.where(exists(values.shape, d, periodic_zyx), shifted(held, d), big)
        best = np.minimum(best, seen)
    return np.where(best == big, -1, best)


def grain_roots(sdf, spacing_zyx, periodic_zyx=True):
    """Grain label per voxel: the smallest flat index of the marker component whose flood
    reached it first (the smaller root on a tie), or -1."""
    sdf = np.asarray(sdf, F32)
    flat = flat_index(sdf.shape)
    markers = sdf < marker_threshold(spacing_zyx)

    # 26-connected components: propagate the minimum index until nothing changes.
    comp = np.where(markers, flat, -1)
    while True:
        nb = _neighbour_min(comp, markers, periodic_zyx)
        new = np.where(markers & (nb >= 0), np.minimum(comp, nb), comp)
        if np.array_equal(new, comp):
            break
        comp = new

    # Jacobi flood through sdf < 0, one layer per sweep, from the previous sweep's labels.
    grain = comp
    while True:
        nb = _neighbour_min(grain, grain >= 0, periodic_zyx)
        take = (grain < 0) & (sdf < 0) & (nb >= 0)
        if not take.any():
            break
        grain = np.where(take, nb, grain)
    return grain


def steepest_step(sdf, ascend, periodic_zyx=True):
    """Flat index of the best voxel of each voxel's 3x3x3 block (itself included): largest
    value when ascending, smallest when descending, ties to the larger flat index."""
    flat = flat_index(sdf.shape)
    best_v, best_i = sdf.copy(), flat.copy()
    for d in NEIGHBOURS:
        v, q = shifted(sdf, d), shifted(flat, d)
        wins = (v > best_v) if ascend else (v < best_v)
        better = (wins | ((v == best_v) & (q > best_i))) & exists(sdf.shape, d, periodic_zyx)
        best_v = np.where(better, v, best_v)
        best_i = np.where(better, q, best_i)
    return best_i.ravel()


def walk_ends(sdf, periodic_zyx=True):
    """Where the walk from each voxel ends: ascending from sdf > 0, descending otherwise, at
    most 512 moves. A block's best is a fixed point of the step, so the end is the step
    applied 512 = 2**9 times; nine squarings compose it."""
    sdf = np.asarray(sdf, F32)
    ends = []
    for ascend in (True, False):
        step = steepest_step(sdf, ascend, periodic_zyx)
        for _ in range(9):
            step = step[step]
        ends.append(step)
    return np.where(sdf.ravel() > 0, ends[0], ends[1]).reshape(sdf.shape)


def first_voxel_ids(keys, mask):
    """Dense ids 1..K for the distinct keys among the voxels in mask, ordered by the
    smallest flat index carrying each key; 0 outside mask."""
    idx = np.flatnonzero(mask)
    k = keys.ravel()[idx]
    out = np.zeros(keys.size, dtype=np.int64)
    if idx.size:
        uniq, first, inverse = np.unique(k, return_index=True, return_inverse=True)
        rank = np.empty(uniq.size, dtype=np.int64)
        rank[np.argsort(first)] = np.arange(uniq.size)
        out[idx] = rank[inverse.ravel()] + 1
    return out.reshape(keys.shape)


def segmentation(sdf, spacing_zyx, periodic_zyx=True):
    """int32 labels: basins 1..P, grains -1..-G, 0 for unreached solid."""
    sdf = np.asarray(sdf, F32)
    pore = sdf > 0
    basins = first_voxel_ids(walk_ends(sdf, periodic_zyx), pore)
    grain = grain_roots(sdf, spacing_zyx, periodic_zyx)
    grains = first_voxel_ids(grain, ~pore & (grain >= 0))
    return np.where(pore, basins, -grains).astype(np.int32)


# ---------------------------------------------------------------------------------------
# Adjacency


def adjacency(labels, periodic_zyx=True):
    """Sorted unique (a, b), a < b, of labels that share a +x, +y or +z face between two
    voxels."""
    labels = np.asarray(labels)
    rows = []
    for axis in range(labels.ndim):
        a, b = labels, np.roll(labels, -1, axis=axis)
        step = [0, 0, 0]
        step[axis] = 1
        differ = (a != b) & exists(labels.shape, step, periodic_zyx)
        rows.append(np.stack([np.minimum(a, b)[differ], np.maximum(a, b)[differ]], axis=1))
    rows = np.concatenate(rows).astype(np.int32).reshape(-1, 2)
    return np.unique(rows, axis=0).reshape(-1, 2)
