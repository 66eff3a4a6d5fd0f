"""The geometric keys of porenet's network and the merging of basins into pore bodies:
analytic shapes (spheres, two spherical cavities joined by a round hole) from an exact SDF
and from a binary image; centroids and throat centres across periodic seams; OpenPNM's
geometry models on the dict as loaded; merged networks whose flows, areas and volumes add
up and whose conductances still reproduce the field; thread-count independence."""

import os

import numpy as np
import pytest

import _pnm
import porenet
from conftest import outputs_with_one_and_two_threads, smooth_random_field, sphere_packing
from flow_fields import porous_flow_field

F32 = np.float32


def image_sdf(sdf, periodic=False):
    """The SDF of the binary image of sdf > 0, as a scan would give it."""
    return _pnm.sdf_from_image((np.asarray(sdf) > 0).astype(np.uint8), [1, 1, 1],
                               periodic_zyx=periodic)


def sphere_cavity(radius):
    """One spherical pore, centred off the voxel grid, in a non-periodic box."""
    n = int(2 * radius + 10)
    z, y, x = np.indices((n, n, n)) - (n - 1) / 2 + 0.23
    return (radius - np.sqrt(x * x + y * y + z * z)).astype(F32)


@pytest.mark.parametrize("radius", [3, 5, 8, 14])
@pytest.mark.parametrize("from_image", [False, True], ids=["exact-sdf", "binary-image"])
def test_sphere_surface_area_and_centroid(radius, from_image):
    sdf = sphere_cavity(radius)
    if from_image:
        sdf = image_sdf(sdf)
    net = porenet.extract_network(sdf, periodic_zyx=False)
    assert len(net["pore.coords"]) == 1
    area = net["pore.surface_area"][0]
    assert area == pytest.approx(4 * np.pi * radius**2, rel=0.03)
    # A plain count of the voxel faces is far off: the smooth estimate is what is tested.
    faces = sum(np.count_nonzero(np.diff(sdf > 0, axis=a)) for a in range(3))
    assert faces > 1.2 * area
    # The centroid is the voxels' mean position, close to the sphere's centre.
    voxels = np.argwhere(sdf > 0)[:, ::-1].mean(axis=0)
    np.testing.assert_allclose(net["pore.geometric_centroid"][0], voxels, atol=1e-9)
    centre = (sdf.shape[0] - 1) / 2 - 0.23
    np.testing.assert_allclose(voxels, [centre] * 3, atol=0.05)
    volume = net["pore.volume"][0]
    assert net["pore.equivalent_diameter"][0] == pytest.approx((6 * volume / np.pi) ** (1 / 3))


def dumbbell(radius, hole, from_image):
    """Two spherical cavities of `radius` whose centres lie 2 * radius + 5 apart along x,
    joined by a round hole of radius `hole` that widens slowly away from its waist, so that
    the basins meet in the waist's plane. Returns the SDF, the cavities' centres (x, y, z)
    and the waist's x."""
    half = radius + 2.5                      # centre to waist
    n = int(2 * radius + 9)
    nx = 2 * int(half + radius + 4)
    z, y, x = np.indices((n, n, nx)).astype(np.float64)
    axis = (n - 1) // 2                      # axis and centres on voxel centres,
    waist = (nx - 1) / 2                     # the waist on a plane of voxel faces
    ca, cb = waist - half, waist + half
    y, z = y - axis, z - axis
    rho = np.sqrt(y * y + z * z)
    cavities = np.maximum(radius - np.sqrt((x - ca) ** 2 + y * y + z * z),
                          radius - np.sqrt((x - cb) ** 2 + y * y + z * z))
    # The hole runs between the centres; inside the cavities they are the wider.
    tube = np.where((x >= ca) & (x <= cb), hole + 0.15 * np.abs(x - waist) - rho, -np.inf)
    sdf = np.maximum(cavities, tube).astype(F32)
    if from_image:
        sdf = image_sdf(sdf)
    centres = np.array([[ca, axis, axis], [cb, axis, axis]], dtype=float)
    return sdf, centres, waist


