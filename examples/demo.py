"""Built-in example: a periodic face-centred cubic sphere packing, end to end.

Builds the packing's signed-distance field in NumPy and extracts its pore network with the
kernel module. Then solves a creeping flow through its pore space on the voxel grid, driven
by a mean pressure gradient, and turns it into a network with porenet, whose conductances
give back the field's permeability. Last, the same network from the packing's binary image.
The packing is a periodic cell, so every porenet call says periodic_zyx=True (porenet takes
a scan, not periodic, by default). Prints a short summary of each stage.
"""

import time

import numpy as np

import _pnm
import porenet


def fcc_packing_sdf(n=48, radius_fraction=0.33):
    """SDF of solid spheres on a face-centred cubic lattice in a periodic box of n^3 voxels:
    negative inside the spheres, positive in the pore space."""
    axis = np.arange(n, dtype=np.float64)
    z, y, x = np.meshgrid(axis, axis, axis, indexing="ij")
    half = n / 2
    centres = [(0, 0, 0), (0, half, half), (half, 0, half), (half, half, 0)]
    distance = np.full((n, n, n), np.inf)
    for cz, cy, cx in centres:
        d = [np.abs(c - c0) for c, c0 in ((z, cz), (y, cy), (x, cx))]
        d = [np.minimum(di, n - di) for di in d]
        distance = np.minimum(distance, np.sqrt(d[0] ** 2 + d[1] ** 2 + d[2] ** 2))
    return (distance - radius_fraction * n).astype(np.float32)


def divergence_free_flow(shape, seed=0):
    """A MAC velocity field (u, v, w on the -x, -y, -z faces) that is the discrete curl of a
    random vector potential, so every closed region has zero net flux, plus a uniform
    stream along x."""
    rng = np.random.default_rng(seed)
    ax, ay, az = (rng.standard_normal(shape) for _ in range(3))

    def diff(f, axis):
        return f - np.roll(f, 1, axis=axis)

    u = np.roll(diff(az, 1), -1, axis=1) - np.roll(diff(ay, 0), -1, axis=0) + 1.0
    v = np.roll(diff(ax, 0), -1, axis=0) - np.roll(diff(az, 2), -1, axis=2)
    w = np.roll(diff(ay, 2), -1, axis=2) - np.roll(diff(ax, 1), -1, axis=1)
    return u, v, w


def pore_space_flow(sdf, grad_p_zyx):
    """A creeping flow through the pore space of a periodic grid of unit cells, as a simple
    voxel solver would give it: every face between two pore cells conducts with a unit
    conductance, faces that touch the solid are closed, and the periodic part p of the
    pressure balances the flux of every pore cell under the mean gradient.

    Returns the MAC fields (u, v, w, p) and the face openness (ox, oy, oz), all
    (Nz, Ny, Nx): a face's values are stored at the cell on its + side."""
    import scipy.sparse
    import scipy.sparse.linalg

    pore = (sdf > 0).ravel()
    cells = np.arange(sdf.size).reshape(sdf.shape)
    lower, upper, drops = [], [], []
    for axis in range(3):  # z, y, x
        up = np.roll(cells, -1, axis=axis).ravel()
        open_face = pore & pore[up]
        lower.append(cells.ravel()[open_face])
        upper.append(up[open_face])
        drops.append(np.full(open_face.sum(), grad_p_zyx[axis]))
    c, n, g = (np.concatenate(a) for a in (lower, upper, drops))
    # q = p_c - p_n - g on every open face; the flux out of every pore cell sums to 0. The
    # unknowns are the pore cells but one (the pore space of this packing is connected),
    # whose pressure is 0, as is the solid's: a symmetric positive definite system.
    unknown = np.full(sdf.size, -1)
    unknown[np.flatnonzero(pore)[1:]] = np.arange(pore.sum() - 1)
    uc, un = unknown[c], unknown[n]
    rows, cols, vals = [], [], []
    for a, b in ((uc, un), (un, uc)):
        rows += [a[a >= 0], a[(a >= 0) & (b >= 0)]]
        cols += [a[a >= 0], b[(a >= 0) & (b >= 0)]]
        vals += [np.ones((a >= 0).sum()), -np.ones(((a >= 0) & (b >= 0)).sum())]
    size = pore.sum() - 1
    matrix = scipy.sparse.csr_matrix(
        (np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))), shape=(size, size))
    rhs = np.zeros(size)
    np.add.at(rhs, uc[uc >= 0], g[uc >= 0])
    np.add.at(rhs, un[un >= 0], -g[un >= 0])
    solution, info = scipy.sparse.linalg.cg(matrix, rhs, rtol=1e-13, maxiter=20000)
    assert info == 0, "the pressure solve did not converge"
    p = np.zeros(sdf.size)
    p[unknown >= 0] = solution
    q = p[c] - p[n] - g
    fields, openness, start = [], [], 0
    for axis in range(3):
        field, open_ = np.zeros(sdf.size), np.zeros(sdf.size)
        stop = start + len(lower[axis])
        field[n[start:stop]] = q[start:stop]
        open_[n[start:stop]] = 1.0
        fields.append(field.reshape(sdf.shape))
        openness.append(open_.reshape(sdf.shape))
        start = stop
    (w, v, u), (oz, oy, ox) = fields, openness
    return u, v, w, p.reshape(sdf.shape), ox, oy, oz


