"""The Stokes solver: speed, memory and iterations by size, against a plain SciPy solver, and
its references and networks.

    python3 bench/bench_stokes.py [--sizes 64 128] [--large] [--threads 2]
                                  [--parts packings scipy networks references]
                                  [--baseline BUILD:PYTHON]

Every figure comes from a fresh child process with --threads OpenMP threads:

- packings: the periodic random sphere packing of bench/packing.py (spheres of radius 10,
  porosity 0.37) at each size (--large adds 200^3), driven along x: wall time and CPU
  time of porenet.solve_stokes, iterations, relative residual, permeability, and the peak
  resident memory over the caller's image (result included), per voxel. The child resets
  the kernel's peak counter (5 into /proc/self/clear_refs) after making the image.
- SciPy reference: the same discretisation assembled as a sparse matrix
  (tests/stokes_reference.py) on the 48^3 packing, solved by SciPy's MINRES with a block
  preconditioner (a PyAMG smoothed-aggregation V-cycle on the velocity block, the identity
  on the pressure, which is the pressure mass matrix in these units), asked for a
  preconditioned residual of 1e-10 so that its true relative residual gets near 1e-8 (it
  is printed); its time against porenet.solve_stokes (tolerance 1e-8) on the same image in
  the same child, both on one thread (OMP_NUM_THREADS=1 also holds SciPy's BLAS to one),
  as the ratio of wall and of CPU times; and solve_stokes asked for the relative residual
  SciPy reached (its own measure, the larger of the momentum's and of the divergence's,
  where SciPy's is the whole system's).
- networks: a 128^3 blobs scan (porespy.generators.blobs, porosity 0.6, not periodic,
  inlet and outlet along x) and the 128^3 packing: the permeability from the field and
  from the network extracted with it (porenet.extract_network, then porenet.permeability
  with the field's conductances).
- references: plane Poiseuille (16 cells), the square duct (24
  cells, and 12 and 48 for the order), Hagen-Poiseuille (radius 12, driven through its
  ends), the simple cubic array against Zick & Homsy at 32, 48, 64, 80 and 96 voxels per
  cell, and the simple, body-centred and face-centred cubic arrays at solid fraction 0.027
  against Hasimoto's dilute limit (tests/stokes_reference.py: within 0.3 % there) at 64, 96
  and 128 voxels per cubic cell.

With --baseline DIRS (a build folder of scripts/dev-build.sh and the python folder of the
same checkout, joined by the path separator), each packing is solved by that build and by
the one under test in turn, and the ratios of the two are printed: a change against an
earlier commit, in one run.

The load average is printed: on a busy machine two threads get less than two cores, so
compare the CPU time too.
"""

import argparse
import json
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "tests"))
from bench_targets import COMMON, run_child  # noqa: E402

# status(), reset_peak() and the imports of the targets' children, and a timer.
PRELUDE = COMMON + """
import porenet
from packing import random_sphere_packing

def timed(fn):
    wall, cpu = time.perf_counter(), time.process_time()
    out = fn()
    return out, time.perf_counter() - wall, time.process_time() - cpu
"""

PACKING = PRELUDE + """
n = int(sys.argv[1])
image = random_sphere_packing(n)
porenet.solve_stokes(np.ones((4, 4, 4), bool), "x")
base = reset_peak()
flow, wall, cpu = timed(lambda: porenet.solve_stokes(image, "x", periodic_zyx=True))
peak = status("VmHWM")
print(json.dumps({"module": porenet.__file__, "wall": wall, "cpu": cpu,
                  "iterations": flow["iterations"],
                  "residual": flow["residual"], "k": flow["permeability"],
                  "porosity": float(image.mean()), "bytes_per_voxel": (peak - base) / n**3}))
"""

