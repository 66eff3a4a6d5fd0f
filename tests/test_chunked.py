"""Dask and Zarr arrays chunk by chunk: every result equals the in-memory call's bit for bit,
over chunkings that cut basins, grains and walks in every way (uneven chunks, chunks one
voxel thick, chunks smaller than a pore, a single chunk, walks cut at the move limit), periodic
and not, with Dask's threaded scheduler and with a two-process dask.distributed cluster."""

import numpy as np
import pytest

import _pnm
import porenet
from conftest import seam_pair_sdf, smooth_random_field, sphere_packing

da = pytest.importorskip("dask.array")
zarr = pytest.importorskip("zarr")

# (name, SDF): smooth random fields (one with values rounded to make plateaus and exact
# ties), a periodic packing whose pores span the box, and two pores that meet only across
# the x faces.
FIELDS = {
    "random": lambda: smooth_random_field((10, 11, 12), sigma=1.5, seed=3),
    "plateaus": lambda: smooth_random_field((8, 9, 10), sigma=1.2, seed=7, quantum=0.5),
    "packing": lambda: sphere_packing("fcc", 10, 0.36),
    "seam": lambda: seam_pair_sdf(ny=4, nz=3),
}
# Chunk shapes, cut to the field's shape: uneven, one voxel thick along z or x, smaller than
# a pore, and one chunk.
UNEVEN, FLAT_Z, THIN_X, SMALL, WHOLE = (4, 5, 7), (1, 64, 64), (64, 64, 1), (3, 3, 3), (64,) * 3
CASES = [
    ("random", UNEVEN, True), ("random", FLAT_Z, False), ("random", SMALL, (True, False, True)),
    ("plateaus", UNEVEN, False), ("plateaus", THIN_X, True), ("plateaus", SMALL, (False, True, True)),
    ("packing", UNEVEN, True), ("packing", THIN_X, (True, True, False)), ("packing", WHOLE, True),
    ("seam", THIN_X, True), ("seam", SMALL, True), ("seam", UNEVEN, (True, False, False)),
]


def chunked(array, chunks):
    return da.from_array(array, chunks=tuple(min(c, n) for c, n in zip(chunks, array.shape)))


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(
        a.view(np.uint8), b.view(np.uint8))


def assert_same_network(got, expected):
    assert sorted(got) == sorted(expected)
    for key in expected:
        assert same_bits(got[key], expected[key]), key


@pytest.mark.parametrize("name, chunks, periodic", CASES,
                         ids=[f"{n}-{'x'.join(map(str, c))}-{p}" for n, c, p in CASES])
def test_labels_and_network_equal_the_in_memory_ones(name, chunks, periodic, tmp_path):
    sdf = FIELDS[name]()
    spacing, origin = (1.0, 1.0, 1.0), (0.5, -2.0, 3.0)
    labels = str(tmp_path / "labels.zarr")
    net = porenet.extract_network(chunked(sdf, chunks), spacing, origin, periodic,
                                  labels_out=labels)
    assert_same_network(net, porenet.extract_network(sdf, spacing, origin, periodic))
    expected = _pnm.segment_volume(sdf, list(spacing), periodic_zyx=periodic)
    assert same_bits(zarr.open_array(labels)[...], expected)


def test_segment_returns_a_dask_array_labelled_when_computed():
    sdf = smooth_random_field((9, 8, 10), sigma=1.3, seed=5)
    lazy = porenet.segment(chunked(sdf, (4, 3, 5)), periodic_zyx=False)
    assert isinstance(lazy, da.Array) and lazy.chunks == ((4, 4, 1), (3, 3, 2), (5, 5))
    assert same_bits(lazy.compute(), _pnm.segment_volume(sdf, [1, 1, 1], periodic_zyx=False))


@pytest.mark.parametrize("spacing", [(1.0, 2.0, 1.5), (0.5, 0.5, 0.5)])
def test_spacing_and_zarr_stores(spacing, tmp_path):
    """The spacing moves the grain threshold, the centres, areas and images; the labels
    written to a Zarr store are the in-memory segmentation."""
    sdf = smooth_random_field((9, 8, 11), sigma=1.4, seed=11)
    origin = (1.0, 2.0, -3.0)
    store = zarr.create_array(store=str(tmp_path / "sdf.zarr"), shape=sdf.shape,
                              chunks=(4, 5, 3), dtype=np.float32)
    store[...] = sdf
    labels = str(tmp_path / "labels.zarr")
    net = porenet.extract_network(store, spacing, origin, (False, True, True),
                                  labels_out=labels)
    assert_same_network(net, porenet.extract_network(sdf, spacing, origin, (False, True, True)))
    expected = _pnm.segment_volume(sdf, list(spacing), periodic_zyx=(False, True, True))
    assert same_bits(zarr.open_array(labels)[...], expected)
    out = porenet.segment(store, spacing, periodic_zyx=(False, True, True),
                          out=str(tmp_path / "again.zarr"))
    assert same_bits(out[...], expected)


