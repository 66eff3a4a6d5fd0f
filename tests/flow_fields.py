"""Helpers for the network-flow tests: MAC field builders and plain NumPy versions of the
flow labels, the interface faces, the throat patches and the per-throat sums, written
from the algorithm descriptions and kept simple enough to read against them.

Arrays are (Nz, Ny, Nx) in C order, so the flat index of cell (z, y, x) is
(z*Ny + y)*Nx + x. Face f = 3*c + a (a = 0, 1, 2 for x, y, z) lies between cell c and its
+a neighbour n; the MAC arrays hold at n the velocity and openness of that face
(u[z, y, x] is the velocity through the face between cells x-1 and x). `periodic_zyx` (one
bool or three, z, y, x) says which axes wrap. Along one that does not, a neighbour beyond
the box does not exist, and the velocity and openness of that axis have N+1 faces along
it: faces 0 and N are the box's own faces, the last cell's face f is the +a box face and
no interface. Meant for small grids (a few thousand cells)."""

import itertools

import numpy as np

from reference import exists, inside, periodic_flags

F32 = np.float32

# (dz, dy, dx) of the 3x3x3 block, dz outermost.
BLOCK = list(itertools.product((-1, 0, 1), repeat=3))

# Numpy axis of each face axis a = 0 (x), 1 (y), 2 (z).
NP_AXIS = (2, 1, 0)


def shifted(a, d):
    """shifted(a, (dz, dy, dx))[z, y, x] == a[z+dz, y+dy, x+dx], periodic."""
    return np.roll(a, tuple(-c for c in d), axis=(0, 1, 2))


def flat_index(shape):
    return np.arange(int(np.prod(shape)), dtype=np.int64).reshape(shape)


# ---------------------------------------------------------------------------------------
# Field builders


def cell_size(spacing_zyx):
    """The z-y-x cell size as the module sees it: narrowed to float32, then widened."""
    return tuple(float(F32(s)) for s in spacing_zyx[:3])


def profile_sdf(profile, ny=3, nz=3):
    """An SDF that depends on x only: sdf[z, y, x] = profile[x]."""
    profile = np.asarray(profile, dtype=F32)
    return np.broadcast_to(profile, (nz, ny, profile.size)).copy()


def face_shape(shape, axis, periodic_zyx=True):
    """Shape of the velocity or openness of NumPy axis `axis` (0 = z, 1 = y, 2 = x): one
    face more along it when it is not periodic."""
    out = list(shape)
    if not periodic_flags(periodic_zyx)[axis]:
        out[axis] += 1
    return tuple(out)


def curl_field(shape, spacing_zyx=(1.0, 1.0, 1.0), seed=0, periodic_zyx=True,
               closed_walls=False):
    """A MAC velocity (u, v, w) that is the discrete curl of a random vector potential on
    the cell edges, so the net flux vel*A out of every cell, and hence out of any set of
    cells, is zero up to rounding.

    Staggering: u[z,y,x] at (x-1/2, y, z), v at (x, y-1/2, z), w at (x, y, z-1/2); the
    potential's x component at (x, y-1/2, z-1/2), y at (x-1/2, y, z-1/2), z at
    (x-1/2, y-1/2, z). Along a non-periodic axis the potential components that sit on its
    faces (y and z for the x axis) include the box faces, N+1 values along it, and a
    difference along it takes those N+1 to N without wrapping; so u comes out with Nx+1
    faces when x is not periodic, and so on. Forward differences along different axes
    commute, so D_x u + D_y v + D_z w = 0 exactly in exact arithmetic, box faces included.
    `closed_walls` zeroes the potential on the box faces, which closes them: the velocity
    through them is 0, as at a solid wall."""
    rng = np.random.default_rng(seed)
    hz, hy, hx = cell_size(spacing_zyx)
    periodic = periodic_flags(periodic_zyx)
    # Potential k (NumPy axis order: ax is x = axis 2) sits on the faces of the other axes.
    ax, ay, az = (rng.standard_normal([n + (not p and axis != own)
                                      for axis, (n, p) in enumerate(zip(shape, periodic))])
                  for own in (2, 1, 0))
    if closed_walls:
        for pot, own in ((ax, 2), (ay, 1), (az, 0)):
            for axis in range(3):
                if axis != own and not periodic[axis]:
                    index = [slice(None)] * 3
                    index[axis] = [0, -1]
                    pot[tuple(index)] = 0.0

    def fwd(a, axis):  # a[i+1] - a[i] along a NumPy axis: wrapped, or N+1 values to N
        if periodic[axis]:
            return np.roll(a, -1, axis=axis) - a
        return np.diff(a, axis=axis)

    u = fwd(az, 1) / hy - fwd(ay, 0) / hz
    v = fwd(ax, 0) / hz - fwd(az, 2) / hx
    w = fwd(ay, 2) / hx - fwd(ax, 1) / hy
    return u, v, w