SCIPY = PRELUDE + """
import scipy.sparse as sp, scipy.sparse.linalg as spla, pyamg
from stokes_reference import stokes_system, scatter
n = int(sys.argv[1])
image = random_sphere_packing(n)

def reference():
    K, b, faces, cells = stokes_system(image, (1.0, 1.0, 1.0), (0.0, 0.0, -1.0))
    nu = sum(int(f.sum()) for f in faces)
    amg = pyamg.smoothed_aggregation_solver(K[:nu, :nu].tocsr()).aspreconditioner(cycle="V")
    def apply(r):
        out = r.copy()
        out[:nu] = amg(r[:nu])
        return out
    M = spla.LinearOperator(K.shape, apply)
    count = [0]
    x, info = spla.minres(K, b, M=M, rtol=1e-10, maxiter=20000,
                          callback=lambda xk: count.__setitem__(0, count[0] + 1))
    u = scatter(x, faces, cells)[0]
    return u.mean(), count[0], float(np.linalg.norm(K @ x - b) / np.linalg.norm(b))

(k_ref, its, res), wall_ref, cpu_ref = timed(reference)
flow, wall, cpu = timed(lambda: porenet.solve_stokes(image, "x", periodic_zyx=True))
same, same_wall, same_cpu = timed(lambda: porenet.solve_stokes(image, "x", periodic_zyx=True,
                                                               tolerance=res))
print(json.dumps({"scipy_wall": wall_ref, "scipy_cpu": cpu_ref, "scipy_iterations": its,
                  "scipy_residual": res, "scipy_k": k_ref, "wall": wall, "cpu": cpu,
                  "iterations": flow["iterations"], "k": flow["permeability"],
                  "same_wall": same_wall, "same_cpu": same_cpu,
                  "same_iterations": same["iterations"]}))
"""

NETWORKS = PRELUDE + """
n = int(sys.argv[1])
out = {}
import porespy
blobs = porespy.generators.blobs(shape=[n, n, n], porosity=0.6, blobiness=1, seed=7)
cases = {"blobs scan (x, not periodic)": (np.asarray(blobs, bool), False),
         "packing (x, periodic)": (random_sphere_packing(n), True)}
for name, (image, periodic) in cases.items():
    flow, wall, cpu = timed(lambda: porenet.solve_stokes(image, "x", periodic_zyx=periodic,
                                                          tolerance=1e-10))
    sdf = _pnm.sdf_from_image(image, periodic_zyx=periodic)
    net = porenet.extract_network(sdf, flow=flow, periodic_zyx=periodic)
    box = porenet.box_length_xyz(sdf.shape)
    g = np.nan_to_num(net["throat.hydraulic_conductance"])
    if periodic:
        k_net = float(porenet.permeability(net, box, conductance=g)[0, 0])
    else:
        k_net = porenet.permeability(net, box, conductance=g, axis="x",
                                     boundary_conductance=np.nan_to_num(net["pore.boundary_conductance"]))
    out[name] = {"porosity": float(image.mean()), "k_field": flow["permeability"],
                 "k_network": k_net, "iterations": flow["iterations"], "wall": wall,
                 "pores": len(net["pore.coords"]), "throats": len(net["throat.conns"])}
print(json.dumps(out))
"""

REFERENCES = PRELUDE + """
from stokes_reference import dilute_drag
from test_stokes import array_drag, duct, duct_series, zick_homsy_sc
out = {}
w = 16
image = np.zeros((w + 2, 3, 5), bool); image[1:-1] = True
k = porenet.solve_stokes(image, "x", periodic_zyx=True)["permeability"]
out["slit, 16 cells"] = k / (w**2 / 12 * image.mean()) - 1
for side in (12, 24, 48):
    f = porenet.solve_stokes(duct(side), "x", periodic_zyx=True, tolerance=1e-10)
    out[f"square duct, {side} cells"] = f["u"][:, :, 0].sum() / duct_series(side) - 1
r, length, m = 12.0, 10, 28
yy, zz = np.meshgrid(np.arange(m) - (m - 1) / 2, np.arange(m) - (m - 1) / 2, indexing="xy")
disc = yy**2 + zz**2 < r**2
tube = np.broadcast_to(disc[:, :, None], (m, m, length)).copy()
f = porenet.solve_stokes(tube, grad_p_zyx=(0, 0, -1.0))
r_eq = np.sqrt(disc.sum() / np.pi)
out["tube, radius 12, driven through its ends"] = f["u"][:, :, 0].sum() / (np.pi * r_eq**4 / 8) - 1
def array_error(lattice, c, n, reference):
    k_drag, cv, f = array_drag(lattice, c, n)
    note = "" if f["converged"] else f", NOT CONVERGED: residual {f['residual']:.1e}"
    return {"error": k_drag / reference(cv) - 1, "note": f"{f['iterations']} iterations{note}"}
for c in (0.125, 0.216):
    for n in (32, 48, 64, 80, 96):
        out[f"simple cubic c={c}, {n} voxels per cell"] = array_error(
            "sc", c, n, lambda cv: zick_homsy_sc(c, cv))
for lattice in ("sc", "bcc", "fcc"):
    for n in (64, 96, 128):
        out[f"{lattice} array c=0.027, {n} voxels per cell, against the dilute limit"] = \
            array_error(lattice, 0.027, n, lambda cv: dilute_drag(lattice, cv))
print(json.dumps(out))
"""


