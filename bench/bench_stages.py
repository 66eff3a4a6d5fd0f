"""Time per kernel of one call, with the kernel timer of bench/kernel_timer.c.

    cc -O2 -shared -fPIC -o /tmp/kernel_timer.so bench/kernel_timer.c
    KOKKOS_TOOLS_LIBS=/tmp/kernel_timer.so python3 bench/bench_stages.py [--size 256] \
        [--function extract_pore_network]

The table is printed to stderr when the module finalizes, at exit. The geometry is the
packing of bench/packing.py.
"""

import argparse
import os
import sys
import time

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "examples"))
from packing import packing_sdf_path  # noqa: E402

import _pnm  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--function", default="extract_pore_network")
    parser.add_argument("--cache", default="/tmp/pnm-bench")
    args = parser.parse_args()
    os.makedirs(args.cache, exist_ok=True)
    sdf = np.load(packing_sdf_path(args.cache, args.size))
    o, h = [0.0, 0.0, 0.0], [1.0, 1.0, 1.0]
    if args.function == "extract_network_flow":
        from packing import divergence_free_flow

        u, v, w = divergence_free_flow(sdf.shape)
        p = np.zeros(sdf.shape)
        call = lambda: _pnm.extract_network_flow(sdf, o, h, u, v, w, p)  # noqa: E731
    else:
        fn = getattr(_pnm, args.function)
        call = (lambda: fn(sdf, h)) if args.function == "segment_volume" else (
            lambda: fn(sdf, o, h))
    start = time.perf_counter()
    call()
    print(f"{args.function} {args.size}^3: {time.perf_counter() - start:.3f} s, "
          f"load {os.getloadavg()[0]:.1f}", file=sys.stderr)


if __name__ == "__main__":
    main()