# ---------------------------------------------------------------------------------------
# Walks, peaks and flow labels


def steepest_ascent_step(sdf, periodic_zyx=True):
    """Flat index of the largest voxel of each voxel's 3x3x3 block (itself included),
    ties to the larger flat index."""
    sdf = np.asarray(sdf, F32)
    flat = flat_index(sdf.shape)
    best_v, best_i = sdf.copy(), flat.copy()
    for d in BLOCK:
        v, q = shifted(sdf, d), shifted(flat, d)
        better = ((v > best_v) | ((v == best_v) & (q > best_i))) & exists(sdf.shape, d,
                                                                          periodic_zyx)
        best_v = np.where(better, v, best_v)
        best_i = np.where(better, q, best_i)
    return best_i.ravel()


def ascent_ends(sdf, periodic_zyx=True):
    """Flat index where the ascending walk from every voxel ends, at most 512 moves: the
    block's best is a fixed point of the step, so the end is the step applied 2**9 times."""
    step = steepest_ascent_step(sdf, periodic_zyx)
    for _ in range(9):
        step = step[step]
    return step


def flow_labels(sdf, seg, periodic_zyx=True):
    """Every cell, solid or pore, takes the segmentation label of the cell where its
    ascending walk ends."""
    return np.asarray(seg).ravel()[ascent_ends(sdf, periodic_zyx)].reshape(np.shape(sdf))


def basin_peaks(sdf, seg, periodic_zyx=True):
    """Flat index of the voxel that keys each basin (its pore voxels' walk end), ordered by
    basin id: a peak, or the voxel where walks cut at 512 moves stopped."""
    seg = np.asarray(seg).ravel()
    pore = np.asarray(sdf).ravel() > 0
    ends = ascent_ends(sdf, periodic_zyx)
    peaks = np.full(seg.max(initial=0), -1, dtype=np.int64)
    peaks[seg[pore] - 1] = ends[pore]
    return peaks


