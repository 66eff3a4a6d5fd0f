"""porenet.extract_network: the network dict against _pnm's own results (same basins, the
per-pair sums of the per-patch rows, the same pressures), the periodic images against the
pressure drops, the merge of parallel patches, the geometry-only path, non-periodic axes and
argument errors."""

import numpy as np
import pytest

import _pnm
import porenet
from conftest import (FACE_CENTRED_CUBIC, lattice_centres, periodic_spheres_sdf,
                      smooth_random_field, sphere_packing)
from flow_fields import curl_field, porous_flow_field

GRAD_ZYX = (-0.3, -0.5, -1.0)

# name -> (sdf, spacing_zyx, origin_zyx)
CASES = {
    "sc-tiling": lambda: (sphere_packing("sc", 8, 0.4, cells=2), (1.0, 1.0, 1.0),
                          (0.0, 0.0, 0.0)),
    # A cubic box of 16 units on a grid of 32 x 16 x 8 cells, away from the origin.
    "fcc-anisotropic-cells": lambda: (
        periodic_spheres_sdf((32, 16, 8), lattice_centres(FACE_CENTRED_CUBIC), 5.6,
                             (0.5, 1.0, 2.0)), (0.5, 1.0, 2.0), (-3.0, 1.0, 7.0)),
    "random": lambda: (smooth_random_field((24, 24, 24), sigma=1.3, level=-0.3),
                       (1.0, 1.0, 1.0), (0.0, 0.0, 0.0)),
}


@pytest.fixture(scope="module", params=list(CASES))
def case(request):
    """One field per case, with the network and _pnm's per-patch flow result."""
    sdf, spacing, origin = CASES[request.param]()
    u, v, w, p, ox, oy, oz = porous_flow_field(sdf, GRAD_ZYX, spacing)
    flow = {"u": u, "v": v, "w": w, "p": p, "ox": ox, "oy": oy, "oz": oz,
            "grad_p_zyx": GRAD_ZYX}
    net = porenet.extract_network(sdf, spacing, origin, periodic_zyx=True, flow=flow)
    raw = _pnm.extract_network_flow(sdf, origin, spacing, u, v, w, p, ox, oy, oz,
                                    grad_p_zyx=list(GRAD_ZYX), with_geometry=True)
    return {"name": request.param, "sdf": sdf, "spacing": spacing, "origin": origin,
            "flow": flow, "net": net, "raw": raw,
            "box": porenet.box_length_xyz(sdf.shape, spacing)}


def pair_sums(pairs, values):
    """{(a, b): sum of values} over rows with the same pair."""
    out = {}
    for (a, b), x in zip(pairs.tolist(), values):
        out[(a, b)] = out.get((a, b), 0.0) + x
    return out


def test_pores_are_the_basins_in_label_order(case):
    net, raw, box = case["net"], case["raw"], case["box"]
    origin = np.asarray(case["origin"], np.float32).astype(np.float64)[::-1]
    centres = np.array([(q.x, q.y, q.z) for q in raw["pores"]])
    coords = net["pore.coords"]
    assert len(coords) == len(raw["pores"]) == _pnm.segment_volume(case["sdf"],
                                                                    case["spacing"]).max()
    assert np.all((coords >= origin) & (coords < origin + box))
    shift = (coords - centres) / box
    np.testing.assert_allclose(shift, np.rint(shift), atol=1e-9)
    np.testing.assert_array_equal(net["pore.region_label"], np.arange(1, len(coords) + 1))
    np.testing.assert_array_equal(net["pore.inscribed_diameter"],
                                  [2.0 * q.radius for q in raw["pores"]])
    cell = np.prod(case["spacing"])
    np.testing.assert_allclose(net["pore.volume"], raw["pore_voxels"] * cell)
    np.testing.assert_allclose(net["pore.volume"].sum(), np.count_nonzero(case["sdf"] > 0) * cell)
    np.testing.assert_array_equal(net["pore.pressure"], raw["pore_pressure"])
    # Flow sums are the same bits in every call.
    np.testing.assert_array_equal(net["pore.residual"], raw["pore_residual"])
    assert not any(k.endswith(("min", "max")) for k in net)  # every axis periodic
    assert "pore.boundary_flow" not in net


