"""porenet.solve_stokes against flows with known answers (plane Poiseuille, the square-duct
series, Hagen-Poiseuille, Zick & Homsy's simple cubic array, Hasimoto's dilute limit of
the body- and face-centred ones), its order of convergence, its boundary treatment, its
independence of the thread count, and the networks made from its fields."""

import json

import numpy as np
import pytest

import _pnm
import porenet
from conftest import outputs_with_one_and_two_threads, periodic_spheres_sdf
from stokes_reference import (CUBIC_ARRAYS, dilute_drag, point_force_lattice_sum,
                              stokes_system)


def duct_series(side):
    """Flow rate through a square duct of the given side under a unit pressure gradient
    and unit viscosity: the classical Fourier series (for instance White, Viscous Fluid
    Flow, eq. 3-48, with a = b = side / 2)."""
    i = np.arange(1, 400, 2)
    tail = (np.tanh(i * np.pi / 2) / i**5).sum()
    return side**4 / 12.0 * (1.0 - 192.0 / np.pi**5 * tail)


@pytest.mark.parametrize("walls", ["solid voxels", "box walls"])
@pytest.mark.parametrize("spacing", [1.0, 0.25])
def test_plane_poiseuille(walls, spacing):
    """A slit of W = 16 voxels: k = W^2 / 12 times the porosity. The MAC grid with walls
    on voxel faces gives (W^2 + 2) / 12 exactly, 0.8 % above, whether the walls are solid
    voxels in a periodic box or the box faces of a non-periodic axis."""
    width = 16
    if walls == "solid voxels":
        image = np.zeros((width + 2, 3, 5), bool)
        image[1:-1] = True
        periodic = True
    else:
        image = np.ones((width, 3, 5), bool)
        periodic = (False, True, True)
    flow = porenet.solve_stokes(image, "x", periodic_zyx=periodic, spacing_zyx=spacing)
    porosity = image.mean()
    exact = (width * spacing) ** 2 / 12.0 * porosity
    assert flow["converged"]
    assert flow["permeability"] == pytest.approx(exact, rel=0.015)
    assert flow["permeability"] == pytest.approx(exact * (width**2 + 2) / width**2, rel=1e-6)


def duct(side, pad=1):
    image = np.zeros((side + 2 * pad, side + 2 * pad, 4), bool)
    image[pad:pad + side, pad:pad + side] = True
    return image


def test_square_duct_against_the_series():
    """24 cells across, periodic along its axis: within 1 % of the series."""
    side = 24
    image = duct(side)
    flow = porenet.solve_stokes(image, "x", periodic_zyx=True)
    rate = flow["u"][:, :, 0].sum()  # unit spacing: the face area is 1
    assert rate == pytest.approx(duct_series(side), rel=0.01)
    # The permeability is the mean superficial velocity under the unit gradient.
    assert flow["permeability"] == pytest.approx(rate / image[:, :, 0].size, rel=1e-9)


def test_square_duct_converges_at_second_order():
    """The error against the series falls by about 4 for every halving of the cells (and the
    solve reaches its tolerance at every size: at 48 cells a single kept GCR direction once
    stalled at a residual of 0.5)."""
    errors = []
    for side in (6, 12, 24, 48):
        flow = porenet.solve_stokes(duct(side), "x", periodic_zyx=True, tolerance=1e-10)
        assert flow["converged"], side
        errors.append(abs(flow["u"][:, :, 0].sum() / duct_series(side) - 1.0))
    orders = np.log2(np.array(errors[:-1]) / np.array(errors[1:]))
    assert np.all(orders > 1.8), (errors, orders)


