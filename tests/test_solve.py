"""porenet.solve_flow and porenet.permeability on networks with known answers, their
errors, and the network dict in OpenPNM: loaded as it is, with a clean health check."""

import doctest

import numpy as np
import pytest
import scipy.sparse
import scipy.sparse.csgraph

import porenet
import porenet.atomic
import porenet.io
import porenet.network
import porenet.progress
import porenet.solve
import porenet.volume
import porenet.stokes
from conftest import smooth_random_field, sphere_packing


def lattice(n, a, conductance=1.0):
    """A periodic simple cubic lattice of n^3 pores, spacing a, every throat to the +x, +y
    and +z neighbour, crossing the seam with an image where it wraps."""
    index = np.arange(n**3).reshape(n, n, n)  # (x, y, z)
    coords = (np.stack(np.meshgrid(*[np.arange(n)] * 3, indexing="ij"), -1).reshape(-1, 3)
              + 0.5) * a
    conns, image = [], []
    for axis in range(3):
        step = np.zeros(3, int)
        step[axis] = 1
        for cell in np.ndindex(n, n, n):
            other = tuple((np.array(cell) + step) % n)
            first, second = index[cell], index[other]
            # Across the seam, the copy of the neighbour reached going +axis is one box on.
            wrap = step if other[axis] == 0 else 0 * step
            if first > second:  # seen from the other end, the copy is one box back
                first, second, wrap = second, first, -wrap
            conns.append((first, second))
            image.append(wrap)
    return {"pore.coords": coords, "throat.conns": np.array(conns),
            "throat.image": np.array(image),
            "throat.hydraulic_conductance": np.full(len(conns), conductance)}


@pytest.mark.parametrize("n", [2, 3])
def test_permeability_of_a_lattice(n):
    """Throat conductance g, spacing a: every throat along x carries g*G*a through an area
    a^2, so K = g / a along each axis, whatever the number of pores per period (with two,
    every pair meets directly and across the seam)."""
    a, g = 0.5, 3.0
    net = lattice(n, a, g)
    k = porenet.permeability(net, [n * a] * 3)
    np.testing.assert_allclose(k, np.eye(3) * g / a, atol=1e-12)


def test_solve_flow_keeps_each_cluster_at_zero_mean():
    """Two lattices side by side with no throat between them: each is solved on its own,
    its pressure fixed to a zero mean."""
    one = lattice(2, 1.0, 2.0)
    joined = {k: np.concatenate([v, v + 8 if k == "throat.conns" else v])
              for k, v in one.items()}
    rng = np.random.default_rng(0)
    joined["throat.hydraulic_conductance"] = rng.uniform(0.5, 2.0, len(joined["throat.conns"]))
    out = porenet.solve_flow(joined, [2.0] * 3, [0.3, -0.2, 0.1])
    np.testing.assert_allclose([out["pressure"][:8].mean(), out["pressure"][8:].mean()], 0,
                               atol=1e-14)
    # Mass balance at every pore.
    balance = np.zeros(16)
    np.add.at(balance, joined["throat.conns"][:, 0], out["flow"])
    np.add.at(balance, joined["throat.conns"][:, 1], -out["flow"])
    np.testing.assert_allclose(balance, 0, atol=1e-12)


@pytest.mark.parametrize("conductance, box, grad, match", [
    ([1.0, np.nan, 1.0], [1.0] * 3, [1.0, 0, 0], "not finite at 1 throats"),
    ([1.0, 1.0], [1.0] * 3, [1.0, 0, 0], "2 values for 3 throats"),
    # A zero or non-finite box gave NaN velocities (a division by its volume).
    ([1.0] * 3, [1.0, 0.0, 1.0], [1.0, 0, 0], "box_length_xyz must be finite and positive"),
    ([1.0] * 3, [1.0, np.inf, 1.0], [1.0, 0, 0], "box_length_xyz must be finite and positive"),
    ([1.0] * 3, [1.0, 1.0, -2.0], [1.0, 0, 0], "box_length_xyz must be finite and positive"),
    ([1.0] * 3, [1.0] * 3, [np.nan, 0, 0], "grad_p_xyz must be finite"),
])
def test_solve_flow_refuses_bad_arguments(conductance, box, grad, match):
    net = {"pore.coords": np.zeros((3, 3)), "throat.conns": np.array([[0, 1], [1, 2], [0, 2]]),
           "throat.image": np.zeros((3, 3), int)}
    with pytest.raises(ValueError, match=match):
        porenet.solve_flow(net, box, grad, conductance=conductance)


@pytest.mark.parametrize("module", [porenet.solve, porenet.network, porenet.io,
                                    porenet.volume, porenet.progress, porenet.atomic,
                                    porenet.stokes],
                         ids=lambda m: m.__name__)
def test_examples_in_docstrings_run(module):
    result = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0 and result.failed == 0


# ---------------------------------------------------------------------------------------
# OpenPNM


def openpnm_network(net):
    op = pytest.importorskip("openpnm")
    pn = op.network.Network(coords=net["pore.coords"], conns=net["throat.conns"])
    pn.update(net)
    return op, pn


