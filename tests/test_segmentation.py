"""segment_volume: labels compared exactly with the NumPy reference on packings, random
fields and small fixtures for the marker threshold, grain connectivity, the flood order,
the 512-move walk limit and the first-voxel numbering; thread-count independence and the
refusal of grids too large for int32 voxel indices."""

import json

import numpy as np
import pytest

import _pnm
import reference as ref
from conftest import (outputs_with_one_and_two_threads, periodic_kwargs, reference_flags,
                      run_python, smooth_random_field, sphere_packing, with_periodic_flags)

F32 = np.float32


def tent(n, axis=2):
    """1 + periodic distance to voxel 0 along one axis of a 1-voxel-thick grid: strictly
    monotone runs of n/2 voxels from the minimum at 0 to the peak at n/2."""
    x = np.arange(n)
    values = (1 + np.minimum(x, n - x)).astype(np.float32)
    shape = [1, 1, 1]
    shape[axis] = n
    return values.reshape(shape)


# Each entry: (sdf builder, spacing_zyx).
FIELDS = {
    "sc-overlapping": (lambda: sphere_packing("sc", 12, 0.65, cells=2), (1, 1, 1)),
    "fcc-separated": (lambda: sphere_packing("fcc", 12, 0.3, cells=2), (1, 1, 1)),
    "fcc-shifted-anisotropic": (
        lambda: sphere_packing("fcc", 14, 0.32, spacing_zyx=(0.5, 0.25, 0.25),
                               shift=(0.02, 0.05, 0.11)), (0.5, 0.25, 0.25)),
    "random": (lambda: smooth_random_field((16, 17, 18), seed=1), (1, 1, 1)),
    "random-anisotropic": (lambda: smooth_random_field((12, 14, 20), seed=2), (0.5, 1.0, 2.0)),
    "random-plateaus": (lambda: smooth_random_field((14, 14, 14), seed=3, quantum=0.5), (1, 1, 1)),
    "random-rough": (lambda: smooth_random_field((12, 13, 11), sigma=0.7, seed=4), (1, 1, 1)),
    "random-mostly-solid": (lambda: smooth_random_field((15, 12, 13), seed=5, level=-0.8),
                            (0.75, 0.75, 0.75)),
    "extent-1": (lambda: smooth_random_field((1, 15, 17), seed=6), (1, 1, 1)),
    "extent-1-1": (lambda: smooth_random_field((1, 23, 1), sigma=1.0, seed=7), (1, 1, 1)),
    "extent-2": (lambda: smooth_random_field((9, 2, 13), sigma=1.0, seed=8), (1, 1, 1)),
    "extent-2-2-plateaus": (lambda: smooth_random_field((2, 11, 2), seed=9, quantum=1.0),
                            (1, 1, 1)),
    # Walks of up to 600 moves: the ones cut at 512 moves make basins of their own.
    "ramp-x": (lambda: tent(1200, axis=2), (1, 1, 1)),
    "ramp-z": (lambda: tent(1100, axis=0) - 100, (1, 1, 1)),
}


@with_periodic_flags
@pytest.mark.parametrize("name", FIELDS)
def test_labels_match_reference(name, periodic):
    build, spacing = FIELDS[name]
    sdf = build()
    got = _pnm.segment_volume(sdf, spacing, **periodic_kwargs(periodic))
    assert got.dtype == np.int32 and got.shape == sdf.shape and got.flags.c_contiguous
    np.testing.assert_array_equal(got, ref.segmentation(sdf, spacing, reference_flags(periodic)))


@pytest.mark.parametrize("kind, radius_frac, grains", [
    ("sc", 0.65, 1),  # overlapping spheres: one solid grain for all eight
    ("fcc", 0.3, 32),  # separated spheres: one grain per sphere
])
def test_packing_grains_and_basins(kind, radius_frac, grains):
    sdf = sphere_packing(kind, 12, radius_frac, cells=2)
    labels = _pnm.segment_volume(sdf, (1, 1, 1))
    assert set(np.unique(labels[sdf <= 0])) == set(range(-grains, 0))
    # Every walk ends on a peak within 512 moves, so there is one basin per pore.
    pores = _pnm.extract_pores(sdf, (0, 0, 0), (1, 1, 1))
    assert set(np.unique(labels[sdf > 0])) == set(range(1, len(pores) + 1))


