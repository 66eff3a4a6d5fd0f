"""Shared helpers for the Python tests: periodic SDF builders (sphere packings, smooth random
fields), the periodicity flags the reference comparisons run with, and a runner for code
that must see a given OpenMP thread count.

The helpers are plain functions so that test modules can import them
(`from conftest import ...`); the fixtures below hand out the same functions."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

# periodic_zyx values the reference comparisons run with: None calls the module without the
# argument (all periodic); the others close the box faces of every axis, of x alone, of y
# alone, and of z and x.
PERIODIC_FLAGS = {"default": None, "closed": False, "closed-x": (True, True, False),
                  "closed-y": (True, False, True), "closed-zx": (False, True, False)}
with_periodic_flags = pytest.mark.parametrize("periodic", list(PERIODIC_FLAGS.values()),
                                              ids=list(PERIODIC_FLAGS))


def periodic_kwargs(periodic):
    """The keyword arguments that pass `periodic` to the module (none for None)."""
    return {} if periodic is None else {"periodic_zyx": periodic}


def reference_flags(periodic):
    """The flags for the NumPy references: all periodic for None."""
    return True if periodic is None else periodic


def seam_pair_sdf(ny=3, nz=3):
    """Two pores along x that touch only across the x faces of the box: pore space at
    x = 8..11 and 0..4 with peaks at x = 2 and x = 10, a solid wall at x = 5..7 with a
    grain marker at x = 6. Constant in y and z."""
    profile = np.array([1.5, 2.5, 3.0, 2.0, 1.0, -1.0, -2.0, -1.0, 1.0, 2.0, 3.2, 2.0],
                       np.float32)
    return np.broadcast_to(profile, (nz, ny, profile.size)).copy()


# Fractional sphere centres (z, y, x) of one cubic cell.
SIMPLE_CUBIC = ((0.0, 0.0, 0.0),)
FACE_CENTRED_CUBIC = ((0.0, 0.0, 0.0), (0.0, 0.5, 0.5), (0.5, 0.0, 0.5), (0.5, 0.5, 0.0))


def lattice_centres(basis, cells=1, shift=(0.0, 0.0, 0.0)):
    """Fractional (z, y, x) centres of `cells`^3 copies of a cell basis filling the unit box,
    moved by `shift` (fractions of the box)."""
    out = []
    for c in np.ndindex(cells, cells, cells):
        for b in basis:
            out.append([((ci + bi) / cells + si) % 1.0 for ci, bi, si in zip(c, b, shift)])
    return np.array(out)


def periodic_spheres_sdf(shape, centres, radius, spacing_zyx=(1.0, 1.0, 1.0)):
    """Signed distance to the nearest of a set of spheres in a periodic box, as float32
    (Nz, Ny, Nx): positive in the pore space around the spheres, negative inside them.

    Voxel (z, y, x) sits at (z*sz, y*sy, x*sx); the box is shape*spacing long on each axis;
    `centres` are fractions of the box (z, y, x) and `radius` is in physical units. Distances
    use the nearest periodic image. Inside overlapping spheres the value is the union's
    min(|p - c| - r), as usual for packings."""
    shape = tuple(int(n) for n in shape)
    spacing = np.asarray(spacing_zyx, dtype=np.float64)
    box = np.asarray(shape) * spacing
    axes = [np.arange(n) * s for n, s in zip(shape, spacing)]
    best = np.full(shape, np.inf)
    for c in np.atleast_2d(centres):
        sq = 0.0
        for axis, (coords, L, f) in enumerate(zip(axes, box, c)):
            d = np.abs(coords - f * L) % L
            d = np.minimum(d, L - d)
            sq = sq + (d**2).reshape([-1 if a == axis else 1 for a in range(3)])
        best = np.minimum(best, np.sqrt(sq) - radius)
    return best.astype(np.float32)


def sphere_packing(kind, n, radius_frac, cells=1, spacing_zyx=(1.0, 1.0, 1.0),
                   shift=(0.0, 0.0, 0.0)):
    """A periodic packing of `kind` ("sc" or "fcc"): `cells`^3 cubic cells of n voxels per
    edge each, sphere radius = radius_frac * cell edge. With a non-cubic spacing the cell
    is stretched with the voxels (the cell edge is taken along x)."""
    basis = {"sc": SIMPLE_CUBIC, "fcc": FACE_CENTRED_CUBIC}[kind]
    shape = (n * cells,) * 3
    edge = n * float(spacing_zyx[2])
    return periodic_spheres_sdf(shape, lattice_centres(basis, cells, shift),
                                radius_frac * edge, spacing_zyx)


def smooth_random_field(shape, sigma=1.5, seed=0, scale=2.5, level=0.0, quantum=None):
    """A periodic random field: white noise smoothed with a Gaussian of `sigma` voxels
    through the FFT, normalised to zero mean and unit deviation, then (f - level) * scale.
    `quantum` rounds the values to multiples of it, which makes plateaus and exact ties.
    Returned as float32 (Nz, Ny, Nx)."""
    rng = np.random.default_rng(seed)
    noise = rng.standard_normal(shape)
    freqs = np.meshgrid(*[np.fft.fftfreq(n) for n in shape], indexing="ij")
    k2 = sum(f**2 for f in freqs)
    f = np.fft.ifftn(np.fft.fftn(noise) * np.exp(-2.0 * np.pi**2 * sigma**2 * k2)).real
    f = f - f.mean()
    std = f.std()
    if std > 0:
        f = f / std
    f = (f - level) * scale
    if quantum:
        f = np.round(f / quantum) * quantum
    return f.astype(np.float32)


def scan_image(shape, seed=0, sigma=2.0, level=0.3):
    """A bool image as a scan gives one (True = pore, porosity about 0.4): a crop of a
    larger periodic smooth random field, so that its opposite faces do not match."""
    big = smooth_random_field(tuple(n + 12 for n in shape), sigma=sigma, seed=seed,
                              level=level)
    return big[tuple(slice(6, 6 + n) for n in shape)] > 0


# Forms in which NumPy hands out arrays that a function only reads; numpy_form makes them.
NUMPY_FORMS = ["read-only", "memmap", "frombuffer", "big-endian", "broadcast-view"]


def numpy_form(array, form, folder):
    """The values of `array` in one of NUMPY_FORMS: a copy flagged read-only, a read-only
    memory map of a .npy file in `folder`, a read-only view of a bytes object, a big-endian
    copy, and the read-only view that indexing a broadcast array gives."""
    if form == "read-only":
        out = array.copy()
        out.setflags(write=False)
        return out
    if form == "memmap":
        path = os.path.join(folder, "array.npy")
        np.save(path, array)
        return np.load(path, mmap_mode="r")
    if form == "frombuffer":
        return np.frombuffer(array.tobytes(), array.dtype).reshape(array.shape)
    if form == "big-endian":
        return array.astype(array.dtype.newbyteorder(">"))
    if form == "broadcast-view":
        return np.broadcast_to(array, (2,) + array.shape)[1]
    raise ValueError(form)


def run_python(code, threads=None, env=None, timeout=300):
    """Runs `code` in a fresh interpreter and returns its stdout; fails the test with the
    child's stderr when it exits non-zero.

    The module fixes its thread count when it is imported, so a test that needs a given
    count runs in a child: `threads` sets OMP_NUM_THREADS (and clears KOKKOS_NUM_THREADS).
    The child sees this process's sys.path, so it imports the same build of the module and
    the helpers next to this file."""
    child_env = dict(os.environ)
    child_env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.abspath(__file__))] + [p for p in sys.path if p])
    if threads is not None:
        child_env.pop("KOKKOS_NUM_THREADS", None)
        child_env["OMP_NUM_THREADS"] = str(threads)
    child_env.update(env or {})
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=child_env,
                          capture_output=True, text=True, timeout=timeout)
    if proc.returncode != 0:
        pytest.fail(f"child exited with {proc.returncode}\n--- stdout\n{proc.stdout}"
                    f"\n--- stderr\n{proc.stderr}", pytrace=False)
    return proc.stdout


def ticks_during(call):
    """Runs call() while another thread ticks every 10 ms. Returns its result and a dict of
    how long it took ("duration"), the ticks within it ("ticks") and the longest time
    without one ("max_gap"): a call that holds the interpreter lock throughout leaves one
    gap as long as itself."""
    import threading
    import time

    ticks, done = [], threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    ticker = threading.Thread(target=tick)
    ticker.start()
    start = time.monotonic()
    try:
        result = call()
    finally:
        end = time.monotonic()
        done.set()
        ticker.join()
    inside = [t for t in ticks if start <= t <= end]
    gaps = np.diff([start] + inside + [end])
    return result, {"duration": end - start, "ticks": len(inside), "max_gap": float(gaps.max())}


def outputs_with_one_and_two_threads(code, folder):
    """Runs `code` once with one thread and once with two; the code saves its results with
    np.savez to folder/out<threads>.npz. Returns the two loaded archives, checked to hold
    the same keys."""
    for threads in (1, 2):
        run_python(code, threads=threads)
    one, two = np.load(os.path.join(folder, "out1.npz")), np.load(os.path.join(folder, "out2.npz"))
    assert one.files == two.files
    return one, two


@pytest.fixture
def packing():
    return sphere_packing


@pytest.fixture
def smooth_field():
    return smooth_random_field


@pytest.fixture
def python_with_threads():
    return run_python