def test_throats_merge_the_patches_of_a_pair_and_image(case):
    net, raw = case["net"], case["raw"]
    conns, image = net["throat.conns"], net["throat.image"]
    assert conns.dtype == image.dtype == np.int64
    assert np.all(conns[:, 0] < conns[:, 1])
    keys = np.concatenate([conns, image], axis=1)
    assert len(np.unique(keys, axis=0)) == len(keys)
    patches = raw["throats"] - 1
    assert len(np.unique(patches, axis=0)) <= len(keys) <= len(patches)
    for name, raw_name in (("throat.flow", "throat_flow"),
                           ("throat.cross_sectional_area", "throat_area")):
        merged, rows = pair_sums(conns, net[name]), pair_sums(patches, raw[raw_name])
        assert merged.keys() == rows.keys()
        scale = np.abs(raw[raw_name]).max()
        np.testing.assert_allclose([merged[k] for k in rows], list(rows.values()),
                                   rtol=1e-12, atol=1e-12 * scale)
    diameter = pair_sums(conns, net["throat.inscribed_diameter"])
    assert all(d >= 0 for d in diameter.values())


def test_images_and_coordinates_give_the_pressure_drops(case):
    """dp = P_a - P_b - G.d with d from the wrapped coordinates and the images: the image
    of every throat is the one _pnm's pressure drop went through."""
    net = case["net"]
    a, b = net["throat.conns"].T
    d = porenet.throat_vectors(net, case["box"])
    pressure = net["pore.pressure"]
    expected = pressure[a] - pressure[b] - d @ np.array(GRAD_ZYX[::-1])
    np.testing.assert_allclose(net["throat.dp"], expected, rtol=1e-12, atol=1e-12)
    dp, q, g = net["throat.dp"], net["throat.flow"], net["throat.hydraulic_conductance"]
    np.testing.assert_array_equal(np.isnan(g), dp == 0)
    np.testing.assert_allclose(g[dp != 0] * dp[dp != 0], q[dp != 0], rtol=1e-12)


def test_geometry_alone_gives_the_same_network(case):
    """Without a flow field the throats are the contacts of the basins' pore voxels: those
    of a flow whose openness closes every face that touches the solid."""
    net = case["net"]
    geometry = porenet.extract_network(case["sdf"], case["spacing"], case["origin"],
                                       periodic_zyx=True)
    assert set(geometry) == {k for k in net if k not in (
        "pore.pressure", "pore.residual", "throat.flow", "throat.dp",
        "throat.hydraulic_conductance")}
    for key, values in geometry.items():
        np.testing.assert_allclose(values, net[key], rtol=1e-12, err_msg=key)


def test_a_simple_cubic_tiling_meets_each_neighbour_at_two_images():
    """2x2x2 cells of a simple cubic packing: every pore has one neighbour per axis, met
    once directly and once across the seam, so 24 throats of 12 pairs."""
    net = porenet.extract_network(sphere_packing("sc", 8, 0.4, cells=2), periodic_zyx=True)
    conns, image = net["throat.conns"], net["throat.image"]
    assert len(net["pore.coords"]) == 8 and len(conns) == 24
    pairs, count = np.unique(conns, axis=0, return_counts=True)
    assert len(pairs) == 12 and np.all(count == 2)
    np.testing.assert_array_equal(np.bincount(conns.ravel()), np.full(8, 6))
    for pair in pairs:
        both = image[(conns == pair).all(axis=1)]
        step = np.abs(both[0] - both[1])
        assert sorted(step.tolist()) == [0, 0, 1]
    d = porenet.throat_vectors(net, porenet.box_length_xyz((16, 16, 16)))
    np.testing.assert_allclose(np.sort(np.abs(d), axis=1), [[0, 0, 8]] * 24, atol=1e-5)


