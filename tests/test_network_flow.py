"""extract_network_flow: throats, flows, areas, residuals, pressures and pressure drops
compared with face-by-face NumPy sums and a plain version of the patch grouping on small
grids; physics checks (divergence-free fields, linear pressure, periodic packings and the
seam image); hand-made fixtures for the patch rules; which sums a field value reaches; the
binding's argument
checks, result layout and docstring; thread-count independence."""

import functools
import gc

import numpy as np
import pytest

import _pnm
import flow_fields as ff
from conftest import (NUMPY_FORMS, numpy_form, outputs_with_one_and_two_threads,
                      smooth_random_field, sphere_packing)

F32 = np.float32
KEYS = ["pores", "pore_pressure", "pore_residual", "throats", "throat_flow", "throat_area",
        "throat_dp"]
ARRAYS = KEYS[1:]


def extract(sdf, u, v, w, p, openness=None, origin=(0, 0, 0), spacing=(1, 1, 1), grad=None,
            periodic=None):
    kwargs = {} if grad is None else {"grad_p_zyx": grad}
    if openness is not None:
        kwargs.update(ox=openness[0], oy=openness[1], oz=openness[2])
    if periodic is not None:
        kwargs.update(periodic_zyx=periodic)
    return _pnm.extract_network_flow(sdf, origin, spacing, u, v, w, p, **kwargs)


def centres(result):
    return [(q.x, q.y, q.z) for q in result["pores"]]


def random_openness(shape, seed, periodic=True):
    """Openness (ox, oy, oz) in [0.05, 1] with about a fifth of the faces closed (0) and
    some fully open (1); each in the face shape of its axis."""
    rng = np.random.default_rng(seed)
    padded = tuple(ff.face_shape(shape, axis, periodic)[axis] for axis in range(3))
    o = rng.uniform(0.05, 1.0, (3,) + padded)
    o[rng.random(o.shape) < 0.2] = 0.0
    o[rng.random(o.shape) < 0.06] = 1.0
    out = []
    for a, axis in enumerate(ff.NP_AXIS):
        corner = tuple(slice(n) for n in ff.face_shape(shape, axis, periodic))
        out.append(np.ascontiguousarray(o[a][corner]))
    return out


def close_deep_solid(openness, sdf, periodic, depth=-0.5):
    """The openness with every face of a voxel whose SDF is below `depth` closed, as a
    solver's openness is in the solid."""
    deep = sdf < depth
    out = []
    for o, axis in zip(openness, ff.NP_AXIS):
        o = o.copy()
        # Face i along the axis lies between cells i - 1 and i (i - 1 wrapped on a periodic
        # axis; a box face has one cell only).
        below = np.roll(deep, 1, axis=axis)
        if o.shape[axis] > deep.shape[axis]:
            edge = np.zeros_like(np.take(deep, [0], axis=axis))
            below = np.concatenate([edge, deep], axis=axis)
            deep = np.concatenate([deep, edge], axis=axis)
        o[below | deep] = 0.0
        deep = sdf < depth
        out.append(o)
    return out


def ramp_into_solid(n=600):
    """A 1-voxel-thick ramp along x rising through the solid to a peak at x = n-1: voxel 0
    steps across the seam onto the peak; the walks from 1..48 are cut at 512 moves, those
    from 1..47 inside the grain (label -1), the one from 48 on x = 560 where the SDF is 0
    (label 0)."""
    return (0.01 * (np.arange(n) - 560)).astype(F32).reshape(1, 1, n)


# Profiles along x (sdf independent of y and z; ties send walks to the largest y and z).
# Peaks at x = 2 (basin 1) and x = 7 (basin 2); they touch at 4|5 and across the seam at 9|0.
TWO_CONTACTS = [1.0, 2.0, 3.0, 2.5, 1.5, 1.2, 2.2, 3.2, 2.4, 1.1]
# Peaks at x = 1, 6 and 10 (basins 1, 2, 3) on a ring of 12: 1|2 at 3|4, 2|3 at 8|9 and
# 1|3 only across the seam at 11|0.
RING = [2.0, 3.0, 2.2, 1.1, 1.8, 2.6, 3.3, 2.5, 1.4, 2.1, 2.9, 1.0]
# Peaks at x = 9 (basin 1, which holds x = 0) and x = 2 (basin 2): a core contact at 0|1 and
# a contact inside the solid wall 5..7 at 5|6 that no core face is near.
WALL = [1.0, 2.0, 3.0, 2.0, 1.0, -1.0, -2.0, -0.7, 1.5, 2.5]


def t_junction():
    """Nz = 1, 8 x 8. Basin 1 holds x = 7, 0..3; the others split x = 4..6 into basin 2
    (y = 0..3) and basin 3 (y = 4..7). The 1|2 and 1|3 faces of one plane share edges with
    each other and with the 2|3 faces."""
    ax, rx = [3.0, 5.0, 4.0, 2.0], [1.0, 2.0, 1.5, 0.5]
    ry = [0.5, 1.0, 0.6, 0.1, 0.55, 1.05, 0.65, 0.2]
    sdf = np.empty((1, 8, 8), F32)
    for y in range(8):
        for x in range(8):
            sdf[0, y, x] = ax[x] if x < 4 else rx[x - 4] + ry[y]
    return sdf


