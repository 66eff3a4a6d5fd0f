"""The network's geometric conductances against the Stokes field, medium by medium.

For each medium (96^3 by default; scan-like, not periodic, and periodic) this prints:

- k: the permeability along x of the Stokes field (``porenet.solve_stokes``), of the
  network with the package's own size factors (``throat.hydraulic_size_factors``) and of
  the peers' recipe on the same image (PoreSpy's ``snow2``, OpenPNM's
  ``spheres_and_cylinders`` size factors with equivalent pore and inscribed throat
  diameters, and with inscribed ones for both, a throat no wider than its pores), each as
  a ratio to the field's ("fails" where OpenPNM's model refuses the network: pores whose
  spheres overlap too much). On a scan
  the networks are solved by OpenPNM as a user runs it: ``Network(coords, conns)``,
  ``update(net)``, trim of the disconnected pores, ``generic_hydraulic``, ``StokesFlow``
  with ``pore.xmin`` at one pressure and ``pore.xmax`` at another, k from the rate, the
  box length and its cross-section. A periodic medium's network is solved periodically by
  ``porenet.permeability`` with the size factors' conductances (the peers' recipe has no
  periodic form: "-").
- F: the formation factor of the network (``throat.diffusive_size_factors``, solved the
  same way) over that of a voxel diffusion solve on the image.
- per throat, over the throats whose field conductance (``throat.hydraulic_conductance``
  of ``extract_network(flow=...)``) is positive and finite: the median and 90th
  percentile of |log(g_geometric / g_field)|, for the size factors and for a plain
  A^2 / (8 pi L) (A the throat's area, L its total length); "left" is how many throats are
  left out (a field conductance that is negative, zero or NaN: throats between basins of
  one pore body, with a pressure difference of either sign, or without flow).

The media: blobs (PoreSpy, blobiness 1, periodic, a scan's box faces cut through them) of
several porosities, overlapping spheres of
radius n / 16 at porosity 0.5, and random sphere packings (radius n / 12, solid fraction
0.56, centres pushed apart until the spheres just touch; a scan is a corner of a packing
1.25 times larger). ``--set fit`` runs the five periodic images that the constants of
``porenet.conduits`` were fitted on, ``--set validation`` (the default) eight others,
each kind periodic and not.

The Stokes fields and voxel diffusion solves are cached in ``--cache`` (default a folder
in /tmp, never in the repository): a solve at 96^3 takes one to five minutes.

Usage: python bench/bench_conductance.py [--set validation|fit] [--size 96] [--cache DIR]
"""

import argparse
import os
import sys
import time
import warnings

import numpy as np

import porenet

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_geometry import _snow2, image_diffusivity  # noqa: E402

FIT = [("blobs 0.55", 101, True), ("overlapping", 102, True), ("packing", 103, True),
       ("blobs 0.4", 104, True), ("blobs 0.7", 105, True)]
VALIDATION = [(kind, 200 + i, periodic)
              for i, kind in enumerate(["overlapping", "blobs 0.65", "blobs 0.45", "packing"])
              for periodic in (False, True)]


# ---------------------------------------------------------------------------------------
# Media


def periodic_overlapping(n, r, porosity, seed):
    """Overlapping solid balls of radius r at random voxel centres, wrapped around the box,
    as many as give the expected porosity."""
    rng = np.random.default_rng(seed)
    count = int(round(np.log(1.0 / porosity) * n**3 / (4.0 / 3.0 * np.pi * r**3)))
    off = np.arange(-int(np.ceil(r)), int(np.ceil(r)) + 1)
    ball = (off[:, None, None]**2 + off[None, :, None]**2 + off[None, None, :]**2) <= r**2
    image = np.ones((n, n, n), bool)
    for c in rng.integers(0, n, size=(count, 3)):
        image[np.ix_(*[(ci + off) % n for ci in c])] &= ~ball
    return image