@pytest.mark.parametrize("hole", [3.0, 4.5])
@pytest.mark.parametrize("from_image", [False, True], ids=["exact-sdf", "binary-image"])
def test_two_cavities_joined_by_a_round_hole(hole, from_image):
    radius = 10
    sdf, centres, waist = dumbbell(radius, hole, from_image)
    net = porenet.extract_network(sdf, periodic_zyx=False)
    assert len(net["pore.coords"]) == 2 and net["throat.conns"].tolist() == [[0, 1]]
    np.testing.assert_allclose(net["pore.coords"], centres, atol=0.3)

    # The throat is the waist's disc. (From the image, whose SDF is a staircase near the
    # wall, the basins' border bends in the hole and takes more faces than the disc.)
    area = net["throat.cross_sectional_area"][0]
    assert area == pytest.approx(np.pi * hole**2, rel=0.12 if not from_image else 0.4)
    assert net["throat.perimeter"][0] == pytest.approx(2 * np.pi * hole, rel=0.1)
    d_eq = net["throat.equivalent_diameter"][0]
    assert d_eq == pytest.approx(np.sqrt(4 * net["throat.cross_sectional_area"][0] / np.pi))
    # Its centre: the widest face, on the axis (which runs through voxel centres, so a face
    # across x is centred on it) in the waist; from the image, in the hole where the
    # basins meet.
    t = net["throat.coords"][0]
    if from_image:
        inside = np.sqrt(radius**2 - hole**2)
        assert centres[0, 0] + inside < t[0] < centres[1, 0] - inside
        np.testing.assert_allclose(t[1:], centres[0, 1:], atol=0.51)
    else:
        np.testing.assert_allclose(t, [waist, centres[0, 1], centres[0, 2]], atol=1e-9)

    # Lengths: pore centre to pore centre, and through the throat centre (on the line).
    span = np.linalg.norm(centres[1] - centres[0])
    a, b = net["pore.coords"]
    assert net["throat.spacing"][0] == net["throat.direct_length"][0]
    assert net["throat.direct_length"][0] == pytest.approx(np.linalg.norm(b - a))
    assert net["throat.direct_length"][0] == pytest.approx(span, abs=0.4)
    assert net["throat.total_length"][0] == pytest.approx(
        np.linalg.norm(t - a) + np.linalg.norm(b - t))
    assert net["throat.total_length"][0] == pytest.approx(span, abs=0.6)

    # Each cavity's wall: its sphere less the cap the hole cuts off, plus half the hole's
    # wall (the hole between the sphere and the waist, its radius growing slowly).
    cap = 2 * np.pi * radius * (radius - np.sqrt(radius**2 - hole**2))
    tube_length = (centres[1, 0] - centres[0, 0]) / 2 - np.sqrt(radius**2 - hole**2)
    wall = 2 * np.pi * (hole + 0.15 * tube_length / 2) * tube_length
    expected = 4 * np.pi * radius**2 - cap + wall
    if from_image:  # the basins share the hole's wall as their border cuts it
        assert net["pore.surface_area"].sum() == pytest.approx(2 * expected, rel=0.04)
    else:
        np.testing.assert_allclose(net["pore.surface_area"], [expected] * 2, rtol=0.04)

    # The diameters the models read: equivalent for pores, inscribed for throats.
    np.testing.assert_array_equal(net["throat.diameter"], net["throat.inscribed_diameter"])
    np.testing.assert_allclose(net["pore.diameter"], net["pore.equivalent_diameter"])


def test_a_throat_on_a_non_periodic_box_face_ends_on_the_solid_only():
    """A straight round tube along x, cut by the x faces of the box, split in two basins:
    the throat's perimeter is the tube's circumference, nothing along the box faces."""
    n, nx, r = 15, 24, 4.5
    z, y, x = np.indices((n, n, nx)).astype(float)
    rho = np.sqrt((y - 7) ** 2 + (z - 7) ** 2)
    waist = (nx - 1) / 2
    sdf = (r + 0.2 * np.abs(x - waist) - rho).astype(F32)
    net = porenet.extract_network(sdf, periodic_zyx=False)
    assert net["throat.conns"].tolist() == [[0, 1]]
    assert net["throat.perimeter"][0] == pytest.approx(2 * np.pi * r, rel=0.1)
    # The pores' surfaces: the tube's wall, not its open ends on the box faces.
    wall = sum(2 * np.pi * (r + 0.2 * abs(xi - waist)) for xi in range(nx))
    assert net["pore.surface_area"].sum() == pytest.approx(wall, rel=0.05)


