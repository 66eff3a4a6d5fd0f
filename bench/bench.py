"""Timings of every extraction function on periodic FCC sphere packings.

    python3 bench/bench.py [--sizes 48 96 128] [--repeat 3]

Prints the best wall time of each call per grid size, in milliseconds, voxels per second,
and the process's peak resident memory so far (sizes run in the order given, so list them
ascending to read each size's peak). Thread count follows the module's rule
(OMP_NUM_THREADS overrides it).
"""

import argparse
import os
import resource
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
from demo import divergence_free_flow, fcc_packing_sdf  # noqa: E402

import _pnm  # noqa: E402


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[48, 96, 128])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    o, h = [0.0, 0.0, 0.0], [1.0, 1.0, 1.0]
    print(f"{'grid':>6} {'function':<22} {'ms':>10} {'Mvoxel/s':>10} {'peak MiB':>9}")
    for n in args.sizes:
        sdf = fcc_packing_sdf(n)
        labels = _pnm.segment_volume(sdf, h)
        u, v, w = divergence_free_flow(sdf.shape)
        p = np.zeros(sdf.shape)
        cases = {
            "extract_pores": lambda: _pnm.extract_pores(sdf, o, h),
            "segment_volume": lambda: _pnm.segment_volume(sdf, h),
            "extract_topology": lambda: _pnm.extract_topology(labels),
            "extract_pore_network": lambda: _pnm.extract_pore_network(sdf, o, h),
            "extract_network_flow": lambda: _pnm.extract_network_flow(sdf, o, h, u, v, w, p),
        }
        for name, fn in cases.items():
            t = best_time(fn, args.repeat)
            peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
            print(f"{n:>5}^3 {name:<22} {t * 1e3:>10.1f} {sdf.size / t / 1e6:>10.1f} {peak:>9.0f}")


if __name__ == "__main__":
    main()