def timed(call):
    start = time.perf_counter()
    result = call()
    return result, f"{(time.perf_counter() - start) * 1e3:.1f} ms"


def main():
    sdf = fcc_packing_sdf()
    origin_zyx, spacing_zyx = [0.0, 0.0, 0.0], [1.0, 1.0, 1.0]
    print(f"_pnm {_pnm.__version__} on {_pnm.execution_space}: FCC sphere packing, "
          f"grid {sdf.shape}")

    pores, took = timed(lambda: _pnm.extract_pores(sdf, origin_zyx, spacing_zyx))
    radii = [p.radius for p in pores]
    print(f"pores: {len(pores)}, radius {min(radii):.3f} .. {max(radii):.3f}, {took}")

    (pores, labels, connections), took = timed(
        lambda: _pnm.extract_pore_network(sdf, origin_zyx, spacing_zyx))
    basins, grains = int(labels.max()), int(-labels.min())
    pore_pairs = int(np.count_nonzero((connections > 0).all(axis=1)))
    print(f"segmentation: {basins} pore basins, {grains} solid grains; "
          f"{len(connections)} label connections ({pore_pairs} pore-pore), {took}")

    grad_zyx = (0.0, 0.0, -0.01)  # a mean pressure gradient along x
    (u, v, w, p, ox, oy, oz), took = timed(lambda: pore_space_flow(sdf, grad_zyx))
    print(f"creeping flow through the pore space (voxel solver): mean velocity along x "
          f"{u.mean():.4g}, {took}")

    flow, took = timed(lambda: _pnm.extract_network_flow(
        sdf, origin_zyx, spacing_zyx, u, v, w, p, ox, oy, oz, grad_p_zyx=list(grad_zyx)))
    q = flow["throat_flow"]
    print(f"network flow: {len(flow['pores'])} pores, {len(q)} throat patches, "
          f"|flow| {np.abs(q).min():.3g} .. {np.abs(q).max():.3g}, "
          f"max |residual| {np.abs(flow['pore_residual']).max():.2e}, {took}")

    fields = {"u": u, "v": v, "w": w, "p": p, "ox": ox, "oy": oy, "oz": oz,
              "grad_p_zyx": grad_zyx}
    net, took = timed(lambda: porenet.extract_network(sdf, spacing_zyx, periodic_zyx=True,
                                                      flow=fields))
    k_network = porenet.permeability(net, porenet.box_length_xyz(net))[0, 0]
    k_field = -u.mean() / grad_zyx[2]
    print(f"porenet network: {len(net['pore.coords'])} pores, {len(net['throat.conns'])} "
          f"throats with conductances flow / dp; permeability along x from the network "
          f"{k_network:.6g}, from the field {k_field:.6g} (relative difference "
          f"{abs(k_network / k_field - 1):.0e}), {took}")

    image = sdf > 0  # the packing as a binary image: it goes through the distance transform
    net, took = timed(lambda: porenet.extract_network(image, spacing_zyx, periodic_zyx=True))
    print(f"porenet from the binary image: {len(net['pore.coords'])} pores, "
          f"{len(net['throat.conns'])} throats, pore volume "
          f"{net['pore.volume'].sum() / image.size:.3f} of the box, {took}")


if __name__ == "__main__":
    main()