def test_centroid_and_throat_centre_across_periodic_seams():
    """A simple-cubic packing shifted so that every pore body straddles the box corner."""
    n = 16
    sdf = np.roll(sphere_packing("sc", n, 0.6, cells=2, shift=(0.02, 0.01, 0.03)),
                  (4, 4, 4), axis=(0, 1, 2))
    net = porenet.extract_network(sdf, periodic_zyx=True)
    box = porenet.box_length_xyz(sdf.shape)
    coords, centroid = net["pore.coords"], net["pore.geometric_centroid"]
    assert len(coords) == 8
    # Wrapped into the box as the coordinates are, and beside them across the seams.
    assert ((centroid >= 0) & (centroid < box)).all()
    apart = centroid - coords
    apart -= box * np.round(apart / box)
    assert np.abs(apart).max() < 0.5
    # Throat centres sit on pore a's side: between a and the image of b that the throat
    # reaches, in the middle of the window of this symmetric packing.
    a, b = net["throat.conns"].T
    far = coords[b] + net["throat.image"] * box
    middle = 0.5 * (coords[a] + far)
    assert net["throat.image"].any(axis=1).sum() == 12
    assert np.linalg.norm(net["throat.coords"] - middle, axis=1).max() < 1.0
    np.testing.assert_allclose(net["throat.spacing"], np.linalg.norm(far - coords[a], axis=1))
    assert (net["throat.total_length"] >= net["throat.direct_length"] - 1e-12).all()
    assert (net["throat.total_length"] < net["throat.direct_length"] + 0.2).all()


def test_the_geometry_keys_of_the_flow_route_match_the_geometry_route():
    sdf = smooth_random_field((20, 20, 20), sigma=1.4, seed=2, level=-0.3)
    u, v, w, p, ox, oy, oz = porous_flow_field(sdf, (0.0, 0.0, -1.0))
    flow = {"u": u, "v": v, "w": w, "p": p, "ox": ox, "oy": oy, "oz": oz,
            "grad_p_zyx": (0.0, 0.0, -1.0)}
    geo = porenet.extract_network(sdf, periodic_zyx=True)
    fl = porenet.extract_network(sdf, periodic_zyx=True, flow=flow)
    for key in ("pore.geometric_centroid", "pore.surface_area", "pore.equivalent_diameter"):
        np.testing.assert_array_equal(fl[key], geo[key], err_msg=key)
    # Throats match by pair and image; the flow route may have more (faces in the solid).
    index = {(tuple(c), tuple(i)): k for k, (c, i) in
             enumerate(zip(fl["throat.conns"].tolist(), fl["throat.image"].tolist()))}
    rows = [index[(tuple(c), tuple(i))] for c, i in
            zip(geo["throat.conns"].tolist(), geo["throat.image"].tolist())]
    for key in ("throat.perimeter", "throat.coords"):
        np.testing.assert_array_equal(fl[key][rows], geo[key], err_msg=key)


def test_openpnm_models_run_on_the_dict_as_loaded():
    op = pytest.importorskip("openpnm")
    ps = pytest.importorskip("porespy")
    image = ps.generators.blobs([40, 40, 40], porosity=0.55, blobiness=1, seed=7)
    sdf = porenet.sdf_from_image(image.astype(np.uint8), [1, 1, 1], periodic_zyx=False)
    net = porenet.extract_network(sdf, periodic_zyx=False)
    pn = op.network.Network(coords=net["pore.coords"], conns=net["throat.conns"])
    pn.update(net)
    geometry = op.models.geometry
    models = [getattr(geometry.conduit_lengths, m) for m in (
        "spheres_and_cylinders", "cones_and_cylinders", "hybrid_cones_and_cylinders",
        "intersecting_cones", "pyramids_and_cuboids", "hybrid_pyramids_and_cuboids",
        "intersecting_pyramids", "cubes_and_cuboids")]
    for family in (geometry.diffusive_size_factors, geometry.hydraulic_size_factors):
        models += [getattr(family, m) for m in (
            "spheres_and_cylinders", "cones_and_cylinders", "hybrid_cones_and_cylinders",
            "intersecting_cones", "pyramids_and_cuboids", "ncylinders_in_series")]
    models += [geometry.throat_perimeter.cylinder, geometry.throat_cross_sectional_area.cylinder,
               geometry.throat_capillary_shape_factor.mason_morrow,
               geometry.pore_surface_area.sphere, geometry.throat_length.spheres_and_cylinders,
               geometry.throat_endpoints.spheres_and_cylinders]
    with np.errstate(divide="ignore"):  # a zero-length part gives an infinite size factor
        for model in models:
            values = model(pn)
            for array in values.values() if isinstance(values, dict) else [values]:
                assert not np.isnan(array).any(), model.__qualname__
    lengths = geometry.conduit_lengths.spheres_and_cylinders(pn)
    assert (lengths >= 0).all()