@pytest.mark.parametrize("shape, spacing, periodic", [
    ((13, 11, 17), (1.0, 1.0, 1.0), True),              # int32 squared distances
    ((9, 12, 10), (1.0, 2.0, 1.5), (False, True, False)),  # float64 squared distances
    ((8, 8, 8), (1.0, 1.0, 1.0), False),
], ids=["periodic", "anisotropic", "closed"])
@pytest.mark.parametrize("chunks", [(4, 3, 5), (1, 12, 3), (64, 64, 64)],
                         ids=["uneven", "flat-z", "whole"])
def test_sdf_from_image_equals_the_in_memory_transform(shape, spacing, periodic, chunks,
                                                       tmp_path):
    image = np.random.default_rng(0).random(shape) < 0.6
    expected = _pnm.sdf_from_image(image, list(spacing), periodic_zyx=periodic)
    lazy = porenet.sdf_from_image(chunked(image, chunks), spacing, periodic_zyx=periodic)
    assert same_bits(lazy.compute(), expected)
    stored = porenet.sdf_from_image(chunked(image, chunks), spacing, periodic_zyx=periodic,
                                    out=str(tmp_path / "sdf.zarr"))
    assert same_bits(stored[...], expected)


def test_a_two_process_cluster_gives_the_same_results(tmp_path):
    distributed = pytest.importorskip("distributed")
    image = sphere_packing("sc", 14, 0.42) < 0
    image = np.tile(image, (1, 1, 2))
    sdf = _pnm.sdf_from_image(image, periodic_zyx=(True, False, True))
    expected = porenet.extract_network(sdf, periodic_zyx=(True, False, True))
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster):
        field = porenet.sdf_from_image(chunked(image, (5, 6, 9)), periodic_zyx=(True, False, True),
                                       out=str(tmp_path / "sdf.zarr"))
        assert same_bits(field[...], sdf)
        net = porenet.extract_network(field, periodic_zyx=(True, False, True),
                                      labels_out=str(tmp_path / "labels.zarr"))
        assert_same_network(net, expected)
    labels = zarr.open_array(str(tmp_path / "labels.zarr"))[...]
    assert same_bits(labels, _pnm.segment_volume(sdf, [1, 1, 1],
                                                 periodic_zyx=(True, False, True)))


def test_refusals():
    sdf = smooth_random_field((6, 6, 6), seed=1)
    with_nan = sdf.copy()
    with_nan[2, 3, 4] = np.nan
    with pytest.raises(RuntimeError, match="NaN"):
        porenet.segment(chunked(with_nan, (3, 3, 3))).compute()
    with pytest.raises(ValueError, match="Dask and Zarr"):
        porenet.segment(sdf, out="labels.zarr")
    with pytest.raises(TypeError, match="sdf_from_image"):
        porenet.segment(chunked(sdf > 0, (3, 3, 3)))
    with pytest.raises(NotImplementedError, match="flow"):
        porenet.extract_network(chunked(sdf, (3, 3, 3)), flow={"u": sdf})
    with pytest.raises(ValueError, match="no solid voxel"):
        porenet.sdf_from_image(da.ones((4, 4, 4), dtype=bool, chunks=2))


def plateau_with_wall():
    """Plateaus along x, the second cut by a solid wall: walks climb towards the last voxel
    of their stretch, more than 512 moves away for the first ones, and are cut at the move
    limit, some on their way through a chunk, some on a chunk's first voxel."""
    sdf = np.ones((1, 2, 1060), np.float32)
    sdf[..., 520:525] = -2.0
    return sdf


@pytest.mark.parametrize("chunks", [(1, 1, 128), (1, 2, 10), (1, 2, 512)],
                         ids=["128", "10", "512"])
@pytest.mark.parametrize("periodic", [True, False], ids=["periodic", "closed"])
def test_walks_cut_at_the_move_limit_across_chunks(chunks, periodic):
    sdf = plateau_with_wall()
    net = porenet.extract_network(chunked(sdf, chunks), periodic_zyx=periodic)
    assert_same_network(net, porenet.extract_network(sdf, periodic_zyx=periodic))
    labels = porenet.segment(chunked(sdf, chunks), periodic_zyx=periodic).compute()
    assert same_bits(labels, _pnm.segment_volume(sdf, [1, 1, 1], periodic_zyx=periodic))
