"""extract_topology against the NumPy reference on label fields and segmentations, its
shape checks in their order, and extract_pore_network against the three standalone calls."""

import numpy as np
import pytest

import _pnm
import reference as ref
from conftest import (NUMPY_FORMS, numpy_form, periodic_kwargs, reference_flags,
                      smooth_random_field, sphere_packing, with_periodic_flags)


def random_labels(shape, low=-3, high=4, seed=0):
    return np.random.default_rng(seed).integers(low, high, size=shape, dtype=np.int32)


LABEL_FIELDS = {
    "one-voxel": lambda: random_labels((1, 1, 1)),
    "row-x": lambda: random_labels((1, 1, 9), seed=1),
    "row-y": lambda: random_labels((1, 7, 1), seed=2),
    "extent-2-everywhere": lambda: random_labels((2, 2, 2), seed=3),
    "extent-2-mixed": lambda: random_labels((2, 5, 3), seed=4),
    "extent-1-2": lambda: random_labels((6, 1, 2), seed=5),
    "box": lambda: random_labels((6, 7, 8), seed=6),
    "few-labels": lambda: random_labels((9, 10, 11), low=-1, high=1, seed=7),
    "int32-extremes": lambda: random_labels((5, 6, 7), low=-2**31, high=2**31 - 1, seed=8),
    # Far more distinct pairs than the first pair sets hold: the pass runs again with more room.
    "many-pairs": lambda: random_labels((24, 25, 26), low=-10**6, high=10**6, seed=13),
    "extreme-pairs": lambda: np.array([[[-2**31, 2**31 - 1, 0, -1]]], np.int32),
    "uniform": lambda: np.full((3, 4, 5), -7, np.int32),
    "segmentation-fcc": lambda: _pnm.segment_volume(sphere_packing("fcc", 10, 0.3, cells=2),
                                                    (1, 1, 1)),
    "segmentation-random": lambda: _pnm.segment_volume(
        smooth_random_field((14, 15, 16), seed=9), (1, 1, 1)),
    "segmentation-extent-2": lambda: _pnm.segment_volume(
        smooth_random_field((2, 13, 12), seed=10), (1, 1, 1)),
}


@with_periodic_flags
@pytest.mark.parametrize("name", LABEL_FIELDS)
def test_pairs_match_reference(name, periodic):
    labels = LABEL_FIELDS[name]()
    kwargs = periodic_kwargs(periodic)
    got = _pnm.extract_topology(labels, **kwargs)
    want = ref.adjacency(labels, reference_flags(periodic))
    assert got.dtype == np.int32 and got.shape == want.shape
    np.testing.assert_array_equal(got, want)
    flat = _pnm.extract_topology(labels.ravel(), list(labels.shape), **kwargs)
    np.testing.assert_array_equal(flat, want)
    np.testing.assert_array_equal(_pnm.extract_topology(labels, labels.shape, **kwargs), want)


def test_signed_order_and_one_row_per_pair():
    # x-neighbours round the ring: (-2,-1) twice, (-1,0) twice, (0,3) twice, (-1,4) twice.
    labels = np.array([-2, -1, 0, 3, 0, -1, 4, -1], np.int32).reshape(1, 1, -1)
    np.testing.assert_array_equal(_pnm.extract_topology(labels),
                                  [[-2, -1], [-1, 0], [-1, 4], [0, 3]])


@pytest.mark.parametrize("shape, axis_pairs", [
    ((1, 1, 3), [[1, 2], [1, 3], [2, 3]]),  # x ring of three, seam included
    ((3, 1, 1), [[1, 2], [1, 3], [2, 3]]),  # z ring of three
    ((1, 1, 2), [[1, 2]]),  # face seen twice, once across the seam
    ((1, 1, 1), []),  # a voxel is its own forward neighbour
])
def test_rings_along_one_axis(shape, axis_pairs):
    labels = np.arange(1, np.prod(shape) + 1, dtype=np.int32).reshape(shape)
    got = _pnm.extract_topology(labels)
    assert got.shape == (len(axis_pairs), 2)
    np.testing.assert_array_equal(got, np.array(axis_pairs, np.int32).reshape(-1, 2))


@pytest.mark.parametrize("shape, periodic, axis_pairs", [
    ((1, 1, 3), (True, True, False), [[1, 2], [2, 3]]),  # no pair through the x faces
    ((3, 1, 1), (False, True, True), [[1, 2], [2, 3]]),
    ((3, 1, 1), (True, True, False), [[1, 2], [1, 3], [2, 3]]),  # x closed, z still wraps
    ((1, 1, 2), False, [[1, 2]]),  # the face between the two, seen once
    ((1, 1, 1), False, []),
])
def test_closed_rows_along_one_axis(shape, periodic, axis_pairs):
    labels = np.arange(1, np.prod(shape) + 1, dtype=np.int32).reshape(shape)
    got = _pnm.extract_topology(labels, periodic_zyx=periodic)
    np.testing.assert_array_equal(got, np.array(axis_pairs, np.int32).reshape(-1, 2))


