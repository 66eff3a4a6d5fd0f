"""extract_network_geometry, and extract_network_flow with with_geometry=True: pores, basin
sizes, box faces and per-image throats compared face by face with NumPy references on
small grids (periodic, mixed flags, extents 1 and 2, packings, cut walks); a simple-cubic
packing whose pores meet at two images; the flow's per-patch images and radii against the
faces of each patch; a contact that wraps around the box; empty results, argument errors,
result layout and thread-count independence."""

import functools
import gc

import numpy as np
import pytest

import _pnm
import flow_fields as ff
from conftest import outputs_with_one_and_two_threads, smooth_random_field, sphere_packing

F32 = np.float32
KEYS = ["pores", "segmentation", "pore_voxels", "pore_box_faces", "throats", "throat_image",
        "throat_area", "throat_radius", "pore_centroid", "pore_surface_area",
        "throat_perimeter", "throat_centre", "throat_projected_area",
        "throat_wall_distance_moments"]
FLOW_KEYS = ["pores", "pore_pressure", "pore_residual", "throats", "throat_flow", "throat_area",
             "throat_dp"]
GEOMETRY_KEYS = ["segmentation", "pore_voxels", "pore_box_faces", "throat_image",
                 "throat_radius",
                 "pore_centroid", "pore_surface_area", "geometry_throats",
                 "geometry_throat_image", "geometry_throat_area", "geometry_throat_radius",
                 "geometry_throat_perimeter", "geometry_throat_centre",
                 "geometry_throat_projected_area", "geometry_throat_wall_distance_moments"]


def cut_walks():
    """A ramp along x: the walks from x = 1..86 are cut at 512 moves, each keying a basin
    of its own at x = 513..598, so most anchors are not peaks."""
    return (1 + 0.01 * np.arange(600)).astype(F32).reshape(1, 1, 600)


# (sdf builder, origin_zyx, spacing_zyx, periodic_zyx)
CASES = {
    "random": (lambda: smooth_random_field((12, 10, 14), sigma=1.5, seed=3, level=-0.3),
               (0.5, -1.0, 2.0), (0.7, 1.3, 0.9), True),
    "random-closed-x": (lambda: smooth_random_field((12, 10, 14), sigma=1.5, seed=3, level=-0.3),
                        (0.5, -1.0, 2.0), (0.7, 1.3, 0.9), (True, True, False)),
    "random-closed": (lambda: smooth_random_field((12, 10, 14), sigma=1.5, seed=3, level=-0.3),
                      (0.0, 0.0, 0.0), (1.0, 1.0, 1.0), False),
    "mostly-solid-closed-zx": (
        lambda: smooth_random_field((12, 10, 14), sigma=1.2, seed=3, level=0.6),
        (0, 0, 0), (1, 1, 1), (False, True, False)),
    "extent-1": (lambda: smooth_random_field((1, 15, 17), sigma=1.0, seed=6, level=-0.5),
                 (0, 0, 0), (1, 1, 1), True),
    "extent-1-closed-zy": (lambda: smooth_random_field((6, 1, 20), sigma=1.0, seed=3, level=-0.7),
                           (0, 0, 0), (1, 1, 1), (False, False, True)),
    "extent-2": (lambda: smooth_random_field((2, 7, 9), sigma=1.0, seed=3), (0, 0, 0),
                 (1, 1, 1), True),
    "extent-2-closed-y": (lambda: smooth_random_field((2, 7, 9), sigma=1.0, seed=3, level=-0.5),
                          (0, 0, 0), (1, 1, 1), (True, False, True)),
    "sc-packing": (lambda: sphere_packing("sc", 6, 0.6, cells=2, shift=(0.04, 0.01, 0.02)),
                   (0, 0, 0), (1, 1, 1), True),
    "fcc-anisotropic": (lambda: sphere_packing("fcc", 14, 0.32, spacing_zyx=(0.5, 0.25, 0.25),
                                               shift=(0.02, 0.05, 0.11)),
                        (1.0, 2.0, 3.0), (0.5, 0.25, 0.25), True),
    "cut-walks": (cut_walks, (0, 0, 0), (1, 1, 1), True),
}


