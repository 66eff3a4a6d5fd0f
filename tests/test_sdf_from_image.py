"""sdf_from_image: the signed, half-voxel-shifted exact distance transform of a binary image,
checked against SciPy's transform (on the image tiled three times along periodic axes), on
every integer dtype and memory layout, and through pore detection on a packing."""

import itertools
import math
import re
import tracemalloc

import numpy as np
import pytest
from scipy import ndimage

import _pnm
from conftest import outputs_with_one_and_two_threads, smooth_random_field, sphere_packing

PERIODIC = list(itertools.product([False, True], repeat=3))


def periodic_id(flags):
    return "".join("zyx"[a] if p else "-" for a, p in enumerate(flags))


def reference_sdf(image, spacing_zyx=(1.0, 1.0, 1.0), periodic_zyx=(True, True, True)):
    """SciPy's exact transform, signed and shifted by half the smallest spacing. A periodic
    axis is handled by tiling the image three times along it and keeping the centre block."""
    pore = np.asarray(image) != 0
    tiled = np.tile(pore, [3 if p else 1 for p in periodic_zyx])
    centre = tuple(slice(n, 2 * n) if p else slice(None)
                   for n, p in zip(pore.shape, periodic_zyx))
    to_solid = ndimage.distance_transform_edt(tiled, sampling=spacing_zyx)[centre]
    to_pore = ndimage.distance_transform_edt(~tiled, sampling=spacing_zyx)[centre]
    half = min(spacing_zyx) / 2
    return np.where(pore, to_solid - half, -(to_pore - half)).astype(np.float32)


def assert_matches_reference(image, spacing_zyx=(1.0, 1.0, 1.0), periodic_zyx=(True,) * 3):
    got = _pnm.sdf_from_image(image, spacing_zyx, periodic_zyx=periodic_zyx)
    assert got.dtype == np.float32 and got.shape == np.shape(image)
    np.testing.assert_allclose(got, reference_sdf(image, spacing_zyx, periodic_zyx),
                               rtol=1e-6, atol=1e-6 * min(spacing_zyx))


def random_image(shape, pore_fraction, seed):
    """A random bool image holding both phases."""
    rng = np.random.default_rng(seed)
    image = rng.random(shape) < pore_fraction
    image.flat[0], image.flat[-1] = True, False
    return image


@pytest.mark.parametrize("periodic", PERIODIC, ids=periodic_id)
@pytest.mark.parametrize("spacing", [(1.0, 1.0, 1.0), (0.5, 1.25, 2.0), (3.0, 0.7, 0.7)])
def test_random_images_match_scipy(periodic, spacing):
    # Sparse pores, even phases and sparse solid, on extents of both parities.
    for seed, (shape, fraction) in enumerate([((9, 8, 7), 0.5), ((6, 11, 5), 0.1),
                                              ((5, 6, 12), 0.9)]):
        assert_matches_reference(random_image(shape, fraction, seed), spacing, periodic)


# Lines that hold a single phase from end to end (one phase all around a periodic ring),
# long runs and narrow throats: binarised periodic packings and a smooth random field.
STRUCTURED = {
    "sc": lambda: sphere_packing("sc", 14, 0.45, cells=2) > 0,
    "fcc-shifted": lambda: sphere_packing("fcc", 17, 0.3, shift=(0.1, 0.23, 0.4)) > 0,
    "fcc-anisotropic": lambda: sphere_packing("fcc", 12, 0.34,
                                              spacing_zyx=(0.5, 0.25, 0.125)) > 0,
    "random-field": lambda: smooth_random_field((20, 23, 26), sigma=2.0, seed=3) > 0.4,
    "thin-slab": lambda: np.pad(np.ones((3, 30, 30), bool), ((4, 5), (0, 0), (0, 0))),
}


@pytest.mark.parametrize("periodic", [(True,) * 3, (False,) * 3, (True, False, True)],
                         ids=periodic_id)
