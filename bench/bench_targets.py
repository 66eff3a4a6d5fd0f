"""The speed and memory targets, each as a ratio taken in one run.

    python3 bench/bench_targets.py [--size 400] [--repeat 3] [--big] [--cache DIR]

Geometry: a periodic random sphere packing of --size^3 voxels made in NumPy (bench/packing.py;
porosity 0.37, spheres of radius 10, a fixed seed), its SDF cached in --cache. Every figure
comes from a fresh child process, so one measurement cannot warm or fragment the next:

- time: the best of --repeat calls with 2 OpenMP threads, of extract_pore_network and of
  one scipy.ndimage.maximum_filter(sdf, size=3, mode='wrap') in the same process (a pass
  over the same SDF that reads every voxel's 27-point block, single-threaded), and of
  extract_network_flow on a divergence-free MAC field with openness (also with
  with_geometry=True), and of extract_network_geometry. For the scaling,
  extract_pore_network alone runs in children of 1 and of 2 threads in turn, --rounds
  pairs of them, and each thread count keeps its best time: the machine's speed drifts
  from minute to minute, and taking the two figures side by side, more than once, keeps
  the drift out of their ratio. The load average is printed with the figures: on a busy
  machine two threads get less than two cores.
- memory: the child imports the module and makes one small call, then resets the kernel's
  peak-resident-set counter (5 into /proc/self/clear_refs) and reads its resident size as
  the baseline. For a geometry function it then loads the SDF (the labels for
  extract_topology) and calls the function: the peak minus the baseline, per voxel, counts
  the input, the working memory and the result. For extract_network_flow the baseline is
  taken after loading the SDF and the MAC fields, so the figure is what the call needs
  beyond the caller's arrays, result included (with with_geometry=True, the segmentation
  too).
- sdf_from_image against scipy.ndimage.distance_transform_edt: both non-periodic, ours with
  2 threads in a child, against one SciPy call (the distance in one phase); the ratio
  against the two calls that make SciPy's signed field is printed too.
- --baseline DIR: the flow ratio (extract_network_flow / extract_pore_network, as above)
  of the module built in DIR (scripts/dev-build.sh DIR, say from an earlier commit) against
  the module under test, from children of the one and of the other run in turn, --rounds
  pairs, each keeping its best: what a change costs the flow call, as a ratio of ratios
  taken in one run.
- --big: the same for a 900^3 periodic packing (a 300^3 packing tiled three times along
  each axis): the time and peak memory of one extract_pore_network call. It takes minutes
  and about 17 GiB.

Each target is printed with the figure it had before this work, the figure measured now,
and pass or fail; figures without a target (the network-geometry calls) are printed with
them.
"""

import argparse
import json
import os
import subprocess
import sys
import textwrap
import time

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from packing import packing_sdf_path, random_sphere_packing  # noqa: E402


