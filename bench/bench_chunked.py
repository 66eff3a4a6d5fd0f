"""Chunked extraction against the in-memory call: throughput and peak memory, in one run.

    python3 bench/bench_chunked.py --size 400 --chunk 200          # threaded scheduler
    python3 bench/bench_chunked.py --size 400 --chunk 200 --cluster 2
    python3 bench/bench_chunked.py --tiled 1400 --size 350 --chunk 350 --prepare
    python3 bench/bench_chunked.py --tiled 1400 --size 350 --chunk 350 --skip-memory
    python3 bench/bench_chunked.py --size 200 --chunk 100 --flow    # with a Stokes field

Every measurement runs in a child process of its own, so that its peak resident size
(ru_maxrss) is its own. The pipeline is the whole one, binary image to network: the image
is read from a Zarr store (chunked as --chunk), its distance field written to another
(porenet.sdf_from_image with out=), and the network extracted from that store
(porenet.extract_network with labels_out=). The in-memory run reads the same image from a
.npy file and calls the same two functions on NumPy arrays. Printed: seconds per stage,
the voxel rate of the chunked run as a ratio to the in-memory run's, the peak memory of the
in-memory run in bytes per voxel, and of the chunked run's processes in bytes per chunk
voxel (a worker, or the one process of the threaded scheduler) and in MiB (the driver).

--tiled N --size T writes a periodic random packing of T^3 voxels tiled to N^3 (N a multiple
of T) into a Zarr store one tile at a time, so that nothing of size N^3 is ever in memory;
--prepare stops there. The in-memory reference is then the T^3 tile itself (--skip-memory
leaves it out), and the ratio compares voxel rates.

--flow solves Stokes flow along x through the packing (in memory, once, kept in the folder as
.npy files and as Zarr stores chunked as the image) and extracts the network with it: the
in-memory run reads the .npy fields whole, the chunked run the Zarr stores chunk by chunk.
"""

import argparse
import json
import os
import subprocess
import sys
import textwrap
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from packing import random_sphere_packing  # noqa: E402


def image_stores(folder, size, chunk, tiled=None):
    """The packing as a .npy file (the tile, when tiled) and a Zarr store of the full volume."""
    import zarr

    npy = os.path.join(folder, f"image_{size}.npy")
    if not os.path.exists(npy):
        np.save(npy, random_sphere_packing(size).astype(np.uint8))
    n = tiled or size
    store = os.path.join(folder, f"image_{n}_c{chunk}.zarr")
    if not os.path.exists(os.path.join(store, "zarr.json")):
        tile = np.load(npy, mmap_mode="r")
        image = zarr.create_array(store=store, shape=(n, n, n), chunks=(chunk,) * 3,
                                  dtype=np.uint8, overwrite=True)
        for z in range(0, n, size):
            for y in range(0, n, size):
                for x in range(0, n, size):
                    image[z:z + size, y:y + size, x:x + size] = tile
    return npy, store


def stokes_fields(folder, npy, chunk):
    """The Stokes field along x through the image of `npy` (not periodic), as .npy files
    (and Zarr stores in chunks of `chunk`, named after them)."""
    stem = os.path.splitext(npy)[0] + "_stokes_"
    keys = ("u", "v", "w", "p", "ox", "oy", "oz")
    paths = {k: stem + k + ".npy" for k in keys}
    if not all(os.path.exists(p) for p in paths.values()):
        import porenet

        start = time.perf_counter()
        flow = porenet.solve_stokes(np.load(npy), "x", periodic_zyx=False)
        print(f"Stokes field solved in {time.perf_counter() - start:.0f} s "
              f"({flow['iterations']} iterations)")
        for k in keys:
            np.save(paths[k], flow[k])
    import zarr

    for k, path in paths.items():
        store = path[:-len(".npy")] + f"_c{chunk}.zarr"
        if not os.path.exists(os.path.join(store, "zarr.json")):
            values = np.load(path, mmap_mode="r")
            zarr.create_array(store=store, shape=values.shape, chunks=(chunk,) * 3,
                              dtype=values.dtype)[...] = values
    return paths