@pytest.mark.parametrize("spacing", [(1.0, 1.0, 1.0), (0.5, 0.25, 0.125)])
@pytest.mark.parametrize("name", STRUCTURED)
def test_structured_images_match_scipy(name, spacing, periodic):
    assert_matches_reference(STRUCTURED[name](), spacing, periodic)


def lone_solid_voxel(shape, at):
    image = np.ones(shape, bool)
    image[at] = False
    return image


# Distances longer than the offsets that a tile of lines tries before it turns to lower
# envelopes, in all its lines or in some of them, and lines long enough for that on a
# periodic axis too: a lone solid voxel in a large pore, a few scattered ones, and slabs
# across z and across x, whose lines along z (and y) hold one phase for long stretches, or
# all around, with no voxel of the other phase after the x pass.
LONG = {
    "lone-solid-voxel": lambda: lone_solid_voxel((86, 88, 5), (3, 60, 2)),
    "scattered-solid": lambda: random_image((46, 50, 19), 0.9995, seed=8),
    "slab-across-z": lambda: np.pad(np.ones((3, 10, 21), bool), ((2, 85), (0, 0), (0, 0))),
    "slab-across-x": lambda: np.pad(np.ones((84, 6, 2), bool), ((0, 0), (0, 0), (1, 45))),
}


@pytest.mark.parametrize("periodic", [(True,) * 3, (False,) * 3, (True, True, False)],
                         ids=periodic_id)
@pytest.mark.parametrize("spacing", [(1.0, 1.0, 1.0), (0.5, 0.25, 0.125), (0.5, 1.25, 2.0)])
@pytest.mark.parametrize("name", LONG)
def test_long_distances_match_scipy(name, spacing, periodic):
    assert_matches_reference(LONG[name](), spacing, periodic)


@pytest.mark.parametrize("ny", [90, 200])
def test_a_large_whole_ratio_of_squared_spacings(ny):
    # Squared spacings 65536 : 1 along y, so squared distances are whole multiples of the
    # smallest: with 90 planes the largest, 65536 * 89^2, is near the most that the module
    # keeps in 32-bit integers; with 200 planes, 65536 * 199^2 exceeds 2^31. Solid only near
    # y = 0, so the distances of the far planes run along y to their largest.
    image = np.ones((4, ny, 5), bool)
    image[:, 0] = False
    image[1:3, 1:4, 1:4] = random_image((2, 3, 3), 0.5, seed=ny)
    assert_matches_reference(image, (1.0, 256.0, 1.0), (False,) * 3)
    assert_matches_reference(image, (1.0, 256.0, 1.0), (True, False, True))


@pytest.mark.parametrize("periodic", [(False,) * 3, (False, True, False)],
                         ids=["open", "periodic-y"])
def test_a_line_of_a_million_voxels_keeps_its_nearest_site(periodic):
    # Spacings that are not whole multiples take the double path, whose envelope crossings
    # must not lose the small squared distance beside the large squared position: the lone
    # solid voxel's nearest pore is its x neighbour, 0.99999 away, not its y neighbour at 1.
    n, u = 10**6, 0.99999
    image = np.ones((1, n, 2), bool)
    image[0, n - 3, 1] = False
    got = _pnm.sdf_from_image(image, (1.0, 1.0, u), periodic_zyx=periodic)
    assert got[0, n - 3, 1] == np.float32(-u / 2)
    assert_matches_reference(image, (1.0, 1.0, u), periodic)


@pytest.mark.parametrize("periodic", PERIODIC, ids=periodic_id)
@pytest.mark.parametrize("shape", [(1, 5, 6), (2, 1, 7), (7, 2, 1), (1, 1, 9), (2, 2, 2),
                                   (1, 1, 2), (1, 2, 1)])
def test_extents_of_one_and_two(shape, periodic):
    image = random_image(shape, 0.5, seed=sum(shape))
    assert_matches_reference(image, (1.0, 2.0, 0.5), periodic)


