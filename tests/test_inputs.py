"""What porenet takes: images and SDFs routed by their type, labelled images through
pore_values, one number for the voxel size, 2-D images as flat networks, the scan default
(nothing periodic), refusals before any conversion, and the grid recorded in the network's
param entries (read back, and loaded into OpenPNM)."""

import tracemalloc

import numpy as np
import pytest

import _pnm
import porenet
from conftest import scan_image, sphere_packing

SPACING = (0.5, 0.75, 1.25)


@pytest.fixture(scope="module")
def image():
    return scan_image((14, 16, 18), seed=3)


def assert_same_network(a, b):
    assert a.keys() == b.keys()
    for key in a:
        np.testing.assert_array_equal(a[key], b[key], err_msg=key)


def through_the_transform(binary, spacing=SPACING, periodic=False, origin=(0.0, 0.0, 0.0)):
    """The network of a binary image made the long way: _pnm's distance transform, then the
    SDF route."""
    sdf = _pnm.sdf_from_image(binary, list(spacing), periodic_zyx=periodic)
    return porenet.extract_network(sdf, spacing, origin, periodic_zyx=periodic)


# name -> (array made of the bool image, pore_values)
IMAGE_FORMS = {
    "bool": (lambda b: b, None),
    "uint8-0-255": (lambda b: b.astype(np.uint8) * 255, None),
    "int16-big-endian": (lambda b: b.astype(">i2"), None),
    "uint8-inverted-by-pore-values": (lambda b: (~b).astype(np.uint8) + 4, [4]),
    "three-phases": (lambda b: np.where(b, np.arange(b.size).reshape(b.shape) % 2 + 1, 0)
                     .astype(np.int32), [1, 2]),
    "one-of-four-values": (lambda b: np.where(b, 3, np.arange(b.size).reshape(b.shape) % 3),
                           (3,)),
}


@pytest.mark.parametrize("form", list(IMAGE_FORMS))
def test_an_image_goes_through_the_distance_transform(image, form):
    """A bool or integer image was cast to float and taken as an SDF (567 pores instead
    of 1,334 on one scan); now it is the network of its distance transform, with the pore
    space nonzero or given by pore_values."""
    make, pore_values = IMAGE_FORMS[form]
    net = porenet.extract_network(make(image), SPACING, pore_values=pore_values)
    assert_same_network(net, through_the_transform(image))
    assert len(net["pore.coords"]) > 3


def test_the_default_is_a_scan_and_periodic_is_asked_for(image):
    """No axis wraps unless told: box-face flags on all six faces and no image; with
    periodic_zyx=True the periodic network, seams included."""
    net = porenet.extract_network(image, SPACING)
    assert_same_network(net, through_the_transform(image, periodic=False))
    assert all(f"pore.{a}{e}" in net for a in "xyz" for e in ("min", "max"))
    assert not net["throat.image"].any()
    periodic = porenet.extract_network(image, SPACING, periodic_zyx=True)
    assert_same_network(periodic, through_the_transform(image, periodic=True))
    assert periodic["throat.image"].any()
    mixed = porenet.extract_network(image, SPACING, periodic_zyx=(False, True, True))
    assert_same_network(mixed, through_the_transform(image, periodic=(False, True, True)))


def test_sdf_from_image_takes_the_same_conventions(image):
    sdf = porenet.sdf_from_image(image, SPACING)
    np.testing.assert_array_equal(sdf, _pnm.sdf_from_image(image, list(SPACING),
                                                           periodic_zyx=False))
    np.testing.assert_array_equal(porenet.sdf_from_image(image, 0.5, periodic_zyx=True),
                                  _pnm.sdf_from_image(image, [0.5] * 3))
    labelled = np.where(image, 7, 2).astype(np.uint16)
    np.testing.assert_array_equal(porenet.sdf_from_image(labelled, SPACING, pore_values=[7]),
                                  sdf)
    flat = porenet.sdf_from_image(image[4], SPACING)
    np.testing.assert_array_equal(flat, _pnm.sdf_from_image(image[4:5], list(SPACING),
                                                            periodic_zyx=False)[0])
    with pytest.raises(TypeError, match="a float array is taken as an SDF already"):
        porenet.sdf_from_image(sdf)


def test_a_float_array_is_an_sdf(image):
    sdf = _pnm.sdf_from_image(image, list(SPACING), periodic_zyx=False)
    net = porenet.extract_network(sdf.astype(np.float64), SPACING)
    assert_same_network(net, porenet.extract_network(sdf, SPACING))
    assert_same_network(net, porenet.extract_network(image, SPACING))