NETWORKS = {
    "fcc-2x2x2": lambda: sphere_packing("fcc", 12, 0.35, cells=2),
    "sc-2x2x2": lambda: sphere_packing("sc", 8, 0.4, cells=2),
    "random": lambda: smooth_random_field((20, 20, 20), sigma=1.3, level=0.3),
}


@pytest.mark.parametrize("name", list(NETWORKS))
def test_openpnm_loads_the_dict_and_checks_its_health(name):
    """OpenPNM takes the dict as it is. Its health check finds no headless, looped or
    bidirectional throat. It reports as duplicates the second and later throats of a pair
    that meets at several periodic images, since it compares conns only (none on the
    2x2x2 face-centred cubic tiling, one per pair on the simple cubic one), as isolated the
    pores without throats and as disconnected the pores outside the largest cluster: on
    the packings nothing at all."""
    net = porenet.extract_network(NETWORKS[name](), periodic_zyx=True)
    op = pytest.importorskip("openpnm")
    pn = op.network.Network(coords=net["pore.coords"], conns=net["throat.conns"])
    pn.update(net)
    assert pn.Np == len(net["pore.coords"]) and pn.Nt == len(net["throat.conns"])
    np.testing.assert_array_equal(pn["throat.image"], net["throat.image"])

    health = op.utils.check_network_health(pn)
    for key in ("headless_throats", "looped_throats", "bidirectional_throats"):
        assert health[key] == []
    conns = net["throat.conns"]
    _, first = np.unique(conns, axis=0, return_index=True)
    assert health["duplicate_throats"] == sorted(set(range(len(conns))) - set(first.tolist()))
    pores = len(net["pore.coords"])
    assert health["isolated_pores"] == np.flatnonzero(
        np.bincount(conns.ravel(), minlength=pores) == 0).tolist()
    graph = scipy.sparse.coo_matrix((np.ones(len(conns)), tuple(conns.T)), (pores, pores))
    _, cluster = scipy.sparse.csgraph.connected_components(graph, directed=False)
    largest = np.argmax(np.bincount(cluster))
    assert health["disconnected_pores"] == np.flatnonzero(cluster != largest).tolist()
    if name == "fcc-2x2x2":
        assert all(found == [] for found in health.values()), health
    if name == "sc-2x2x2":
        assert len(health["duplicate_throats"]) == 12


@pytest.mark.parametrize("kwargs, match", [
    ({}, "give grad_p_xyz"),
    ({"grad_p_xyz": [1.0, 0, 0], "axis": "x"}, "give grad_p_xyz"),
    ({"axis": "w"}, "axis must be"),
    ({"axis": "x", "boundary_conductance": np.full((3, 6), np.nan)}, "not finite at 3 pores"),
])
def test_solve_flow_refuses_bad_driving(kwargs, match):
    net = {"pore.coords": np.zeros((3, 3)), "throat.conns": np.array([[0, 1], [1, 2]]),
           "throat.image": np.zeros((2, 3), int), "throat.hydraulic_conductance": np.ones(2)}
    with pytest.raises(ValueError, match=match):
        porenet.solve_flow(net, [1.0] * 3, **kwargs)


def test_solve_flow_between_reservoirs_in_series():
    """Three pores in a row, the first joined to the inlet and the last to the outlet:
    the series of all five conductances carries the flow, and a cluster that reaches no
    reservoir gets zero mean pressure and no flow."""
    net = {"pore.coords": np.array([[0.5, 0, 0], [1.5, 0, 0], [2.5, 0, 0], [1.0, 1, 0],
                                    [2.0, 1, 0]]),
           "throat.conns": np.array([[0, 1], [1, 2], [3, 4]]),
           "throat.image": np.zeros((3, 3), int),
           "throat.hydraulic_conductance": np.array([1.0, 2.0, 5.0])}
    boundary = np.zeros((5, 6))
    boundary[0, 0], boundary[2, 1] = 4.0, 4.0
    out = porenet.solve_flow(net, [3.0, 2.0, 1.0], axis="x", inlet_pressure=3.0,
                             outlet_pressure=1.0, boundary_conductance=boundary)
    series = 1.0 / (1 / 4 + 1 / 1 + 1 / 2 + 1 / 4)
    assert out["flow_rate"] == pytest.approx(2.0 * series)
    np.testing.assert_allclose(out["flow"], [2.0 * series, 2.0 * series, 0.0])
    np.testing.assert_allclose(out["boundary_flow"][[0, 2], [0, 1]], [-2.0 * series, 2.0 * series])
    np.testing.assert_allclose(out["pressure"][3:], 0.0, atol=1e-12)
    np.testing.assert_allclose(out["mean_velocity"], [2.0 * series * 3.0 / 6.0, 0, 0])
    k = porenet.permeability(net, [3.0, 2.0, 1.0], axis="x", boundary_conductance=boundary)
    assert k == pytest.approx(series * 3.0 / 2.0)