def geometry(sdf, origin=(0, 0, 0), spacing=(1, 1, 1), periodic=True):
    return _pnm.extract_network_geometry(sdf, origin, spacing, periodic_zyx=periodic)


def zero_fields(shape, periodic):
    """u, v, w and p, all zero, in the face shapes of the flags."""
    w, v, u = (np.zeros(ff.face_shape(shape, axis, periodic)) for axis in range(3))
    return u, v, w, np.zeros(shape)


def pore_rows(pores):
    return np.array([(q.x, q.y, q.z, q.radius) for q in pores], F32).reshape(-1, 4)


def box_faces(seg, basins):
    """(P, 6) columns -z, +z, -y, +y, -x, +x: basin k+1 has a voxel in that layer."""
    out = np.zeros((basins, 6), bool)
    for axis in range(3):
        for side in (0, 1):
            layer = np.take(seg, -1 if side else 0, axis=axis)
            out[np.unique(layer[layer > 0]) - 1, 2 * axis + side] = True
    return out


class Case:
    """One case run through both functions, with the module's own segmentation."""

    def __init__(self, name):
        build, self.origin, self.spacing, self.periodic = CASES[name]
        self.sdf = build()
        self.result = geometry(self.sdf, self.origin, self.spacing, self.periodic)
        self.seg = _pnm.segment_volume(self.sdf, self.spacing, periodic_zyx=self.periodic)
        self.flow = _pnm.extract_network_flow(self.sdf, self.origin, self.spacing,
                                              *zero_fields(self.sdf.shape, self.periodic),
                                              periodic_zyx=self.periodic)


@functools.cache
def case(name):
    return Case(name)


# ---------------------------------------------------------------------------------------
# Against the face-by-face reference


@pytest.mark.parametrize("name", CASES)
def test_pores_and_basins_match_reference(name):
    c = case(name)
    r = c.result
    np.testing.assert_array_equal(pore_rows(r["pores"]), pore_rows(c.flow["pores"]))
    np.testing.assert_array_equal(r["segmentation"], c.seg)
    basins = len(r["pores"])
    assert basins == c.seg.max() > 0
    np.testing.assert_array_equal(r["pore_voxels"],
                                  np.bincount(c.seg[c.seg > 0] - 1, minlength=basins))
    np.testing.assert_array_equal(r["pore_box_faces"], box_faces(c.seg, basins))


@pytest.mark.parametrize("name", CASES)
def test_throats_match_face_by_face_reference(name):
    c = case(name)
    r = c.result
    ref = ff.network_geometry(c.sdf, c.seg, c.origin, c.spacing, c.periodic)
    np.testing.assert_array_equal(r["throats"], ref["throats"])
    np.testing.assert_array_equal(r["throat_image"], ref["throat_image"])
    np.testing.assert_allclose(r["throat_area"], ref["throat_area"], rtol=1e-13)
    np.testing.assert_array_equal(r["throat_radius"], ref["throat_radius"])
    np.testing.assert_allclose(r["throat_centre"], ref["throat_centre"], rtol=0, atol=1e-9)
    np.testing.assert_allclose(r["throat_projected_area"], ref["throat_projected_area"],
                               rtol=1e-13)
    np.testing.assert_allclose(r["throat_projected_area"].sum(axis=1), r["throat_area"],
                               rtol=1e-13)
    # Fixed-point sums: d dA to 2^-24 and d^2 dA to 2^-12 of a cell's units per face.
    h = min(c.spacing)
    faces = r["throat_area"] / min(c.spacing[0] * c.spacing[1], c.spacing[1] * c.spacing[2],
                                   c.spacing[0] * c.spacing[2])
    np.testing.assert_allclose(r["throat_wall_distance_moments"],
                               ref["throat_wall_distance_moments"], rtol=1e-6,
                               atol=faces.max() * 2.0**-12 * h**4)
    np.testing.assert_allclose(r["pore_centroid"], ff.basin_centroids(
        c.sdf, c.seg, c.origin, c.spacing, c.periodic), rtol=0, atol=1e-9)
    # Smooth estimates: within the range that the face and edge weights in [0, 1] allow.
    assert (r["throat_perimeter"] >= 0).all() and (r["pore_surface_area"] >= 0).all()
    # Along a non-periodic axis every image is 0.
    closed = [not p for p in ff.periodic_flags(c.periodic)]
    assert not r["throat_image"][:, closed].any()


