"""The network's geometry against the image's own transport, and against PoreSpy's snow2.

For each medium (PoreSpy blobs at two porosities, a sphere packing, overlapping spheres; the
size is --size voxels a side) this prints:

- which of OpenPNM's geometry models run on ``Network(coords, conns)`` + ``update(net)``
  with nothing added by hand;
- the share of conduits with a negative length under OpenPNM's standard
  ``spheres_and_cylinders`` conduit lengths, for porenet's dict as it is and for snow2's
  with the diameters its users set (``pore.equivalent_diameter`` and
  ``throat.inscribed_diameter``);
- the formation factor of the network (OpenPNM's ``spheres_and_cylinders`` diffusive size
  factors, conductance 1 / (1/S1 + 1/St + 1/S2)) over that of a finite-difference
  diffusion solve on the pore voxels, for each pair of diameters porenet offers, for
  snow2, and with basins merged into bodies at a few ratios, non-periodic (fixed
  concentrations on the -x and +x faces) and, for porenet, periodic (a mean gradient
  along x);
- pore counts and mean coordination of each network.

    python3 bench/bench_geometry.py [--size 96] [--ratios 0.6 0.7 0.8] [--no-periodic]
    python3 bench/bench_geometry.py --cost [--size 200]

``--cost`` prints instead what the geometry costs on bench/packing.py's periodic packing,
as ratios taken in one run: ``_pnm.extract_network_geometry`` over
``_pnm.extract_pore_network`` (segmentation and topology alone), and
``extract_network_flow`` with ``with_geometry=True`` over without.
"""

from __future__ import annotations

import argparse
import time
import warnings

import numpy as np
import scipy.sparse as sparse
import scipy.sparse.csgraph as csgraph
import scipy.sparse.linalg as splinalg

import _pnm
import porenet
from porenet.geometry import fit_pore_diameters, fit_throat_diameters

MODELS = {
    "conduit_lengths": ["spheres_and_cylinders", "cones_and_cylinders",
                        "hybrid_cones_and_cylinders", "intersecting_cones",
                        "pyramids_and_cuboids", "hybrid_pyramids_and_cuboids",
                        "intersecting_pyramids", "cubes_and_cuboids"],
    "diffusive_size_factors": ["spheres_and_cylinders", "cones_and_cylinders",
                               "hybrid_cones_and_cylinders", "intersecting_cones",
                               "pyramids_and_cuboids", "hybrid_pyramids_and_cuboids",
                               "intersecting_pyramids", "cubes_and_cuboids",
                               "ncylinders_in_series"],
    "hydraulic_size_factors": ["spheres_and_cylinders", "cones_and_cylinders",
                               "hybrid_cones_and_cylinders", "intersecting_cones",
                               "pyramids_and_cuboids", "hybrid_pyramids_and_cuboids",
                               "intersecting_pyramids", "cubes_and_cuboids",
                               "ncylinders_in_series"],
    "throat_perimeter": ["cylinder", "cuboid"],
    "throat_cross_sectional_area": ["cylinder", "cuboid"],
    "throat_capillary_shape_factor": ["mason_morrow", "jenkins_rao"],
    "pore_surface_area": ["sphere", "cube"],
    "throat_surface_area": ["cylinder", "cuboid"],
    "throat_length": ["spheres_and_cylinders", "hybrid_cones_and_cylinders"],
    "throat_endpoints": ["spheres_and_cylinders"],
}