def test_ramp_basins_counted():
    # Starts 1..87 and 1113..1199 are more than 512 moves from the peak at 600; so is 0,
    # whose tie between 1 and 1199 sends it the long way round. Each keeps its own end.
    labels = _pnm.segment_volume(tent(1200), (1, 1, 1))
    assert labels.max() == 1 + 87 + 87 + 1
    assert labels[0, 0, 600] == labels[0, 0, 88] == labels[0, 0, 1112]


@pytest.mark.parametrize("shape, second_basin", [
    ((1, 1, 514), None),
    ((1, 514, 1), None),
    ((1, 1, 515), (0, 0, 1)),
    ((515, 1, 1), (1, 0, 0)),
])
def test_constant_field_walks_stop_at_512_moves(shape, second_basin):
    # Ties go to the larger index, so a walk climbs one voxel per move towards the last
    # voxel (voxel 0 reaches it across the seam in one move). From voxel 1 that takes
    # n-2 moves: 512 on an extent of 514, one too many on 515.
    labels = _pnm.segment_volume(np.full(shape, 0.5, np.float32), (1, 1, 1))
    expected = np.ones(shape, np.int32)
    if second_basin is not None:
        expected[second_basin] = 2
    np.testing.assert_array_equal(labels, expected)


def single_marker(value, shape=(3, 4, 5), at=(1, 2, 3)):
    """Pore space everywhere except one voxel of `value` in a block of shallow solid."""
    sdf = np.full(shape, 1.0, np.float32)
    block = tuple(slice(c - 1, c + 2) for c in at)
    sdf[block] = -0.2
    sdf[at] = value
    return sdf, block


@pytest.mark.parametrize("value, spacing_zyx, is_grain", [
    (-1.5, (1, 1, 1), False),  # on the threshold: no marker
    (np.nextafter(F32(-1.5), F32(-2)), (1, 1, 1), True),
    (-0.8, (0.5, 1, 2), True),  # -1.5 * 0.5
    (-0.8, (2, 1, 0.5), True),  # the smallest cell size, whichever axis holds it
    (-0.75, (0.5, 1, 2), False),
    (-0.8, (1, 1, 1), False),
    (-2.9, (2, 2, 2), False),
    (-3.1, (2, 2, 2), True),
    (-1.0, (1, 1, 1e-9), True),  # a tiny threshold marks any solid voxel
])
def test_marker_threshold_is_strict_and_uses_smallest_cell(value, spacing_zyx, is_grain):
    sdf, block = single_marker(value)
    labels = _pnm.segment_volume(sdf, spacing_zyx)
    np.testing.assert_array_equal(labels, ref.segmentation(sdf, spacing_zyx))
    assert (labels[block] == (-1 if is_grain else 0)).all()
    assert (labels[sdf > 0] >= 1).all()


@pytest.mark.parametrize("markers, grains", [
    ([(2, 2, 2), (3, 3, 3)], 1),  # corner contact only, along each body diagonal
    ([(2, 2, 2), (3, 3, 1)], 1),
    ([(2, 2, 2), (3, 1, 3)], 1),
    ([(2, 2, 2), (3, 1, 1)], 1),
    ([(2, 2, 2), (3, 2, 3)], 1),  # edge contact
    ([(2, 2, 2), (2, 2, 4)], 2),  # one voxel of pore space between
    ([(2, 2, 0), (2, 2, 6)], 1),  # across the x seam
    ([(0, 3, 3), (5, 4, 2)], 1),  # across the z seam, diagonally
    ([(0, 0, 0), (5, 5, 6)], 1),  # across all three seams at a corner
    ([(0, 0, 0), (5, 5, 5)], 2),  # two apart along x
    ([(1, 1, 1), (4, 4, 4), (1, 1, 0), (2, 2, 6)], 2),  # a chain through the x seam + one alone
])
def test_marker_components_are_26_connected_and_periodic(markers, grains):
    sdf = np.full((6, 6, 7), 1.0, np.float32)
    for m in markers:
        sdf[m] = -2.0
    labels = _pnm.segment_volume(sdf, (1, 1, 1))
    np.testing.assert_array_equal(labels, ref.segmentation(sdf, (1, 1, 1)))
    assert len(set(labels[m] for m in markers)) == grains
    assert set(np.unique(labels[sdf < 0])) == set(range(-grains, 0))