@pytest.mark.parametrize("periodic", [True, False])
@pytest.mark.parametrize("phase", [True, False], ids=["one-pore-voxel", "one-solid-voxel"])
def test_a_single_voxel_of_one_phase(phase, periodic):
    image = np.full((5, 6, 7), not phase)
    image[0, 2, 6] = phase
    spacing = (2.0, 1.5, 3.0)
    got = _pnm.sdf_from_image(image, spacing, periodic_zyx=periodic)
    # Its nearest neighbour lies one smallest spacing away: h - h/2.
    assert got[0, 2, 6] == pytest.approx(0.75 if phase else -0.75)
    assert_matches_reference(image, spacing, (periodic,) * 3)


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_zero_level_lies_midway_between_the_phases(axis):
    # Pore below a plane across `axis`, which is not periodic and has the smallest spacing
    # h = 0.5: the voxels on either side of the interface hold +h/2 and -h/2, and the values
    # grow by h per voxel away from it, so linear interpolation puts zero at the midpoint.
    shape, spacing = [6, 7, 8], [1.0, 1.5, 2.0]
    shape[axis], spacing[axis] = 10, 0.5
    coordinate = np.arange(10).reshape([-1 if a == axis else 1 for a in range(3)])
    image = np.broadcast_to(coordinate < 4, shape)
    periodic = [a != axis for a in range(3)]
    got = _pnm.sdf_from_image(image, spacing, periodic_zyx=periodic)
    profile = np.moveaxis(got, axis, 0)[:, 0, 0]
    np.testing.assert_array_equal(profile, np.float32([1.75, 1.25, 0.75, 0.25, -0.25, -0.75,
                                                       -1.25, -1.75, -2.25, -2.75]))
    assert (np.moveaxis(got, axis, 0) == profile[:, None, None]).all()


def test_sphere_packing_pores_are_found_from_its_image():
    # The binary image of a periodic FCC packing gives back the packing's pores: four
    # octahedral and eight tetrahedral holes per cell, each found once, where it lies, with
    # the radius of its inscribed sphere to within the voxel size.
    n, radius_frac, spacing = 16, 0.3, 0.5
    image = sphere_packing("fcc", n, radius_frac, cells=2, spacing_zyx=(spacing,) * 3) > 0
    sdf = _pnm.sdf_from_image(image, [spacing] * 3)
    found = np.array(sorted((p.z, p.y, p.x, p.radius)
                            for p in _pnm.extract_pores(sdf, [0, 0, 0], [spacing] * 3)))
    edge = n * spacing
    holes = ([((0.5, 0.5, 0.5), 0.5), ((0.5, 0, 0), 0.5), ((0, 0.5, 0), 0.5), ((0, 0, 0.5), 0.5)]
             + [(c, math.sqrt(3) / 4) for c in itertools.product((0.25, 0.75), repeat=3)])
    want = np.array(sorted(((cz + fz) * edge, (cy + fy) * edge, (cx + fx) * edge,
                            (centre_to_sphere - radius_frac) * edge)
                           for (fz, fy, fx), centre_to_sphere in holes
                           for cz, cy, cx in np.ndindex(2, 2, 2)))
    assert found.shape == want.shape == (96, 4)
    np.testing.assert_allclose(found[:, :3], want[:, :3], atol=1e-5)
    np.testing.assert_allclose(found[:, 3], want[:, 3], atol=spacing)


INTEGER_DTYPES = [np.bool_, np.int8, np.int16, np.int32, np.int64,
                  np.uint8, np.uint16, np.uint32, np.uint64]


@pytest.mark.parametrize("dtype", INTEGER_DTYPES + [">i2", ">u4", ">i8"],
                         ids=lambda d: np.dtype(d).str)