def media(n: int) -> dict[str, np.ndarray]:
    """bool images, True in the pore space."""
    import porespy as ps

    out = {
        "blobs 0.65": ps.generators.blobs([n, n, n], porosity=0.65, blobiness=1, seed=3),
        "blobs 0.45": ps.generators.blobs([n, n, n], porosity=0.45, blobiness=1, seed=4),
    }
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        packed = ps.generators.random_spheres([n, n, n], r=max(4, n // 12), clearance=0,
                                              phi=0.6, edges="extended", seed=5)
    out["sphere packing"] = ~np.asarray(packed, dtype=bool)
    out["overlapping spheres"] = ps.generators.overlapping_spheres(
        [n, n, n], r=max(3, n // 16), porosity=0.5, seed=6)
    return {k: np.asarray(v, dtype=bool) for k, v in out.items()}


def image_diffusivity(pore: np.ndarray, periodic: bool) -> float:
    """D_eff / D of the pore voxels along x, by finite differences (conductance 1 between
    face neighbours): non-periodic with concentrations 1 and 0 in reservoirs half a voxel
    beyond the -x and +x box faces and walls on the others, or periodic along every axis
    under a mean gradient of -1 per voxel along x."""
    import pyamg

    nz, ny, nx = pore.shape
    count = int(pore.sum())
    index = -np.ones(pore.shape, dtype=np.int64)
    index[pore] = np.arange(count)
    links = []  # (a, b, axis): b is a's + neighbour
    for axis in range(3):
        there = np.roll(index, -1, axis=axis)
        both = (index >= 0) & (there >= 0)
        if not periodic:  # nothing links across a box face
            cut = [slice(None)] * 3
            cut[axis] = -1
            both[tuple(cut)] = False
        links.append((index[both], there[both], axis))
    a = np.concatenate([l[0] for l in links])
    b = np.concatenate([l[1] for l in links])
    adjacency = sparse.csr_matrix((np.ones(2 * len(a)), (np.r_[a, b], np.r_[b, a])),
                                  shape=(count, count))
    degree = np.asarray(adjacency.sum(axis=1)).ravel()
    rhs = np.zeros(count)
    xa, xb, _ = links[2]
    if periodic:  # every x link carries the drop of 1 of the mean gradient
        np.add.at(rhs, xa, -1.0)
        np.add.at(rhs, xb, 1.0)
        fixed = np.zeros(0, dtype=np.int64)
    else:
        inlet = index[:, :, 0][index[:, :, 0] >= 0]
        outlet = index[:, :, -1][index[:, :, -1] >= 0]
        degree[inlet] += 2.0
        degree[outlet] += 2.0
        rhs[inlet] += 2.0
        fixed = np.concatenate([inlet, outlet])
    # The voxels that carry flux: those connected to a reservoir, or the largest cluster.
    _, label = csgraph.connected_components(adjacency, directed=False)
    keep = (label == np.bincount(label).argmax()) if periodic else np.isin(
        label, np.unique(label[fixed]))
    lap = (sparse.diags(degree) - adjacency)[keep][:, keep].tocsr()
    if periodic:  # fix the free constant
        lap = lap + sparse.csr_matrix(([1.0], ([0], [0])), shape=lap.shape)
    ml = pyamg.smoothed_aggregation_solver(lap)
    conc = np.zeros(count)
    conc[keep] = ml.solve(rhs[keep], tol=1e-10, accel="cg", maxiter=500)
    if periodic:
        flux = np.where(keep[xa], conc[xa] - conc[xb] + 1.0, 0.0)
        return float(flux.sum()) / (nx * ny * nz)
    return float(2.0 * (1.0 - conc[inlet][keep[inlet]]).sum()) * nx / (ny * nz)


def network_diffusivity(conns: np.ndarray, g: np.ndarray, inlet: np.ndarray,
                        outlet: np.ndarray, shape: tuple[int, ...]) -> float:
    """D_eff / D of a network between concentrations 1 (inlet pores) and 0 (outlet pores)
    at their centres, over the box length along x; pores not connected to either are left
    out."""
    nz, ny, nx = shape
    pores = len(inlet)
    a, b = conns[:, 0], conns[:, 1]
    adj = sparse.coo_matrix((g, (a, b)), shape=(pores, pores)).tocsr()
    adj = adj + adj.T
    _, label = csgraph.connected_components(adj, directed=False)
    fixed = inlet | outlet
    keep = np.isin(label, np.unique(label[fixed]))
    free = keep & ~fixed
    lap = sparse.diags(np.asarray(adj.sum(axis=1)).ravel()) - adj
    value = np.where(inlet, 1.0, 0.0)
    rhs = -(lap[free][:, fixed] @ value[fixed])
    conc = value.copy()
    if free.any():
        conc[free] = splinalg.spsolve(lap[free][:, free].tocsc(), rhs)
    flux = (lap[inlet] @ conc).sum()
    return float(flux) * nx / (ny * nz)


def diffusive_conductance(pn, model: str = "spheres_and_cylinders") -> np.ndarray:
    import openpnm as op

    sf = getattr(op.models.geometry.diffusive_size_factors, model)(pn)
    with np.errstate(divide="ignore"):
        return 1.0 / (1.0 / sf[:, 0] + 1.0 / sf[:, 1] + 1.0 / sf[:, 2])


def openpnm_network(net: dict):
    import openpnm as op

    pn = op.network.Network(coords=net["pore.coords"], conns=net["throat.conns"])
    pn.update({k: v for k, v in net.items() if k not in ("pore.coords", "throat.conns")})
    return pn


def models_that_run(pn) -> tuple[list[str], list[str]]:
    import openpnm as op

    ran, failed = [], []
    for family, names in MODELS.items():
        module = getattr(op.models.geometry, family)
        for name in names:
            try:
                with warnings.catch_warnings(), np.errstate(all="ignore"):
                    warnings.simplefilter("ignore")
                    getattr(module, name)(pn)
                ran.append(f"{family}.{name}")
            except Exception as error:  # noqa: BLE001 - which model fails, and why
                failed.append(f"{family}.{name} ({type(error).__name__}: {error})"[:120])
    return ran, failed


NEGATIVE_MODELS = ["spheres_and_cylinders", "cones_and_cylinders", "pyramids_and_cuboids",
                   "cubes_and_cuboids"]


def negative_share(pn) -> str:
    """Per conduit-length model, the share of conduits with a negative length, or why the
    model does not run."""
    import openpnm as op

    parts = []
    for name in NEGATIVE_MODELS:
        try:
            with np.errstate(all="ignore"):
                lengths = getattr(op.models.geometry.conduit_lengths, name)(pn)
            parts.append(f"{name} {(lengths < 0).any(axis=1).mean():.2%}")
        except Exception:  # noqa: BLE001 - the model refuses the diameters
            parts.append(f"{name} fails")
    return ", ".join(parts)


def formation_factor(net: dict, image_d: float, shape, pore_key: str, throat_key: str,
                     periodic: bool = False) -> float:
    """F of the network over F of the image (1 is a perfect match), with the given keys as
    pore.diameter and throat.diameter, fitted as porenet fits its own so that OpenPNM's
    spheres-and-cylinders models take them."""
    trial = dict(net)
    conns = net["throat.conns"]
    spacing = net.get("throat.spacing")
    if spacing is None:
        spacing = np.linalg.norm(net["pore.coords"][conns[:, 1]] -
                                 net["pore.coords"][conns[:, 0]], axis=1)
    trial["pore.diameter"] = fit_pore_diameters(net[pore_key], conns, spacing)
    trial["throat.diameter"] = fit_throat_diameters(net[throat_key], trial["pore.diameter"],
                                                    conns)
    pn = openpnm_network(trial)
    try:
        g = diffusive_conductance(pn)
    except Exception:  # noqa: BLE001 - the model refuses some diameters
        return float("nan")
    g = np.where(np.isfinite(g) & (g > 0), g, 0.0)
    if periodic:
        box = porenet.box_length_xyz(shape)
        d = porenet.permeability(net, box, conductance=g)[0, 0]
    else:
        d = network_diffusivity(net["throat.conns"], g, net["pore.xmin"], net["pore.xmax"],
                                shape)
    return image_d / d


def run(size: int, ratios: list[float], periodic_too: bool) -> None:
    print(f"{size}^3 voxels per medium; F ratio = F(network) / F(image), 1 is exact\n")
    for name, image in media(size).items():
        porosity = image.mean()
        d_image = image_diffusivity(image, periodic=False)
        sdf = porenet.sdf_from_image(image.astype(np.uint8), [1, 1, 1], periodic_zyx=False)
        net = porenet.extract_network(sdf, periodic_zyx=False)
        pn = openpnm_network(net)
        ran, failed = models_that_run(pn)
        print(f"== {name}: porosity {porosity:.3f}, image D_eff/D {d_image:.4f}")
        print(f"   OpenPNM models that run on porenet's dict: {len(ran)} of "
              f"{len(ran) + len(failed)}")
        for f in failed:
            print(f"     fails: {f}")
        t0 = time.perf_counter()
        snow_net = _snow2(image)
        t_snow = time.perf_counter() - t0
        snow_pn = openpnm_network(snow_net)
        print(f"   negative conduit lengths, porenet: {negative_share(pn)}")
        print(f"   negative conduit lengths, snow2:   {negative_share(snow_pn)}")
        rows = []
        for pk, tk in [("pore.equivalent_diameter", "throat.equivalent_diameter"),
                       ("pore.equivalent_diameter", "throat.inscribed_diameter"),
                       ("pore.inscribed_diameter", "throat.inscribed_diameter"),
                       ("pore.inscribed_diameter", "throat.equivalent_diameter")]:
            rows.append((pk.split(".")[1][:5] + "/" + tk.split(".")[1][:5],
                         formation_factor(net, d_image, image.shape, pk, tk)))
        print("   F ratio, porenet (pore/throat diameter): " +
              ", ".join(f"{k} {v:.3f}" for k, v in rows))
        f_snow = formation_factor(snow_net, d_image, image.shape, "pore.equivalent_diameter",
                                  "throat.inscribed_diameter")
        print(f"   F ratio, snow2 (equiv/inscr, fitted as porenet's): {f_snow:.3f}  "
              f"(snow2 took {t_snow:.1f} s)")

        def summary(label: str, n: dict, f: float) -> str:
            p, t = len(n["pore.coords"]), len(n["throat.conns"])
            return (f"   {label:<22} {p:6d} pores, coordination {2 * t / max(p, 1):5.2f}, "
                    f"F ratio {f:.3f}")

        print(summary("porenet", net, formation_factor(
            net, d_image, image.shape, "pore.diameter", "throat.diameter")))
        for ratio in ratios:
            merged = porenet.extract_network(sdf, periodic_zyx=False, merge_ratio=ratio)
            print(summary(f"porenet merged {ratio}", merged, formation_factor(
                merged, d_image, image.shape, "pore.diameter", "throat.diameter")))
        print(summary("snow2", snow_net, f_snow))
        if periodic_too:
            d_per = image_diffusivity(image, periodic=True)
            sdf_p = porenet.sdf_from_image(image.astype(np.uint8), [1, 1, 1], periodic_zyx=True)
            net_p = porenet.extract_network(sdf_p, periodic_zyx=True)
            f_p = formation_factor(net_p, d_per, image.shape, "pore.diameter",
                                   "throat.diameter", periodic=True)
            print(f"   periodic: image D_eff/D {d_per:.4f}, porenet F ratio {f_p:.3f}")
        print()


def _snow2(image: np.ndarray) -> dict:
    import porespy as ps

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        snow = ps.networks.snow2(image.astype(int), voxel_size=1, boundary_width=0)
    net = {k: np.asarray(v) for k, v in snow.network.items()}
    regions = snow.regions
    # snow2's coordinates are in the image's axis order, (z, y, x) here: turn them to x, y, z
    # as porenet's, and mark the pores whose regions touch the -x and +x faces.
    for key in ("pore.coords", "pore.centroid", "pore.global_peak", "pore.local_peak",
                "pore.geometric_centroid", "throat.centroid", "throat.global_peak"):
        if key in net and net[key].ndim == 2 and net[key].shape[1] == 3:
            net[key] = net[key][:, ::-1].copy()
    count = len(net["pore.coords"])
    for side, layer in (("xmin", regions[:, :, 0]), ("xmax", regions[:, :, -1])):
        mark = np.zeros(count, dtype=bool)
        ids = np.unique(layer[layer > 0]) - 1
        mark[ids[ids < count]] = True
        net[f"pore.{side}"] = mark
    net["pore.diameter"] = net["pore.equivalent_diameter"]
    net["throat.diameter"] = net["throat.inscribed_diameter"]
    return net


def cost(size: int) -> None:
    from packing import random_sphere_packing

    image = random_sphere_packing(size)
    sdf = _pnm.sdf_from_image(image)
    zeros = np.zeros(sdf.shape)
    calls = {
        "pore_network": lambda: _pnm.extract_pore_network(sdf, [0, 0, 0], [1, 1, 1]),
        "geometry": lambda: _pnm.extract_network_geometry(sdf, [0, 0, 0], [1, 1, 1]),
        "flow": lambda: _pnm.extract_network_flow(sdf, [0, 0, 0], [1, 1, 1], zeros, zeros,
                                                  zeros, zeros),
        "flow_geometry": lambda: _pnm.extract_network_flow(
            sdf, [0, 0, 0], [1, 1, 1], zeros, zeros, zeros, zeros, with_geometry=True),
    }
    # Wall time, and the process's CPU time, which a machine shared with other jobs
    # disturbs less.
    best = {clock: dict.fromkeys(calls, np.inf) for clock in ("wall", "CPU")}
    for _ in range(3):  # the best of three, the calls taken in turn
        for name, call in calls.items():
            t0, c0 = time.perf_counter(), time.process_time()
            call()
            best["wall"][name] = min(best["wall"][name], time.perf_counter() - t0)
            best["CPU"][name] = min(best["CPU"][name], time.process_time() - c0)
    for clock, b in best.items():
        print(f"{size}^3 packing, best of 3, {clock} time:\n"
              f"  extract_network_geometry / extract_pore_network = "
              f"{b['geometry'] / b['pore_network']:.2f}\n"
              f"  extract_network_flow, with_geometry=True / without = "
              f"{b['flow_geometry'] / b['flow']:.2f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=96)
    parser.add_argument("--ratios", type=float, nargs="*", default=[0.6, 0.7, 0.8])
    parser.add_argument("--no-periodic", action="store_true")
    parser.add_argument("--cost", action="store_true")
    args = parser.parse_args()
    if args.cost:
        cost(args.size)
    else:
        run(args.size, args.ratios, not args.no_periodic)


if __name__ == "__main__":
    main()