@pytest.mark.parametrize("spacing", [0.5, [0.5], np.float32(0.5), np.array(0.5)])
def test_one_number_is_the_voxel_size_of_all_three_axes(image, spacing):
    """spacing_zyx=2.5 failed with a NumPy reshape error."""
    assert_same_network(porenet.extract_network(image, spacing),
                        porenet.extract_network(image, (0.5, 0.5, 0.5)))


def test_a_2d_image_gives_a_flat_network(image):
    """A slab one voxel thick: the network of the (1, Ny, Nx) volume not periodic along z,
    every pore at the origin's z, without z box faces; volumes and areas are those of the
    slab (per unit thickness: divided by spacing_zyx[0])."""
    plane, origin = image[7], (2.0, -1.0, 3.0)
    for periodic, flags in ((False, (False, False, False)), (True, (False, True, True)),
                            ((True, False), (False, True, False))):
        net = porenet.extract_network(plane, SPACING, origin, periodic_zyx=periodic)
        volume = through_the_transform(plane[np.newaxis], periodic=flags, origin=origin)
        assert set(volume) - set(net) == ({"pore.zmin", "pore.zmax"})
        for key in net:
            if key != "param.periodic_zyx":
                np.testing.assert_array_equal(net[key], volume[key], err_msg=key)
        np.testing.assert_array_equal(net["param.periodic_zyx"], flags)
        np.testing.assert_array_equal(net["param.shape_zyx"], (1, *plane.shape))
        assert len(net["pore.coords"]) > 2 and np.all(net["pore.coords"][:, 2] == 2.0)
        assert not net["throat.image"][:, 2].any()
        area = net["pore.volume"].sum() / SPACING[0]
        assert area == pytest.approx(np.count_nonzero(plane) * SPACING[1] * SPACING[2])
    with pytest.raises(ValueError, match="cannot be periodic along z"):
        porenet.extract_network(plane, periodic_zyx=(True, True, True))
    with pytest.raises(ValueError, match="a flow field needs a 3-D grid"):
        field = np.zeros(plane.shape)
        porenet.extract_network(plane, flow={"u": field, "v": field, "w": field, "p": field})


@pytest.mark.parametrize("values, kwargs, error, match", [
    # A binary image stored as floats was taken as an SDF.
    (lambda b: b.astype(np.float32), {}, ValueError,
     r"only 0 and 1: that is a binary image.*astype\(bool\)"),
    (lambda b: b.astype(np.float64), {}, ValueError, "only 0 and 1"),
    (lambda b: np.ones(b.shape), {}, ValueError, "only 0 and 1"),
    # A three-phase image was merged into one pore phase without a word.
    (lambda b: (np.arange(b.size).reshape(b.shape) % 3).astype(np.uint8), {}, ValueError,
     r"more than two values \(0, 1, 2, \.\.\.\): say which are pore with pore_values"),
    (lambda b: b.astype(np.int8) + 1, {}, ValueError, "the values 1, 2, both nonzero"),
    (lambda b: b, {"pore_values": [1.5]}, ValueError, "pore_values must be integers"),
    (lambda b: b, {"pore_values": []}, ValueError, "pore_values must be a non-empty list"),
    (lambda b: b.astype(np.float32) * 3 - 1, {"pore_values": [2]}, ValueError,
     "pore_values says which values of an image are pore; an SDF"),
    (lambda b: b.astype(np.complex64), {}, TypeError, "bools, integers or floats"),
    (lambda b: b.astype(str), {}, TypeError, "bools, integers or floats"),
    (lambda b: b[0, 0], {}, ValueError, r"3-D \(Nz, Ny, Nx\) or 2-D \(Ny, Nx\)"),
    (lambda b: b[:, :, :0], {}, ValueError, "empty"),
    (lambda b: b, {"spacing_zyx": (1.0, 2.0)}, ValueError, "one number or three"),
    (lambda b: b, {"spacing_zyx": -1.0}, ValueError, "finite and positive"),
    (lambda b: b, {"spacing_zyx": "1"}, ValueError, "one number or three"),
    (lambda b: b, {"origin_zyx": (0.0, np.nan, 0.0)}, ValueError, "origin_zyx must be finite"),
    (lambda b: b, {"periodic_zyx": (True, False)}, TypeError, "periodic_zyx"),
])
def test_refusals(image, values, kwargs, error, match):
    with pytest.raises(error, match=match):
        porenet.extract_network(values(image), **kwargs)