# ---------------------------------------------------------------------------------------
# Pore bodies


GRAD_ZYX = (0.0, 0.0, -1.0)  # along x, so that permeability's first column is the field's


@pytest.fixture(scope="module", params=["random", "packing"])
def merged(request):
    if request.param == "random":
        sdf, ratio = smooth_random_field((24, 24, 24), sigma=1.6, seed=5, level=-0.4), 0.8
    else:  # 12 basins, 4 bodies
        sdf, ratio = sphere_packing("fcc", 24, 0.36, shift=(0.03, 0.02, 0.01)), 0.3
    u, v, w, p, ox, oy, oz = porous_flow_field(sdf, GRAD_ZYX)
    flow = {"u": u, "v": v, "w": w, "p": p, "ox": ox, "oy": oy, "oz": oz,
            "grad_p_zyx": GRAD_ZYX}
    fine = porenet.extract_network(sdf, periodic_zyx=True, flow=flow)
    coarse, labels = porenet.network.extract_volume(
        porenet.volume.as_volume(sdf, periodic_zyx=True), flow, merge_ratio=ratio)
    return {"sdf": sdf, "flow": flow, "fine": fine, "coarse": coarse, "labels": labels,
            "box": porenet.box_length_xyz(sdf.shape)}


def test_merged_bodies_add_up(merged):
    fine, coarse, labels = merged["fine"], merged["coarse"], merged["labels"]
    pores = len(coarse["pore.coords"])
    assert 1 < pores < len(fine["pore.coords"])
    # The segmentation holds the bodies; volumes, surfaces and residuals add up.
    assert labels.max() == pores and (labels[merged["sdf"] <= 0] <= 0).all()
    np.testing.assert_array_equal(coarse["pore.volume"],
                                  np.bincount(labels[labels > 0] - 1, minlength=pores))
    body = coarse["pore.region_label"]
    assert body.tolist() == list(range(1, pores + 1))
    for key in ("pore.volume", "pore.surface_area", "pore.residual"):
        assert coarse[key].sum() == pytest.approx(fine[key].sum(), abs=1e-9), key
    # No throat joins a body to itself, and every pair and image is one throat.
    conns = coarse["throat.conns"]
    assert (conns[:, 0] < conns[:, 1]).all()
    keys = np.concatenate([conns, coarse["throat.image"]], axis=1)
    assert len(np.unique(keys, axis=0)) == len(keys)
    # The flow out of every body is the flow its members sent out of it.
    fine_out = np.zeros(pores)
    member = np.zeros(len(fine["pore.coords"]), dtype=np.int64)
    seg_fine = _pnm.segment_volume(merged["sdf"], [1, 1, 1])
    member[seg_fine[seg_fine > 0] - 1] = labels[seg_fine > 0] - 1
    a, b = member[fine["throat.conns"]].T
    between = a != b
    np.add.at(fine_out, a[between], fine["throat.flow"][between])
    np.add.at(fine_out, b[between], -fine["throat.flow"][between])
    coarse_out = np.zeros(pores)
    np.add.at(coarse_out, conns[:, 0], coarse["throat.flow"])
    np.add.at(coarse_out, conns[:, 1], -coarse["throat.flow"])
    np.testing.assert_allclose(coarse_out, fine_out, atol=1e-9)
    area = coarse["throat.cross_sectional_area"].sum()
    assert area == pytest.approx(fine["throat.cross_sectional_area"][between].sum())