def relaxed_packing(n, r, solid, seed, sweeps=2000):
    """Equal spheres in a periodic box, random centres pushed apart until they (nearly) stop
    overlapping: a dense random packing whose spheres touch."""
    rng = np.random.default_rng(seed)
    count = int(round(solid * n**3 / (4 / 3 * np.pi * r**3)))
    x = rng.uniform(0, n, (count, 3))
    for _ in range(sweeps):
        d = x[:, None, :] - x[None, :, :]
        d -= n * np.round(d / n)
        dist = np.sqrt((d**2).sum(-1)) + np.eye(count) * 1e9
        overlap = np.maximum(2 * r - dist, 0.0)
        if overlap.max() < 0.02 * r:
            break
        push = (d / dist[..., None] * overlap[..., None] * 0.5).sum(1)
        x = (x + push) % n
    image = np.ones((n, n, n), bool)
    off = np.arange(-int(np.ceil(r)) - 1, int(np.ceil(r)) + 2)
    for c in x:
        base = np.floor(c).astype(int)
        idx = [base[k] + off for k in range(3)]
        zz, yy, xx = np.meshgrid(*[(i + 0.5 - c[k]) for k, i in enumerate(idx)], indexing="ij")
        image[np.ix_(*[i % n for i in idx])] &= ~(zz**2 + yy**2 + xx**2 <= r**2)
    return image