@pytest.mark.parametrize("slab", [1, 16, 300, 1 << 22])
def test_the_value_check_reads_every_slab(monkeypatch, image, slab):
    """The values are checked a block at a time (here of `slab` voxels): a third value in
    one voxel of the last block, or two blocks that each hold two values but three
    together, are found; two values are let through."""
    monkeypatch.setattr(porenet.volume, "_SLAB_VOXELS", slab)
    one_voxel = image.astype(np.uint8)
    one_voxel[-1, -1, -1] = 9
    halves = image.astype(np.uint8)
    halves[7:] += 1
    for values in (one_voxel, halves):
        with pytest.raises(ValueError, match="more than two values"):
            porenet.extract_network(values)
    assert_same_network(porenet.extract_network(image.astype(np.uint8) * 3),
                        porenet.extract_network(image))


@pytest.mark.parametrize("call", ["extract_network", "sdf_from_image", "extract_network-sdf"])
def test_oversized_grids_are_refused_before_anything_is_allocated(call):
    """2^31 voxels, as a broadcast view that takes no memory: converting it first took
    8 GiB. The refusal comes before any allocation of the grid's size."""
    dtype = np.float64 if call.endswith("sdf") else np.uint8
    huge = np.broadcast_to(np.ones((1, 1, 1), dtype), (2048, 1024, 1024))
    function = getattr(porenet, call.split("-")[0])
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match="2147483648 voxels, more than 2147483647"):
            function(huge)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20


def test_the_grid_travels_in_param_entries(image):
    net = porenet.extract_network(image, SPACING, (1.0, 2.0, 3.0),
                                  periodic_zyx=(True, False, True))
    expected = {"param.shape_zyx": ((14, 16, 18), np.int64),
                "param.spacing_zyx": (SPACING, np.float64),
                "param.origin_zyx": ((1.0, 2.0, 3.0), np.float64),
                "param.periodic_zyx": ((True, False, True), np.bool_)}
    assert {k for k in net if k.startswith("param.")} == set(expected)
    for key, (values, dtype) in expected.items():
        assert net[key].dtype == dtype
        np.testing.assert_array_equal(net[key], values)
    np.testing.assert_array_equal(porenet.box_length_xyz(net),
                                  porenet.box_length_xyz(image.shape, SPACING))
    with pytest.raises(KeyError, match="param.shape_zyx"):
        porenet.box_length_xyz({"pore.coords": np.zeros((1, 3))})
    # One number is every axis's spacing, as extract_network takes it.
    np.testing.assert_array_equal(porenet.box_length_xyz((14, 16, 18), 0.5),
                                  porenet.box_length_xyz((14, 16, 18), (0.5, 0.5, 0.5)))


def test_openpnm_takes_the_dict_with_its_grid(image):
    """pn.update(net) takes the dict as it is, with a clean health check and OpenPNM's
    geometry models running on it; set entry by entry, the grid lands in pn.params, where
    OpenPNM's tools that add pores expect such values."""
    op = pytest.importorskip("openpnm")
    net = porenet.extract_network(image, SPACING)
    net["pore.diameter"] = net["pore.inscribed_diameter"]
    net["throat.diameter"] = net["throat.inscribed_diameter"]
    pn = op.network.Network(coords=net["pore.coords"], conns=net["throat.conns"])
    pn.update(net)
    health = op.utils.check_network_health(pn)
    assert health["headless_throats"] == health["looped_throats"] == []
    assert health["duplicate_throats"] == health["bidirectional_throats"] == []
    pn.add_model_collection(op.models.collections.geometry.spheres_and_cylinders)
    pn.regenerate_models()
    assert np.isfinite(pn["throat.hydraulic_size_factors"]).all()

    pn = op.network.Network(coords=net["pore.coords"], conns=net["throat.conns"])
    for key, value in net.items():
        pn[key] = value
    np.testing.assert_array_equal(pn.params["spacing_zyx"], SPACING)
    np.testing.assert_array_equal(pn["param.shape_zyx"], image.shape)
    assert not any(k.startswith("param.") for k in pn.keys())
    op.topotools.add_boundary_pores(pn, pores=pn.pores("xmin"), move_to=[0.0, None, None])
    assert pn.Np > len(net["pore.coords"])


def test_the_periodic_cell_of_a_packing_is_unchanged():
    """periodic_zyx=True gives what _pnm's periodic default gives."""
    sdf = sphere_packing("sc", 8, 0.4, cells=2)
    net = porenet.extract_network(sdf, periodic_zyx=True)
    raw = _pnm.extract_network_geometry(sdf, [0, 0, 0], [1, 1, 1])
    assert len(net["pore.coords"]) == len(raw["pores"]) == 8
    assert len(net["throat.conns"]) == len(raw["throats"]) == 24
