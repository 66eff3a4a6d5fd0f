"""Timings of every extraction function on periodic FCC sphere packings.

    python3 bench/bench.py [--sizes 48 96 128] [--repeat 3]

Prints the best wall time of each call per grid size, in milliseconds, voxels per second,
the time as a ratio to segment_volume's in the same run, and the memory the call adds at
its peak over the inputs it is given, in MiB and in bytes per voxel, measured in a fresh
interpreter per call (Linux only). Thread count follows the module's rule (OMP_NUM_THREADS overrides
it).
"""

import argparse
import os
import subprocess
import sys
import textwrap
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
from demo import fcc_packing_sdf  # noqa: E402
from packing import divergence_free_flow  # noqa: E402

import _pnm  # noqa: E402

ORIGIN, SPACING = [0.0, 0.0, 0.0], [1.0, 1.0, 1.0]


def cases(n):
    """The calls timed on an n^3 packing, by name."""
    sdf = fcc_packing_sdf(n)
    labels = _pnm.segment_volume(sdf, SPACING)
    u, v, w = divergence_free_flow(sdf.shape)
    p = np.zeros(sdf.shape)
    o, h = ORIGIN, SPACING
    return sdf, {
        "extract_pores": lambda: _pnm.extract_pores(sdf, o, h),
        "segment_volume": lambda: _pnm.segment_volume(sdf, h),
        "extract_topology": lambda: _pnm.extract_topology(labels),
        "extract_pore_network": lambda: _pnm.extract_pore_network(sdf, o, h),
        "extract_network_geometry": lambda: _pnm.extract_network_geometry(sdf, o, h),
        "extract_network_flow": lambda: _pnm.extract_network_flow(sdf, o, h, u, v, w, p),
        "flow with_geometry": lambda: _pnm.extract_network_flow(sdf, o, h, u, v, w, p,
                                                                with_geometry=True),
    }


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def added_peak_mib(name, n):
    """Peak resident memory that one call adds over its inputs, in a fresh interpreter: the
    peak is reset (Linux's clear_refs) once the inputs are built."""
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        import bench
        _, calls = bench.cases({n})

        def status(key):
            for line in open("/proc/self/status"):
                if line.startswith(key):
                    return int(line.split()[1])

        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = status("VmRSS:")
        calls[{name!r}]()
        print(status("VmHWM:") - before)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return int(out.stdout.strip().splitlines()[-1]) / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[48, 96, 128])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    print(f"{'grid':>6} {'function':<25} {'ms':>9} {'Mvoxel/s':>9} {'x seg':>6} "
          f"{'+MiB':>7} {'B/voxel':>8}")
    for n in args.sizes:
        sdf, calls = cases(n)
        times = {name: best_time(fn, args.repeat) for name, fn in calls.items()}
        for name, t in times.items():
            added = added_peak_mib(name, n)
            print(f"{n:>5}^3 {name:<25} {t * 1e3:>9.1f} {sdf.size / t / 1e6:>9.1f} "
                  f"{t / times['segment_volume']:>6.2f} {added:>7.0f} "
                  f"{added * 2**20 / sdf.size:>8.1f}")


if __name__ == "__main__":
    main()
