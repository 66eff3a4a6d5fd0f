"""The conduit size factors of the network: the channel law and the throat part on shapes
with known answers (a round tube between two spherical cavities, Hagen-Poiseuille and
Sampson's orifice; a slit, W^3 / 12 per unit depth), every entry finite and >= 0 on random
media, periodic or not and with merged bodies, and OpenPNM's generic conductance models
taking them as they are."""

import numpy as np
import pytest

import porenet
from conftest import smooth_random_field
from porenet import conduits

F32 = np.float32


def tube_between_spheres(a, radius=10.0, length=30.0, pad=2):
    """Two spherical cavities of `radius` joined by a round tube of radius about `a` and
    `length` (between the points where it meets the spheres) along x, as an exact SDF. The
    tube narrows by 1 % of a cell per cell towards its middle, which puts the throat there
    and changes its conductance by less than 1 %."""
    mouth = np.sqrt(radius**2 - a**2)
    c1 = pad + radius
    c2 = c1 + 2 * mouth + length
    nx = int(np.ceil(c2 + radius + pad))
    n = int(2 * (radius + pad))
    z, y, x = np.indices((n, n, nx)) + 0.5
    rho = np.hypot(y - n / 2, z - n / 2)
    spheres = np.maximum(radius - np.hypot(x - c1, rho), radius - np.hypot(x - c2, rho))
    tube = np.minimum(a + 0.01 * np.abs(x - (c1 + c2) / 2) - rho,
                      np.minimum(x - c1, c2 - x))
    return np.maximum(spheres, tube).astype(F32)


def slit_between_chambers(width, depth, height=16.0, chamber=16.0, length=24.0):
    """Two chambers joined by a slit `width` high (z) across the whole depth (y, periodic)
    and `length` long (x), narrowing towards its middle as the tube does; the chambers are
    a little higher at y = 0, which pins one pore in each."""
    nx, nz = int(2 * chamber + length), int(height + 4)
    z, y, x = np.indices((nz, depth, nx)) + 0.5
    across = np.abs(z - nz / 2)
    top = height / 2 + 0.5 * np.cos(2 * np.pi * y / depth) - across
    chambers = np.maximum(np.minimum(top, chamber - x), np.minimum(top, x - (nx - chamber)))
    slit = (width + 0.01 * np.abs(x - nx / 2)) / 2 - across
    return np.maximum(chambers, slit).astype(F32)


@pytest.mark.parametrize("a", [3.0, 4.0])
def test_round_tube_between_spheres(a, monkeypatch):
    """The channel law gives Hagen-Poiseuille, and the throat part (without the grid's
    widening) Sampson's orifice in series with it, the resistance of a tube between two
    reservoirs, 3 / a^3 + 8 L / (pi a^4)."""
    net = porenet.extract_network(tube_between_spheres(a))
    assert net["throat.conns"].tolist() == [[0, 1]]
    c = conduits._conduit(net, 1.0)
    assert conduits.channel_conductance(c)[0] == pytest.approx(np.pi * a**4 / 8, rel=0.05)
    monkeypatch.setattr(conduits, "DELTA", 0.0)
    hydraulic, _ = conduits.size_factors(net, 1.0)
    exact = 1.0 / (3.0 / a**3 + 8.0 * 30.0 / (np.pi * a**4))
    assert hydraulic[0, 1] == pytest.approx(exact, rel=0.06)
    # The grid's widening of every distance to the wall makes the tube more conductive.
    assert net["throat.hydraulic_size_factors"][0, 1] > hydraulic[0, 1]