def test_hagen_poiseuille_in_a_tube_driven_through_its_ends():
    """A circular tube of radius 12 voxels along x, x not periodic: the inlet and outlet
    faces carry the pressure drop. Hagen-Poiseuille at the radius of the voxelised cross
    section (same area), within 5 %."""
    radius, length, n = 12.0, 10, 28
    y, z = np.meshgrid(np.arange(n) - (n - 1) / 2, np.arange(n) - (n - 1) / 2, indexing="xy")
    disc = y**2 + z**2 < radius**2
    image = np.broadcast_to(disc[:, :, None], (n, n, length)).copy()
    flow = porenet.solve_stokes(image, grad_p_zyx=(0.0, 0.0, -0.5), periodic_zyx=False)
    assert flow["converged"]
    assert flow["u"].shape == (n, n, length + 1)
    assert flow["grad_p_zyx"] == (0.0, 0.0, 0.0)
    assert (flow["inlet_pressure"], flow["outlet_pressure"]) == (0.5 * length, 0.0)
    r_eq = np.sqrt(disc.sum() / np.pi)
    expected = np.pi * r_eq**4 * 0.5 / 8.0
    rates = flow["u"].sum(axis=(0, 1))  # through every face layer, box faces included
    np.testing.assert_allclose(rates, rates.mean(), rtol=1e-6)
    assert rates.mean() == pytest.approx(expected, rel=0.05)
    # The pressure falls linearly from the inlet to the outlet: fully developed flow.
    centre = flow["p"][n // 2, n // 2]
    np.testing.assert_allclose(centre, 0.5 * (length - 0.5 - np.arange(length)), atol=1e-6)


def sangani_acrivos_sc(c):
    """Dimensionless drag of a simple cubic array of spheres at solid fraction c, the
    dilute series of Sangani & Acrivos (1982), eq. 4.5 with their simple cubic
    coefficients; it agrees with Zick & Homsy's table to 0.1 % at c = 0.125."""
    x = c ** (1.0 / 3.0)
    return 1.0 / (1.0 - 1.7601 * x + c - 1.5593 * c**2 + 3.9799 * c ** (8.0 / 3.0)
                  - 3.0734 * c ** (10.0 / 3.0))


# Zick & Homsy (1982), J. Fluid Mech. 115, 13-26, table 2, simple cubic: solid fraction,
# dimensionless drag K = F / (6 pi mu a U), U the superficial velocity.
ZICK_HOMSY_SC = [(0.125, 4.292), (0.216, 7.442)]


def array_drag(lattice, c, n):
    """The dimensionless drag K of a cubic array of spheres at solid fraction c, in a
    periodic cubic cell of n voxels, driven along x. A voxelised sphere's volume is not the
    sphere's: K is taken at the solid fraction c_vox the voxels have, with a the radius of
    the sphere of that volume. Force balance on the cell: K = 2 a^2 / (9 c_vox k).
    Returns K, c_vox and the solve's result."""
    centres = CUBIC_ARRAYS[lattice][0]
    radius = (3.0 * c / (4.0 * np.pi * len(centres))) ** (1.0 / 3.0) * n
    image = periodic_spheres_sdf((n, n, n), centres, radius) > 0
    c_vox = 1.0 - image.mean()
    a = (3.0 * c_vox / (4.0 * np.pi * len(centres))) ** (1.0 / 3.0) * n
    flow = porenet.solve_stokes(image, "x", periodic_zyx=True)
    assert abs(c_vox / c - 1.0) < 0.02
    return 2.0 * a**2 / (9.0 * c_vox * flow["permeability"]), c_vox, flow


def zick_homsy_sc(c, c_vox):
    """Zick & Homsy's simple cubic drag at the tabulated solid fraction c, moved to c_vox
    along the dilute series."""
    return dict(ZICK_HOMSY_SC)[c] * sangani_acrivos_sc(c_vox) / sangani_acrivos_sc(c)


@pytest.mark.parametrize("c", [c for c, _ in ZICK_HOMSY_SC])
def test_simple_cubic_array_against_zick_and_homsy(c):
    """One sphere in a periodic cube of 32 voxels. The staircase of voxel faces drags more
    than the smooth sphere, an error that falls about as 1 / resolution: at c = 0.125 it is
    3.6 % with 32 voxels per cell edge, 2.6 % with 48 and 2.1 % with 64
    (bench/bench_stokes.py), so 32 voxels are held to 4 %."""
    k_drag, c_vox, flow = array_drag("sc", c, 32)
    assert flow["converged"]
    reference = zick_homsy_sc(c, c_vox)
    assert k_drag == pytest.approx(reference, rel=0.04)
    assert k_drag > reference


def test_simple_cubic_array_at_80_voxels_converges_within_two_percent():
    """At 80 and 96 voxels per cell and c = 0.125 the iteration used to stall at a
    relative residual of about 0.04: a step whose image is nearly orthogonal to the
    residual left it in place, and the next V-cycle repeated the direction."""
    k_drag, c_vox, flow = array_drag("sc", 0.125, 80)
    assert flow["converged"] and flow["residual"] <= 1e-8
    assert flow["iterations"] < 100
    assert k_drag == pytest.approx(zick_homsy_sc(0.125, c_vox), rel=0.02)


def test_dilute_series_matches_the_table():
    assert sangani_acrivos_sc(0.125) == pytest.approx(4.292, rel=0.002)
    # Hasimoto's constant for the simple cubic array, from the Ewald sum that also gives
    # the body- and face-centred ones, and his dilute limit against the table at c = 0.027.
    assert point_force_lattice_sum("sc") == pytest.approx(1.7601, abs=1e-4)
    assert dilute_drag("sc", 0.027) == pytest.approx(2.008, rel=0.003)


@pytest.mark.parametrize("lattice", ["bcc", "fcc"])
def test_centred_cubic_arrays_against_the_dilute_limit(lattice):
    """Body- and face-centred cubic arrays at solid fraction 0.027, where Hasimoto's dilute
    limit holds to about 0.3 % (tests/stokes_reference.py), in a periodic cubic cell of 48
    voxels: spheres of radius 7.1 and 5.6 voxels. As for the simple cubic array the voxel
    staircase drags more than the spheres, by 3.8 % and 3.1 % here and 3.0 % with 64 voxels
    per cell (bench/bench_stokes.py), so 48 voxels are held to 5 %."""
    k_drag, c_vox, flow = array_drag(lattice, 0.027, 48)
    assert flow["converged"]
    reference = dilute_drag(lattice, c_vox)
    assert k_drag == pytest.approx(reference, rel=0.05)
    assert k_drag > reference


@pytest.mark.parametrize("spacing", [(1.0, 1.0, 1.0), (1.0, 0.5, 2.0)])
def test_field_solves_the_reference_discretisation(spacing):
    """The module's field satisfies the equations of the SciPy assembly written from the
    discretisation's description, with a gradient along all three axes and anisotropic
    voxels (two overlapping spheres, so that faces closed by one solid cell occur)."""
    grad = (0.2, -0.5, 1.0)
    sdf = periodic_spheres_sdf((10, 12, 14), [(0.3, 0.4, 0.5), (0.7, 0.9, 0.1)], 3.5, spacing)
    pore = sdf > 0
    flow = porenet.solve_stokes(pore, grad_p_zyx=grad, spacing_zyx=spacing, periodic_zyx=True,
                                tolerance=1e-12)
    K, b, faces, cells = stokes_system(pore, spacing, grad)
    x = np.concatenate([flow["u"][faces[0]], flow["v"][faces[1]], flow["w"][faces[2]],
                        flow["p"][cells]])
    assert np.linalg.norm(K @ x - b) <= 1e-9 * np.linalg.norm(b)
    for vel, f in zip((flow["u"], flow["v"], flow["w"]), faces):
        assert not vel[~f].any()


def test_gradient_direction_and_viscosity_scale_the_field():
    """The field is linear in the gradient and inversely proportional to the viscosity;
    the permeability is neither."""
    image = duct(6)
    one = porenet.solve_stokes(image, "x", periodic_zyx=True)
    other = porenet.solve_stokes(image, grad_p_zyx=(0.0, 0.0, 3.0), viscosity=2.0,
                                 periodic_zyx=True)
    np.testing.assert_allclose(other["u"], -1.5 * one["u"], rtol=1e-7, atol=1e-12)
    assert other["permeability"] == pytest.approx(one["permeability"], rel=1e-7)
    assert other["grad_p_zyx"] == (0.0, 0.0, 3.0)


def test_field_is_divergence_free_and_closed_faces_carry_nothing():
    sdf = periodic_spheres_sdf((20, 20, 20), [(0.3, 0.4, 0.5), (0.8, 0.1, 0.2)], 5.0)
    flow = porenet.solve_stokes(sdf, "y", periodic_zyx=True, tolerance=1e-10)
    u, v, w = flow["u"], flow["v"], flow["w"]
    div = (np.roll(u, -1, 2) - u) + (np.roll(v, -1, 1) - v) + (np.roll(w, -1, 0) - w)
    assert np.abs(div).max() < 1e-8 * np.abs(v).max()
    for vel, key in ((u, "ox"), (v, "oy"), (w, "oz")):
        assert np.all(vel[flow[key] == 0] == 0)
    assert flow["p"][sdf > 0].mean() == pytest.approx(0.0, abs=1e-9)


def test_results_do_not_depend_on_the_thread_count(tmp_path):
    code = f"""
        import numpy as np, porenet
        from conftest import periodic_spheres_sdf
        sdf = periodic_spheres_sdf((24, 20, 22), [(0.3, 0.4, 0.5), (0.8, 0.1, 0.2)], 5.5)
        flow = porenet.solve_stokes(sdf, "z", periodic_zyx=(False, True, True))
        import os
        np.savez(os.path.join({str(tmp_path)!r}, "out%s.npz" % os.environ["OMP_NUM_THREADS"]),
                 u=flow["u"], v=flow["v"], w=flow["w"], p=flow["p"],
                 k=flow["permeability"], it=flow["iterations"])
    """
    one, two = outputs_with_one_and_two_threads(code, str(tmp_path))
    for key in one.files:
        np.testing.assert_array_equal(one[key], two[key], err_msg=key)


@pytest.mark.parametrize("kwargs, error, match", [
    ({}, ValueError, "either axis"),
    ({"axis": "x", "grad_p_zyx": (0, 0, 1)}, ValueError, "either axis"),
    ({"axis": "w"}, ValueError, "axis must be"),
    ({"grad_p_zyx": (0, 0, 0)}, ValueError, "zero"),
    ({"grad_p_zyx": (1.0, 0, 1.0)}, ValueError, "only nonzero component"),
    ({"axis": "x", "viscosity": 0.0}, ValueError, "viscosity"),
    ({"axis": "x", "spacing_zyx": (1, 0, 1)}, ValueError, "spacing"),
    ({"axis": "x", "periodic_zyx": (True, False)}, TypeError, "periodic"),
    ({"axis": "x", "progress": 3}, TypeError, "progress"),
    ({"axis": "x", "periodic_zyx": True}, ValueError, "no solid voxel"),
    ({"axis": "x", "periodic_zyx": (True, True, False)}, ValueError, "no solid voxel"),
])
def test_bad_arguments_are_refused(kwargs, error, match):
    with pytest.raises(error, match=match):
        porenet.solve_stokes(np.ones((4, 4, 4), bool), **kwargs)


@pytest.mark.parametrize("image, match", [
    (np.ones((4, 4), bool), "3-D"),
    (np.ones((4, 4, 4), np.float32), "binary image"),
    (np.arange(64).reshape(4, 4, 4), "pore_values"),
    (np.ones((4, 4, 4), complex), "bools, integers or floats"),
    (np.ones((0, 4, 4), bool), "empty"),
])
def test_images_are_checked_as_extract_network_checks_them(image, match):
    with pytest.raises((ValueError, TypeError), match=match):
        porenet.solve_stokes(image, "x")


def test_every_form_of_the_same_pore_space_gives_the_same_flow():
    """A bool image (read in place, C or Fortran order), an integer one, a labelled one with
    pore_values, an SDF, one spacing for all axes or three: one field."""
    from conftest import periodic_spheres_sdf
    sdf = periodic_spheres_sdf((10, 12, 14), [(0.3, 0.4, 0.5)], 3.5)
    pore = sdf > 0
    labels = np.where(pore, 3, 7).astype(np.int16)
    labels[np.unravel_index(np.argmin(sdf), sdf.shape)] = 5  # a third value, in the solid
    forms = [(pore, {}), (np.asfortranarray(pore), {}), (pore.astype(np.uint8) * 9, {}),
             (labels, {"pore_values": [3]}), (sdf, {}), (pore, {"spacing_zyx": (1, 1, 1)})]
    expected = porenet.solve_stokes(pore, "y", periodic_zyx=True, spacing_zyx=1.0)
    for image, kwargs in forms:
        flow = porenet.solve_stokes(image, "y", periodic_zyx=True, **kwargs)
        for key in ("u", "v", "w", "p"):
            np.testing.assert_array_equal(flow[key], expected[key], err_msg=key)


def test_progress_is_reported_and_its_exception_stops_the_solve():
    image = duct(12)
    seen = []
    porenet.solve_stokes(image, "x", periodic_zyx=True,
                         progress=lambda stage, fraction: seen.append((stage, fraction)))
    assert seen[0] == ("Stokes flow", 0.0) and seen[-1] == ("Stokes flow", 1.0)
    fractions = [f for _, f in seen]
    assert fractions == sorted(fractions)

    class Stop(Exception):
        pass

    def stop(stage, fraction):
        if fraction > 0.0:
            raise Stop

    with pytest.raises(Stop):
        porenet.solve_stokes(image, "x", periodic_zyx=True, progress=stop)


def test_a_bar_shows_the_iteration_and_the_residual():
    pytest.importorskip("tqdm")
    import io
    from porenet.progress import Progress
    stream = io.StringIO()
    with Progress("bar", stream=stream) as report:
        flow = porenet.solve_stokes(duct(12), "x", periodic_zyx=True, progress=report)
    text = stream.getvalue()
    assert f"100%|##########| iteration {flow['iterations']}, residual " in text
    assert (f"porenet: Stokes flow: {flow['iterations']} iterations, residual "
            f"{flow['residual']:.1e}") in text


def test_ctrl_c_stops_the_solve_and_the_module_keeps_working(python_with_threads):
    out = python_with_threads("""
        import json, os, signal, threading, time
        import numpy as np, porenet
        from conftest import sphere_packing
        sdf = sphere_packing("fcc", 24, 0.33, cells=2)
        sent = []
        timer = threading.Timer(1.0, lambda: (sent.append(time.monotonic()),
                                              os.kill(os.getpid(), signal.SIGINT)))
        timer.start()
        try:
            porenet.solve_stokes(sdf, "x", periodic_zyx=True, tolerance=1e-300,
                                 max_iterations=100000)
            print(json.dumps({"interrupted": False}))
        except KeyboardInterrupt:
            latency = time.monotonic() - sent[0]
            flow = porenet.solve_stokes(np.ones((6, 4, 4), bool), "x",
                                        periodic_zyx=(False, True, True))
            print(json.dumps({"interrupted": True, "latency": latency,
                              "after": flow["converged"]}))
    """, threads=2)
    report = json.loads(out.strip().splitlines()[-1])
    assert report["interrupted"] and report["after"]
    assert report["latency"] < 10  # generous for a loaded machine


def test_unconverged_solve_warns():
    with pytest.warns(RuntimeWarning, match="stopped after 2 iterations"):
        flow = porenet.solve_stokes(duct(8), "x", periodic_zyx=True, max_iterations=2)
    assert not flow["converged"] and flow["iterations"] == 2


def test_solid_image_gives_zero_flow():
    flow = porenet.solve_stokes(np.zeros((4, 5, 6), bool), "x", periodic_zyx=True)
    assert flow["permeability"] == 0.0 and not flow["u"].any()


# ---------------------------------------------------------------------------------------
# Networks from the field


def test_periodic_network_reproduces_the_field_permeability():
    """A periodic packing: the network with the field's conductances gives back the field's
    permeability, to the solver's tolerance."""
    from conftest import sphere_packing
    sdf = sphere_packing("fcc", 24, 0.33)
    flow = porenet.solve_stokes(sdf, "x", periodic_zyx=True, tolerance=1e-11)
    net = porenet.extract_network(sdf, flow=flow, periodic_zyx=True)
    box = porenet.box_length_xyz(sdf.shape)
    k = porenet.permeability(net, box, conductance=np.nan_to_num(net["throat.hydraulic_conductance"]))
    assert k[0, 0] == pytest.approx(flow["permeability"], rel=1e-9)


def test_scan_network_reproduces_the_field_through_its_box_faces():
    """A scan, not periodic: the network with the field's throat and boundary conductances,
    solved between the field's inlet and outlet pressures, gives back the field's flow
    through every box-face pore and its permeability."""
    from conftest import smooth_random_field
    image = smooth_random_field((20, 22, 24), sigma=2.0, seed=3, level=-0.4) > 0
    flow = porenet.solve_stokes(image, "x", periodic_zyx=False, tolerance=1e-11)
    sdf = _pnm.sdf_from_image(image, periodic_zyx=False)
    net = porenet.extract_network(sdf, flow=flow, periodic_zyx=False)
    box = porenet.box_length_xyz(sdf.shape)
    g = np.nan_to_num(net["throat.hydraulic_conductance"])
    g_b = np.nan_to_num(net["pore.boundary_conductance"])
    out = porenet.solve_flow(net, box, conductance=g, axis="x", boundary_conductance=g_b,
                             inlet_pressure=flow["inlet_pressure"],
                             outlet_pressure=flow["outlet_pressure"])
    scale = np.abs(net["pore.boundary_flow"]).max()
    np.testing.assert_allclose(out["boundary_flow"][:, :2], net["pore.boundary_flow"][:, :2],
                               rtol=0, atol=1e-9 * scale)
    rate = flow["u"][:, :, 0].sum()
    assert out["flow_rate"] == pytest.approx(rate, rel=1e-9)
    k = porenet.permeability(net, box, conductance=g, axis="x", boundary_conductance=g_b)
    assert k == pytest.approx(flow["permeability"], rel=1e-9)
    # Only the inlet and outlet pores meet a reservoir.
    assert np.all(net["pore.boundary_conductance"][:, 2:] == 0)
    assert np.all((g_b[:, 0] != 0) <= net["pore.xmin"])