def test_every_integer_dtype_reads_nonzero_as_pore(dtype):
    image = random_image((6, 7, 8), 0.5, seed=5)
    want = _pnm.sdf_from_image(image)
    dtype = np.dtype(dtype)
    labels = image.astype(dtype)
    if dtype.kind != "b":
        # Labels whose low byte is zero (from 16 bits on): the whole word decides, not its
        # first byte; and negative labels.
        signed = dtype.kind == "i"
        high = 1 << (8 * dtype.itemsize - 1 - signed)
        values = np.array([1, high, high + 3] + ([-1, -high] if signed else []), dtype=dtype)
        pick = np.random.default_rng(6).integers(0, len(values), image.shape)
        labels = np.where(image, values[pick], 0).astype(dtype)
    np.testing.assert_array_equal(_pnm.sdf_from_image(labels), want)


def structured_field(image):
    record = np.zeros(image.shape, dtype=[("label", "<i4"), ("flag", "u1")])
    record["label"] = image
    return record["label"]  # strides of 5 bytes: not a whole number of int32 words


def memmap_of(image, folder):
    path = folder / "image.npy"
    np.save(path, image.astype(np.uint16))
    return np.load(path, mmap_mode="r")


def read_only(image):
    view = image.astype(np.int32)
    view.flags.writeable = False
    return view


# Each layout maps a C-order bool image of shape (6, 7, 8) to an array with the same values.
LAYOUTS = {
    "fortran": lambda image, folder: np.asfortranarray(image.astype(np.int64)),
    "read-only": lambda image, folder: read_only(image),
    "memmap": memmap_of,
    "strided-slice": lambda image, folder: np.repeat(np.repeat(image, 2, 0), 3, 2)[::2, :, ::3],
    "negative-strides": lambda image, folder: np.ascontiguousarray(image[::-1, :, ::-1])[::-1, :, ::-1],
    "transposed": lambda image, folder: np.ascontiguousarray(image.transpose(2, 0, 1)).transpose(1, 2, 0),
    "structured-field": lambda image, folder: structured_field(image),
    "byte-swapped-fortran": lambda image, folder: np.asfortranarray((image.astype(np.uint64) << 40).astype(">u8")),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_every_memory_layout_gives_the_same_field(layout, tmp_path):
    image = random_image((6, 7, 8), 0.4, seed=9)
    array = LAYOUTS[layout](image, tmp_path)
    before = np.array(array, copy=True)
    np.testing.assert_array_equal(_pnm.sdf_from_image(array, periodic_zyx=(True, False, True)),
                                  _pnm.sdf_from_image(image, periodic_zyx=(True, False, True)))
    np.testing.assert_array_equal(array, before)


def test_broadcast_view_matches_its_copy():
    plane = random_image((1, 9, 10), 0.5, seed=11)
    view = np.broadcast_to(plane, (7, 9, 10))
    np.testing.assert_array_equal(_pnm.sdf_from_image(view), _pnm.sdf_from_image(view.copy()))


@pytest.mark.parametrize("make", [
    lambda a: np.asfortranarray(a),
    lambda a: a[::2, ::-1, 1:],
    lambda a: np.broadcast_to(a[:1], a.shape),
    lambda a: a.astype(a.dtype.newbyteorder(">")),
], ids=["fortran", "slice", "broadcast", "byte-swapped"])
def test_image_is_read_in_place(make):
    # NumPy reports its allocations to tracemalloc, the module's own buffers are not
    # Python allocations: a copy of the image would show up as a traced peak of its size.
    image = make(random_image((48, 40, 32), 0.5, seed=12).astype(np.int64))
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        start = tracemalloc.get_traced_memory()[0]
        _pnm.sdf_from_image(image)
        peak = tracemalloc.get_traced_memory()[1] - start
    finally:
        tracemalloc.stop()
    assert peak < image.nbytes // 8


def test_result_does_not_depend_on_thread_count(tmp_path):
    code = f"""
        import os
        import numpy as np
        import _pnm
        from conftest import sphere_packing, smooth_random_field
        packing = sphere_packing("fcc", 23, 0.32, cells=2, shift=(0.05, 0.11, 0.2)) > 0
        field = smooth_random_field((31, 44, 37), sigma=1.5, seed=2) > 0.3
        np.savez(os.path.join({str(tmp_path)!r}, f"out{{os.environ['OMP_NUM_THREADS']}}.npz"),
                 periodic=_pnm.sdf_from_image(packing, [0.5, 1.0, 0.75]),
                 mixed=_pnm.sdf_from_image(field, periodic_zyx=(False, True, False)))
    """
    one, two = outputs_with_one_and_two_threads(code, str(tmp_path))
    for key in one.files:
        np.testing.assert_array_equal(one[key], two[key])


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64, np.complex64])
def test_floating_point_images_are_refused(dtype):
    with pytest.raises(TypeError, match="binary or label image.*no transform"):
        _pnm.sdf_from_image(np.ones((3, 3, 3), dtype))


