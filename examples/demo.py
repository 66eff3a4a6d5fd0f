"""Built-in example: a periodic face-centred cubic sphere packing, end to end.

Builds the packing's signed-distance field in NumPy, extracts its pore network and measures
a divergence-free flow through it, printing a short summary of each stage.
"""

import time

import numpy as np

import _pnm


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


def main():
    sdf = fcc_packing_sdf()
    origin_zyx, spacing_zyx = [0.0, 0.0, 0.0], [1.0, 1.0, 1.0]
    print(f"_pnm on {_pnm.execution_space}: FCC sphere packing, grid {sdf.shape}")

    start = time.perf_counter()
    pores = _pnm.extract_pores(sdf, origin_zyx, spacing_zyx)
    elapsed = time.perf_counter() - start
    radii = [p.radius for p in pores]
    print(f"pores: {len(pores)}, radius {min(radii):.3f} .. {max(radii):.3f}, {elapsed * 1e3:.1f} ms")

    start = time.perf_counter()
    pores, labels, connections = _pnm.extract_pore_network(sdf, origin_zyx, spacing_zyx)
    elapsed = time.perf_counter() - start
    basins, grains = int(labels.max()), int(-labels.min())
    pore_pairs = int(np.count_nonzero((connections > 0).all(axis=1)))
    print(f"segmentation: {basins} pore basins, {grains} solid grains; "
          f"{len(connections)} label connections ({pore_pairs} pore-pore), {elapsed * 1e3:.1f} ms")

    u, v, w = divergence_free_flow(sdf.shape)
    # The periodic part of the pressure; the mean gradient along x comes in as grad_p_zyx.
    x = np.arange(sdf.shape[2], dtype=np.float64)
    p = np.broadcast_to(0.01 * np.sin(2 * np.pi * x / sdf.shape[2]), sdf.shape).copy()
    start = time.perf_counter()
    flow = _pnm.extract_network_flow(sdf, origin_zyx, spacing_zyx, u, v, w, p,
                                     grad_p_zyx=[0.0, 0.0, -0.01])
    elapsed = time.perf_counter() - start
    q = flow["throat_flow"]
    print(f"network flow: {len(flow['pores'])} pores, {len(q)} throats, "
          f"|flow| {np.abs(q).min():.3g} .. {np.abs(q).max():.3g}, "
          f"area {flow['throat_area'].min():.0f} .. {flow['throat_area'].max():.0f}, "
          f"max |residual| {np.abs(flow['pore_residual']).max():.2e}, {elapsed * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