CHILD = {
    "memory": """
        import numpy as np, porenet
        image = np.load(NPY)
        flow = {k: np.load(v) for k, v in FLOW.items()} or None
        t0 = time.perf_counter()
        sdf = porenet.sdf_from_image(image)
        t1 = time.perf_counter()
        net = porenet.extract_network(sdf, flow=flow)
        t2 = time.perf_counter()
        report(voxels=image.size, sdf=t1 - t0, network=t2 - t1, pores=len(net["pore.coords"]),
               throats=len(net["throat.conns"]))
    """,
    "chunked": """
        import numpy as np, zarr, porenet
        image = zarr.open_array(STORE, mode="r")
        if WORKERS:
            from distributed import Client, LocalCluster
            cluster = LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True,
                                   dashboard_address=None,
                                   env={"OMP_NUM_THREADS": str(max(1, 2 // WORKERS))})
            client = Client(cluster)
        t0 = time.perf_counter()
        sdf = porenet.sdf_from_image(image, out=os.path.join(FOLDER, "sdf.zarr"))
        t1 = time.perf_counter()
        flow = {k: zarr.open_array(v[:-len(".npy")] + f"_c{CHUNK}.zarr", mode="r")
                for k, v in FLOW.items()} or None
        net = porenet.extract_network(sdf, labels_out=os.path.join(FOLDER, "labels.zarr"),
                                      flow=flow)
        t2 = time.perf_counter()
        workers = {}
        if WORKERS:
            workers = client.run(lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
            client.close()
            cluster.close()
        report(voxels=image.size, sdf=t1 - t0, network=t2 - t1, pores=len(net["pore.coords"]),
               throats=len(net["throat.conns"]),
               worker_kib=max(workers.values()) if workers else 0)
    """,
}


def run_child(kind, **values):
    prelude = "import json, os, resource, sys, time\n"
    prelude += "".join(f"{k} = {v!r}\n" for k, v in values.items())
    prelude += ("def report(**fields):\n"
                "    fields['peak_kib'] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
                "    print('RESULT', json.dumps(fields))\n")
    code = prelude + textwrap.dedent(CHILD[kind])
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"{kind} run failed:\n{out.stderr}")
    line = [l for l in out.stdout.splitlines() if l.startswith("RESULT ")][-1]
    return json.loads(line[len("RESULT "):])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--size", type=int, default=400, help="packing edge (the tile's)")
    parser.add_argument("--chunk", type=int, default=200, help="chunk edge")
    parser.add_argument("--cluster", type=int, default=0,
                        help="worker processes of a dask.distributed LocalCluster (0: threads)")
    parser.add_argument("--tiled", type=int, help="edge of the tiled volume")
    parser.add_argument("--prepare", action="store_true", help="only write the image store")
    parser.add_argument("--skip-memory", action="store_true", help="no in-memory reference")
    parser.add_argument("--folder", default=os.path.join("/tmp", "porenet-bench-chunked"))
    parser.add_argument("--flow", action="store_true", help="with a Stokes field along x")
    args = parser.parse_args()
    os.makedirs(args.folder, exist_ok=True)
    if args.tiled and args.tiled % args.size:
        raise SystemExit("--tiled must be a multiple of --size")

    start = time.perf_counter()
    npy, store = image_stores(args.folder, args.size, args.chunk, args.tiled)
    print(f"image store {store} ready ({time.perf_counter() - start:.0f} s)")
    if args.prepare:
        return

    fields = stokes_fields(args.folder, npy, args.chunk) if args.flow else {}
    reference = None if args.skip_memory else run_child("memory", NPY=npy, FLOW=fields)
    chunked = run_child("chunked", STORE=store, FOLDER=args.folder, WORKERS=args.cluster,
                        FLOW=fields, CHUNK=args.chunk)
    chunk_voxels = (args.chunk + 2) ** 3
    rate = chunked["voxels"] / (chunked["sdf"] + chunked["network"])
    print(f"chunked ({'threads' if not args.cluster else f'{args.cluster} workers'}, "
          f"chunks {args.chunk}^3): {chunked['voxels']} voxels, sdf {chunked['sdf']:.1f} s, "
          f"network {chunked['network']:.1f} s, {chunked['pores']} pores, "
          f"{chunked['throats']} throats")
    if args.cluster:
        print(f"  worker peak {chunked['worker_kib'] * 1024 / chunk_voxels:.1f} B per chunk "
              f"voxel; driver peak {chunked['peak_kib'] / 1024:.0f} MiB")
    else:
        print(f"  process peak {chunked['peak_kib'] * 1024 / chunk_voxels:.1f} B per chunk "
              f"voxel ({chunked['peak_kib'] / 1024:.0f} MiB)")
    if reference is not None:
        ref_rate = reference["voxels"] / (reference["sdf"] + reference["network"])
        print(f"in memory: {reference['voxels']} voxels, sdf {reference['sdf']:.1f} s, network "
              f"{reference['network']:.1f} s, peak {reference['peak_kib'] * 1024 / reference['voxels']:.1f}"
              f" B/voxel")
        print(f"voxel rate, chunked / in memory: {rate / ref_rate:.2f}")


if __name__ == "__main__":
    main()