@pytest.mark.parametrize("markers, periodic, grains", [
    ([(2, 2, 0), (2, 2, 6)], (True, True, False), 2),  # the x seam is a box face
    ([(2, 2, 0), (2, 2, 6)], (False, False, True), 1),  # z and y closed, x still wraps
    ([(0, 3, 3), (5, 4, 2)], (False, True, True), 2),
    ([(0, 0, 0), (5, 5, 6)], (True, False, True), 2),  # the corner needs all three seams
    ([(1, 1, 1), (4, 4, 4), (1, 1, 0), (2, 2, 6)], (True, True, False), 3),
    ([(2, 2, 2), (3, 3, 3)], False, 1),  # corner contact inside the box
])
def test_marker_components_do_not_cross_box_faces(markers, periodic, grains):
    sdf = np.full((6, 6, 7), 1.0, np.float32)
    for m in markers:
        sdf[m] = -2.0
    labels = _pnm.segment_volume(sdf, (1, 1, 1), periodic_zyx=periodic)
    np.testing.assert_array_equal(labels, ref.segmentation(sdf, (1, 1, 1), periodic))
    assert len(set(labels[m] for m in markers)) == grains
    assert set(np.unique(labels[sdf < 0])) == set(range(-grains, 0))


ROW_CASES = {
    # Fronts from the markers at x=1 and x=6 meet after two sweeps: each keeps its side. A
    # sweep that saw its own writes would carry the first grain through to x=5.
    "fronts-meet": ([1, -2, -.5, -.5, -.5, -.5, -2, 1, 1, 1, 1, 1],
                    [1, -1, -1, -1, -2, -2, -2, 1, 1, 1, 1, 1]),
    # x=4 is reached by both fronts in the same sweep: the smaller root wins.
    "same-sweep": ([1, -2, -.5, -.5, -.5, -.5, -.5, -2, 1, 1, 1, 1],
                   [1, -1, -1, -1, -1, -2, -2, -2, 1, 1, 1, 1]),
    # Exactly 0 and -0.0 are not entered by the flood; nor is solid cut off by them.
    "zero-stops-flood": ([1, -2, -.5, 0.0, -.5, -0.0, -.5, 1, 1, 1, 1, 1],
                         [1, -1, -1, 0, 0, 0, 0, 1, 1, 1, 1, 1]),
    # A marker row wrapping through the seam; the pore voxels between tie and climb to x=8.
    "wrapping-grain": ([-2, -.5, 1, 1, 1, 1, 1, 1, 1, -.5, -.5, -2],
                       [-1, -1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1]),
}


@pytest.mark.parametrize("name", ROW_CASES)
def test_flood_along_a_row(name):
    row, expected = ROW_CASES[name]
    sdf = np.array(row, np.float32).reshape(1, 1, -1)
    labels = _pnm.segment_volume(sdf, (1, 1, 1))
    np.testing.assert_array_equal(labels.ravel(), expected)
    np.testing.assert_array_equal(ref.segmentation(sdf, (1, 1, 1)).ravel(), expected)


