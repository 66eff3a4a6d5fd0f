"""Built-in example: a periodic face-centred cubic sphere packing, end to end.

Builds the packing's signed-distance field in NumPy and extracts its pore network with the
kernel module. Then solves steady Stokes flow through its pore space on the voxel grid
(porenet.solve_stokes), driven by a mean pressure gradient along x, and turns the field into
a network whose conductances give back the field's permeability. Last, the same network
from the packing's binary image. The packing is a periodic cell, so every porenet call says
periodic_zyx=True (porenet takes a scan, not periodic, by default). Prints a short summary
of each stage.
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

    flow, took = timed(lambda: porenet.solve_stokes(sdf, "x", periodic_zyx=True))
    print(f"Stokes flow along x: {flow['iterations']} iterations to a relative residual of "
          f"{flow['residual']:.1e}, permeability {flow['permeability']:.6g} voxels^2, {took}")

    grad_zyx = flow["grad_p_zyx"]  # the mean gradient; p is the periodic part
    raw, took = timed(lambda: _pnm.extract_network_flow(
        sdf, origin_zyx, spacing_zyx, flow["u"], flow["v"], flow["w"], flow["p"],
        flow["ox"], flow["oy"], flow["oz"], grad_p_zyx=list(grad_zyx)))
    q = raw["throat_flow"]
    print(f"network flow: {len(raw['pores'])} pores, {len(q)} throat patches, "
          f"|flow| {np.abs(q).min():.3g} .. {np.abs(q).max():.3g}, max |residual| "
          f"{np.abs(raw['pore_residual']).max():.2e}, {took}")

    net, took = timed(lambda: porenet.extract_network(sdf, spacing_zyx, periodic_zyx=True,
                                                      flow=flow))
    k_network = porenet.permeability(net, porenet.box_length_xyz(net))[0, 0]
    k_field = flow["permeability"]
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
