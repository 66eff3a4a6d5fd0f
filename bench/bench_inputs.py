"""What porenet's input handling costs: extract_network on an image against the two _pnm
calls it makes, in time and memory.

    python3 bench/bench_inputs.py [--size 300] [--threads 2] [--repeat 3]

The image is the --size^3 random sphere packing of bench/packing.py, as uint8 (0 solid, 1
pore), taken as a scan (no axis periodic). Three routes to the same network:

- "_pnm": _pnm.sdf_from_image, then _pnm.extract_network_geometry;
- "porenet": porenet.extract_network(image), which first checks that the image holds at
  most two values (min, max and one pass for a third, a slab at a time) and then makes the
  same two calls and assembles the dict;
- "porenet, pore_values": extract_network(image, pore_values=[1]), which builds the pore
  mask (one byte per voxel) before the distance transform.

Time: in one child process (OMP_NUM_THREADS = --threads), the best of --repeat runs of each
route, and of the input check alone (porenet.volume.as_volume); printed as ratios to the
"_pnm" route. Memory: one fresh child per route resets the peak resident size after a small
warm-up call (writing 5 to /proc/self/clear_refs), runs the route once, and reports the peak
above the baseline (the image is in the baseline) per voxel.
"""

import argparse
import json
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_targets import COMMON, run_child  # noqa: E402
from packing import random_sphere_packing  # noqa: E402

ROUTES = {
    "_pnm": "geometry(_pnm.sdf_from_image(image, periodic_zyx=False))",
    "porenet": "porenet.extract_network(image)",
    "porenet, pore_values": "porenet.extract_network(image, pore_values=[1])",
}

SETUP = COMMON + """
import porenet
from porenet.volume import as_volume

image = np.load(sys.argv[1])

def geometry(sdf):
    return _pnm.extract_network_geometry(sdf, o, h, periodic_zyx=False)
"""

TIMING = SETUP + """
repeat = int(sys.argv[2])
times = {name: best(lambda: eval(call), repeat) for name, call in json.loads(sys.argv[3]).items()}
times["input check"] = best(lambda: as_volume(image), repeat)
print(json.dumps(times))
"""

MEMORY = SETUP + """
warm = np.zeros((8, 8, 8), np.uint8)
warm[2:6, 2:6, 2:6] = 1
porenet.extract_network(warm, pore_values=[1])
base = reset_peak()
result = eval(sys.argv[2])
print(json.dumps({"peak": status("VmHWM") - base if base is not None else None}))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=300)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "image.npy")
        np.save(path, random_sphere_packing(args.size).astype(np.uint8))
        voxels = args.size**3
        times = run_child(TIMING, args.threads, path, str(args.repeat), json.dumps(ROUTES))
        memory = {name: run_child(MEMORY, args.threads, path, call)["peak"]
                  for name, call in ROUTES.items()}
    print(f"{args.size}^3 uint8 scan, {args.threads} threads, load average "
          f"{os.getloadavg()[0]:.1f}")
    print(f"{'route':24s} {'time / _pnm':>12s} {'peak B/voxel':>13s}")
    for name in [*ROUTES, "input check"]:
        peak = memory.get(name)
        shown = f"{peak / voxels:13.2f}" if peak is not None else f"{'':13s}"
        print(f"{name:24s} {times[name] / times['_pnm']:12.3f} {shown}")


if __name__ == "__main__":
    main()