def test_input_array_is_read_only_and_left_unchanged():
    labels = random_labels((4, 5, 6), seed=11)
    keep = labels.copy()
    labels.setflags(write=False)
    np.testing.assert_array_equal(_pnm.extract_topology(labels), ref.adjacency(keep))
    np.testing.assert_array_equal(_pnm.extract_topology(labels.ravel(), (4, 5, 6)),
                                  ref.adjacency(keep))
    np.testing.assert_array_equal(labels, keep)


LAYOUTS = {
    "fortran": np.asfortranarray,
    "strided": lambda a: np.repeat(a, 2, axis=1)[:, ::2],
}
INTEGER_DTYPES = ["int8", "uint8", "int16", "uint16", "uint32", "int64", "uint64", ">i4"]


@pytest.mark.parametrize("layout", list(LAYOUTS) + NUMPY_FORMS + INTEGER_DTYPES)
def test_other_dtypes_and_layouts_are_converted(layout, tmp_path):
    # Labels 0..99 fit every integer dtype; any integer dtype is read as int32.
    labels = random_labels((4, 5, 6), low=0, high=100, seed=12)
    if layout in LAYOUTS:
        src = LAYOUTS[layout](labels)
    elif layout in NUMPY_FORMS:
        src = numpy_form(labels, layout, tmp_path)
    else:
        src = labels.astype(layout)
    np.testing.assert_array_equal(_pnm.extract_topology(src), ref.adjacency(labels))
    np.testing.assert_array_equal(_pnm.extract_topology(src.ravel(), src.shape),
                                  ref.adjacency(labels))


SHAPE_MISMATCH = "shape_zyx does not match the (Nz,Ny,Nx) segmentation"
NOT_3D_OR_FLAT = "segmentation must be (Nz,Ny,Nx) or flat"
FLAT_NEEDS_SHAPE = "a flat segmentation needs shape_zyx = (Nz, Ny, Nx)"
SHAPE_LENGTH = "shape_zyx must be (Nz, Ny, Nx)"
LENGTH_MISMATCH = "segmentation length does not match shape_zyx"


@pytest.mark.parametrize("array_shape, shape_zyx, message", [
    ((2, 3, 4), [4, 3, 2], SHAPE_MISMATCH),
    ((2, 3, 4), [2, 3], SHAPE_MISMATCH),  # the length is part of the match on a 3-D array
    ((2, 3, 4), [2, 3, 4, 1], SHAPE_MISMATCH),
    ((2, 3, 4), [], SHAPE_MISMATCH),
    ((0, 3, 4), [0, 3, 5], SHAPE_MISMATCH),
    ((2, 12), None, NOT_3D_OR_FLAT),
    ((2, 12), [2, 3, 4], NOT_3D_OR_FLAT),
    ((2, 12), [2, 3], NOT_3D_OR_FLAT),
    ((1, 2, 3, 4), None, NOT_3D_OR_FLAT),
    ((), None, NOT_3D_OR_FLAT),
    ((24,), None, FLAT_NEEDS_SHAPE),
    ((0,), None, FLAT_NEEDS_SHAPE),
    ((24,), [4, 6], SHAPE_LENGTH),
    ((23,), [2, 3, 4, 1], SHAPE_LENGTH),  # the length is checked before the element count
    ((23,), [2, 3, 4], LENGTH_MISMATCH),
    ((24,), [2, 3, 5], LENGTH_MISMATCH),
    ((0,), [65536, 65536, 1], LENGTH_MISMATCH),  # 2**32 voxels: zero in 32-bit arithmetic
    ((0,), [2**20, 2**20, 2**21], LENGTH_MISMATCH),
])
def test_shape_checks_in_order(array_shape, shape_zyx, message):
    labels = np.zeros(array_shape, np.int32)
    with pytest.raises(RuntimeError) as info:
        _pnm.extract_topology(labels, shape_zyx)
    # The fixed message starts the text; what was got (and expected) follows it.
    assert str(info.value).startswith(message + ": got ")


@pytest.mark.parametrize("shape_zyx", [[-2, -3, 4], [-1, -1, 24], [0, -5, 3]])
def test_negative_shape_is_refused(shape_zyx):
    labels = np.zeros(abs(int(np.prod(shape_zyx))), np.int32)
    with pytest.raises(RuntimeError):
        _pnm.extract_topology(labels, shape_zyx)