# Reference cases: (sdf builder, origin_zyx, spacing_zyx, with openness, periodic_zyx). The
# openness is random, or ("deep-solid-closed") random and closed around the deep solid.
CASES = {
    "random": (lambda: smooth_random_field((12, 10, 14), sigma=1.5, seed=3, level=-0.3),
               (0.5, -1.0, 2.0), (0.7, 1.3, 0.9), False, True),
    "random-openness": (lambda: smooth_random_field((10, 9, 11), sigma=1.0, seed=3, level=0.2),
                        (0, 0, 0), (0.5, 0.5, 0.5), True, True),
    # Mostly solid: many film faces, many film-only throats.
    "mostly-solid": (lambda: smooth_random_field((12, 10, 14), sigma=1.2, seed=3, level=0.6),
                     (0, 0, 0), (1, 1, 1), False, True),
    "extent-1": (lambda: smooth_random_field((5, 1, 16), sigma=1.0, seed=3), (0, 0, 0),
                 (1, 1, 1), True, True),
    "extent-2": (lambda: smooth_random_field((2, 7, 9), sigma=1.0, seed=3), (0, 0, 0),
                 (1, 1, 1), False, True),
    "sc-packing": (lambda: sphere_packing("sc", 6, 0.6, cells=2, shift=(0.04, 0.01, 0.02)),
                   (0, 0, 0), (1, 1, 1), False, True),
    "t-junction": (t_junction, (0, 0, 0), (1, 1, 1), False, True),
    "ramp-into-solid": (ramp_into_solid, (0, 0, 0), (1, 1, 1), False, True),
    # The same kinds of field with box faces on some axes.
    "random-closed-x": (lambda: smooth_random_field((12, 10, 14), sigma=1.5, seed=3, level=-0.3),
                        (0.5, -1.0, 2.0), (0.7, 1.3, 0.9), False, (True, True, False)),
    "random-openness-closed-zy": (
        lambda: smooth_random_field((10, 9, 11), sigma=1.0, seed=3, level=0.2),
        (0, 0, 0), (0.5, 0.5, 0.5), True, (False, False, True)),
    "mostly-solid-closed": (
        lambda: smooth_random_field((12, 10, 14), sigma=1.2, seed=3, level=0.6),
        (0, 0, 0), (1, 1, 1), False, False),
    "extent-1-closed": (lambda: smooth_random_field((5, 1, 16), sigma=1.0, seed=3), (0, 0, 0),
                        (1, 1, 1), True, (False, False, True)),
    "extent-2-closed": (lambda: smooth_random_field((2, 7, 9), sigma=1.0, seed=3), (0, 0, 0),
                        (1, 1, 1), True, (False, True, False)),
    "sc-packing-closed": (
        lambda: sphere_packing("sc", 6, 0.6, cells=2, shift=(0.04, 0.01, 0.02)),
        (0, 0, 0), (1, 1, 1), False, False),
    "t-junction-closed-y": (t_junction, (0, 0, 0), (1, 1, 1), False, (True, False, True)),
    # Mostly solid, with the solid's faces closed but for a skin at the pore space: walls
    # between basins carry film faces, the solid behind them nothing.
    "mostly-solid-deep-closed": (
        lambda: smooth_random_field((12, 10, 14), sigma=1.2, seed=3, level=0.6),
        (0, 0, 0), (1, 1, 1), "deep-solid-closed", True),
    "mostly-solid-deep-closed-x": (
        lambda: smooth_random_field((12, 10, 14), sigma=1.2, seed=3, level=0.6),
        (0, 0, 0), (1, 1, 1), "deep-solid-closed", (True, True, False)),
    # Large enough that most cells lie two cells or more inside the box on every axis,
    # where the face passes read their near faces a row of kind bytes at a time; patches and
    # film components cross into the shell of cells near the box faces and the seams.
    "mostly-solid-large": (
        lambda: smooth_random_field((20, 18, 22), sigma=1.2, seed=7, level=0.5),
        (0, 0, 0), (1, 1, 1), True, (True, False, True)),
    # The same with the deep solid closed: closed solid cells inside and next to the box faces.
    "mostly-solid-large-deep-closed-x": (
        lambda: smooth_random_field((20, 18, 22), sigma=1.2, seed=7, level=0.5),
        (0, 0, 0), (1, 1, 1), "deep-solid-closed", (True, True, False)),
}


def all_periodic(periodic):
    return all(ff.periodic_flags(periodic))


class Solved:
    """One reference case run through the module, with the face-by-face reference."""

    def __init__(self, name):
        build, self.origin, self.spacing, with_openness, self.periodic = CASES[name]
        self.sdf = build()
        shape = self.sdf.shape
        rng = np.random.default_rng(11)
        self.u, self.v, self.w = (rng.standard_normal(ff.face_shape(shape, axis, self.periodic))
                                  for axis in ff.NP_AXIS)
        self.p = rng.standard_normal(shape)
        self.openness = random_openness(shape, 12, self.periodic) if with_openness else None
        if with_openness == "deep-solid-closed":
            self.openness = close_deep_solid(self.openness, self.sdf, self.periodic)
        # No mean gradient along a non-periodic axis: p holds the whole pressure there.
        flags = ff.periodic_flags(self.periodic)
        self.grad = tuple(g if p else 0.0 for g, p in zip((0.3, -0.2, 0.5), flags))
        self.result = extract(self.sdf, self.u, self.v, self.w, self.p, self.openness,
                              self.origin, self.spacing, self.grad, self.periodic)
        self.seg = _pnm.segment_volume(self.sdf, self.spacing, periodic_zyx=self.periodic)
        self.labels = ff.flow_labels(self.sdf, self.seg, self.periodic)
        self.faces = ff.faces_between_labels(self.labels, self.u, self.v, self.w, self.openness,
                                             self.spacing, self.periodic)
        self.boundary = ff.boundary_flows(self.labels, self.u, self.v, self.w, self.seg.max(),
                                          self.openness, self.spacing, self.periodic)
        # Tolerance for sums of fluxes: rounding of the largest possible sum.
        self.atol = 1e-12 * (np.abs(self.faces["q"]).sum() + np.abs(self.faces["s"]).sum()
                             + np.abs(self.boundary).sum() + 1)

    @functools.cached_property
    def throats(self):
        return ff.throat_sums(self.sdf, self.seg, self.labels, self.u, self.v, self.w,
                              self.origin, self.spacing, self.openness, self.periodic)


@functools.cache
def solved(name):
    return Solved(name)


# ---------------------------------------------------------------------------------------
# Against the face-by-face reference


@pytest.mark.parametrize("name", CASES)
def test_pair_sums_and_residuals_match_face_by_face(name):
    case = solved(name)
    r = case.result
    flow, area = ff.pair_sums(case.faces)
    throats = r["throats"]
    assert {tuple(t) for t in throats.tolist()} == set(flow)
    for (a, b), expected in flow.items():
        mine = (throats[:, 0] == a) & (throats[:, 1] == b)
        assert r["throat_flow"][mine].sum() == pytest.approx(expected, abs=case.atol)
        assert r["throat_area"][mine].sum() == pytest.approx(area[(a, b)], abs=case.atol)
    np.testing.assert_allclose(r["pore_residual"],
                               ff.residuals(case.faces, len(r["pores"]), case.boundary),
                               rtol=0, atol=case.atol)
    if all_periodic(case.periodic):
        assert "pore_boundary_flow" not in r
    else:
        np.testing.assert_allclose(r["pore_boundary_flow"], case.boundary, rtol=0, atol=case.atol)