def test_the_cases_cover_seams_and_repeated_pairs():
    images = np.concatenate([case(name).result["throat_image"] for name in CASES])
    assert (images == 1).any(axis=0).all() and (images == -1).any(axis=0).all()
    r = case("random").result
    pairs = [tuple(t) for t in r["throats"].tolist()]
    assert len(set(pairs)) < len(pairs)


def test_result_layout():
    r = case("random").result
    assert list(r) == KEYS
    p, t = len(r["pores"]), len(r["throats"])
    assert isinstance(r["pores"], list) and all(type(q) is _pnm.Pore for q in r["pores"])
    for key, dtype, shape in [("segmentation", np.int32, (12, 10, 14)),
                              ("pore_voxels", np.int64, (p,)),
                              ("pore_box_faces", np.bool_, (p, 6)),
                              ("throats", np.int32, (t, 2)),
                              ("throat_image", np.int32, (t, 3)),
                              ("throat_area", np.float64, (t,)),
                              ("throat_radius", np.float64, (t,)),
                              ("pore_centroid", np.float64, (p, 3)),
                              ("pore_surface_area", np.float64, (p,)),
                              ("throat_perimeter", np.float64, (t,)),
                              ("throat_centre", np.float64, (t, 3)),
                              ("throat_projected_area", np.float64, (t, 3)),
                              ("throat_wall_distance_moments", np.float64, (t, 2))]:
        assert r[key].dtype == dtype and r[key].shape == shape, key
        assert r[key].flags.c_contiguous, key
    assert (r["throats"][:, 0] < r["throats"][:, 1]).all()


# ---------------------------------------------------------------------------------------
# Periodic images


def sc_pairs(with_flow):
    """2 x 2 x 2 cells of a simple-cubic packing of overlapping spheres: each pore meets each
    of its three neighbours through a window inside the box and one across a seam."""
    n, h = 8, 0.5
    sdf = sphere_packing("sc", n, 0.6, cells=2, spacing_zyx=(h, h, h), shift=(1 / 32,) * 3)
    r = geometry(sdf, (1.0, 2.0, 3.0), (h, h, h))
    if not with_flow:
        return sdf, r
    zeros = np.zeros(sdf.shape)
    return sdf, r, _pnm.extract_network_flow(sdf, (1.0, 2.0, 3.0), (h, h, h), zeros, zeros,
                                             zeros, zeros, with_geometry=True)


def test_sc_packing_pairs_meet_at_two_images():
    sdf, r = sc_pairs(with_flow=False)
    box = 16 * 0.5
    pos = pore_rows(r["pores"])[:, 2::-1].astype(np.float64)  # z, y, x
    assert len(pos) == 8 and len(r["throats"]) == 24
    for t in range(0, 24, 2):
        (a, b), second = r["throats"][t].tolist(), r["throats"][t + 1].tolist()
        assert second == [a, b]
        axis = np.flatnonzero(np.abs(pos[b - 1] - pos[a - 1]) > 1.0)
        assert len(axis) == 1
        # One row reaches the copy of b in the box, the other a copy one box length away.
        images = r["throat_image"][t:t + 2]
        seam = images[images.any(axis=1)]
        assert len(seam) == 1 and images[~images.any(axis=1)].tolist() == [[0, 0, 0]]
        assert np.flatnonzero(seam[0]).tolist() == axis.tolist()
        # That copy of b lies on the other side of a, across the seam, as far away.
        direct = pos[b - 1] - pos[a - 1]
        across = direct + seam[0] * box
        assert np.sign(across[axis]) == -np.sign(direct[axis])
        assert abs(across[axis]) == pytest.approx(abs(direct[axis]), abs=1e-5)
        # The two windows are the same voxels moved by half the box.
        assert r["throat_area"][t] == r["throat_area"][t + 1] > 0
        assert r["throat_radius"][t] == r["throat_radius"][t + 1] > 0


