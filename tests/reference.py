"""Plain NumPy versions of the geometry stages, kept deliberately simple so that they can be
read against the algorithm descriptions: pore peaks and centres, the marker watershed
(grains, flood, steepest walks, first-voxel numbering) and the face adjacency of labels.

Every grid is periodic and (Nz, Ny, Nx) in C order, so the flat index of (z, y, x) is
(z*Ny + y)*Nx + x. Neighbours are read with np.roll, which wraps the same way on extents of
1 and 2 as everywhere else. Meant for small grids (a few thousand voxels)."""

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


# ---------------------------------------------------------------------------------------
# Pores


def peak_mask(sdf):
    """Voxels with sdf > 0 that no neighbour beats: a neighbour beats a voxel when it is
    larger, or equal with a larger flat index."""
    sdf = np.asarray(sdf, F32)
    flat = flat_index(sdf.shape)
    keep = sdf > 0
    for d in NEIGHBOURS:
        v, q = shifted(sdf, d), shifted(flat, d)
        keep &= ~((v > sdf) | ((v == sdf) & (q > flat)))
    return keep


def pore_centre(sdf, z, y, x, origin_xyz, spacing_xyz):
    """Squared-SDF-weighted centre of the block around (z, y, x), all in float32 and
    accumulated in block order."""
    nz, ny, nx = sdf.shape
    sw = sx = sy = sz = F32(0)
    for dz, dy, dx in BLOCK:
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


def pores(sdf, origin_zyx, spacing_zyx):
    """(n, 4) float32 rows (x, y, z, radius), one per peak, sorted by (z, y, x, radius)."""
    sdf = np.asarray(sdf, F32)
    origin_xyz = [F32(float(v)) for v in origin_zyx[2::-1]]
    spacing_xyz = [F32(float(v)) for v in spacing_zyx[2::-1]]
    rows = []
    for z, y, x in zip(*np.nonzero(peak_mask(sdf))):
        cx, cy, cz = pore_centre(sdf, z, y, x, origin_xyz, spacing_xyz)
        rows.append((cx, cy, cz, sdf[z, y, x]))
    return sort_pores(np.array(rows, dtype=F32).reshape(-1, 4))


def sort_pores(rows):
    rows = np.asarray(rows, F32).reshape(-1, 4)
    return rows[np.lexsort((rows[:, 3], rows[:, 0], rows[:, 1], rows[:, 2]))]


# ---------------------------------------------------------------------------------------
# Segmentation


def marker_threshold(spacing_zyx):
    return F32(-1.5) * min(F32(float(s)) for s in spacing_zyx[:3])


def _neighbour_min(values, valid):
    """Per voxel, the smallest value among the 26 neighbours where valid, else -1."""
    big = np.iinfo(np.int64).max
    held = np.where(valid, values, big)
    best = np.full(values.shape, big, dtype=np.int64)
    for d in NEIGHBOURS:
        best = np.minimum(best, shifted(held, d))
    return np.where(best == big, -1, best)


def grain_roots(sdf, spacing_zyx):
    """Grain label per voxel: the smallest flat index of the marker component whose flood
    reached it first (the smaller root on a tie), or -1."""
    sdf = np.asarray(sdf, F32)
    flat = flat_index(sdf.shape)
    markers = sdf < marker_threshold(spacing_zyx)

    # 26-connected periodic components: propagate the minimum index until nothing changes.
    comp = np.where(markers, flat, -1)
    while True:
        nb = _neighbour_min(comp, markers)
        new = np.where(markers & (nb >= 0), np.minimum(comp, nb), comp)
        if np.array_equal(new, comp):
            break
        comp = new

    # Jacobi flood through sdf < 0, one layer per sweep, from the previous sweep's labels.
    grain = comp
    while True:
        nb = _neighbour_min(grain, grain >= 0)
        take = (grain < 0) & (sdf < 0) & (nb >= 0)
        if not take.any():
            break
        grain = np.where(take, nb, grain)
    return grain


def steepest_step(sdf, ascend):
    """Flat index of the best voxel of each voxel's 3x3x3 block (itself included): largest
    value when ascending, smallest when descending, ties to the larger flat index."""
    flat = flat_index(sdf.shape)
    best_v, best_i = sdf.copy(), flat.copy()
    for d in NEIGHBOURS:
        v, q = shifted(sdf, d), shifted(flat, d)
        wins = (v > best_v) if ascend else (v < best_v)
        better = wins | ((v == best_v) & (q > best_i))
        best_v = np.where(better, v, best_v)
        best_i = np.where(better, q, best_i)
    return best_i.ravel()


def walk_ends(sdf):
    """Where the walk from each voxel ends: ascending from sdf > 0, descending otherwise, at
    most 512 moves. A block's best is a fixed point of the step, so the end is the step
    applied 512 = 2**9 times; nine squarings compose it."""
    sdf = np.asarray(sdf, F32)
    ends = []
    for ascend in (True, False):
        step = steepest_step(sdf, ascend)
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


def segmentation(sdf, spacing_zyx):
    """int32 labels: basins 1..P, grains -1..-G, 0 for unreached solid."""
    sdf = np.asarray(sdf, F32)
    pore = sdf > 0
    basins = first_voxel_ids(walk_ends(sdf), pore)
    grain = grain_roots(sdf, spacing_zyx)
    grains = first_voxel_ids(grain, ~pore & (grain >= 0))
    return np.where(pore, basins, -grains).astype(np.int32)


# ---------------------------------------------------------------------------------------
# Adjacency


def adjacency(labels):
    """Sorted unique (a, b), a < b, of labels that share a +x, +y or +z face (periodic)."""
    labels = np.asarray(labels)
    rows = []
    for axis in range(labels.ndim):
        a, b = labels, np.roll(labels, -1, axis=axis)
        differ = a != b
        rows.append(np.stack([np.minimum(a, b)[differ], np.maximum(a, b)[differ]], axis=1))
    rows = np.concatenate(rows).astype(np.int32).reshape(-1, 2)
    return np.unique(rows, axis=0).reshape(-1, 2)