def cell_xyz(flat, shape):
    """(x, y, z) coordinates of flat indices."""
    nz, ny, nx = shape
    flat = np.asarray(flat, dtype=np.int64)
    return flat % nx, (flat // nx) % ny, flat // (nx * ny)


def refined_centre(sdf, peak, origin_zyx, spacing_zyx, periodic_zyx=True):
    """Squared-SDF-weighted centre of the block around a peak voxel, in float32 and in
    block order, over the voxels that exist; (x, y, z) in physical units."""
    nz, ny, nx = sdf.shape
    x, y, z = (int(c) for c in cell_xyz(peak, sdf.shape))
    sw = sx = sy = sz = F32(0)
    for dz, dy, dx in BLOCK:
        if not inside((z + dz, y + dy, x + dx), sdf.shape, periodic_zyx):
            continue
        v = sdf[(z + dz) % nz, (y + dy) % ny, (x + dx) % nx]
        wgt = v * v if v > 0 else F32(0)
        sw, sx, sy, sz = (F32(sw + wgt), F32(sx + wgt * F32(dx)), F32(sy + wgt * F32(dy)),
                          F32(sz + wgt * F32(dz)))
    off = (F32(sx / sw), F32(sy / sw), F32(sz / sw)) if sw > F32(1e-6) else (F32(0),) * 3
    org = [F32(o) for o in origin_zyx[2::-1]]
    h = [F32(s) for s in spacing_zyx[2::-1]]
    return tuple(F32(F32(F32(i) + o) * s) + g for i, o, s, g in zip((x, y, z), off, h, org))


def trilinear(p, centre_xyz, origin_zyx, spacing_zyx, periodic_zyx=True):
    """Trilinear interpolation of the cell-sample field p at a float32 point, with the
    fractional position formed in float32. Sample indices wrap along a periodic axis and
    are clamped to the box along the others."""
    f = [F32(F32(F32(c) - F32(o)) / F32(s))
         for c, o, s in zip(centre_xyz, origin_zyx[2::-1], spacing_zyx[2::-1])]
    i0 = [int(np.floor(v)) for v in f]
    t = [float(v) - float(np.floor(v)) for v in f]
    periodic_xyz = periodic_flags(periodic_zyx)[::-1]

    def sample(i, k):
        n = p.shape[2 - k]
        return i % n if periodic_xyz[k] else min(max(i, 0), n - 1)

    total = 0.0
    for dz, dy, dx in itertools.product((0, 1), repeat=3):
        wgt = ((t[0] if dx else 1 - t[0]) * (t[1] if dy else 1 - t[1])
               * (t[2] if dz else 1 - t[2]))
        total += p[sample(i0[2] + dz, 2), sample(i0[1] + dy, 1), sample(i0[0] + dx, 0)] * wgt
    return total


# ---------------------------------------------------------------------------------------
# Faces


def upper_faces(field, axis, periodic):
    """The values of a face field at the +a face of every cell, as an (Nz, Ny, Nx) array:
    the field rolled back by one along a periodic NumPy axis, its faces 1..N otherwise."""
    if periodic:
        return np.roll(field, -1, axis=axis)
    return np.take(field, np.arange(1, field.shape[axis]), axis=axis)


def faces_between_labels(labels, u, v, w, openness=None, spacing_zyx=(1.0, 1.0, 1.0),
                         periodic_zyx=True):
    """Every open face whose two flow labels differ, as a dict of 1-D arrays: face index f,
    axis a, labels l0 (cell c) and l1 (its +a neighbour n), flux q = vel*o*A (positive
    from c into n), open area s = A*o. A face is open when there is no openness or its
    openness is > 0 (NaN closes it). Box faces are not between two labels."""
    labels = np.asarray(labels)
    shape = labels.shape
    periodic = periodic_flags(periodic_zyx)
    hz, hy, hx = cell_size(spacing_zyx)
    areas = (hy * hz, hx * hz, hx * hy)
    flat = flat_index(shape)
    out = {k: [] for k in ("f", "a", "l0", "l1", "q", "s")}
    for a, vel in enumerate((u, v, w)):
        axis = NP_AXIS[a]
        step = [0, 0, 0]
        step[axis] = 1
        l1 = np.roll(labels, -1, axis=axis)
        vel_n = upper_faces(vel, axis, periodic[axis])
        if openness is None:
            o = np.ones(shape)
            q = vel_n * areas[a]
        else:
            o = upper_faces(openness[a], axis, periodic[axis])
            q = (vel_n * o) * areas[a]
        with np.errstate(invalid="ignore"):
            keep = (labels != l1) & (o > 0) & exists(shape, step, periodic)
        out["f"].append(3 * flat[keep] + a)
        out["a"].append(np.full(keep.sum(), a))
        out["l0"].append(labels[keep])
        out["l1"].append(l1[keep])
        out["q"].append(q[keep])
        out["s"].append((areas[a] * o)[keep])
    return {k: np.concatenate(v) for k, v in out.items()}


def pair_key(l0, l1):
    lo, hi = np.minimum(l0, l1).astype(np.int64), np.maximum(l0, l1).astype(np.int64)
    return (lo << 32) | hi


def pair_sums(faces):
    """Per label pair (a, b), a < b, both > 0: the sum of the fluxes signed from a to b and
    of the open areas, over the faces between a and b."""
    inter = (faces["l0"] > 0) & (faces["l1"] > 0)
    sign = np.where(faces["l0"] < faces["l1"], 1.0, -1.0)
    flow, area = {}, {}
    for l0, l1, q, s, sg in zip(faces["l0"][inter], faces["l1"][inter], faces["q"][inter],
                                faces["s"][inter], sign[inter]):
        key = (int(min(l0, l1)), int(max(l0, l1)))
        flow[key] = flow.get(key, 0.0) + sg * q
        area[key] = area.get(key, 0.0) + s
    return flow, area


def boundary_flows(labels, u, v, w, basins, openness=None, spacing_zyx=(1.0, 1.0, 1.0),
                   periodic_zyx=True):
    """Outward flux of every basin through the open box faces of the non-periodic axes,
    (basins, 6) with columns -z, +z, -y, +y, -x, +x; all zero when every axis is periodic.
    The flux of a box face counts for the basin of the cell inside it (label > 0)."""
    labels = np.asarray(labels)
    periodic = periodic_flags(periodic_zyx)
    hz, hy, hx = cell_size(spacing_zyx)
    areas = (hy * hz, hx * hz, hx * hy)
    out = np.zeros((basins, 6))
    for a, vel in enumerate((u, v, w)):
        axis = NP_AXIS[a]
        if periodic[axis]:
            continue
        for plus in (False, True):
            face = vel.shape[axis] - 1 if plus else 0
            cells = np.take(labels, labels.shape[axis] - 1 if plus else 0, axis=axis)
            vel_f = np.take(vel, face, axis=axis)
            if openness is None:
                o = np.ones(cells.shape)
                q = vel_f * areas[a]
            else:
                o = np.take(openness[a], face, axis=axis)
                q = (vel_f * o) * areas[a]
            with np.errstate(invalid="ignore"):
                keep = (cells > 0) & (o > 0)
            np.add.at(out[:, 2 * axis + plus], cells[keep] - 1, q[keep] if plus else -q[keep])
    return out


def residuals(faces, basins, boundary=None):
    """Net outward flux of every basin through every open face between different labels,
    plus its box-face flows when given."""
    res = np.zeros(basins)
    l0, l1, q = faces["l0"], faces["l1"], faces["q"]
    np.add.at(res, l0[l0 > 0] - 1, q[l0 > 0])
    np.add.at(res, l1[l1 > 0] - 1, -q[l1 > 0])
    if boundary is not None:
        res += boundary.sum(axis=1)
    return res


def near_offsets(m):
    """(dz, dy, dx, v) of the faces near a face of axis m: doubled centre distance squared
    |2d + e_v - e_m|^2 in (0, 8]."""
    out = []
    for dz, dy, dx in BLOCK:
        for v in range(3):
            c = [2 * d + (v == k) - (m == k) for k, d in enumerate((dx, dy, dz))]
            if 0 < sum(x * x for x in c) <= 8:
                out.append((dz, dy, dx, v))
    return out


class _UnionFind:
    def __init__(self):
        self.parent = {}

    def add(self, x):
        self.parent.setdefault(x, x)

    def find(self, x):
        while self.parent[x] != x:
            self.parent[x] = self.parent[self.parent[x]]
            x = self.parent[x]
        return x

    def union(self, a, b):
        ra, rb = self.find(a), self.find(b)
        if ra != rb:
            self.parent[max(ra, rb)] = min(ra, rb)


def throat_patches(sdf, labels, openness=None, periodic_zyx=True):
    """The throat patches of the interface faces (two different positive labels, open).

    Core faces (pore on both sides) of one pair that are linked by near core faces form a
    patch rooted at its smallest face. Each component of near film faces of one pair takes
    the smallest root among the core patches of that pair near any of its faces; one that
    touches none is a patch of its own, rooted at its smallest face.

    Returns (throats, patch): throats is an (M, 2) int array in slot order (by pair, then by
    root), patch a dict face -> slot."""
    sdf = np.asarray(sdf).ravel()
    labels = np.asarray(labels)
    shape = labels.shape
    nz, ny, nx = shape
    flat_labels = labels.ravel()
    zeros = [np.zeros(face_shape(shape, axis, periodic_zyx)) for axis in NP_AXIS]
    faces = faces_between_labels(labels, *zeros, openness, periodic_zyx=periodic_zyx)
    inter = (faces["l0"] > 0) & (faces["l1"] > 0)
    key_of, core_of = {}, {}
    for f, a, l0, l1 in zip(faces["f"][inter], faces["a"][inter], faces["l0"][inter],
                            faces["l1"][inter]):
        c = f // 3
        x, y, z = (int(t) for t in cell_xyz(c, shape))
        n = ((z + (a == 2)) % nz * ny + (y + (a == 1)) % ny) * nx + (x + (a == 0)) % nx
        assert flat_labels[c] == l0 and flat_labels[n] == l1
        key_of[int(f)] = int(pair_key(l0, l1))
        core_of[int(f)] = bool(sdf[c] > 0 and sdf[n] > 0)

    offsets = [near_offsets(m) for m in range(3)]

    def near(f):
        c, m = divmod(f, 3)
        x, y, z = (int(t) for t in cell_xyz(c, shape))
        for dz, dy, dx, v in offsets[m]:
            if not inside((z + dz, y + dy, x + dx), shape, periodic_zyx):
                continue
            yield 3 * (((z + dz) % nz * ny + (y + dy) % ny) * nx + (x + dx) % nx) + v

    core, film = _UnionFind(), _UnionFind()
    for f, key in key_of.items():
        (core if core_of[f] else film).add(f)
    for f, key in key_of.items():
        for g in near(f):
            if g != f and key_of.get(g) == key and core_of[g] == core_of[f]:
                (core if core_of[f] else film).union(f, g)

    root = {f: core.find(f) for f in key_of if core_of[f]}
    attach = {}
    for f in key_of:
        if core_of[f]:
            continue
        comp = film.find(f)
        best = attach.get(comp, None)
        for g in near(f):
            if key_of.get(g) == key_of[f] and core_of[g]:
                best = root[g] if best is None else min(best, root[g])
        attach[comp] = best
    for f in key_of:
        if not core_of[f]:
            comp = film.find(f)
            root[f] = attach[comp] if attach[comp] is not None else comp

    entries = sorted({(key_of[r], r) for r in root.values()})
    slot_of_root = {r: s for s, (_, r) in enumerate(entries)}
    throats = np.array([(k >> 32, k & 0xFFFFFFFF) for k, _ in entries], dtype=np.int64)
    return throats.reshape(-1, 2), {f: slot_of_root[r] for f, r in root.items()}


def round_half_away(x):
    """x rounded to the nearest integer, halves away from zero, exactly (elementwise)."""
    t = np.trunc(x)
    return np.where(np.abs(x - t) >= 0.5, t + np.sign(x), t)


def min_image(d, period):
    """d minus the nearest multiple of period, halves rounded away from zero."""
    return d - period * round_half_away(d / period)


def throat_sums(sdf, seg, labels, u, v, w, origin_zyx, spacing_zyx, openness=None,
                periodic_zyx=True):
    """Per throat, in slot order: the throat list, the flow (lower to higher label), the open
    area, the open-area-weighted offsets of the faces from the first basin's peak voxel
    (x, y, z), as computed face by face, min-image offsets along the periodic axes, and the
    largest face-centre SDF; and the slot of every face ("patch")."""
    shape = np.shape(sdf)
    periodic_xyz = periodic_flags(periodic_zyx)[::-1]
    throats, patch = throat_patches(sdf, labels, openness, periodic_zyx)
    faces = faces_between_labels(labels, u, v, w, openness, spacing_zyx, periodic_zyx)
    org = [float(F32(o)) for o in origin_zyx[2::-1]]
    h = [float(F32(s)) for s in spacing_zyx[2::-1]]
    period = [n * s for n, s in zip(shape[::-1], h)]
    anchors = peak_anchors(sdf, seg, origin_zyx, spacing_zyx, periodic_zyx)
    m = len(throats)
    flow, area, offset = np.zeros(m), np.zeros(m), np.zeros((m, 3))
    radius = np.full(m, -np.inf)
    centre_sdf = face_centre_sdf(sdf, faces["f"])
    for f, a, l0, l1, q, s, r in zip(*(faces[k] for k in ("f", "a", "l0", "l1", "q", "s")),
                                     centre_sdf):
        t = patch.get(int(f))
        if t is None:
            continue
        flow[t] += q if l0 < l1 else -q
        area[t] += s
        radius[t] = max(radius[t], r)
        cell = cell_xyz(f // 3, shape)
        j = min(l0, l1) - 1
        for k in range(3):
            centre = org[k] + (cell[k] + (0.5 if k == a else 0.0)) * h[k]
            d = centre - anchors[j, k]
            offset[t, k] += (min_image(d, period[k]) if periodic_xyz[k] else d) * s
    return {"throats": throats, "flow": flow, "area": area, "offset": offset,
            "radius": radius, "patch": patch, "anchors": anchors, "shape_xyz": shape[::-1],
            "periodic_xyz": periodic_xyz, "spacing_xyz": h}


def patch_images(sums):
    """Per throat, (M, 3) x, y, z: the box lengths to add to pore b's position to reach the
    copy of b that the throat's faces sit next to, from the open-area-weighted mean offset
    of its faces rounded to cells; 0 along a non-periodic axis."""
    anchors, shape_xyz, h = sums["anchors"], sums["shape_xyz"], sums["spacing_xyz"]
    out = np.zeros((len(sums["throats"]), 3), dtype=np.int64)
    for t, ((a, b), area, offset) in enumerate(zip(sums["throats"], sums["area"],
                                                   sums["offset"])):
        for k in range(3):
            if sums["periodic_xyz"][k]:
                n_a = round_half_away((anchors[b - 1, k] - anchors[a - 1, k]) / h[k])
                n_c = round_half_away(offset[k] / area / h[k] + 1e-6)
                out[t, k] = -round_half_away((n_a - n_c) / shape_xyz[k])
    return out


def pressure_drops(sums, pores_xyz, pore_pressure, grad_zyx):
    """throat_dp from the per-throat sums: pressure difference minus the gradient along the
    vector from pore a's centre to the image of pore b that the throat's faces sit next
    to; along a non-periodic axis there is no other image."""
    shape_xyz, h = sums["shape_xyz"], sums["spacing_xyz"]
    g = [float(x) for x in grad_zyx[2::-1]]
    out = []
    for (a, b), image in zip(sums["throats"], patch_images(sums)):
        acc = 0.0
        for k in range(3):
            d = (float(pores_xyz[b - 1][k]) - float(pores_xyz[a - 1][k])
                 + image[k] * shape_xyz[k] * h[k])
            acc += d * g[k]
        out.append(pore_pressure[a - 1] - pore_pressure[b - 1] - acc)
    return np.array(out)


# ---------------------------------------------------------------------------------------
# Network geometry


def face_cells(f, shape, periodic_zyx=True):
    """The two cells (c, n) of faces f = 3*c + a: c and its +a neighbour."""
    f = np.asarray(f, dtype=np.int64)
    nz, ny, nx = shape
    c, a = f // 3, f % 3
    x, y, z = cell_xyz(c, shape)
    n = (((z + (a == 2)) % nz) * ny + (y + (a == 1)) % ny) * nx + (x + (a == 0)) % nx
    return c, n


def face_centre_sdf(sdf, f):
    """The SDF at the centres of faces f: the mean of the face's two voxels, in float64."""
    c, n = face_cells(f, np.shape(sdf))
    flat = np.asarray(sdf).ravel().astype(np.float64)
    return (flat[c] + flat[n]) / 2


def peak_anchors(sdf, seg, origin_zyx, spacing_zyx, periodic_zyx=True):
    """(P, 3) x, y, z: the position of the voxel that keys each basin, in float64 from the
    float32 origin and cell size."""
    shape = np.shape(sdf)
    peaks = basin_peaks(sdf, seg, periodic_zyx)
    org = [float(F32(o)) for o in origin_zyx[2::-1]]
    h = [float(F32(s)) for s in spacing_zyx[2::-1]]
    return np.stack([np.asarray(c, dtype=np.float64) * s + o
                     for c, s, o in zip(cell_xyz(peaks, shape), h, org)], axis=1).reshape(-1, 3)


def face_images(faces, anchors, shape, origin_zyx, spacing_zyx, periodic_zyx=True):
    """Per face between two basins a < b, (n, 3) z, y, x: along each periodic axis
    round((min_image(F - A) - (B - A)) / L), F the face centre, A and B the anchors of a
    and b, L the box length: the copy of b nearest to the face taken at its image nearest
    to A. 0 along the other axes."""
    periodic_xyz = periodic_flags(periodic_zyx)[::-1]
    org = [float(F32(o)) for o in origin_zyx[2::-1]]
    h = [float(F32(s)) for s in spacing_zyx[2::-1]]
    cell = cell_xyz(np.asarray(faces["f"]) // 3, shape)
    lo = np.minimum(faces["l0"], faces["l1"]) - 1
    hi = np.maximum(faces["l0"], faces["l1"]) - 1
    out = np.zeros((len(lo), 3), dtype=np.int64)
    for k in range(3):
        if not periodic_xyz[k]:
            continue
        period = shape[2 - k] * h[k]
        centre = org[k] + (cell[k] + np.where(faces["a"] == k, 0.5, 0.0)) * h[k]
        d = min_image(centre - anchors[lo, k], period) - (anchors[hi, k] - anchors[lo, k])
        out[:, 2 - k] = round_half_away(d / period)
    return out


def network_geometry(sdf, seg, origin_zyx, spacing_zyx, periodic_zyx=True):
    """The throats of a segmentation face by face: one row per pair of basins a < b and
    image (z, y, x) over the faces between voxels of two different basins, sorted, with
    the summed face area, its part across each axis, the integrals of d and d^2 over the
    faces (d the face-centre SDF, 0 where negative) and the largest face-centre SDF. Returns
    a dict of "throats", "throat_image", "throat_area", "throat_projected_area",
    "throat_wall_distance_moments", "throat_radius", "throat_centre"."""
    shape = np.shape(sdf)
    zeros = [np.zeros(face_shape(shape, axis, periodic_zyx)) for axis in NP_AXIS]
    faces = faces_between_labels(seg, *zeros, None, spacing_zyx, periodic_zyx)
    inter = (faces["l0"] > 0) & (faces["l1"] > 0)
    faces = {k: v[inter] for k, v in faces.items()}
    anchors = peak_anchors(sdf, seg, origin_zyx, spacing_zyx, periodic_zyx)
    images = face_images(faces, anchors, shape, origin_zyx, spacing_zyx, periodic_zyx)
    radius = face_centre_sdf(sdf, faces["f"])
    rows = {}
    for l0, l1, image, s, r, f in zip(faces["l0"], faces["l1"], images, faces["s"], radius,
                                      faces["f"]):
        key = (int(min(l0, l1)), int(max(l0, l1))) + tuple(int(i) for i in image)
        area, largest, widest, projected, moments = rows.get(
            key, (0.0, -np.inf, -1, np.zeros(3), np.zeros(2)))
        if r > largest or (r == largest and f < widest):
            largest, widest = r, int(f)
        d = max(float(r), 0.0)
        rows[key] = (area + s, largest, widest,
                     projected + s * (np.arange(3) == 2 - f % 3), moments + s * np.array([d, d * d]))
    keys = sorted(rows)
    # The widest face's centre, z, y, x, at its image nearest to the anchor of a.
    periodic_xyz = periodic_flags(periodic_zyx)[::-1]
    org = [float(F32(o)) for o in origin_zyx[2::-1]]
    h = [float(F32(s)) for s in spacing_zyx[2::-1]]
    centres = []
    for k in keys:
        f = rows[k][2]
        cell = cell_xyz(np.array([f // 3]), shape)
        point = []
        for axis in range(3):
            x = org[axis] + (float(cell[axis][0]) + (0.5 if f % 3 == axis else 0.0)) * h[axis]
            if periodic_xyz[axis]:
                a = anchors[k[0] - 1, axis]
                x = a + float(min_image(x - a, shape[2 - axis] * h[axis]))
            point.append(x)
        centres.append(point[::-1])
    return {"throats": np.array([k[:2] for k in keys], dtype=np.int64).reshape(-1, 2),
            "throat_image": np.array([k[2:] for k in keys], dtype=np.int64).reshape(-1, 3),
            "throat_area": np.array([rows[k][0] for k in keys]),
            "throat_radius": np.array([rows[k][1] for k in keys]),
            "throat_projected_area": np.array([rows[k][3] for k in keys]).reshape(-1, 3),
            "throat_wall_distance_moments": np.array([rows[k][4] for k in keys]).reshape(-1, 2),
            "throat_centre": np.array(centres, dtype=np.float64).reshape(-1, 3)}


def basin_centroids(sdf, seg, origin_zyx, spacing_zyx, periodic_zyx=True):
    """(P, 3) z, y, x: each basin's anchor plus the mean offset of its voxels from it, each
    offset taken in [-n/2, n/2) along a periodic axis."""
    shape = np.shape(sdf)
    periodic_xyz = periodic_flags(periodic_zyx)[::-1]
    anchors = peak_anchors(sdf, seg, origin_zyx, spacing_zyx, periodic_zyx)
    peaks = basin_peaks(sdf, seg, periodic_zyx)
    h = [float(F32(s)) for s in spacing_zyx[2::-1]]
    flat = np.flatnonzero(np.asarray(seg).ravel() > 0)
    basin = np.asarray(seg).ravel()[flat] - 1
    cell = cell_xyz(flat, shape)
    peak = cell_xyz(np.asarray(peaks)[basin], shape)
    count = np.bincount(basin, minlength=len(anchors)).astype(np.float64)
    out = np.zeros((len(anchors), 3))
    for axis in range(3):
        n = shape[2 - axis]
        d = np.asarray(cell[axis], dtype=np.int64) - np.asarray(peak[axis], dtype=np.int64)
        if periodic_xyz[axis]:
            d = d % n
            d = np.where(2 * d >= n, d - n, d)
        mean = np.bincount(basin, d.astype(np.float64), len(anchors)) / np.maximum(count, 1)
        out[:, 2 - axis] = anchors[:, axis] + mean * h[axis]
    return out


def porous_flow_field(sdf, grad_p_zyx, spacing_zyx=(1.0, 1.0, 1.0)):
    """A divergence-free MAC flow through the pore space (sdf > 0) of a periodic grid, driven
    by a mean pressure gradient: every face between two pore cells has the conductance
    A/h and carries q = A/h * (p_c - p_n - g*h), faces that touch the solid carry nothing,
    and the periodic pressure p solves the mass balance of every pore cell (fixed to 0 at
    one cell of each connected cluster; 0 in the solid).

    Returns (u, v, w, p, ox, oy, oz): the face velocities q / A as _pnm takes them, p, and
    the openness of the faces, 1 between two pore cells and 0 elsewhere."""
    import scipy.sparse
    import scipy.sparse.csgraph
    import scipy.sparse.linalg

    sdf = np.asarray(sdf)
    shape = sdf.shape
    h = cell_size(spacing_zyx)
    area = (h[1] * h[2], h[0] * h[2], h[0] * h[1])  # faces normal to z, y, x
    pore = (sdf > 0).ravel()
    flat = flat_index(shape)
    lower, upper, conductance, drop = [], [], [], []
    for axis in range(3):
        n = np.roll(flat, -1, axis=axis).ravel()
        keep = pore & pore[n]
        lower.append(flat.ravel()[keep])
        upper.append(n[keep])
        conductance.append(np.full(keep.sum(), area[axis] / h[axis]))
        drop.append(np.full(keep.sum(), grad_p_zyx[axis] * h[axis]))
    c, n, k, gh = (np.concatenate(x) for x in (lower, upper, conductance, drop))
    size = pore.size
    graph = scipy.sparse.coo_matrix((np.ones(len(c)), (c, n)), shape=(size, size))
    _, cluster = scipy.sparse.csgraph.connected_components(graph, directed=False)
    pinned = np.zeros(size, bool)
    pinned[np.unique(cluster, return_index=True)[1]] = True
    pinned |= ~pore
    rows = np.concatenate([c, n, c, n])
    cols = np.concatenate([c, n, n, c])
    vals = np.concatenate([k, k, -k, -k])
    keep = ~pinned[rows]
    rows = np.concatenate([rows[keep], np.flatnonzero(pinned)])
    cols = np.concatenate([cols[keep], np.flatnonzero(pinned)])
    vals = np.concatenate([vals[keep], np.ones(pinned.sum())])
    matrix = scipy.sparse.csr_matrix((vals, (rows, cols)), shape=(size, size))
    rhs = np.zeros(size)
    np.add.at(rhs, c, k * gh)
    np.add.at(rhs, n, -k * gh)
    rhs[pinned] = 0.0
    p = scipy.sparse.linalg.spsolve(matrix.tocsc(), rhs)
    q = k * (p[c] - p[n] - gh)
    fields, openness = [], []
    for axis in range(3):  # w, v, u: the values of a face are stored at its upper cell
        field, open_ = np.zeros(size), np.zeros(size)
        start = sum(len(x) for x in lower[:axis])
        stop = start + len(lower[axis])
        field[n[start:stop]] = q[start:stop] / area[axis]
        open_[n[start:stop]] = 1.0
        fields.append(field.reshape(shape))
        openness.append(open_.reshape(shape))
    w, v, u = fields
    oz, oy, ox = openness
    return u, v, w, p.reshape(shape), ox, oy, oz


def mean_velocity_xyz(u, v, w, spacing_zyx=(1.0, 1.0, 1.0)):
    """The superficial velocity of a periodic MAC field, (x, y, z): the sum over the faces
    of an axis of flux times cell length, over the box volume, which is the mean face
    velocity."""
    return np.array([u.mean(), v.mean(), w.mean()])