def test_non_periodic_axes():
    """x closed: box-face flags for x only, no images along x, centres not wrapped along
    x, and the box-face flows in x, y, z column order."""
    sdf = smooth_random_field((12, 14, 16), sigma=1.3, level=-0.3, seed=3)
    flags = (True, True, False)
    u, v, w = curl_field(sdf.shape, periodic_zyx=flags, seed=4)
    p = np.random.default_rng(5).standard_normal(sdf.shape)
    grad = (0.2, -0.1, 0.0)
    net = porenet.extract_network(sdf, periodic_zyx=flags,
                                  flow={"u": u, "v": v, "w": w, "p": p, "grad_p_zyx": grad})
    raw = _pnm.extract_network_flow(sdf, [0, 0, 0], [1, 1, 1], u, v, w, p, grad_p_zyx=grad,
                                    periodic_zyx=flags, with_geometry=True)
    assert {k for k in net if k.endswith(("min", "max"))} == {"pore.xmin", "pore.xmax"}
    np.testing.assert_array_equal(net["pore.xmin"], raw["pore_box_faces"][:, 4])
    np.testing.assert_array_equal(net["pore.xmax"], raw["pore_box_faces"][:, 5])
    assert net["pore.xmin"].any() and net["pore.xmax"].any()
    np.testing.assert_allclose(net["pore.boundary_flow"],
                               raw["pore_boundary_flow"][:, [4, 5, 2, 3, 0, 1]],
                               rtol=1e-12, atol=1e-12)
    assert np.all(net["throat.image"][:, 0] == 0)
    np.testing.assert_array_equal(net["pore.coords"][:, 0],
                                  np.array([q.x for q in raw["pores"]], np.float64))
    a, b = net["throat.conns"].T
    d = porenet.throat_vectors(net, porenet.box_length_xyz(sdf.shape))
    pressure = net["pore.pressure"]
    np.testing.assert_allclose(net["throat.dp"],
                               pressure[a] - pressure[b] - d @ np.array(grad[::-1]),
                               rtol=1e-12, atol=1e-12)


def test_no_pore_space_gives_an_empty_network():
    net = porenet.extract_network(np.full((4, 5, 6), -1.0))
    assert net["pore.coords"].shape == (0, 3)
    assert net["throat.conns"].shape == (0, 2) and net["throat.image"].shape == (0, 3)
    assert net["throat.cross_sectional_area"].shape == (0,)


@pytest.mark.parametrize("kwargs, error, match", [
    ({"flow": {"u": 0, "v": 0, "w": 0, "p": 0, "gradp": 0}}, ValueError, "unknown keys"),
    ({"flow": {"u": 0, "v": 0, "w": 0}}, ValueError, "p missing"),
    ({"periodic_zyx": (True, False)}, TypeError, "periodic_zyx"),
    ({"periodic_zyx": "xyz"}, TypeError, "periodic_zyx"),
])
def test_argument_errors(kwargs, error, match):
    with pytest.raises(error, match=match):
        porenet.extract_network(np.full((4, 4, 4), 2.0), **kwargs)


@pytest.mark.parametrize("shape", [(4,), (2, 3, 4, 5)])
def test_sdf_must_be_3d_or_2d(shape):
    with pytest.raises(ValueError, match="3-D"):
        porenet.extract_network(np.full(shape, 2.0))


def test_network_reproduces_the_field(case):
    """Solved with g = flow / dp under the field's own gradient, the periodic network gives
    the field's pore pressures (up to a constant), its throat flows, and its mean flux."""
    net, flow = case["net"], case["flow"]
    assert np.abs(net["pore.residual"]).max() < 1e-10 * np.abs(net["throat.flow"]).max()
    solution = porenet.solve_flow(net, case["box"], GRAD_ZYX[::-1])
    pressure = net["pore.pressure"]
    np.testing.assert_allclose(solution["pressure"], pressure - pressure.mean(), atol=1e-9)
    np.testing.assert_allclose(solution["flow"], net["throat.flow"],
                               atol=1e-9 * np.abs(net["throat.flow"]).max())
    field = np.array([flow["u"].mean(), flow["v"].mean(), flow["w"].mean()])
    assert np.all(np.abs(field) > 1e-3)
    np.testing.assert_allclose(solution["mean_velocity"], field, rtol=1e-9)
    if case["name"] == "random":
        # Over-split pore bodies: negative conductances are part of the reproduction.
        assert np.any(net["throat.hydraulic_conductance"] < 0)