def main():
    parts = ["packings", "scipy", "networks", "references"]
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[64, 128])
    parser.add_argument("--large", action="store_true", help="also the 200^3 packing")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--parts", nargs="+", default=parts, choices=parts)
    parser.add_argument("--baseline", metavar="DIRS",
                        help="also solve the packings with the module and package in DIRS "
                             "(build folder and python folder, joined by the path separator)")
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f}, {args.threads} threads")

    if "packings" in args.parts:
        builds = ([("baseline", args.baseline)] if args.baseline else []) + [("now", None)]
        rows = {}
        for n in args.sizes + ([200] if args.large else []):
            for name, module_dir in builds:
                rows[name, n] = r = run_child(PACKING, args.threads, str(n),
                                              module_dir=module_dir)
                print(f"{name + ' ' if args.baseline else ''}packing {n}^3: "
                      f"{r['wall']:.1f} s wall, {r['cpu']:.1f} s CPU, "
                      f"{r['iterations']} iterations, residual {r['residual']:.1e}, "
                      f"k {r['k']:.5g}, {r['bytes_per_voxel']:.0f} B/voxel, "
                      f"porosity {r['porosity']:.3f}", flush=True)
            if args.baseline:
                was, now = rows["baseline", n], rows["now", n]
                print(f"    now / baseline: wall {now['wall'] / was['wall']:.2f}, CPU "
                      f"{now['cpu'] / was['cpu']:.2f}, iterations "
                      f"{now['iterations'] / was['iterations']:.2f}, memory "
                      f"{now['bytes_per_voxel'] / was['bytes_per_voxel']:.2f}", flush=True)
        for name, _ in builds:
            if (name, 64) in rows and (name, 128) in rows:
                print(f"{name + ' ' if args.baseline else ''}iterations 128^3 / 64^3: "
                      f"{rows[name, 128]['iterations'] / rows[name, 64]['iterations']:.2f}")

    if "scipy" in args.parts:
        r = run_child(SCIPY, 1, "48")
        print(f"48^3, 1 thread, SciPy MINRES + PyAMG: {r['scipy_wall']:.1f} s wall "
              f"({r['scipy_iterations']} iterations, residual {r['scipy_residual']:.1e}); "
              f"solve_stokes {r['wall']:.2f} s ({r['iterations']} iterations); ratio "
              f"{r['scipy_wall'] / r['wall']:.1f}x wall, {r['scipy_cpu'] / r['cpu']:.1f}x CPU; "
              f"k {r['k']:.6g} against {r['scipy_k']:.6g}", flush=True)
        print(f"    solve_stokes to SciPy's residual {r['scipy_residual']:.1e}: "
              f"{r['same_wall']:.2f} s ({r['same_iterations']} iterations); ratio "
              f"{r['scipy_wall'] / r['same_wall']:.1f}x wall, "
              f"{r['scipy_cpu'] / r['same_cpu']:.1f}x CPU", flush=True)

    if "networks" in args.parts:
        for name, r in run_child(NETWORKS, args.threads, "128").items():
            print(f"128^3 {name}: porosity {r['porosity']:.3f}, k field {r['k_field']:.6g}, "
                  f"network {r['k_network']:.6g} ({r['pores']} pores, {r['throats']} "
                  f"throats), relative difference {r['k_network'] / r['k_field'] - 1:.1e}; "
                  f"{r['iterations']} iterations, {r['wall']:.1f} s", flush=True)

    if "references" in args.parts:
        for name, r in run_child(REFERENCES, args.threads).items():
            error, note = (r["error"], f" ({r['note']})") if isinstance(r, dict) else (r, "")
            print(f"{name}: error {100 * error:+.2f} %{note}", flush=True)


if __name__ == "__main__":
    main()