@pytest.mark.parametrize("width", [4.0, 6.0, 8.0])
def test_slit(width):
    """A slit's section gives W^3 / 12 per unit depth, and a slit much deeper than wide
    (shape factor near 0) keeps it in the channel law. Its throats (the pair meets inside
    the box and across the periodic seam) add up to the whole depth."""
    depth = 96
    sdf = slit_between_chambers(width, depth)
    net = porenet.extract_network(sdf, periodic_zyx=(False, True, False))
    assert len(net["pore.coords"]) == 2 and (net["throat.conns"] == [0, 1]).all()
    assert net["throat.projected_area"].sum(axis=0) == pytest.approx([width * depth, 0, 0])
    # W^3 / 12 by the midpoint rule over the cells across the slit: W / 12 less.
    slit = (width**3 - width) / 12 * depth
    c = conduits._conduit(net, 1.0)
    assert c["j2"].sum() == pytest.approx(slit, rel=0.01)
    assert conduits.channel_conductance(c).sum() == pytest.approx(slit, rel=0.08)


@pytest.mark.parametrize("periodic, merge_ratio", [
    (False, None), (True, None), ((True, False, True), None), (False, 0.5), (True, 0.5)])
def test_size_factors_are_finite_and_not_negative(periodic, merge_ratio):
    sdf = smooth_random_field((28, 24, 26), sigma=1.6, seed=5, level=-0.2)
    net = porenet.extract_network(sdf, periodic_zyx=periodic, merge_ratio=merge_ratio)
    throats = len(net["throat.conns"])
    assert throats > 20
    for key in ("throat.hydraulic_size_factors", "throat.diffusive_size_factors"):
        s = net[key]
        assert s.shape == (throats, 3) and s.dtype == np.float64
        assert np.isfinite(s).all() and (s >= 0).all(), key
        # Every throat of the geometry has faces in the pore space, so every part conducts.
        assert (s > 0).all(), key
    assert net["throat.projected_area"].sum(axis=1) == pytest.approx(
        net["throat.cross_sectional_area"])


def test_size_factors_on_a_binary_image_and_a_flat_slab():
    image = smooth_random_field((30, 30, 30), sigma=2.0, seed=8, level=-0.1) > 0
    flat = image[12]
    for net in (porenet.extract_network(image), porenet.extract_network(flat)):
        for key in ("throat.hydraulic_size_factors", "throat.diffusive_size_factors"):
            s = net[key]
            assert s.shape == (len(net["throat.conns"]), 3)
            assert np.isfinite(s).all() and (s >= 0).all()


def test_openpnm_generic_models_take_the_size_factors_as_they_are():
    op = pytest.importorskip("openpnm")
    image = smooth_random_field((30, 30, 30), sigma=2.0, seed=8, level=-0.1) > 0
    net = porenet.extract_network(image)
    op.Workspace().clear()
    pn = op.network.Network(coords=net["pore.coords"], conns=net["throat.conns"])
    pn.update({k: v for k, v in net.items() if k not in ("pore.coords", "throat.conns")})
    phase = op.phase.Phase(network=pn)
    phase["pore.viscosity"] = 2.0
    phase["pore.diffusivity"] = 3.0
    phase.add_model(propname="throat.hydraulic_conductance",
                    model=op.models.physics.hydraulic_conductance.generic_hydraulic)
    phase.add_model(propname="throat.diffusive_conductance",
                    model=op.models.physics.diffusive_conductance.generic_diffusive)
    for kind, factor in (("hydraulic", 1 / 2.0), ("diffusive", 3.0)):
        s = net[f"throat.{kind}_size_factors"]
        expected = factor / (1 / s[:, 0] + 1 / s[:, 1] + 1 / s[:, 2])
        np.testing.assert_allclose(phase[f"throat.{kind}_conductance"], expected, rtol=1e-12)
    # And a user's flow solve between the x faces runs on them.
    health = op.utils.check_network_health(pn)
    op.topotools.trim(network=pn, pores=health["disconnected_pores"])
    flow = op.algorithms.StokesFlow(network=pn, phase=phase)
    flow.set_value_BC(pores=pn.pores("xmin"), values=1.0)
    flow.set_value_BC(pores=pn.pores("xmax"), values=0.0)
    flow.run()
    assert float(flow.rate(pores=pn.pores("xmin"))[0]) > 0
