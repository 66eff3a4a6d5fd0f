"""sdf_from_image against SciPy's exact distance transform, in time and in memory.

    python3 bench/bench_sdf_from_image.py [--size 400] [--threads 2] [--repeat 3]

The image is a periodic random sphere packing made in NumPy: equal spheres of radius
--radius voxels at uniformly random centres, overlaps allowed, as many as give an expected
porosity of --porosity (0.37). Nonzero (pore) outside the spheres.

Time. A child process started with OMP_NUM_THREADS = --threads takes the best of --repeat
calls of sdf_from_image, periodic (the image's own geometry) and non-periodic. SciPy's
distance_transform_edt, which is single-threaded and not periodic, runs in this process on
the same image, once for each phase: one call gives the distance in the pore, and the signed
field needs a second one for the solid. The fair comparison is non-periodic against
non-periodic: the script prints the ratio of one SciPy call, and of the two calls that make
the same signed field, to our non-periodic time, and the same ratios for our periodic
transform. It also checks that our non-periodic field equals SciPy's, signed and shifted by
half a voxel, to float32 rounding. Processor times are printed too (all threads for ours),
with the load average: when other processes keep the cores busy, two threads get less than
two cores and the wall-clock ratios understate them, while the processor-time ratio moves
less.

Memory. Another fresh child loads the image and makes one small call (so the thread team and
its stacks exist), then resets the kernel's peak-resident-set counter (writing 5 to
/proc/self/clear_refs sets VmHWM to the current resident size) and reads its resident size
as the baseline. After one call on the big image it reads VmHWM again. The peak minus the
baseline minus the returned array's bytes is the extra memory of the call, reported per
voxel. The input image is part of the baseline.
"""

import argparse
import json
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_targets import run_child  # noqa: E402
from packing import random_sphere_packing  # noqa: E402


TIMING = """
import json, sys, time
import numpy as np
import _pnm

image = np.load(sys.argv[1])
repeat = {repeat}
result = {{}}
for periodic in (True, False):
    best, cpu = float("inf"), float("inf")
    for _ in range(repeat):
        start, start_cpu = time.perf_counter(), time.process_time()
        sdf = _pnm.sdf_from_image(image, periodic_zyx=periodic)
        best = min(best, time.perf_counter() - start)
        cpu = min(cpu, time.process_time() - start_cpu)
    name = "periodic" if periodic else "open"
    result[name], result[name + "_cpu"] = best, cpu
np.save(sys.argv[1] + ".open.npy", sdf)
print(json.dumps(result))
"""

MEMORY = """
import json, sys
import numpy as np
import _pnm

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024

image = np.load(sys.argv[1])
_pnm.sdf_from_image(image[:8, :8, :8])
try:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    reset = True
except OSError:
    reset = False
baseline = status("VmRSS")
sdf = _pnm.sdf_from_image(image)
peak = status("VmHWM")
print(json.dumps({"baseline": baseline, "peak": peak, "output": sdf.nbytes, "reset": reset}))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=400, help="grid edge in voxels (400)")
    parser.add_argument("--threads", type=int, default=2, help="OpenMP threads (2)")
    parser.add_argument("--repeat", type=int, default=3, help="calls per timing (3)")
    parser.add_argument("--radius", type=float, default=10.0, help="sphere radius (10)")
    parser.add_argument("--porosity", type=float, default=0.37, help="expected porosity (0.37)")
    args = parser.parse_args()

    import scipy.ndimage as ndi

    image = random_sphere_packing(args.size, args.radius, args.porosity)
    voxels = image.size
    print(f"image {args.size}^3, porosity {image.mean():.3f}, {args.threads} threads")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "image.npy")
        np.save(path, image)
        ours = run_child(TIMING.format(repeat=args.repeat), args.threads, path)
        memory = run_child(MEMORY, args.threads, path)
        ours_open = np.load(path + ".open.npy")

    start, start_cpu = time.perf_counter(), time.process_time()
    pore_distance = ndi.distance_transform_edt(image)
    scipy_one, scipy_one_cpu = time.perf_counter() - start, time.process_time() - start_cpu
    start = time.perf_counter()
    solid_distance = ndi.distance_transform_edt(~image)
    scipy_two = scipy_one + time.perf_counter() - start

    reference = np.where(image, pore_distance - 0.5, -(solid_distance - 0.5)).astype(np.float32)
    mismatch = float(np.abs(ours_open - reference).max())

    extra = memory["peak"] - memory["baseline"] - memory["output"]
    print(f"{'sdf_from_image, periodic':<34} {ours['periodic']:8.3f} s")
    print(f"{'sdf_from_image, non-periodic':<34} {ours['open']:8.3f} s")
    print(f"{'scipy edt, one phase':<34} {scipy_one:8.3f} s")
    print(f"{'scipy edt, both phases (signed)':<34} {scipy_two:8.3f} s")
    print(f"speed-up, non-periodic: {scipy_one / ours['open']:.1f}x against one scipy call, "
          f"{scipy_two / ours['open']:.1f}x against the signed field")
    print(f"speed-up, periodic:     {scipy_one / ours['periodic']:.1f}x against one scipy call, "
          f"{scipy_two / ours['periodic']:.1f}x against the signed field "
          f"(periodic costs {ours['periodic'] / ours['open']:.2f}x non-periodic)")
    print(f"processor time (all threads): ours {ours['open_cpu']:.2f} s non-periodic, "
          f"{ours['periodic_cpu']:.2f} s periodic; scipy {scipy_one_cpu:.2f} s for one call "
          f"({scipy_one_cpu / ours['open_cpu']:.1f}x ours, non-periodic)")
    print(f"load average at the end: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    print(f"extra memory: {extra / voxels:.2f} B/voxel beyond the input and the output "
          f"(peak {memory['peak'] / 2**20:.0f} MiB, baseline {memory['baseline'] / 2**20:.0f} "
          f"MiB, output {memory['output'] / 2**20:.0f} MiB"
          f"{'' if memory['reset'] else '; peak counter not reset, figure is an upper bound'})")
    print(f"largest difference from scipy (non-periodic): {mismatch:.3g}")


if __name__ == "__main__":
    main()