@pytest.mark.parametrize("name", CASES)
def test_throats_match_patch_reference(name):
    case = solved(name)
    r, ref = case.result, case.throats
    np.testing.assert_array_equal(r["throats"], ref["throats"])
    np.testing.assert_allclose(r["throat_flow"], ref["flow"], rtol=0, atol=case.atol)
    np.testing.assert_allclose(r["throat_area"], ref["area"], rtol=1e-13)
    dp = ff.pressure_drops(ref, centres(r), r["pore_pressure"], case.grad)
    np.testing.assert_allclose(r["throat_dp"], dp, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("name", CASES)
def test_pores_and_pressures_match_reference(name):
    case = solved(name)
    r = case.result
    peaks = ff.basin_peaks(case.sdf, case.seg, case.periodic)
    assert len(r["pores"]) == case.seg.max() == len(peaks)
    want = [ff.refined_centre(case.sdf, pk, case.origin, case.spacing, case.periodic)
            for pk in peaks]
    np.testing.assert_array_equal(np.array(centres(r), F32), np.array(want, F32))
    np.testing.assert_array_equal([q.radius for q in r["pores"]], case.sdf.ravel()[peaks])
    pressures = [ff.trilinear(case.p, c, case.origin, case.spacing, case.periodic) for c in want]
    np.testing.assert_allclose(r["pore_pressure"], pressures, rtol=0, atol=1e-13)


def test_faces_to_solid_labels_count_in_residuals_only():
    case = solved("ramp-into-solid")
    assert (case.labels <= 0).any() and len(case.result["pores"]) == 1
    assert case.result["throats"].shape == (0, 2)
    # Basin 1 holds x = 0 and 49..599. Its boundary is the -x face of cell 1 (out of the
    # basin, into the grain) and the -x face of cell 49 (into it, from the 0 label).
    np.testing.assert_array_equal(case.labels[0, 0, :50], [1] + [-1] * 47 + [0, 1])
    expected = case.u[0, 0, 1] - case.u[0, 0, 49]
    assert case.result["pore_residual"][0] == pytest.approx(expected, rel=1e-14)


# ---------------------------------------------------------------------------------------
# Physics


@pytest.mark.parametrize("openness", ["none", "ones", "varying"])
def test_divergence_free_field_leaves_rounding_level_residuals(openness):
    spacing = (0.7, 1.3, 0.9)
    sdf = smooth_random_field((12, 10, 14), sigma=1.5, seed=3, level=-0.3)
    u, v, w = ff.curl_field(sdf.shape, spacing, seed=7)
    o = None
    if openness == "ones":
        o = np.ones((3,) + sdf.shape)
    elif openness == "varying":
        # o*u*A is the curl's flux whatever the openness.
        o = np.random.default_rng(8).uniform(0.2, 1.0, (3,) + sdf.shape)
        u, v, w = u / o[0], v / o[1], w / o[2]
    r = extract(sdf, u, v, w, np.zeros(sdf.shape), o, (1, 2, 3), spacing)

    labels = ff.flow_labels(sdf, _pnm.segment_volume(sdf, spacing))
    faces = ff.faces_between_labels(labels, u, v, w, o, spacing)
    boundary = np.zeros(len(r["pores"]))
    np.add.at(boundary, faces["l0"] - 1, np.abs(faces["q"]))
    np.add.at(boundary, faces["l1"] - 1, np.abs(faces["q"]))
    assert len(boundary) > 2 and (boundary > 1.0).all()
    assert (np.abs(r["pore_residual"]) <= 1e-12 * boundary).all()
    # Not a trivially balanced field: the throats carry flow.
    assert np.abs(r["throat_flow"]).max() > 1.0


@pytest.mark.parametrize("closed_walls", [False, True], ids=["through-flow", "walls"])
@pytest.mark.parametrize("periodic", [(True, True, False), (False, True, True),
                                      (True, False, False), False])
def test_divergence_free_field_balances_with_the_box_faces(periodic, closed_walls):
    spacing = (0.7, 1.3, 0.9)
    sdf = smooth_random_field((12, 10, 14), sigma=1.5, seed=3, level=-0.3)
    u, v, w = ff.curl_field(sdf.shape, spacing, seed=7, periodic_zyx=periodic,
                            closed_walls=closed_walls)
    r = extract(sdf, u, v, w, np.zeros(sdf.shape), None, (1, 2, 3), spacing, periodic=periodic)

    labels = ff.flow_labels(sdf, _pnm.segment_volume(sdf, spacing, periodic_zyx=periodic),
                            periodic)
    faces = ff.faces_between_labels(labels, u, v, w, None, spacing, periodic)
    flows = r["pore_boundary_flow"]
    scale = np.abs(flows).sum(axis=1)
    np.add.at(scale, faces["l0"] - 1, np.abs(faces["q"]))
    np.add.at(scale, faces["l1"] - 1, np.abs(faces["q"]))
    assert len(scale) > 2 and (scale > 1.0).all()
    assert (np.abs(r["pore_residual"]) <= 1e-12 * scale).all()

    # Columns -z, +z, -y, +y, -x, +x: only the box faces of non-periodic axes carry flow.
    closed_columns = [2 * axis + side for axis, p in enumerate(ff.periodic_flags(periodic))
                      if not p for side in (0, 1)]
    assert not np.delete(flows, closed_columns, axis=1).any()
    if closed_walls:
        assert not flows.any()
    else:
        # The box faces are what balances the basins that reach them.
        assert np.abs(flows).sum(axis=1).max() > 1.0
        assert np.abs(r["pore_residual"] - flows.sum(axis=1)).max() > 1.0


@pytest.mark.parametrize("scale", [-1.0, 0.0, 2.5])
def test_scaling_the_velocity_scales_only_flows_and_residuals(scale):
    case = solved("random-openness")
    r0 = case.result
    r = extract(case.sdf, scale * case.u, scale * case.v, scale * case.w, case.p, case.openness,
                case.origin, case.spacing, case.grad)
    np.testing.assert_array_equal(r["throats"], r0["throats"])
    np.testing.assert_allclose(r["throat_flow"], scale * r0["throat_flow"], rtol=0,
                               atol=abs(scale) * case.atol)
    np.testing.assert_allclose(r["pore_residual"], scale * r0["pore_residual"], rtol=0,
                               atol=abs(scale) * case.atol)
    np.testing.assert_allclose(r["throat_area"], r0["throat_area"], rtol=1e-13)
    np.testing.assert_allclose(r["throat_dp"], r0["throat_dp"], rtol=1e-13)
    np.testing.assert_array_equal(r["pore_pressure"], r0["pore_pressure"])
    if scale == 0.0:
        assert not r["throat_flow"].any() and not r["pore_residual"].any()


@pytest.mark.parametrize("a, bx, by, bz", [(2.5, 0.0, 0.0, 0.0), (1.0, 0.3, -0.2, 0.7)])
def test_linear_pressure_is_interpolated_exactly(a, bx, by, bz):
    origin, spacing = (0.5, -1.0, 2.0), (0.7, 1.3, 0.9)
    sdf = smooth_random_field((12, 10, 14), sigma=1.2, seed=5, level=-0.3)
    z, y, x = np.indices(sdf.shape, dtype=np.float64)
    p = a + bx * x + by * y + bz * z
    zeros = np.zeros(sdf.shape)
    r = extract(sdf, zeros, zeros, zeros, p, None, origin, spacing)
    checked = 0
    for c, got in zip(centres(r), r["pore_pressure"]):
        f = [float(F32(F32(ci) - F32(o)) / F32(h))
             for ci, o, h in zip(c, origin[::-1], spacing[::-1])]
        # The linear field jumps across the seam; skip centres whose cells straddle it.
        if any(b and not 0 <= fk < n - 1
               for fk, b, n in zip(f, (bx, by, bz), sdf.shape[::-1])):
            continue
        checked += 1
        assert got == pytest.approx(a + bx * f[0] + by * f[1] + bz * f[2], rel=1e-13, abs=1e-13)
    assert checked >= 5


def test_pressure_before_the_first_sample_wraps_to_the_last():
    # One basin peaked at x = 0; its heavier -x neighbour pulls the centre below x = 0.
    sdf = ff.profile_sdf([3.0, 2.0, 1.0, 1.5, 2.5], ny=1, nz=1)
    p = np.arange(5, dtype=np.float64).reshape(1, 1, 5)
    zeros = np.zeros(sdf.shape)
    r = extract(sdf, zeros, zeros, zeros, p)
    fx = float(r["pores"][0].x)
    assert -1 < fx < 0
    # Between the samples at x = 4 (weight -fx) and x = 0 (weight 1 + fx).
    assert r["pore_pressure"][0] == pytest.approx(4 * -fx, rel=1e-14)


def test_pressure_at_the_last_sample_of_a_non_periodic_axis_does_not_wrap():
    # Peaks at x = 1 and x = 3 between solid voxels: their centres lie exactly on their
    # samples. Across the seam x = 3 reaches the sample at x = 0 with weight 0.
    sdf = ff.profile_sdf([-1.0, 1.0, -1.0, 3.0], ny=1, nz=1)
    p = np.array([1e300, 10.0, 20.0, 30.0]).reshape(1, 1, 4)
    zeros = np.zeros(sdf.shape)
    wrapped = extract(sdf, zeros, zeros, zeros, p)
    np.testing.assert_array_equal(wrapped["pore_pressure"], [10.0, 30.0])
    u = np.zeros((1, 1, 5))
    r = extract(sdf, u, zeros, zeros, p, periodic=(True, True, False))
    assert centres(r) == [(1.0, 0.0, 0.0), (3.0, 0.0, 0.0)]
    np.testing.assert_array_equal(r["pore_pressure"], [10.0, 30.0])


@pytest.mark.parametrize("grad", [(0.0, 0.0, 0.0), (0.3, -0.7, 1.1)])
def test_packing_pairs_touch_across_two_seams_with_opposite_gradient_terms(grad):
    # 2 x 2 x 2 cells of a simple-cubic packing of overlapping spheres: every pore meets
    # each of its three neighbours through a window inside the box and one across a seam.
    n, h = 8, 0.5
    sdf = sphere_packing("sc", n, 0.6, cells=2, spacing_zyx=(h, h, h), shift=(1 / 32,) * 3)
    p = np.random.default_rng(4).standard_normal(sdf.shape)
    zeros = np.zeros(sdf.shape)
    r = extract(sdf, zeros, zeros, zeros, p, None, (1.0, 2.0, 3.0), (h, h, h), grad)
    pp, dp, pos = r["pore_pressure"], r["throat_dp"], np.array(centres(r))
    assert len(pp) == 8
    throats = r["throats"].tolist()
    assert len(throats) == 24
    # Every window is a whole face of the cell, solid included: film joins its window.
    np.testing.assert_allclose(r["throat_area"], (n * h) ** 2)
    g_xyz = np.array(grad[::-1])
    for t in range(0, 24, 2):
        (a, b), pair_b = throats[t], throats[t + 1]
        assert pair_b == [a, b]
        axis = np.flatnonzero(np.abs(pos[b - 1] - pos[a - 1]) > 1.0)
        assert len(axis) == 1
        np.testing.assert_allclose(dp[t] + dp[t + 1], 2 * (pp[a - 1] - pp[b - 1]), atol=1e-5)
        # One image of b sits a cell edge (n*h) ahead of a along the axis, the other behind.
        gap = abs(dp[t] - dp[t + 1]) / 2
        assert gap == pytest.approx(n * h * abs(g_xyz[axis[0]]), abs=1e-5)


@pytest.mark.parametrize("roll", [0, 3, 6, 10, 11])
def test_gradient_term_uses_the_vector_through_the_patch(roll):
    # Three basins on a ring: each pair touches once, on the short arc between them, and the
    # pair around the seam must take the image across it.
    origin, spacing, gx = (0.0, 0.0, 1.0), (1.0, 1.0, 0.5), 0.25
    sdf = ff.profile_sdf(np.roll(RING, roll))
    zeros = np.zeros(sdf.shape)
    r = extract(sdf, zeros, zeros, zeros, zeros, None, origin, spacing, (0.4, -0.3, gx))
    assert len(r["pores"]) == 3 and len(r["throats"]) == 3
    period = 12 * 0.5
    xs = [q.x for q in r["pores"]]
    for (a, b), dp in zip(r["throats"], r["throat_dp"]):
        short = ff.min_image(float(xs[b - 1]) - float(xs[a - 1]), period)
        assert dp == pytest.approx(-short * gx, abs=1e-6)


# ---------------------------------------------------------------------------------------
# Patch rules on hand-made fixtures


def test_two_contact_areas_of_one_pair_are_two_throats_ordered_by_root():
    sdf = ff.profile_sdf(TWO_CONTACTS)
    u, zeros = np.zeros(sdf.shape), np.zeros(sdf.shape)
    u[:, :, 5], u[:, :, 0] = 1.0, 2.0  # velocities of the faces 4|5 and 9|0
    p = np.random.default_rng(1).standard_normal(sdf.shape)
    gx = 0.5
    r = extract(sdf, u, zeros, zeros, p, grad=(0, 0, gx))
    # The 4|5 patch is rooted at face 3*4, the seam patch at face 3*9.
    np.testing.assert_array_equal(r["throats"], [[1, 2], [1, 2]])
    np.testing.assert_array_equal(r["throat_flow"], [9.0, -18.0])
    np.testing.assert_array_equal(r["throat_area"], [9.0, 9.0])
    np.testing.assert_array_equal(r["pore_residual"], [-9.0, 9.0])
    pa, pb = r["pore_pressure"]
    d = float(r["pores"][1].x) - float(r["pores"][0].x)
    np.testing.assert_allclose(r["throat_dp"], [pa - pb - d * gx, pa - pb - (d - 10) * gx],
                               rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("strips, closed, flows", [
    ((), 0.0, [18.0, -18.0]),
    # One closed row leaves the 4|5 plane a ring around y: still one patch.
    ((0,), 0.0, [-18.0, 15.0]),
    # Two rows cut it into two patches; the seam patch (root 3*9) comes first.
    ((0, 3), 0.0, [-18.0, 6.0, 6.0]),
])
def test_closed_openness_strips_split_a_contact(strips, closed, flows):
    sdf = ff.profile_sdf(TWO_CONTACTS, ny=6, nz=3)
    zeros = np.zeros(sdf.shape)
    u = np.ones(sdf.shape)
    o = np.ones((3,) + sdf.shape)
    for y in strips:
        o[0, :, y, 5] = closed
        u[:, y, 5] = 1e300  # a closed face adds nothing, however fast
    r = extract(sdf, u, zeros, zeros, zeros, o)
    np.testing.assert_array_equal(r["throats"], [[1, 2]] * len(flows))
    np.testing.assert_array_equal(r["throat_flow"], flows)
    np.testing.assert_array_equal(r["throat_area"], np.abs(flows))
    open_faces = 18 - 3 * len(strips)
    np.testing.assert_array_equal(r["pore_residual"], [open_faces - 18, 18 - open_faces])
    assert np.isfinite(r["throat_dp"]).all()


@pytest.mark.parametrize("periodic, flows", [
    # Rows 0-1 and 3-5 of the 4|5 contact meet across the y seam: one ring-shaped patch.
    (True, [15.0, -18.0]),
    # Without the seam they are two patches (roots 3*4 and 3*34), the x seam's in between.
    ((True, False, True), [6.0, -18.0, 9.0]),
])
def test_a_contact_cut_once_stays_whole_only_while_y_wraps(periodic, flows):
    sdf = ff.profile_sdf(TWO_CONTACTS, ny=6, nz=3)
    w, v, u = (np.zeros(ff.face_shape(sdf.shape, axis, periodic)) for axis in range(3))
    u[:] = 1.0
    o = [np.ones(ff.face_shape(sdf.shape, axis, periodic)) for axis in ff.NP_AXIS]
    o[0][:, 2, 5] = 0.0
    r = extract(sdf, u, v, w, np.zeros(sdf.shape), o, periodic=periodic)
    np.testing.assert_array_equal(r["throats"], [[1, 2]] * len(flows))
    np.testing.assert_array_equal(r["throat_flow"], flows)


def solid_row(profile, ny):
    sdf = ff.profile_sdf(profile, ny=ny)
    sdf[:, 0, :] -= 3.0
    return sdf


@pytest.mark.parametrize("sdf, closed_rows, velocities, flows, areas", [
    # Row y = 0 is solid, so basin 1 is the one peaked at x = 7 (its first pore voxel comes
    # first). The film faces of row 0 join the core patch of their plane, 4|5 (root 3*14)
    # and then the seam (root 3*19).
    (solid_row(TWO_CONTACTS, 4), (), {5: 1.0, 0: 2.0}, [-12.0, 24.0], [12.0, 12.0]),
    # Closing row 3 of the 4|5 plane leaves core patches at rows 1-2 (root 3*14) and 4-5
    # (root 3*44); the film row 0 touches both (row 5 across the y seam) and joins the one
    # with the smaller root. The seam patch (root 3*19) sits between them.
    (solid_row(TWO_CONTACTS, 6), (3,), {5: 1.0, 0: 2.0}, [-9.0, 36.0, -6.0], [9.0, 18.0, 6.0]),
    # The contact inside the wall has film faces only: a throat of its own, rooted at 3*5,
    # after the core patch at 0|1 (root 0).
    (ff.profile_sdf(WALL), (), {1: 2.0, 6: 1.0}, [18.0, -9.0], [9.0, 9.0]),
], ids=["film-joins-core", "film-joins-smaller-root", "film-only"])
def test_film_faces(sdf, closed_rows, velocities, flows, areas):
    zeros = np.zeros(sdf.shape)
    u = np.zeros(sdf.shape)
    for x, value in velocities.items():
        u[:, :, x] = value
    o = np.ones((3,) + sdf.shape)
    for y in closed_rows:
        o[0, :, y, 5] = 0.0
    r = extract(sdf, u, zeros, zeros, zeros, o)
    np.testing.assert_array_equal(r["throats"], [[1, 2]] * len(flows))
    np.testing.assert_array_equal(r["throat_flow"], flows)
    np.testing.assert_array_equal(r["throat_area"], areas)


def test_near_faces_of_different_pairs_stay_apart():
    sdf = t_junction()
    zeros = np.zeros(sdf.shape)
    r = extract(sdf, zeros, zeros, zeros, zeros)
    # 1|2 at x = 3|4 and 6|7 for y = 0..3, 1|3 the same for y = 4..7, 2|3 at y = 3|4 and
    # across the y seam for x = 4..6.
    np.testing.assert_array_equal(r["throats"], [[1, 2], [1, 2], [1, 3], [1, 3], [2, 3], [2, 3]])
    np.testing.assert_array_equal(r["throat_area"], [4, 4, 4, 4, 3, 3])


# ---------------------------------------------------------------------------------------
# Choices beyond the basic rules


def test_basin_of_a_cut_walk_has_its_pore_at_the_key_voxel():
    n = 600
    sdf = (1 + 0.01 * np.arange(n)).astype(F32).reshape(1, 1, n)
    p = np.arange(n, dtype=np.float64).reshape(1, 1, n)
    zeros = np.zeros(sdf.shape)
    r = extract(sdf, zeros, zeros, zeros, p)
    # Voxel 0 steps across the seam onto the peak at 599 (basin 1); the walk from voxel k,
    # 1 <= k <= 86, is cut at 512 moves on voxel 512 + k, which keys basin k + 1 alone.
    assert len(r["pores"]) == 87
    assert r["pores"][0].radius == sdf[0, 0, 599]
    for k in range(1, 87):
        pore, key = r["pores"][k], 512 + k
        assert pore.radius == sdf[0, 0, key]
        assert abs(pore.x - key) < 0.01 and pore.y == pytest.approx(0, abs=1e-6)
        assert r["pore_pressure"][k] == pytest.approx(pore.x, rel=1e-12)


def test_voxels_of_a_cut_walk_keep_their_basin_in_the_flow():
    """Walks along a plateau cut at the move limit key a chain of basins; the flow labels
    keep every pore voxel in its own basin (not in the basin of the voxel its walk stopped
    on), so the chain's throats are all there, as in the geometry."""
    sdf = np.ones((1, 2, 1060), F32)
    sdf[..., 520:525] = -2.0
    labels = _pnm.flow_labels(sdf, [1, 1, 1], periodic_zyx=False)
    segmentation = _pnm.segment_volume(sdf, [1, 1, 1], periodic_zyx=False)
    pore = sdf > 0
    assert np.array_equal(labels[pore], segmentation[pore])
    nz, ny, nx = sdf.shape
    r = extract(sdf, np.ones((nz, ny, nx + 1)), np.zeros((nz, ny + 1, nx)),
                np.zeros((nz + 1, ny, nx)), np.zeros(sdf.shape), periodic=False)
    basins = int(segmentation.max())
    assert len(r["pores"]) == basins == 31
    pairs = {tuple(t) for t in np.asarray(r["throats"]).reshape(-1, 2).tolist()}
    geometry = {tuple(t) for t in
                np.asarray(_pnm.extract_network_geometry(sdf, [0, 0, 0], [1, 1, 1],
                           periodic_zyx=False)["throats"]).reshape(-1, 2).tolist()}
    assert geometry <= pairs


@pytest.mark.parametrize("field, cell, touched", [
    # A face of the 1|2 contact at 3|4: that throat's flow and both residuals.
    ("u", (1, 1, 4), {"throat_flow": [0], "pore_residual": [0, 1]}),
    # A face inside basin 1 is no interface face.
    ("u", (1, 1, 1), {}),
    ("v", (0, 2, 6), {}),
    # A sample in the stencil of pore 1: its pressure and its throats' drops.
    ("p", (2, 2, 1), {"pore_pressure": [0], "throat_dp": [0, 1]}),
    # x = 3 is in no pore's stencil.
    ("p", (1, 1, 3), {}),
])
def test_a_field_value_reaches_only_the_sums_it_touches(field, cell, touched):
    sdf = ff.profile_sdf(RING)
    rng = np.random.default_rng(2)
    fields = {k: rng.standard_normal(sdf.shape) for k in "uvwp"}
    grad = (0.1, 0.2, 0.3)
    clean = extract(sdf, *fields.values(), grad=grad)
    np.testing.assert_array_equal(clean["throats"], [[1, 2], [1, 3], [2, 3]])
    fields[field][cell] += 1e3
    r = extract(sdf, *fields.values(), grad=grad)
    np.testing.assert_array_equal(r["throats"], clean["throats"])
    for key in ARRAYS:
        if key != "throats":
            changed = np.abs(r[key] - clean[key]) > 1.0
            np.testing.assert_array_equal(np.flatnonzero(changed), touched.get(key, []),
                                          err_msg=key)


# ---------------------------------------------------------------------------------------
# Binding


def good_args(shape=(3, 4, 5)):
    sdf = ff.profile_sdf(np.linspace(1, 2, shape[2]), ny=shape[1], nz=shape[0])
    f = np.zeros(shape)
    return dict(sdf=sdf, origin_zyx=(0, 0, 0), spacing_zyx=(1, 1, 1), u=f, v=f, w=f, p=f)


WRONG = np.zeros((3, 4, 6))
OPEN = np.ones((3, 4, 5))


@pytest.mark.parametrize("changes, message", [
    ({"sdf": np.zeros((4, 5), F32), "ox": OPEN, "u": WRONG}, "SDF array must be 3D (Nz,Ny,Nx)"),
    ({"sdf": np.zeros((1, 3, 4, 5), F32), "oz": OPEN}, "SDF array must be 3D (Nz,Ny,Nx)"),
    ({"sdf": np.full((3, 4, 5), np.nan, F32)}, "NaN"),
    # Openness in part: after the SDF, before the triples and every field.
    ({"ox": OPEN, "oy": OPEN, "u": WRONG, "origin_zyx": (0, 0)},
     "pass all three openness arrays (ox,oy,oz) or none"),
    ({"oz": WRONG}, "pass all three openness arrays (ox,oy,oz) or none"),
    ({"origin_zyx": (0, 0), "u": WRONG}, "origin_zyx"),
    ({"spacing_zyx": [1.0], "ox": WRONG, "oy": WRONG, "oz": WRONG}, "spacing_zyx"),
    ({"grad_p_zyx": [], "p": WRONG}, "grad_p_zyx"),
    # Fields in the order oz, oy, ox, p, w, v, u.
    ({"ox": OPEN, "oy": OPEN, "oz": WRONG, "u": WRONG}, "oz must be (Nz,Ny,Nx) matching the SDF"),
    ({"ox": WRONG, "oy": WRONG, "oz": OPEN, "p": WRONG},
     "oy must be (Nz,Ny,Nx) matching the SDF"),
    ({"ox": WRONG, "oy": OPEN, "oz": OPEN, "p": WRONG}, "ox must be (Nz,Ny,Nx) matching the SDF"),
    ({"p": WRONG, "w": WRONG, "u": WRONG}, "p must be (Nz,Ny,Nx) matching the SDF"),
    ({"w": WRONG, "v": WRONG}, "w must be (Nz,Ny,Nx) matching the SDF"),
    ({"v": WRONG, "u": WRONG}, "v must be (Nz,Ny,Nx) matching the SDF"),
    ({"u": np.zeros((3, 4, 6))}, "u must be (Nz,Ny,Nx) matching the SDF"),
    ({"u": np.zeros((4, 5))}, "u must be (Nz,Ny,Nx) matching the SDF"),
    # A non-periodic axis: its velocity and openness have one face more along it, and only
    # they do.
    ({"periodic_zyx": (True, True, False)},
     "u must be (Nz,Ny,Nx+1) matching the SDF: x is not periodic"),
    ({"periodic_zyx": (True, False, True)},
     "v must be (Nz,Ny+1,Nx) matching the SDF: y is not periodic"),
    ({"periodic_zyx": (False, True, True)},
     "w must be (Nz+1,Ny,Nx) matching the SDF: z is not periodic"),
    ({"periodic_zyx": False, "ox": OPEN, "oy": OPEN, "oz": OPEN},
     "oz must be (Nz+1,Ny,Nx) matching the SDF: z is not periodic"),
    ({"periodic_zyx": (True, False, True), "ox": OPEN, "oy": OPEN, "oz": OPEN},
     "oy must be (Nz,Ny+1,Nx) matching the SDF: y is not periodic"),
    ({"periodic_zyx": (True, True, False), "ox": np.zeros((3, 4, 6)), "oy": WRONG, "oz": OPEN},
     "oy must be (Nz,Ny,Nx) matching the SDF"),
    ({"periodic_zyx": (True, True, False), "p": np.zeros((3, 4, 6)), "u": np.zeros((3, 4, 6))},
     "p must be (Nz,Ny,Nx) matching the SDF"),
    ({"periodic_zyx": False, "u": np.zeros((3, 4, 6)), "v": np.zeros((3, 5, 5)),
      "w": np.zeros((3, 4, 5))}, "w must be (Nz+1,Ny,Nx) matching the SDF: z is not periodic"),
])
def test_argument_errors_in_order(changes, message):
    with pytest.raises(RuntimeError) as info:
        _pnm.extract_network_flow(**(good_args() | changes))
    # Fixed messages as the start (shape errors then say what they got and expected); the
    # NaN and triple refusals need only name their cause.
    if message in ("NaN", "origin_zyx", "spacing_zyx", "grad_p_zyx"):
        assert message in str(info.value)
    else:
        assert str(info.value).startswith(message)


@pytest.mark.parametrize("periodic, grad, axis", [
    ((True, True, False), (0, 0, 0.5), "x"),
    (False, (1e-300, 0, 0), "z"),
    ((True, False, True), (0, np.nan, 0), "y"),
])
def test_gradient_along_a_non_periodic_axis_is_refused(periodic, grad, axis):
    # Refused before the fields, which here do not have the non-periodic shapes.
    with pytest.raises(ValueError, match=f"grad_p_zyx must be 0 along {axis}: {axis} is not "
                                         "periodic, so p must carry the whole pressure"):
        _pnm.extract_network_flow(**(good_args() | {"periodic_zyx": periodic, "grad_p_zyx": grad}))


def test_arguments_that_do_not_convert_are_type_errors():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _pnm.extract_network_flow(**(good_args() | {"u": "not an array"}))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _pnm.extract_network_flow(**(good_args() | {"origin_zyx": ("a", "b", "c")}))


def test_other_dtypes_and_orders_are_converted():
    case = solved("random")
    r = _pnm.extract_network_flow(case.sdf.astype(np.float64), case.origin, case.spacing,
                                  np.asfortranarray(case.u), case.v.astype(F32), case.w,
                                  np.asfortranarray(case.p), grad_p_zyx=case.grad)
    r0 = extract(case.sdf, case.u, case.v.astype(F32).astype(np.float64), case.w, case.p,
                 None, case.origin, case.spacing, case.grad)
    np.testing.assert_array_equal(r["throats"], r0["throats"])
    np.testing.assert_array_equal(r["pore_pressure"], r0["pore_pressure"])
    np.testing.assert_allclose(r["throat_flow"], r0["throat_flow"], rtol=0, atol=case.atol)


@pytest.mark.parametrize("form", NUMPY_FORMS)
def test_arrays_as_numpy_hands_them_are_read(form, tmp_path):
    case = solved("random")
    want = extract(case.sdf, case.u, case.v, case.w, case.p, None, case.origin, case.spacing,
                   case.grad)
    folders = {}
    for name in ("sdf", "u", "v", "w", "p"):
        folders[name] = tmp_path / name
        folders[name].mkdir()
    args = {name: numpy_form(getattr(case, name), form, folders[name])
            for name in ("sdf", "u", "v", "w", "p")}
    got = _pnm.extract_network_flow(args["sdf"], case.origin, case.spacing, args["u"],
                                    args["v"], args["w"], args["p"], grad_p_zyx=case.grad)
    assert centres(got) == centres(want)
    for key in ("throats", "pore_pressure"):
        np.testing.assert_array_equal(got[key], want[key], err_msg=key)
    for key in ("throat_flow", "throat_area", "pore_residual", "throat_dp"):
        np.testing.assert_array_equal(got[key], want[key], err_msg=key)


def test_result_layout():
    r = solved("random").result
    assert list(r) == KEYS
    pores, m = r["pores"], len(r["throats"])
    assert isinstance(pores, list) and all(type(q) is _pnm.Pore for q in pores)
    assert r["throats"].dtype == np.int32 and r["throats"].shape == (m, 2)
    assert (r["throats"][:, 0] < r["throats"][:, 1]).all() and r["throats"].min() >= 1
    for key, length in [("pore_pressure", len(pores)), ("pore_residual", len(pores)),
                        ("throat_flow", m), ("throat_area", m), ("throat_dp", m)]:
        assert r[key].dtype == np.float64 and r[key].shape == (length,), key
    for key in ARRAYS:
        assert r[key].flags.c_contiguous, key


@pytest.mark.parametrize("periodic, key", [
    (True, False), ((True, True, True), False), (False, True), ((True, False, True), True),
])
def test_boundary_flow_key_only_with_a_non_periodic_axis(periodic, key):
    case = solved("random")
    flags = ff.periodic_flags(periodic)
    u, v, w = (np.zeros(ff.face_shape(case.sdf.shape, axis, flags)) for axis in ff.NP_AXIS)
    r = extract(case.sdf, u, v, w, case.p, None, case.origin, case.spacing, periodic=periodic)
    if not key:
        assert list(r) == KEYS
        return
    assert list(r) == KEYS[:3] + ["pore_boundary_flow"] + KEYS[3:]
    flows = r["pore_boundary_flow"]
    assert flows.dtype == np.float64 and flows.shape == (len(r["pores"]), 6)
    assert flows.flags.c_contiguous and not flows.any()


@pytest.mark.parametrize("sdf", [np.zeros((0, 4, 4), F32), np.full((3, 4, 5), -1.0, F32)],
                         ids=["empty-grid", "no-basin"])
def test_boundary_flow_without_pores_is_empty(sdf):
    f = np.zeros(sdf.shape)
    u = np.zeros(ff.face_shape(sdf.shape, 2, (True, True, False)))
    r = _pnm.extract_network_flow(sdf, (0, 0, 0), (1, 1, 1), u, f, f, f,
                                  periodic_zyx=(True, True, False))
    assert r["pore_boundary_flow"].dtype == np.float64
    assert r["pore_boundary_flow"].shape == (0, 6)


@pytest.mark.parametrize("sdf, pores", [
    (np.zeros((0, 4, 4), F32), 0),
    (np.full((3, 4, 5), -1.0, F32), 0),  # no pore voxel, no basin
    (smooth_random_field((6, 5, 4), sigma=3.0, seed=1, level=-10.0), 1),  # one basin, no solid
], ids=["empty-grid", "no-basin", "one-basin"])
def test_results_without_throats(sdf, pores):
    f = np.zeros(sdf.shape)
    r = _pnm.extract_network_flow(sdf, (0, 0, 0), (1, 1, 1), f, f, f, f, f, f, f)
    assert list(r) == KEYS and len(r["pores"]) == pores
    assert r["throats"].dtype == np.int32 and r["throats"].shape == (0, 2)
    for key in ARRAYS:
        if key != "throats":
            want = pores if key.startswith("pore") else 0
            assert r[key].dtype == np.float64 and r[key].shape == (want,), key


def test_triples_default_and_extra_elements():
    sdf = ff.profile_sdf(RING)
    rng = np.random.default_rng(3)
    u, v, w, p = (rng.standard_normal(sdf.shape) for _ in range(4))
    base = _pnm.extract_network_flow(sdf, (0.5, 1, 2), (1, 1, 0.5), u, v, w, p)
    zeros = _pnm.extract_network_flow(sdf, [0.5, 1.0, 2.0, 9.0], [1, 1, 0.5, 7], u, v, w, p,
                                      grad_p_zyx=[0, 0, 0, 4.0])
    tilted = _pnm.extract_network_flow(sdf, (0.5, 1, 2), (1, 1, 0.5), u, v, w, p,
                                       grad_p_zyx=(0, 0, 0.5, 4.0))
    for key in ARRAYS:
        np.testing.assert_allclose(zeros[key], base[key], rtol=1e-13, atol=1e-13, err_msg=key)
    assert centres(zeros) == centres(base) == [(q.x, q.y, q.z) for q in tilted["pores"]]
    np.testing.assert_array_equal(base["throat_dp"],
                                  base["pore_pressure"][base["throats"][:, 0] - 1]
                                  - base["pore_pressure"][base["throats"][:, 1] - 1])
    assert (tilted["throat_dp"] != base["throat_dp"]).all()


# Phrases the docstring must keep: the layout of the fields, the sign conventions, the
# per-patch throats and every key of the result.
DOC_PHRASES = [
    "staggered (MAC)", "-x, -y, -z face", "N + 1", "trilinearly", "o*u*A",
    "lower to its higher basin id", "P_a - P_b", "copy of pore b", "divergence-free",
    "per patch", "openness must be the one", "pores[k] is basin k+1",
    "columns -z, +z, -y, +y, -x, +x", "how many box lengths",
] + [f"\n    {key} : " for key in ("pores", "pore_boundary_flow", "throats", "segmentation",
                                     "pore_voxels", "pore_box_faces", "throat_image",
                                     "throat_radius")]

FIELD = "numpy.ndarray[dtype=float64]"
SIGNATURE = (
    "extract_network_flow(sdf: numpy.ndarray[dtype=float32], "
    "origin_zyx: collections.abc.Sequence[float], spacing_zyx: collections.abc.Sequence[float], "
    f"u: {FIELD}, v: {FIELD}, w: {FIELD}, p: {FIELD}, ox: {FIELD} | None = None, "
    f"oy: {FIELD} | None = None, oz: {FIELD} | None = None, "
    "grad_p_zyx: collections.abc.Sequence[float] = [0.0, 0.0, 0.0], "
    "*, periodic_zyx: bool | collections.abc.Sequence[bool] = True, "
    "with_geometry: bool = False) -> porenet.typing.FlowResult")


def test_signature_and_docstring():
    signature, doc = _pnm.extract_network_flow.__doc__.split("\n\n", 1)
    assert signature == SIGNATURE
    assert doc.startswith("Pore-network flow data from a staggered (MAC) flow field")
    assert all(phrase in doc for phrase in DOC_PHRASES), doc


def test_result_arrays_own_their_memory():
    case = solved("random")
    r = extract(case.sdf, case.u, case.v, case.w, case.p, grad=(1, 2, 3))
    arrays = {key: r[key] for key in ARRAYS}
    copies = {key: a.copy() for key, a in arrays.items()}
    views = {key: a[::2] for key, a in arrays.items()}
    del r
    gc.collect()
    noise = [np.full(a.size + 16, 7.0) for a in copies.values()]
    for key, a in arrays.items():
        np.testing.assert_array_equal(a, copies[key], err_msg=key)
    arrays.clear()
    gc.collect()
    noise += [np.full(64, -3.0) for _ in range(64)]
    for key, view in views.items():
        np.testing.assert_array_equal(view, copies[key][::2], err_msg=key)


def test_results_do_not_depend_on_thread_count(tmp_path):
    # Every output bit for bit, flow sums included, with and without the geometry; and the
    # same flow on a periodic packing, where every throat and basin gathers faces from rows
    # that different threads take.
    code = f"""
        import os
        import numpy as np
        import _pnm
        from conftest import sphere_packing
        import flow_fields as ff
        from test_network_flow import Solved
        out = {{}}

        def keep(name, r):
            out[name + "/centres"] = [(q.x, q.y, q.z, q.radius) for q in r["pores"]]
            for key in r:
                if key != "pores":
                    out[name + "/" + key] = r[key]

        for name in ("random-openness", "mostly-solid", "t-junction",
                     "random-openness-closed-zy", "mostly-solid-closed"):
            case = Solved(name)
            keep(name, case.result)
            keep(name + "/geometry", _pnm.extract_network_flow(
                case.sdf, case.origin, case.spacing, case.u, case.v, case.w, case.p,
                *(case.openness or ()), grad_p_zyx=case.grad, periodic_zyx=case.periodic,
                with_geometry=True))
        sdf = sphere_packing("fcc", 24, 0.36, cells=2)
        u, v, w = ff.curl_field(sdf.shape, (1, 1, 1), seed=3)
        p = np.random.default_rng(4).standard_normal(sdf.shape)
        keep("packing", _pnm.extract_network_flow(sdf, (0.5, 0, 0), (1, 1, 1), u, v, w, p,
                                                  grad_p_zyx=(0, 0, -1e-3)))
        np.savez({str(tmp_path)!r} + "/out" + os.environ["OMP_NUM_THREADS"] + ".npz", **out)
    """
    one, two = outputs_with_one_and_two_threads(code, tmp_path)
    for key in one.files:
        np.testing.assert_array_equal(one[key], two[key], err_msg=key)