@pytest.mark.parametrize("row, expected", [
    # Two markers at the ends of a closed row: two grains, one flood front each.
    ([-2, -.5, 1, 1, 1, 1, 1, 1, 1, -.5, -.5, -2], [-1, -1, 1, 1, 1, 1, 1, 1, 1, -2, -2, -2]),
    # The flood does not reach x = 11 from the marker at x = 0 through the box face.
    ([-2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -.5], [-1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0]),
    # Nor does a walk: x = 0 climbs to x = 1, not across to the peak at x = 11.
    ([1, 2, 1.5, -1, -2, -1, 1, 2, 3, 4, 5, 6], [1, 1, 1, -1, -1, -1, 2, 2, 2, 2, 2, 2]),
], ids=["two-grains", "no-flood-across", "no-walk-across"])
def test_closed_row_along_x(row, expected):
    sdf = np.array(row, np.float32).reshape(1, 1, -1)
    labels = _pnm.segment_volume(sdf, (1, 1, 1), periodic_zyx=(True, True, False))
    np.testing.assert_array_equal(labels.ravel(), expected)
    np.testing.assert_array_equal(
        ref.segmentation(sdf, (1, 1, 1), (True, True, False)).ravel(), expected)


def test_grains_numbered_by_first_voxel_including_flooded_ones():
    # Grain A: a lone marker at flat index 12. Grain B: its marker at flat index 18 (y=1,
    # x=2) floods (y=0, x=2), flat index 2. B comes first although its root is larger.
    sdf = np.full((1, 2, 16), 1.0, np.float32)
    sdf[0, 0, 12] = -2.0
    sdf[0, 1, 2] = -2.0
    sdf[0, 0, 2] = -0.5
    labels = _pnm.segment_volume(sdf, (1, 1, 1))
    np.testing.assert_array_equal(labels, ref.segmentation(sdf, (1, 1, 1)))
    assert (labels[0, 0, 2], labels[0, 1, 2], labels[0, 0, 12]) == (-1, -1, -2)


def test_basins_numbered_by_first_voxel_not_by_peak():
    # The higher peak (x=3) has the smaller flat index, but the lower peak's basin (x=8)
    # reaches round the seam to x=0, so it is basin 1. x=1 and x=5 are shallow solid.
    row = np.array([1, -1, 5, 8, 5, -1, 1, 2, 3, 2.5, 2, 1.5], np.float32)
    labels = _pnm.segment_volume(row.reshape(1, 1, -1), (1, 1, 1))
    np.testing.assert_array_equal(labels.ravel(), [1, 0, 2, 2, 2, 0, 1, 1, 1, 1, 1, 1])


def test_spacing_only_moves_the_threshold():
    sdf = smooth_random_field((10, 11, 12), seed=12)
    halved = (sdf / 2).astype(np.float32)
    np.testing.assert_array_equal(_pnm.segment_volume(sdf, (2, 2, 2)),
                                  _pnm.segment_volume(halved, (1, 1, 1)))


@pytest.mark.parametrize("shape", [(0, 4, 4), (4, 0, 4), (4, 4, 0), (0, 0, 0)])
def test_empty_grid_gives_empty_labels(shape):
    labels = _pnm.segment_volume(np.zeros(shape, np.float32), (1, 1, 1))
    assert labels.dtype == np.int32 and labels.shape == shape