def test_sc_packing_flow_patches_are_the_geometry_rows():
    sdf, r, flow = sc_pairs(with_flow=True)
    rows = np.hstack([r["throats"], r["throat_image"]])
    patches = np.hstack([flow["throats"], flow["throat_image"]])
    np.testing.assert_array_equal(np.unique(patches, axis=0), rows)
    # Film faces of a window sit deeper in the solid than its core faces.
    order = np.lexsort(patches.T[::-1])
    np.testing.assert_array_equal(flow["throat_radius"][order], r["throat_radius"])


def ring_contact(ny=12):
    """Nz = 1: basin 1 holds x = 0..4 with its peak at (x, y) = (2, 0), basin 2 x = 5..9 with
    its peak at (7, 3). They touch at 4|5 and across the x seam at 9|0, each contact a ring
    all around y."""
    y = np.arange(ny)
    sdf = np.empty((1, ny, 10), F32)
    for x, v in enumerate([1.0, 2.0, 3.0, 2.5, 1.5, 1.2, 2.2, 3.2, 2.4, 1.1]):
        sdf[0, :, x] = v + 0.1 * np.cos(2 * np.pi * (y - (0 if x < 5 else 3)) / ny)
    return sdf


def test_a_contact_around_the_box_splits_into_the_copies_its_faces_are_nearest():
    sdf = ring_contact()
    r = geometry(sdf)
    np.testing.assert_array_equal(r["segmentation"][0], [[1] * 5 + [2] * 5] * 12)
    # The faces at y = 6..9 are nearer to the copy of basin 2 one box below (peak at y = -9)
    # than to the one at y = 3, whichever contact they belong to.
    np.testing.assert_array_equal(r["throats"], [[1, 2]] * 4)
    np.testing.assert_array_equal(r["throat_image"], [[0, -1, -1], [0, -1, 0], [0, 0, -1],
                                                      [0, 0, 0]])
    np.testing.assert_array_equal(r["throat_area"], [4, 4, 8, 8])
    # The flow keeps each ring one patch, at the copy of its faces' mean offset.
    zeros = np.zeros(sdf.shape)
    flow = _pnm.extract_network_flow(sdf, (0, 0, 0), (1, 1, 1), zeros, zeros, zeros, zeros,
                                     with_geometry=True)
    np.testing.assert_array_equal(flow["throat_image"], [[0, 0, 0], [0, 0, -1]])
    np.testing.assert_array_equal(flow["throat_area"], [12, 12])


# ---------------------------------------------------------------------------------------
# The flow's geometry keys


# Fields whose basins stay within half a box of their peaks, so that every face of a patch
# is nearest to the copy its patch takes: (sdf builder, origin, spacing, periodic, openness).
FLOW_CASES = {
    "random": (lambda: smooth_random_field((20, 18, 22), sigma=1.0, seed=0), (0.5, -1.0, 2.0),
               (0.7, 1.3, 0.9), True, False),
    "random-openness": (lambda: smooth_random_field((20, 18, 22), sigma=1.2, seed=1),
                        (0, 0, 0), (1, 1, 1), True, True),
    "random-closed-x": (lambda: smooth_random_field((16, 20, 18), sigma=1.0, seed=1, level=0.4),
                        (0, 0, 0), (1, 1, 1), (True, True, False), False),
    "sc-packing": (lambda: sphere_packing("sc", 6, 0.6, cells=2, shift=(0.04, 0.01, 0.02)),
                   (0, 0, 0), (1, 1, 1), True, False),
    "fcc-packing": (lambda: sphere_packing("fcc", 14, 0.32, shift=(0.02, 0.05, 0.11)),
                    (0, 0, 0), (1, 1, 1), True, True),
}