def medium(kind, n, seed, periodic):
    """bool (n, n, n) image, True in the pore."""
    import porespy as ps

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if kind.startswith("blobs"):
            phi = float(kind.split()[1])
            return np.asarray(ps.generators.blobs([n] * 3, porosity=phi, blobiness=1,
                                                  seed=seed), bool)
        if kind == "overlapping":
            r = max(4, n // 16)
            if periodic:
                return periodic_overlapping(n, r, 0.5, seed)
            return np.asarray(ps.generators.overlapping_spheres([n] * 3, r=r, porosity=0.5,
                                                                seed=seed), bool)
        if kind == "packing":
            r = max(5, n // 12)
            if periodic:
                return relaxed_packing(n, r, 0.56, seed)
            return relaxed_packing(int(round(1.25 * n)), r, 0.56, seed)[:n, :n, :n].copy()
    raise ValueError(kind)


# ---------------------------------------------------------------------------------------
# Fields, cached


def fields(kind, n, seed, periodic, cache):
    """The image, its Stokes field along x (the dict extract_network takes) and the
    field's permeability, and D_eff / D of a voxel diffusion solve along x."""
    name = f"{kind.replace(' ', '')}_{n}_{seed}_{'p' if periodic else 's'}.npz"
    path = os.path.join(cache, name)
    if not os.path.exists(path):
        os.makedirs(cache, exist_ok=True)
        image = medium(kind, n, seed, periodic)
        flow = porenet.solve_stokes(image, "x", periodic_zyx=periodic, tolerance=1e-9)
        d = image_diffusivity(image, periodic=periodic)
        arrays = {k: flow[k] for k in ("u", "v", "w", "p", "ox", "oy", "oz")}
        extra = {k: flow[k] for k in ("inlet_pressure", "outlet_pressure") if k in flow}
        np.savez(path + ".part.npz", image=image, k=flow["permeability"], d=d,
                 grad_p_zyx=np.asarray(flow["grad_p_zyx"]), **arrays, **extra)
        os.replace(path + ".part.npz", path)
    z = np.load(path)
    flow = {k: z[k] for k in ("u", "v", "w", "p", "ox", "oy", "oz")}
    flow["grad_p_zyx"] = tuple(float(g) for g in z["grad_p_zyx"])
    if not periodic:
        flow.update(axis="x", inlet_pressure=float(z["inlet_pressure"]),
                    outlet_pressure=float(z["outlet_pressure"]))
    return z["image"], flow, float(z["k"]), float(z["d"])


# ---------------------------------------------------------------------------------------
# Networks solved


def conductance(size_factors):
    with np.errstate(divide="ignore"):
        return 1.0 / (1.0 / size_factors).sum(axis=1)


def openpnm_rate(net, kind, shape, peers=None):
    """k (kind "hydraulic") or D_eff / D ("diffusive") of a scan's network along x, as a
    user runs OpenPNM; `peers` names an OpenPNM size-factor model to add first."""
    import openpnm as op

    op.Workspace().clear()
    pn = op.network.Network(coords=net["pore.coords"], conns=net["throat.conns"])
    pn.update({k: v for k, v in net.items() if k not in ("pore.coords", "throat.conns")})
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        health = op.utils.check_network_health(pn)
        op.topotools.trim(network=pn, pores=health["disconnected_pores"])
        if peers is not None:
            family = getattr(op.models.geometry, f"{kind}_size_factors")
            pn.add_model(propname=f"throat.{kind}_size_factors",
                         model=getattr(family, peers))
        phase = op.phase.Phase(network=pn)
        if kind == "hydraulic":
            phase["pore.viscosity"] = 1.0
            phase.add_model(propname="throat.hydraulic_conductance",
                            model=op.models.physics.hydraulic_conductance.generic_hydraulic)
            alg = op.algorithms.StokesFlow(network=pn, phase=phase)
        else:
            phase["pore.diffusivity"] = 1.0
            phase.add_model(propname="throat.diffusive_conductance",
                            model=op.models.physics.diffusive_conductance.generic_diffusive)
            alg = op.algorithms.FickianDiffusion(network=pn, phase=phase)
        alg.set_value_BC(pores=pn.pores("xmin"), values=1.0)
        alg.set_value_BC(pores=pn.pores("xmax"), values=0.0)
        alg.run()
        rate = float(alg.rate(pores=pn.pores("xmin"))[0])
    nz, ny, nx = shape
    return rate * nx / (ny * nz)


def network_rate(net, kind, periodic):
    if not periodic:
        return openpnm_rate(net, kind, tuple(net["param.shape_zyx"]))
    g = conductance(net[f"throat.{kind}_size_factors"])
    return float(porenet.permeability(net, porenet.box_length_xyz(net), conductance=g)[0, 0])


def peers_rate(image):
    """k along x of snow2's network with OpenPNM's spheres-and-cylinders size factors, for
    equivalent and for inscribed pore diameters (inscribed throat diameters both). The
    model refuses a throat wider than either of its pores, which snow2 gives on some
    throats (its throat and pore diameters are measured on different regions): those
    throats take the smaller pore's diameter."""
    snow = _snow2(image)
    conns = snow["throat.conns"]
    out = []
    for pore in ("pore.equivalent_diameter", "pore.inscribed_diameter"):
        narrowest = np.minimum(snow[pore][conns[:, 0]], snow[pore][conns[:, 1]])
        net = dict(snow, **{"pore.diameter": snow[pore], "throat.diameter": np.minimum(
            snow["throat.inscribed_diameter"], narrowest)})
        try:
            out.append(openpnm_rate(net, "hydraulic", image.shape, "spheres_and_cylinders"))
        except Exception:  # noqa: BLE001 - the model refuses the diameters
            out.append(None)
    return out


def scatter(model, field):
    """Median and 90th percentile of |log(model / field)| over the throats whose field
    conductance is positive and finite, and how many are left out."""
    ok = np.isfinite(field) & (field > 0)
    with np.errstate(divide="ignore"):
        e = np.abs(np.log(model[ok] / field[ok]))
    return np.median(e), np.percentile(e, 90), int((~ok).sum())


def run(cases, n, cache):
    print(f"{n}^3 voxels; k and F as ratios network / field (1 is exact); per-throat "
          "|log(g_geo / g_field)| median and p90\n")
    print(f"{'medium':<26} {'phi':>5} {'k field':>9} {'k net':>6} {'peers eq':>8} "
          f"{'peers in':>8} {'F net':>6} {'med':>5} {'p90':>5} {'plain':>5} "
          f"{'left':>9} {'s':>5}")
    for kind, seed, periodic in cases:
        t0 = time.perf_counter()
        image, flow, k_field, d_field = fields(kind, n, seed, periodic, cache)
        net = porenet.extract_network(image, periodic_zyx=periodic, flow=flow)
        k_net = network_rate(net, "hydraulic", periodic)
        d_net = network_rate(net, "diffusive", periodic)
        peers = ["-", "-"] if periodic else [
            "fails" if k is None else f"{k / k_field:.3f}" for k in peers_rate(image)]
        g = net["throat.hydraulic_conductance"]
        med, p90, left = scatter(conductance(net["throat.hydraulic_size_factors"]), g)
        plain = net["throat.cross_sectional_area"]**2 / (8 * np.pi * net["throat.total_length"])
        med_plain = scatter(plain, g)[0]
        label = f"{kind} {'periodic' if periodic else 'scan'} #{seed}"
        print(f"{label:<26} {image.mean():5.3f} {k_field:9.3g} {k_net / k_field:6.3f} "
              f"{peers[0]:>8} {peers[1]:>8} {d_field / d_net:6.3f} {med:5.2f} {p90:5.2f} "
              f"{med_plain:5.2f} {left:4d}/{len(g):<4d} {time.perf_counter() - t0:5.0f}",
              flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--set", choices=["validation", "fit"], default="validation")
    parser.add_argument("--size", type=int, default=96)
    parser.add_argument("--cache", default="/tmp/porenet-bench-conductance")
    args = parser.parse_args()
    run(FIT if args.set == "fit" else VALIDATION, args.size, args.cache)


if __name__ == "__main__":
    main()