def test_merged_network_reproduces_the_field(merged):
    coarse, flow, box = merged["coarse"], merged["flow"], merged["box"]
    solution = porenet.solve_flow(coarse, box, GRAD_ZYX[::-1])
    pressure = coarse["pore.pressure"]
    np.testing.assert_allclose(solution["pressure"], pressure - pressure.mean(), atol=1e-10)
    # A throat between two bodies of nearly equal pressure has a huge conductance, which
    # turns the solve's rounding of the pressures into flow errors of about 1e-5 of the
    # largest flow (in the packing, dp = 2e-9 and g = 2e9).
    field = np.array([flow["u"].mean(), flow["v"].mean(), flow["w"].mean()])
    tolerance = 1e-4 * np.abs(field).max()
    np.testing.assert_allclose(solution["mean_velocity"], field, atol=tolerance)
    k_fine, k_coarse = (porenet.permeability(
        n, box, conductance=np.nan_to_num(n["throat.hydraulic_conductance"]))[:, 0]
        for n in (merged["fine"], coarse))
    np.testing.assert_allclose(k_coarse, field, atol=tolerance)
    np.testing.assert_allclose(k_fine, field, atol=tolerance)


def test_a_merge_never_joins_a_body_to_its_own_copy():
    """A tube along x that wraps around the periodic box, two basins in it: merging both
    would make one body that meets its own copy across the seam; one of the two windows
    stays a throat."""
    n, nx, r = 11, 20, 3.5
    z, y, x = np.indices((n, n, nx)).astype(float)
    rho = np.sqrt((y - 5) ** 2 + (z - 5) ** 2)
    sdf = (r + 0.3 * np.cos(4 * np.pi * x / nx) - rho).astype(F32)
    fine = porenet.extract_network(sdf, periodic_zyx=True)
    assert len(fine["pore.coords"]) == 2 and len(fine["throat.conns"]) == 2
    # Both windows pass the radius test, but the two basins meet at two images of each
    # other: joined, the body would meet its own copy, so they stay apart.
    assert (fine["throat.inscribed_diameter"] >= 0.5 * fine["pore.inscribed_diameter"].max()).all()
    coarse = porenet.extract_network(sdf, periodic_zyx=True, merge_ratio=0.5)
    assert len(coarse["pore.coords"]) == 2
    np.testing.assert_array_equal(coarse["throat.image"], fine["throat.image"])


@pytest.mark.parametrize("merge_ratio", [None, 0.5])
@pytest.mark.parametrize("value, pores", [(-1.0, 0), (2.0, 1)], ids=["all-solid", "all-pore"])
def test_networks_without_throats_have_every_key(value, pores, merge_ratio):
    sdf = np.full((4, 5, 6), value, F32)
    net = porenet.extract_network(sdf, merge_ratio=merge_ratio)
    assert len(net["pore.coords"]) == pores
    for key in ("pore.geometric_centroid", "throat.coords"):
        assert net[key].shape == (pores if key.startswith("pore") else 0, 3), key
    for key in ("pore.surface_area", "pore.diameter", "throat.perimeter", "throat.diameter",
                "throat.total_length"):
        assert net[key].shape == (pores if key.startswith("pore") else 0,), key


@pytest.mark.parametrize("ratio", [0.0, -1.0, float("nan"), float("inf")])
def test_merge_ratio_must_be_positive_and_finite(ratio):
    with pytest.raises(ValueError, match="merge_ratio"):
        porenet.extract_network(sphere_cavity(3), merge_ratio=ratio)


def test_geometric_keys_do_not_depend_on_the_thread_count(tmp_path):
    code = f"""
import numpy as np, porenet, sys
sys.path.insert(0, {os.path.dirname(__file__)!r})
from conftest import smooth_random_field
sdf = smooth_random_field((30, 28, 26), sigma=1.5, seed=4, level=-0.3)
net = porenet.extract_network(sdf, periodic_zyx=(True, False, True))
merged = porenet.extract_network(sdf, periodic_zyx=(True, False, True), merge_ratio=0.8)
import os
threads = os.environ["OMP_NUM_THREADS"]
np.savez({str(tmp_path)!r} + f"/out{{threads}}.npz",
         **{{k: v for k, v in net.items()}}, **{{"merged " + k: v for k, v in merged.items()}})
"""
    one, two = outputs_with_one_and_two_threads(code, str(tmp_path))
    for key in one.files:
        np.testing.assert_array_equal(one[key], two[key], err_msg=key)
