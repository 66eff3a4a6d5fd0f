"""periodic_zyx across the six extraction functions: the forms the argument takes and the
ones it refuses, and two pores that touch only across the x faces of the box, which are
neighbours while x wraps and are not once it does not."""

import numpy as np
import pytest

import _pnm
import flow_fields as ff
from conftest import seam_pair_sdf

ORIGIN, SPACING = (0, 0, 0), (1, 1, 1)


def calls(sdf, periodic, field_flags=None):
    """One call of every extraction function with periodic_zyx = periodic; the velocity
    fields have the face shapes of field_flags (by default of periodic)."""
    labels = _pnm.segment_volume(sdf, SPACING)
    flags = periodic if field_flags is None else field_flags
    fields = [np.zeros(ff.face_shape(sdf.shape, axis, flags)) for axis in ff.NP_AXIS]
    return {
        "extract_pores": lambda: _pnm.extract_pores(sdf, ORIGIN, SPACING, periodic_zyx=periodic),
        "segment_volume": lambda: _pnm.segment_volume(sdf, SPACING, periodic_zyx=periodic),
        "extract_topology": lambda: _pnm.extract_topology(labels, periodic_zyx=periodic),
        "extract_pore_network": lambda: _pnm.extract_pore_network(sdf, ORIGIN, SPACING,
                                                                  periodic_zyx=periodic),
        "extract_network_flow": lambda: _pnm.extract_network_flow(
            sdf, ORIGIN, SPACING, *fields, np.zeros(sdf.shape), periodic_zyx=periodic),
        "extract_network_geometry": lambda: _pnm.extract_network_geometry(
            sdf, ORIGIN, SPACING, periodic_zyx=periodic),
    }


FUNCTIONS = list(calls(seam_pair_sdf(), True))


def plain(result):
    """A result as nested lists, pores as (x, y, z, radius) rows, for comparing two calls."""
    if isinstance(result, tuple):
        return [plain(r) for r in result]
    if isinstance(result, dict):
        return {key: plain(value) for key, value in result.items()}
    if isinstance(result, list):
        return [(p.x, p.y, p.z, p.radius) for p in result]
    return result.tolist()


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("given, flags", [
    (np.True_, True),
    ([True, True, True], True),
    (np.bool_(False), False),
    ((False, True, np.False_), (False, True, False)),
    (np.array([True, False, True]), (True, False, True)),
], ids=["numpy-bool", "list", "numpy-false", "mixed-bools", "bool-array"])
def test_accepted_forms(function, given, flags):
    sdf = seam_pair_sdf()
    assert plain(calls(sdf, given)[function]()) == plain(calls(sdf, flags)[function]())


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("given", [
    1, 0, 1.0, None, "zyx", b"zyx", (True, False), (True, False, True, True), (1, 0, 1),
    [True, None, True], np.array([1, 0, 1]), {"z": True},
])
def test_refused_forms(function, given):
    # None is refused by the binding library itself, with its own message.
    message = ("incompatible function arguments" if given is None
               else r"periodic_zyx must be a bool or three bools \(z, y, x\)")
    with pytest.raises(TypeError, match=message):
        calls(seam_pair_sdf(), given, field_flags=True)[function]()


@pytest.mark.parametrize("call", [
    lambda sdf: _pnm.extract_pores(sdf, ORIGIN, SPACING, False),
    lambda sdf: _pnm.segment_volume(sdf, SPACING, False),
    lambda sdf: _pnm.extract_topology(_pnm.segment_volume(sdf, SPACING), None, False),
    lambda sdf: _pnm.extract_pore_network(sdf, ORIGIN, SPACING, False),
    lambda sdf: _pnm.extract_network_flow(sdf, ORIGIN, SPACING, *[np.zeros(sdf.shape)] * 7,
                                          [0, 0, 0], False),
    lambda sdf: _pnm.extract_network_geometry(sdf, ORIGIN, SPACING, False),
], ids=FUNCTIONS)
def test_keyword_only(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(seam_pair_sdf())


@pytest.mark.parametrize("periodic, touching", [
    (True, True),
    ((False, False, True), True),  # z and y closed: the x seam still joins them
    ((True, True, False), False),
    (False, False),
])
def test_pores_that_touch_only_across_the_x_faces(periodic, touching):
    sdf = seam_pair_sdf()
    labels = _pnm.segment_volume(sdf, SPACING, periodic_zyx=periodic)
    np.testing.assert_array_equal(labels[..., :5], 1)
    np.testing.assert_array_equal(labels[..., 5:8], -1)
    np.testing.assert_array_equal(labels[..., 8:], 2)
    pairs = _pnm.extract_topology(labels, periodic_zyx=periodic)
    want = [[-1, 1], [-1, 2]] + ([[1, 2]] if touching else [])
    np.testing.assert_array_equal(pairs, want)
    pores, fused_labels, fused_pairs = _pnm.extract_pore_network(sdf, ORIGIN, SPACING,
                                                                 periodic_zyx=periodic)
    np.testing.assert_array_equal(fused_labels, labels)
    np.testing.assert_array_equal(fused_pairs, want)
    assert sorted(p.radius for p in pores) == [3.0, np.float32(3.2)]
    assert len(_pnm.extract_pores(sdf, ORIGIN, SPACING, periodic_zyx=periodic)) == 2
    # The one pore-to-pore contact reaches the copy of pore 2 one box length back along x.
    net = _pnm.extract_network_geometry(sdf, ORIGIN, SPACING, periodic_zyx=periodic)
    np.testing.assert_array_equal(net["segmentation"], labels)
    np.testing.assert_array_equal(net["throats"], [[1, 2]] if touching else np.zeros((0, 2)))
    np.testing.assert_array_equal(net["throat_image"],
                                  [[0, 0, -1]] if touching else np.zeros((0, 3)))

    # A uniform stream along +x. The solid wall's cells climb to the basin beside them and
    # meet at 5|6, a film throat; the seam throat exists only while x wraps, and otherwise
    # the stream enters basin 1 and leaves basin 2 through the x faces of the box.
    w, v, u = (np.zeros(ff.face_shape(sdf.shape, axis, periodic)) for axis in range(3))
    u[:] = 1.0
    r = _pnm.extract_network_flow(sdf, ORIGIN, SPACING, u, v, w, np.zeros(sdf.shape),
                                  periodic_zyx=periodic)
    np.testing.assert_array_equal(r["throats"], [[1, 2]] * (2 if touching else 1))
    np.testing.assert_array_equal(r["throat_flow"], [9.0, -9.0] if touching else [9.0])
    np.testing.assert_array_equal(r["pore_residual"], [0.0, 0.0])
    # Columns -z, +z, -y, +y, -x, +x; the key comes with any non-periodic axis.
    flows = r.get("pore_boundary_flow", np.zeros((2, 6)))
    assert ("pore_boundary_flow" in r) == (not all(ff.periodic_flags(periodic)))
    np.testing.assert_array_equal(flows, np.zeros((2, 6)) if touching
                                  else [[0, 0, 0, 0, -9.0, 0], [0, 0, 0, 0, 0, 9.0]])