@pytest.mark.parametrize("image", [np.full((2, 2, 2), "a"), np.full((2, 2, 2), None, object)],
                         ids=["str", "object"])
def test_non_numeric_images_are_refused(image):
    with pytest.raises(TypeError, match="integers or bools"):
        _pnm.sdf_from_image(image)


@pytest.mark.parametrize("shape", [(), (4,), (4, 5), (2, 3, 4, 5)])
def test_images_that_are_not_3d_are_refused(shape):
    with pytest.raises(ValueError, match=re.escape(f"got shape {shape}")):
        _pnm.sdf_from_image(np.zeros(shape, np.uint8))


@pytest.mark.parametrize("image, message", [
    (np.zeros((3, 4, 5), np.uint8), "no pore voxel"),
    (np.full((3, 4, 5), 7, np.int16), "no solid voxel"),
    (np.zeros((0, 4, 5), bool), "no voxel"),
    (np.broadcast_to(np.uint8(1), (3_000_000_000, 0, 1)), "no voxel"),
], ids=["all-solid", "all-pore", "empty", "empty-with-a-huge-extent"])
def test_images_without_both_phases_are_refused(image, message):
    with pytest.raises(ValueError, match=message):
        _pnm.sdf_from_image(image)


@pytest.mark.parametrize("spacing", [[1.0, float("nan"), 1.0], [1.0, 1.0, float("inf")],
                                     [0.0, 1.0, 1.0], [1.0, -0.5, 1.0]])
def test_spacing_must_be_finite_and_positive(spacing):
    with pytest.raises(ValueError, match="spacing_zyx must be finite and positive"):
        _pnm.sdf_from_image(random_image((3, 3, 3), 0.5, 0), spacing)


def test_argument_forms():
    image = random_image((4, 5, 6), 0.5, seed=1)
    # Python ints for the spacing, its default, and periodic flags as one bool or three.
    np.testing.assert_array_equal(_pnm.sdf_from_image(image, [1, 1, 1]),
                                  _pnm.sdf_from_image(image))
    np.testing.assert_array_equal(_pnm.sdf_from_image(image, periodic_zyx=np.bool_(False)),
                                  _pnm.sdf_from_image(image, periodic_zyx=[False] * 3))
    with pytest.raises(RuntimeError, match="spacing_zyx must have three elements"):
        _pnm.sdf_from_image(image, [1.0, 1.0])
    with pytest.raises(TypeError, match="periodic_zyx must be a bool or three bools"):
        _pnm.sdf_from_image(image, periodic_zyx=[True, False])
    with pytest.raises(TypeError):  # keyword only
        _pnm.sdf_from_image(image, [1, 1, 1], True)


@pytest.mark.parametrize("shape, error, message", [
    ((2048, 1024, 1025), RuntimeError, "more than 2147483647 voxels"),
    ((1, 1, (1 << 30) + 1), ValueError, "extent exceeds 1073741823 voxels"),
])
def test_oversized_grids_are_refused(shape, error, message):
    # A broadcast view holds no memory: the refusal comes before anything is allocated.
    with pytest.raises(error, match=message):
        _pnm.sdf_from_image(np.broadcast_to(np.uint8(1), shape))