class FlowCase:
    def __init__(self, name):
        build, self.origin, self.spacing, self.periodic, with_openness = FLOW_CASES[name]
        self.sdf = build()
        shape = self.sdf.shape
        rng = np.random.default_rng(5)
        self.u, self.v, self.w = (rng.standard_normal(ff.face_shape(shape, axis, self.periodic))
                                  for axis in ff.NP_AXIS)
        self.p = rng.standard_normal(shape)
        self.openness = None
        if with_openness:
            self.openness = [rng.uniform(0.0, 1.0, ff.face_shape(shape, axis, self.periodic))
                             for axis in ff.NP_AXIS]
            for o in self.openness:
                o[o < 0.2] = 0.0
        self.result = self.extract(with_geometry=True)
        self.geometry = geometry(self.sdf, self.origin, self.spacing, self.periodic)
        self.seg = self.geometry["segmentation"]
        self.labels = ff.flow_labels(self.sdf, self.seg, self.periodic)

    def extract(self, **kwargs):
        o = {} if self.openness is None else dict(zip(("ox", "oy", "oz"), self.openness))
        return _pnm.extract_network_flow(self.sdf, self.origin, self.spacing, self.u, self.v,
                                         self.w, self.p, **o, periodic_zyx=self.periodic,
                                         **kwargs)

    @functools.cached_property
    def sums(self):
        return ff.throat_sums(self.sdf, self.seg, self.labels, self.u, self.v, self.w,
                              self.origin, self.spacing, self.openness, self.periodic)

    @functools.cached_property
    def faces(self):
        """The flow's interface faces with the per-face image of each."""
        faces = ff.faces_between_labels(self.labels, self.u, self.v, self.w, self.openness,
                                        self.spacing, self.periodic)
        inter = (faces["l0"] > 0) & (faces["l1"] > 0)
        faces = {k: v[inter] for k, v in faces.items()}
        anchors = ff.peak_anchors(self.sdf, self.seg, self.origin, self.spacing, self.periodic)
        faces["image"] = ff.face_images(faces, anchors, self.sdf.shape, self.origin,
                                        self.spacing, self.periodic)
        return faces


@functools.cache
def flow_case(name):
    return FlowCase(name)


@pytest.mark.parametrize("name", FLOW_CASES)
def test_flow_geometry_keys_match_reference(name):
    c = flow_case(name)
    r = c.result
    assert list(r)[-len(GEOMETRY_KEYS):] == GEOMETRY_KEYS
    for key in ("segmentation", "pore_voxels", "pore_box_faces"):
        np.testing.assert_array_equal(r[key], c.geometry[key], err_msg=key)
    sums = c.sums
    np.testing.assert_array_equal(r["throats"], sums["throats"])
    # The image the pressure drop takes, z, y, x.
    np.testing.assert_array_equal(r["throat_image"], ff.patch_images(sums)[:, ::-1])
    np.testing.assert_array_equal(r["throat_radius"], sums["radius"])