def run_child(code, threads, *args, module_dir=None):
    """Runs code in a child with `threads` OpenMP threads; the module is the one this
    process imports, or the one built in module_dir."""
    env = dict(os.environ)
    env.pop("KOKKOS_NUM_THREADS", None)
    env["OMP_NUM_THREADS"] = str(threads)
    env.setdefault("OMP_PROC_BIND", "false")
    env["PYTHONPATH"] = os.pathsep.join(p for p in [module_dir, here] + sys.path if p)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], env=env,
                          capture_output=True, text=True, check=False)
    if proc.returncode != 0:
        sys.exit(f"child failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


COMMON = """
import json, sys, time
import numpy as np
import scipy.ndimage as ndi
import _pnm

o, h = [0.0, 0.0, 0.0], [1.0, 1.0, 1.0]

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024

def reset_peak():
    _pnm.extract_pore_network(np.ones((8, 8, 8), np.float32), o, h)
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        return None
    return status("VmRSS")

def best(fn, repeat):
    t = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - start)
    return t

def flow_fields(sdf):
    from packing import divergence_free_flow
    u, v, w = divergence_free_flow(sdf.shape)
    x = np.arange(sdf.shape[2], dtype=np.float64)
    p = np.broadcast_to(0.01 * np.sin(2 * np.pi * x / sdf.shape[2]), sdf.shape).copy()
    # Openness that closes the faces of deep solid and opens the pore space gradually.
    o = [np.clip(0.5 + np.roll(sdf, 1, axis=a), 0.0, 1.0).astype(np.float64) for a in (2, 1, 0)]
    return u, v, w, p, o
"""

TIMING = COMMON + """
sdf = np.load(sys.argv[1])
repeat = int(sys.argv[2])
with_flow = sys.argv[3] == "1"
r = {}
r["maximum_filter"] = best(lambda: ndi.maximum_filter(sdf, size=3, mode="wrap"), repeat)
r["extract_pore_network"] = best(lambda: _pnm.extract_pore_network(sdf, o, h), repeat)
if with_flow:
    r["extract_network_geometry"] = best(lambda: _pnm.extract_network_geometry(sdf, o, h),
                                         repeat)
    u, v, w, p, (ox, oy, oz) = flow_fields(sdf)
    for key, geometry in (("extract_network_flow", False),
                          ("extract_network_flow_geometry", True)):
        r[key] = best(lambda: _pnm.extract_network_flow(sdf, o, h, u, v, w, p, ox, oy, oz,
                                                        grad_p_zyx=[0.0, 0.0, -0.01],
                                                        with_geometry=geometry),
                      max(1, repeat - 1))
r["load"] = __import__("os").getloadavg()[0]
print(json.dumps(r))
"""

MEMORY = COMMON + """
name, path = sys.argv[1], sys.argv[2]
if name == "extract_topology":
    labels = _pnm.segment_volume(np.load(path), h)
    np.save(path + ".labels.npy", labels)
    del labels
baseline = reset_peak()
if name.startswith("extract_network_flow"):
    sdf = np.load(path)
    u, v, w, p, (ox, oy, oz) = flow_fields(sdf)
    if name.endswith("without_openness"):
        del ox, oy, oz
        ox = oy = oz = None
    baseline = reset_peak()
    start = time.perf_counter()
    result = _pnm.extract_network_flow(sdf, o, h, u, v, w, p, ox, oy, oz,
                                       with_geometry=name.endswith("geometry"))
elif name == "extract_topology":
    labels = np.load(path + ".labels.npy")
    start = time.perf_counter()
    result = _pnm.extract_topology(labels)
else:
    sdf = np.load(path)
    start = time.perf_counter()
    result = {"extract_pores": lambda: _pnm.extract_pores(sdf, o, h),
              "segment_volume": lambda: _pnm.segment_volume(sdf, h),
              "extract_pore_network": lambda: _pnm.extract_pore_network(sdf, o, h),
              "extract_network_geometry": lambda: _pnm.extract_network_geometry(sdf, o, h),
              }[name]()
elapsed = time.perf_counter() - start
print(json.dumps({"peak": status("VmHWM"), "baseline": baseline, "seconds": elapsed,
                  "reset": baseline is not None}))
"""

FLOW_RATIO = COMMON + """
sdf = np.load(sys.argv[1])
repeat = int(sys.argv[2])
u, v, w, p, (ox, oy, oz) = flow_fields(sdf)

calls = {"extract_pore_network": lambda: _pnm.extract_pore_network(sdf, o, h),
         "extract_network_flow": lambda: _pnm.extract_network_flow(
             sdf, o, h, u, v, w, p, ox, oy, oz, grad_p_zyx=[0.0, 0.0, -0.01])}
r = {"module": _pnm.__file__}
for name in calls:
    r[name] = r[name + "_cpu"] = float("inf")
# The two calls in turn, so that a change of the machine's speed reaches both.
for _ in range(repeat):
    for name, call in calls.items():
        start, start_cpu = time.perf_counter(), time.process_time()
        call()
        r[name] = min(r[name], time.perf_counter() - start)
        r[name + "_cpu"] = min(r[name + "_cpu"], time.process_time() - start_cpu)
r["load"] = __import__("os").getloadavg()[0]
print(json.dumps(r))
"""

SCALING = COMMON + """
sdf = np.load(sys.argv[1])
r = {"seconds": best(lambda: _pnm.extract_pore_network(sdf, o, h), int(sys.argv[2]))}
r["load"] = __import__("os").getloadavg()[0]
print(json.dumps(r))
"""

SDF_FROM_IMAGE = COMMON + """
image = np.load(sys.argv[1])
repeat = int(sys.argv[2])
print(json.dumps({"seconds": best(lambda: _pnm.sdf_from_image(image, periodic_zyx=False), repeat)}))
"""


def memory_per_voxel(name, path, voxels):
    m = run_child(MEMORY, 2, name, path)
    return (m["peak"] - m["baseline"]) / voxels, m


def verdict(ok):
    return "" if ok is None else "pass" if ok else "FAIL"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=400, help="grid edge in voxels (400)")
    parser.add_argument("--repeat", type=int, default=3, help="calls per timing (3)")
    parser.add_argument("--cache", default="/tmp/pnm-bench", help="folder of cached SDFs")
    parser.add_argument("--big", action="store_true", help="also the 900^3 tiled packing")
    parser.add_argument("--rounds", type=int, default=3,
                        help="pairs of 1- and 2-thread children for the scaling (3)")
    parser.add_argument("--no-flow", action="store_true", help="skip extract_network_flow")
    parser.add_argument("--baseline", metavar="DIR",
                        help="also compare the flow ratio with the module built in DIR")
    parser.add_argument("--no-sdf", action="store_true", help="skip sdf_from_image")
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(here, "..", "examples"))
    os.makedirs(args.cache, exist_ok=True)

    path = packing_sdf_path(args.cache, args.size)
    voxels = args.size**3
    sdf = np.load(path, mmap_mode="r")
    print(f"packing {args.size}^3, porosity {float((sdf > 0).mean()):.3f}; "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs at the start")

    rows = []  # (target, before, measured, ok)
    two = run_child(TIMING, 2, path, str(args.repeat), "0" if args.no_flow else "1")
    one = [run_child(SCALING, threads, path, str(args.repeat))
           for _ in range(args.rounds) for threads in (1, 2)]
    one_thread = min(r["seconds"] for r in one[0::2])
    two_threads = min([r["seconds"] for r in one[1::2]] + [two["extract_pore_network"]])
    geometry = two["extract_pore_network"]
    ratio = geometry / two["maximum_filter"]
    print(f"2 threads: maximum_filter {two['maximum_filter']:.3f} s, extract_pore_network "
          f"{geometry:.3f} s (load {two['load']:.1f})")
    if not args.no_flow:
        print(f"           extract_network_geometry {two['extract_network_geometry']:.3f} s, "
              f"extract_network_flow {two['extract_network_flow']:.3f} s, with_geometry=True "
              f"{two['extract_network_flow_geometry']:.3f} s")
    print(f"scaling:   extract_pore_network, best of {args.rounds} children each, 1 thread "
          f"{one_thread:.3f} s, 2 threads {two_threads:.3f} s (load "
          f"{', '.join(format(r['load'], '.1f') for r in one)})")
    rows.append(("extract_pore_network / maximum_filter", "<= 3", "11.7", f"{ratio:.2f}",
                 ratio <= 3))
    if not args.no_flow:
        flow = two["extract_network_flow"] / geometry
        rows.append(("extract_network_flow / extract_pore_network", "<= 2", "3.2-3.9",
                     f"{flow:.2f}", flow <= 2))
        for key, label in (("extract_network_geometry", "extract_network_geometry"),
                           ("extract_network_flow_geometry", "flow, with_geometry=True")):
            rows.append((f"{label} / extract_pore_network", "", "",
                         f"{two[key] / geometry:.2f}", None))
    if args.baseline and not args.no_flow:
        pairs = [run_child(FLOW_RATIO, 2, path, str(args.repeat), module_dir=module_dir)
                 for _ in range(args.rounds) for module_dir in (args.baseline, None)]
        # Wall times, and the CPU time of all the child's threads, which a busy machine
        # disturbs less.
        ratios = {}
        for name, runs in (("baseline", pairs[0::2]), ("now", pairs[1::2])):
            for clock in ("", "_cpu"):
                flow = min(r["extract_network_flow" + clock] for r in runs)
                network = min(r["extract_pore_network" + clock] for r in runs)
                ratios[name + clock] = flow / network
                print(f"{name}{clock or ' wall'}: extract_network_flow {flow:.3f} s, "
                      f"extract_pore_network {network:.3f} s, ratio {flow / network:.3f}")
            print(f"    {runs[0]['module']} (load "
                  f"{', '.join(format(r['load'], '.1f') for r in runs)})")
        for clock, label in (("", "wall"), ("_cpu", "CPU")):
            rows.append((f"flow ratio now / flow ratio of --baseline ({label} time)", "", "",
                         f"{ratios['now' + clock] / ratios['baseline' + clock]:.3f}", None))
    scaling = one_thread / two_threads
    rows.append(("extract_pore_network, 1 thread / 2 threads", ">= 1.6", "1.3-1.4",
                 f"{scaling:.2f}", scaling >= 1.6))

    for name in ("extract_pores", "segment_volume", "extract_topology", "extract_pore_network",
                 "extract_network_geometry"):
        per_voxel, m = memory_per_voxel(name, path, voxels)
        print(f"{name}: peak {m['peak'] / 2**20:.0f} MiB, {per_voxel:.1f} B/voxel with its "
              f"input and result, {m['seconds']:.2f} s")
        limited = name != "extract_network_geometry"
        rows.append((f"peak memory, {name} (B/voxel)", "<= 24" if limited else "",
                     "56" if name == "extract_pore_network" else "", f"{per_voxel:.1f}",
                     per_voxel <= 24 if limited else None))
    if not args.no_flow:
        for name, label, before in (
                ("extract_network_flow_without_openness", "without openness", "180"),
                ("extract_network_flow_openness", "with openness", "230"),
                ("extract_network_flow_openness_geometry", "with openness and geometry", "")):
            per_voxel, m = memory_per_voxel(name, path, voxels)
            print(f"extract_network_flow {label}: peak {m['peak'] / 2**20:.0f} MiB, "
                  f"{per_voxel:.1f} B/voxel beyond the caller's arrays, {m['seconds']:.2f} s")
            rows.append((f"extract_network_flow {label}, beyond its arrays (B/voxel)",
                         "<= 100", before, f"{per_voxel:.1f}", per_voxel <= 100))

    if not args.no_sdf:
        import scipy.ndimage as ndi

        image = random_sphere_packing(args.size)
        image_path = os.path.join(args.cache, f"image_{args.size}.npy")
        np.save(image_path, image)
        ours = run_child(SDF_FROM_IMAGE, 2, image_path, str(args.repeat))["seconds"]
        start = time.perf_counter()
        ndi.distance_transform_edt(image)
        scipy_one = time.perf_counter() - start
        ndi.distance_transform_edt(~image)
        scipy_signed = time.perf_counter() - start
        speedup = scipy_one / ours
        print(f"sdf_from_image {ours:.3f} s; scipy one call {scipy_one:.3f} s, the signed field "
              f"(two calls) {scipy_signed:.3f} s: {scipy_signed / ours:.1f}x against the latter")
        rows.append(("sdf_from_image speed-up over one scipy call", ">= 10", "7",
                     f"{speedup:.1f}", speedup >= 10))

    if args.big:
        big = packing_sdf_path(args.cache, 300, tiles=3)
        per_voxel, m = memory_per_voxel("extract_pore_network", big, 900**3)
        print(f"900^3 extract_pore_network: {m['seconds']:.1f} s, peak {m['peak'] / 2**30:.1f} GiB")
        rows.append(("900^3 extract_pore_network peak (B/voxel)", "<= 24", "does not fit",
                     f"{per_voxel:.1f}", per_voxel <= 24))

    print(f"\nload average at the end: {os.getloadavg()[0]:.1f}")
    print(f"{'target':<72} {'goal':>7} {'before':>8} {'now':>7}  result")
    for target, goal, before, now, ok in rows:
        print(f"{target:<72} {goal:>7} {before:>8} {now:>7}  {verdict(ok)}")


if __name__ == "__main__":
    main()
