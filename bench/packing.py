"""The benchmark geometry: periodic random sphere packings made in NumPy, and a synthetic
divergence-free flow field on their grid.

Equal solid spheres at uniformly random centres (a fixed seed), overlaps allowed, as many as
give an expected porosity of 0.37; the pore space is outside them. The SDF is the exact
signed distance of that binary image (sdf_from_image, periodic), cached in a folder so that
child processes load it instead of making it again.
"""

import os

import numpy as np


def random_sphere_packing(n, radius=10.0, porosity=0.37, seed=1):
    """bool (n, n, n) image, True in the pore: the complement of periodic random spheres."""
    rng = np.random.default_rng(seed)
    count = int(round(np.log(1.0 / porosity) * n**3 / (4.0 / 3.0 * np.pi * radius**3)))
    offsets = np.arange(-int(radius), int(radius) + 1)
    ball = (offsets[:, None, None] ** 2 + offsets[None, :, None] ** 2
            + offsets[None, None, :] ** 2) <= radius**2
    image = np.ones((n, n, n), dtype=bool)
    for centre in rng.integers(0, n, size=(count, 3)):
        block = np.ix_(*[(c + offsets) % n for c in centre])
        image[block] &= ~ball
    return image


def packing_sdf_path(folder, n, tiles=1):
    """Path of the cached float32 SDF of the n^3 packing tiled `tiles` times along each axis
    (a periodic packing of (n * tiles)^3 voxels), made on first use."""
    path = os.path.join(folder, f"packing_{n}x{tiles}.npy")
    if not os.path.exists(path):
        import _pnm

        sdf = _pnm.sdf_from_image(random_sphere_packing(n))
        if tiles > 1:
            sdf = np.tile(sdf, (tiles, tiles, tiles))
        np.save(path + ".tmp.npy", sdf)
        os.replace(path + ".tmp.npy", path)
    return path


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