@pytest.mark.parametrize("name", FLOW_CASES)
def test_flow_patch_images_are_their_faces_images(name):
    c = flow_case(name)
    r, faces = c.result, c.faces
    slots = np.array([c.sums["patch"][int(f)] for f in faces["f"]], dtype=np.int64)
    np.testing.assert_array_equal(r["throat_image"][slots], faces["image"])
    # So the patches' flows and areas summed per pair and image are the faces' sums.
    sign = np.where(faces["l0"] < faces["l1"], 1.0, -1.0)
    keys = np.column_stack([np.minimum(faces["l0"], faces["l1"]),
                            np.maximum(faces["l0"], faces["l1"]), faces["image"]])
    rows, inverse = np.unique(keys, axis=0, return_inverse=True)
    flow = np.bincount(inverse.ravel(), sign * faces["q"], len(rows))
    area = np.bincount(inverse.ravel(), faces["s"], len(rows))
    patch_rows, patch_inverse = np.unique(np.hstack([r["throats"], r["throat_image"]]), axis=0,
                                          return_inverse=True)
    np.testing.assert_array_equal(patch_rows, rows)
    atol = 1e-12 * (np.abs(faces["q"]).sum() + faces["s"].sum())
    np.testing.assert_allclose(np.bincount(patch_inverse.ravel(), r["throat_flow"], len(rows)),
                               flow, rtol=0, atol=atol)
    np.testing.assert_allclose(np.bincount(patch_inverse.ravel(), r["throat_area"], len(rows)),
                               area, rtol=0, atol=atol)
    # The geometry's rows are the patches' rows restricted to the faces in the pore space.
    geo_rows = np.hstack([c.geometry["throats"], c.geometry["throat_image"]])
    assert {tuple(row) for row in geo_rows.tolist()} <= {tuple(row) for row in rows.tolist()}


@pytest.mark.parametrize("name", ["random-openness", "random-closed-x"])
def test_with_geometry_leaves_the_flow_keys_as_they_are(name):
    c = flow_case(name)
    plain = c.extract()
    assert list(plain) == list(c.result)[:-len(GEOMETRY_KEYS)]
    np.testing.assert_array_equal(pore_rows(plain["pores"]), pore_rows(c.result["pores"]))
    for key in list(plain)[1:]:
        exact = key in ("throats", "pore_pressure")
        np.testing.assert_allclose(plain[key], c.result[key], rtol=0 if exact else 1e-12,
                                   atol=0 if exact else 1e-12, err_msg=key)


# ---------------------------------------------------------------------------------------
# Empty results and arguments


@pytest.mark.parametrize("sdf, pores", [
    (np.zeros((0, 4, 4), F32), 0),
    (np.full((3, 4, 5), -1.0, F32), 0),  # no pore voxel, no basin
    (smooth_random_field((6, 5, 4), sigma=3.0, seed=1, level=-10.0), 1),  # no solid
], ids=["empty-grid", "no-basin", "one-basin"])
def test_results_without_throats(sdf, pores):
    seg = _pnm.segment_volume(sdf, (1, 1, 1))
    r = geometry(sdf)
    zeros = np.zeros(sdf.shape)
    flow = _pnm.extract_network_flow(sdf, (0, 0, 0), (1, 1, 1), zeros, zeros, zeros, zeros,
                                     with_geometry=True)
    for result in (r, flow):
        assert len(result["pores"]) == pores
        np.testing.assert_array_equal(result["segmentation"], seg)
        assert result["segmentation"].shape == sdf.shape
        assert result["pore_voxels"].shape == (pores,)
        np.testing.assert_array_equal(result["pore_voxels"], [sdf.size] * pores)
        assert result["pore_box_faces"].shape == (pores, 6)
        assert result["pore_box_faces"].all()
        assert result["throats"].shape == (0, 2) and result["throat_image"].shape == (0, 3)
        assert result["throat_radius"].shape == (0,)
        assert result["throat_image"].dtype == np.int32
    assert list(r) == KEYS and r["throat_area"].shape == (0,)


GOOD = dict(sdf=ring_contact(), origin_zyx=(0, 0, 0), spacing_zyx=(1, 1, 1))