@pytest.mark.parametrize("shape_zyx", [["a", 1, 1], [2.5, 1, 1], [2**31, 1, 1], 7])
def test_shape_elements_must_be_int32(shape_zyx):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _pnm.extract_topology(np.zeros(8, np.int32), shape_zyx)


@pytest.mark.parametrize("labels, shape_zyx", [
    (np.zeros((0, 3, 3), np.int32), None),
    (np.zeros((3, 0, 3), np.int32), (3, 0, 3)),
    (np.zeros((0,), np.int32), (0, 3, 3)),
    (np.zeros((0,), np.int32), (3, 3, 0)),
])
def test_empty_segmentation_gives_no_pairs(labels, shape_zyx):
    pairs = _pnm.extract_topology(labels, shape_zyx)
    assert pairs.dtype == np.int32 and pairs.shape == (0, 2)


# ---------------------------------------------------------------------------------------
# extract_pore_network

SDF_FIELDS = {
    "sc": (lambda: sphere_packing("sc", 10, 0.6, cells=2), (0, 0, 0), (1, 1, 1)),
    "fcc-anisotropic": (lambda: sphere_packing("fcc", 12, 0.3, spacing_zyx=(2, 1, 0.5)),
                        (-1.0, 2.5, 0.25), (2, 1, 0.5)),
    "random": (lambda: smooth_random_field((15, 16, 17), seed=21), (0.5, -0.5, 3.0), (1, 1, 1)),
    "random-plateaus": (lambda: smooth_random_field((12, 13, 14), seed=22, quantum=0.5),
                        (0, 0, 0), (0.5, 0.5, 0.5)),
    "extent-1": (lambda: smooth_random_field((11, 1, 13), seed=23), (0, 0, 0), (1, 1, 1)),
    "extent-2": (lambda: smooth_random_field((2, 14, 2), seed=24), (1, 2, 3), (1, 1, 1)),
    "ramp": (lambda: np.minimum(np.arange(1, 701), np.arange(700, 0, -1)).astype(np.float32)
             .reshape(1, 1, -1), (0, 0, 0), (1, 1, 1)),
}


def sorted_pores(pores):
    return ref.sort_pores([(p.x, p.y, p.z, p.radius) for p in pores])


@with_periodic_flags
@pytest.mark.parametrize("name", SDF_FIELDS)
def test_fused_call_equals_the_standalone_calls(name, periodic):
    build, origin, spacing = SDF_FIELDS[name]
    sdf = build()
    kwargs, flags = periodic_kwargs(periodic), reference_flags(periodic)
    result = _pnm.extract_pore_network(sdf, origin, spacing, **kwargs)
    assert type(result) is tuple and len(result) == 3
    pores, labels, pairs = result
    assert type(pores) is list and all(type(p) is _pnm.Pore for p in pores)
    np.testing.assert_array_equal(sorted_pores(pores),
                                  sorted_pores(_pnm.extract_pores(sdf, origin, spacing, **kwargs)))
    standalone = _pnm.segment_volume(sdf, spacing, **kwargs)
    assert labels.dtype == np.int32 and labels.shape == sdf.shape
    np.testing.assert_array_equal(labels, standalone)
    assert pairs.dtype == np.int32 and pairs.ndim == 2 and pairs.shape[1] == 2
    np.testing.assert_array_equal(pairs, _pnm.extract_topology(standalone, **kwargs))
    np.testing.assert_array_equal(pairs, ref.adjacency(ref.segmentation(sdf, spacing, flags),
                                                       flags))


def test_origin_moves_only_the_pore_centres():
    sdf = smooth_random_field((10, 11, 12), seed=25)
    pores_a, labels_a, pairs_a = _pnm.extract_pore_network(sdf, (0, 0, 0), (1, 1, 1))
    pores_b, labels_b, pairs_b = _pnm.extract_pore_network(sdf, (10, -20, 30), (1, 1, 1))
    np.testing.assert_array_equal(labels_a, labels_b)
    np.testing.assert_array_equal(pairs_a, pairs_b)
    a, b = sorted_pores(pores_a), sorted_pores(pores_b)
    np.testing.assert_array_equal(a[:, 3], b[:, 3])
    np.testing.assert_allclose(b[:, :3] - a[:, :3], np.broadcast_to([30, -20, 10], a[:, :3].shape),
                               atol=1e-4)


@pytest.mark.parametrize("shape", [(0, 4, 5), (4, 0, 5), (4, 5, 0)])
def test_fused_call_on_an_empty_grid(shape):
    pores, labels, pairs = _pnm.extract_pore_network(np.zeros(shape, np.float32),
                                                     (0, 0, 0), (1, 1, 1))
    assert pores == []
    assert labels.dtype == np.int32 and labels.shape == shape
    assert pairs.dtype == np.int32 and pairs.shape == (0, 2)