def test_results_do_not_depend_on_thread_count(tmp_path):
    fields = {
        "random": (smooth_random_field((20, 21, 22), seed=31), (1, 1, 1), True),
        "plateaus": (smooth_random_field((18, 18, 18), seed=32, quantum=0.5), (1, 1, 1), True),
        "fcc": (sphere_packing("fcc", 10, 0.3, cells=2), (1, 1, 1), True),
        "sc-anisotropic": (sphere_packing("sc", 9, 0.6, cells=2, spacing_zyx=(1, 1, 0.5)),
                           (1, 1, 0.5), True),
        "random-closed-zx": (smooth_random_field((20, 21, 22), seed=33), (1, 1, 1),
                             [False, True, False]),
        "fcc-closed": (sphere_packing("fcc", 10, 0.3, cells=2), (1, 1, 1), False),
    }
    np.savez(tmp_path / "in.npz", **{k: v[0] for k, v in fields.items()})
    spacings = {k: v[1] for k, v in fields.items()}
    periodics = {k: v[2] for k, v in fields.items()}
    code = f"""
        import json, os
        import numpy as np
        import _pnm, reference as ref
        fields = np.load({str(tmp_path / 'in.npz')!r})
        spacings = json.loads({json.dumps(spacings)!r})
        periodics = json.loads({json.dumps(periodics)!r})
        out = {{}}
        for name in fields.files:
            sdf, spacing, periodic = fields[name], spacings[name], periodics[name]
            out[name + "/seg"] = _pnm.segment_volume(sdf, spacing, periodic_zyx=periodic)
            out[name + "/pairs"] = _pnm.extract_topology(out[name + "/seg"],
                                                         periodic_zyx=periodic)
            pores, seg, pairs = _pnm.extract_pore_network(sdf, (0.5, 1, 2), spacing,
                                                          periodic_zyx=periodic)
            out[name + "/fused-seg"], out[name + "/fused-pairs"] = seg, pairs
            out[name + "/fused-pores"] = np.array([(p.x, p.y, p.z, p.radius) for p in pores],
                                                  np.float32).reshape(-1, 4)
        np.savez({str(tmp_path)!r} + "/out" + os.environ["OMP_NUM_THREADS"] + ".npz", **out)
    """
    one, two = outputs_with_one_and_two_threads(code, tmp_path)
    for key in one.files:
        np.testing.assert_array_equal(one[key], two[key], err_msg=key)
    for name, (sdf, spacing, periodic) in fields.items():
        np.testing.assert_array_equal(one[name + "/seg"], ref.segmentation(sdf, spacing, periodic))
        np.testing.assert_array_equal(one[name + "/pairs"],
                                      ref.adjacency(one[name + "/seg"], periodic))
        np.testing.assert_array_equal(one[name + "/fused-seg"], one[name + "/seg"])
        np.testing.assert_array_equal(one[name + "/fused-pairs"], one[name + "/pairs"])
        np.testing.assert_array_equal(ref.sort_pores(one[name + "/fused-pores"]),
                                      ref.pores(sdf, (0.5, 1, 2), spacing, periodic))


def test_more_than_int32_voxels_is_refused_without_touching_the_array():
    # np.zeros of 2,148,353,100 float32 or int32 is only reserved address space; a copy or
    # a read of it would show in the child's peak resident size. Every function refuses.
    out = run_python("""
        import numpy as np
        import _pnm
        shape = (1291, 1290, 1290)
        sdf = np.zeros(shape, np.float32)
        labels = np.zeros(shape, np.int32)
        field = np.broadcast_to(np.float64(0), shape)
        messages = []
        for call in (lambda: _pnm.extract_pores(sdf, (0, 0, 0), (1, 1, 1)),
                     lambda: _pnm.segment_volume(sdf, (1, 1, 1)),
                     lambda: _pnm.extract_pore_network(sdf, (0, 0, 0), (1, 1, 1)),
                     lambda: _pnm.extract_network_flow(sdf, (0, 0, 0), (1, 1, 1), field, field,
                                                       field, field),
                     lambda: _pnm.extract_topology(labels),
                     lambda: _pnm.extract_topology(labels.reshape(-1), shape)):
            try:
                call()
                messages.append(None)
            except RuntimeError as e:
                messages.append(str(e))
        print(repr(messages))
        # This process's own peak: unlike ru_maxrss, VmHWM does not carry over the peak of
        # the process that started it.
        print([l.split()[1] for l in open("/proc/self/status") if l.startswith("VmHWM")][0])
    """, threads=1)
    messages, peak_kib = out.strip().splitlines()[-2:]
    messages = eval(messages)
    assert len(messages) == 6
    for message in messages:
        assert message is not None and "more than 2147483647 voxels" in message
    assert int(peak_kib) < 512 * 1024