@pytest.mark.parametrize("changes, error, message", [
    ({"sdf": np.zeros((4, 5), F32)}, RuntimeError, "SDF array must be 3D (Nz,Ny,Nx)"),
    ({"sdf": np.full((3, 4, 5), np.nan, F32)}, RuntimeError, "NaN"),
    ({"origin_zyx": (0, 0)}, RuntimeError, "origin_zyx"),
    ({"spacing_zyx": [1.0]}, RuntimeError, "spacing_zyx"),
    ({"sdf": "not an array"}, TypeError, "incompatible function arguments"),
    ({"periodic_zyx": (True, False)}, TypeError, "periodic_zyx must be a bool or three bools"),
])
def test_argument_errors(changes, error, message):
    with pytest.raises(error) as info:
        _pnm.extract_network_geometry(**(GOOD | changes))
    assert message in str(info.value)


def test_extra_triple_elements_are_ignored_and_units_scale():
    sdf = ring_contact()
    base = geometry(sdf)
    scaled = _pnm.extract_network_geometry(2 * sdf, [5.0, 5.0, 5.0, 1.0], [2, 2, 2, 9])
    for key in ("segmentation", "pore_voxels", "pore_box_faces", "throats", "throat_image"):
        np.testing.assert_array_equal(scaled[key], base[key], err_msg=key)
    np.testing.assert_array_equal(scaled["throat_area"], 4 * base["throat_area"])
    np.testing.assert_array_equal(scaled["throat_radius"], 2 * base["throat_radius"])


def test_zero_cell_size_is_refused():
    # A box without length along x has no copies to tell apart: the spacing check refuses it.
    with pytest.raises(ValueError, match="spacing_zyx"):
        _pnm.extract_network_geometry(ring_contact(), (0, 0, 0), (1, 1, 0))


def test_docstring_documents_every_key():
    doc = _pnm.extract_network_geometry.__doc__
    assert doc.startswith(
        "extract_network_geometry(sdf: numpy.ndarray[dtype=float32], "
        "origin_zyx: collections.abc.Sequence[float], "
        "spacing_zyx: collections.abc.Sequence[float], "
        "*, periodic_zyx: bool | collections.abc.Sequence[bool] = True) -> "
        "porenet.typing.GeometryResult\n\n")
    for heading in ("Parameters\n----------\n", "Returns\n-------\n", "Raises\n------\n"):
        assert heading in doc
    for key in KEYS + ["sdf", "origin_zyx", "spacing_zyx", "periodic_zyx"]:
        assert f"\n    {key} : " in doc or f"\n{key} : " in doc, key


def test_result_arrays_own_their_memory():
    build, origin, spacing, periodic = CASES["random"]
    r = geometry(build(), origin, spacing, periodic)
    arrays = {key: r[key] for key in KEYS[1:]}
    copies = {key: a.copy() for key, a in arrays.items()}
    views = {key: a[::2] for key, a in arrays.items()}
    del r
    gc.collect()
    noise = [np.full(a.size + 16, 7) for a in copies.values()]
    arrays.clear()
    gc.collect()
    noise += [np.full(64, -3.0) for _ in range(64)]
    for key, view in views.items():
        np.testing.assert_array_equal(view, copies[key][::2], err_msg=key)
    assert noise


def test_results_do_not_depend_on_thread_count(tmp_path):
    code = f"""
        import os
        import numpy as np
        import test_network_geometry as t
        out = {{}}
        for name in ("random", "random-closed-x", "cut-walks"):
            r = t.case(name).result
            out[name + "/pores"] = t.pore_rows(r["pores"])
            for key in t.KEYS[1:]:
                out[name + "/" + key] = r[key]
        for name in ("random-openness", "random-closed-x"):
            r = t.flow_case(name).result
            for key in t.GEOMETRY_KEYS:
                out["flow-" + name + "/" + key] = r[key]
        np.savez({str(tmp_path)!r} + "/out" + os.environ["OMP_NUM_THREADS"] + ".npz", **out)
    """
    one, two = outputs_with_one_and_two_threads(code, tmp_path)
    for key in one.files:
        np.testing.assert_array_equal(one[key], two[key], err_msg=key)
