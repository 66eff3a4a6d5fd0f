"""Dask and Zarr arrays chunk by chunk: every result equals the in-memory call's bit for bit,
over chunkings that cut basins, grains and walks in every way (uneven chunks, chunks one
voxel thick, chunks smaller than a pore, a single chunk, walks cut at the move limit), periodic
and not, with Dask's threaded scheduler and with a two-process dask.distributed cluster.

Every task of a chunked run has a fixed cost, so the fields are small and the chunkings few:
each case is one that cuts the data in a way the others do not."""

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
    "random": lambda: smooth_random_field((8, 9, 10), sigma=1.5, seed=3),
    "plateaus": lambda: smooth_random_field((6, 7, 8), sigma=1.2, seed=7, quantum=0.5),
    "packing": lambda: sphere_packing("fcc", 10, 0.36),
    "seam": lambda: seam_pair_sdf(ny=4, nz=3),
}
# Chunk shapes, cut to the field's shape: uneven, one voxel thick along z or x, smaller than
# a pore, and one chunk.
UNEVEN, FLAT_Z, THIN_X, SMALL, WHOLE = (4, 5, 7), (1, 64, 64), (64, 64, 1), (3, 3, 3), (64,) * 3
CASES = [
    ("random", UNEVEN, True), ("random", FLAT_Z, False),
    ("plateaus", SMALL, (True, False, True)), ("plateaus", THIN_X, True),
    ("packing", THIN_X, (True, True, False)), ("packing", WHOLE, True),
    ("seam", SMALL, True), ("seam", UNEVEN, (True, False, False)),
]


# Keys from the throats' section sums, summed chunk by chunk like the other geometric sums.
SECTION_KEYS = {"throat.projected_area", "throat.wall_distance_moments",
                "throat.hydraulic_size_factors", "throat.diffusive_size_factors"}


def chunked(array, chunks):
    return da.from_array(array, chunks=tuple(min(c, n) for c, n in zip(chunks, array.shape)))


def same_bits(a, b):
    a, b = np.ascontiguousarray(a), np.ascontiguousarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(
        a.view(np.uint8), b.view(np.uint8))


def assert_same_network(got, expected):
    assert sorted(got) == sorted(expected)
    for key in expected:
        assert same_bits(got[key], expected[key]), key


@pytest.fixture(scope="module")
def cluster_client():
    """A local cluster of two worker processes, one thread each, for this module's tests."""
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster, set_as_default=False) as client:
        yield client


@pytest.mark.parametrize("name, chunks, periodic", CASES,
                         ids=[f"{n}-{'x'.join(map(str, c))}-{p}" for n, c, p in CASES])
def test_labels_and_network_equal_the_in_memory_ones(name, chunks, periodic, tmp_path):
    """Every key of the network (the geometric ones and the size factors from the throats'
    section sums too) and every label."""
    sdf = FIELDS[name]()
    spacing, origin = (1.0, 1.0, 1.0), (0.5, -2.0, 3.0)
    labels = str(tmp_path / "labels.zarr")
    net = porenet.extract_network(chunked(sdf, chunks), spacing, origin, periodic,
                                  labels_out=labels)
    assert SECTION_KEYS <= set(net)
    assert_same_network(net, porenet.extract_network(sdf, spacing, origin, periodic))
    expected = _pnm.segment_volume(sdf, list(spacing), periodic_zyx=periodic)
    assert same_bits(zarr.open_array(labels)[...], expected)


def test_spacing_origin_and_zarr_stores(tmp_path):
    """The spacing moves the grain threshold, the centres, areas and images; the labels
    written to a Zarr store are the in-memory segmentation, also from porenet.segment."""
    sdf = smooth_random_field((7, 8, 9), sigma=1.4, seed=11)
    spacing, origin, periodic = (1.0, 2.0, 1.5), (1.0, 2.0, -3.0), (False, True, True)
    store = zarr.create_array(store=str(tmp_path / "sdf.zarr"), shape=sdf.shape,
                              chunks=(4, 5, 3), dtype=np.float32)
    store[...] = sdf
    labels = str(tmp_path / "labels.zarr")
    net = porenet.extract_network(store, spacing, origin, periodic, labels_out=labels)
    assert_same_network(net, porenet.extract_network(sdf, spacing, origin, periodic))
    expected = porenet.segment(sdf, spacing, periodic_zyx=periodic)
    assert same_bits(zarr.open_array(labels)[...], expected)
    out = porenet.segment(store, spacing, periodic_zyx=periodic, out=str(tmp_path / "s.zarr"))
    assert same_bits(out[...], expected)


def test_segment_returns_a_dask_array_labelled_when_computed():
    sdf = smooth_random_field((9, 8, 10), sigma=1.3, seed=5)
    lazy = porenet.segment(chunked(sdf, (4, 3, 5)))
    assert isinstance(lazy, da.Array) and lazy.chunks == ((4, 4, 1), (3, 3, 2), (5, 5))
    assert same_bits(lazy.compute(), porenet.segment(sdf))


def test_labelled_image_merged_bodies_and_progress(tmp_path):
    """A labelled image goes through the distance transform with its pore values; merged
    bodies replace the basins in the network and in the labels; progress goes by chunk."""
    image = np.where(sphere_packing("sc", 10, 0.42) < 0, 7, 2).astype(np.uint8)
    image[0, 0, :3] = 5  # a third value: solid too
    kwargs = dict(spacing_zyx=0.5, periodic_zyx=True, pore_values=[2], merge_ratio=0.5)
    expected, expected_labels = porenet.network.extract_volume(
        porenet.volume.as_volume(image, 0.5, True, pore_values=[2]), merge_ratio=0.5)
    seen = []
    labels = str(tmp_path / "bodies.zarr")
    net = porenet.extract_network(chunked(image, (4, 10, 6)), labels_out=labels,
                                  progress=lambda stage, f: seen.append((stage, f)), **kwargs)
    assert_same_network(net, expected)
    assert same_bits(zarr.open_array(labels)[...], expected_labels)
    stages = [s for s, f in seen if f == 0.0]
    assert stages == ["distance transform", "network"]
    network = [f for s, f in seen if s == "network"]
    assert network == sorted(network) and len(set(network)) > 10


@pytest.mark.parametrize("shape, spacing, periodic, chunks", [
    ((13, 11, 17), (1.0, 1.0, 1.0), True, (4, 3, 5)),                # int32 squared distances
    ((9, 12, 10), (1.0, 2.0, 1.5), (False, True, False), (1, 12, 3)),  # float64 ones
    ((8, 8, 8), (1.0, 1.0, 1.0), False, (64, 64, 64)),
], ids=["periodic-uneven", "anisotropic-flat-z", "closed-whole"])
def test_sdf_from_image_equals_the_in_memory_transform(shape, spacing, periodic, chunks,
                                                       tmp_path):
    image = np.random.default_rng(0).random(shape) < 0.6
    expected = porenet.sdf_from_image(image, spacing, periodic_zyx=periodic)
    lazy = porenet.sdf_from_image(chunked(image, chunks), spacing, periodic_zyx=periodic)
    assert same_bits(lazy.compute(), expected)
    stored = porenet.sdf_from_image(chunked(image, chunks), spacing, periodic_zyx=periodic,
                                    out=str(tmp_path / "sdf.zarr"))
    assert same_bits(stored[...], expected)


def test_a_two_process_cluster_gives_the_same_results(cluster_client, tmp_path):
    image = np.tile(sphere_packing("sc", 10, 0.42) < 0, (1, 1, 2))
    periodic = (True, False, True)
    sdf = porenet.sdf_from_image(image, periodic_zyx=periodic)
    expected = porenet.extract_network(sdf, periodic_zyx=periodic)
    with cluster_client.as_current():
        field = porenet.sdf_from_image(chunked(image, (5, 6, 9)), periodic_zyx=periodic,
                                       out=str(tmp_path / "sdf.zarr"))
        assert same_bits(field[...], sdf)
        net = porenet.extract_network(field, periodic_zyx=periodic,
                                      labels_out=str(tmp_path / "labels.zarr"))
    assert_same_network(net, expected)
    labels = zarr.open_array(str(tmp_path / "labels.zarr"))[...]
    assert same_bits(labels, porenet.segment(sdf, periodic_zyx=periodic))


@pytest.mark.parametrize("call, error, match", [
    (lambda x, s: porenet.segment(x, out="labels.zarr"), ValueError, "Dask and Zarr"),
    (lambda x, s: porenet.extract_network(x, chunks=(3, 3, 3)), ValueError, "Dask and Zarr"),
    (lambda x, s: porenet.extract_network(s, flow={"u": x}), ValueError,
     "flow needs u, v, w and p"),
    (lambda x, s: porenet.extract_network(s[0]), ValueError, "must be 3-D"),
    (lambda x, s: porenet.extract_network(s.astype(np.complex64)), TypeError, "bools"),
    (lambda x, s: porenet.sdf_from_image(s), TypeError, "needs no transform"),
    (lambda x, s: porenet.sdf_from_image(da.ones((4, 4, 4), dtype=bool, chunks=2)),
     ValueError, "no solid voxel"),
    (lambda x, s: porenet.extract_network((s * 3).astype(np.int16)), ValueError,
     "more than two values"),
    (lambda x, s: porenet.extract_network(s, merge_ratio=-1.0), ValueError, "merge_ratio"),
], ids=["out-in-memory", "chunks-in-memory", "flow", "2-d", "complex", "float-image",
        "no-solid", "three-values", "merge-ratio"])
def test_refusals(call, error, match):
    """`call` takes an SDF in memory and the same SDF in chunks."""
    sdf = smooth_random_field((6, 6, 6), seed=1)
    with pytest.raises(error, match=match):
        call(sdf, chunked(sdf, (3, 3, 3)))


def test_a_nan_in_a_chunk_is_refused():
    sdf = smooth_random_field((6, 6, 6), seed=1)
    sdf[2, 3, 4] = np.nan
    with pytest.raises(RuntimeError, match="NaN"):
        porenet.segment(chunked(sdf, (3, 3, 3))).compute()


def plateau_with_wall():
    """Plateaus along x, the second cut by a solid wall: walks climb towards the last voxel
    of their stretch, more than 512 moves away for the first ones, and are cut at the move
    limit: on a chunk's first voxel with chunks of 128, inside a chunk with chunks of 100,
    and within the chunk where they start with chunks of 512."""
    sdf = np.ones((1, 2, 1060), np.float32)
    sdf[..., 520:525] = -2.0
    return sdf


@pytest.mark.parametrize("chunks, periodic", [((1, 1, 128), False), ((1, 2, 100), True),
                                              ((1, 2, 512), False)],
                         ids=["128-closed", "100-periodic", "512-closed"])
def test_walks_cut_at_the_move_limit_across_chunks(chunks, periodic):
    sdf = plateau_with_wall()
    net = porenet.extract_network(chunked(sdf, chunks), periodic_zyx=periodic)
    assert_same_network(net, porenet.extract_network(sdf, periodic_zyx=periodic))
    labels = porenet.segment(chunked(sdf, chunks), periodic_zyx=periodic).compute()
    assert same_bits(labels, porenet.segment(sdf, periodic_zyx=periodic))


def random_openness(shape, periodic, seed):
    """ox, oy, oz with most faces closed, so that many solid voxels have no open face."""
    rng = np.random.default_rng(seed)
    openness = {}
    for key, axis in (("ox", 2), ("oy", 1), ("oz", 0)):
        faces = list(shape)
        faces[axis] += 0 if periodic[axis] else 1
        values = rng.random(faces)
        values[values < 0.85] = 0.0
        openness[key] = values
    return openness


@pytest.mark.parametrize("closed", [False, True], ids=["open", "closed-faces"])
@pytest.mark.parametrize("name, chunks, periodic", CASES,
                         ids=[f"{n}-{'x'.join(map(str, c))}-{p}" for n, c, p in CASES])
def test_flow_labels_equal_the_in_memory_ones(name, chunks, periodic, closed, tmp_path):
    """The labels a flow extraction measures on: solid voxels ascend as well, across chunk
    faces (and onto summits of the solid in the random fields), and those whose faces are
    all closed are set apart."""
    from porenet import chunked as engine

    sdf = FIELDS[name]()
    flags = (periodic,) * 3 if isinstance(periodic, bool) else periodic
    openness = random_openness(sdf.shape, flags, seed=len(name)) if closed else {}
    expected = _pnm.flow_labels(sdf, [1, 1, 1], **openness, periodic_zyx=list(flags))
    assert (np.count_nonzero(expected == engine.CLOSED_SOLID) > 0) == closed
    got = engine.flow_labels(chunked(sdf, chunks), openness, [1.0, 1.0, 1.0], flags,
                             out=str(tmp_path / "flow_labels.zarr"))
    assert same_bits(got[...], expected)


def random_flow(shape, periodic, seed, closed):
    """u, v, w, p of random values (most faces closed by the openness when `closed`)."""
    rng = np.random.default_rng(seed)
    flow = random_openness(shape, periodic, seed) if closed else {}
    for key, axis in (("u", 2), ("v", 1), ("w", 0)):
        faces = list(shape)
        faces[axis] += 0 if periodic[axis] else 1
        flow[key] = rng.standard_normal(faces)
    flow["p"] = rng.standard_normal(shape)
    return flow


@pytest.mark.parametrize("closed", [False, True], ids=["open", "closed-faces"])
@pytest.mark.parametrize("name, chunks, periodic", CASES,
                         ids=[f"{n}-{'x'.join(map(str, c))}-{p}" for n, c, p in CASES])
def test_flow_network_equals_the_in_memory_one(name, chunks, periodic, closed, tmp_path):
    """Throat patches joined across chunk faces (film patches too), their flows, areas,
    images and pressure drops, the pores' residuals, pressures and box-face flows: every
    key, bit for bit, with the fields as NumPy arrays or chunked otherwise than the SDF."""
    sdf = FIELDS[name]()
    flags = (periodic,) * 3 if isinstance(periodic, bool) else periodic
    flow = random_flow(sdf.shape, flags, seed=len(name), closed=closed)
    expected = porenet.extract_network(sdf, (1.0, 0.5, 2.0), (0.5, -2.0, 3.0), periodic,
                                       flow=flow)
    if closed:
        flow = {k: chunked(v, (5, 4, 3)) for k, v in flow.items()}
    labels = str(tmp_path / "labels.zarr")
    net = porenet.extract_network(chunked(sdf, chunks), (1.0, 0.5, 2.0), (0.5, -2.0, 3.0),
                                  periodic, flow=flow, labels_out=labels)
    assert "throat.hydraulic_conductance" in net
    assert_same_network(net, expected)
    assert same_bits(zarr.open_array(labels)[...], porenet.segment(sdf, (1.0, 0.5, 2.0),
                                                                   periodic_zyx=periodic))


def test_flow_network_and_labels_over_irregular_chunks(tmp_path):
    """Chunks of any sizes along an axis, not only a shorter last one: the tasks' writes of
    the labels and flow labels never share a Zarr chunk (a shared one lost writes)."""
    sdf = smooth_random_field((8, 9, 10), sigma=1.0, seed=3)
    flow = random_flow(sdf.shape, (True,) * 3, seed=5, closed=False)
    expected = porenet.extract_network(sdf, periodic_zyx=True, flow=flow)
    x = da.from_array(sdf, chunks=((3, 2, 3), (2, 1, 6), (3, 1, 1, 5)))
    for run in range(3):
        labels = str(tmp_path / f"labels{run}.zarr")
        net = porenet.extract_network(x, periodic_zyx=True, flow=flow, labels_out=labels)
        assert_same_network(net, expected)
        assert same_bits(zarr.open_array(labels)[...], porenet.segment(sdf, periodic_zyx=True))
    # A given store whose chunks span two of the input's is refused.
    store = zarr.create_array(store=str(tmp_path / "given.zarr"), shape=sdf.shape,
                              chunks=(3, 3, 3), dtype=np.int32)
    with pytest.raises(ValueError, match="must not span two of the input's chunks"):
        porenet.extract_network(x, periodic_zyx=True, labels_out=store)


def test_flow_network_of_a_box_whose_faces_carry_nothing():
    """One basin, all pore, its box faces closed: no face of the grid joins two labels, and
    the box-face flows are zeros, as in memory."""
    n = 5
    sdf = (5.0 - np.sqrt(((np.indices((n, n, n)) - 2.0) ** 2).sum(0))).astype(np.float32)
    flow = random_flow(sdf.shape, (False,) * 3, seed=1, closed=False)
    for key, axis in (("ox", 2), ("oy", 1), ("oz", 0)):
        faces = [n, n, n]
        faces[axis] += 1
        openness = np.ones(faces)
        openness[(slice(None),) * axis + (0,)] = 0.0
        openness[(slice(None),) * axis + (-1,)] = 0.0
        flow[key] = openness
    expected = porenet.extract_network(sdf, flow=flow)
    assert not expected["pore.boundary_flow"].any()
    assert_same_network(porenet.extract_network(chunked(sdf, (2, 2, 2)), flow=flow), expected)


def test_flow_network_of_a_solved_scan_with_merged_basins(cluster_client):
    """A scan's Stokes field (boundary conductances at its inlet and outlet), with basins
    merged into bodies, on a two-process cluster."""
    image = np.tile(sphere_packing("fcc", 8, 0.36) < 0, (1, 1, 2))
    periodic = (False, True, False)
    flow = porenet.solve_stokes(image, "x", periodic_zyx=periodic)
    assert flow["converged"]
    expected = porenet.extract_network(image, periodic_zyx=periodic, flow=flow, merge_ratio=0.5)
    assert "pore.boundary_conductance" in expected
    with cluster_client.as_current():
        net = porenet.extract_network(chunked(image, (5, 8, 6)), periodic_zyx=periodic,
                                      flow=flow, merge_ratio=0.5)
    assert_same_network(net, expected)


@pytest.mark.parametrize("chunks, periodic", [((1, 1, 128), False), ((1, 2, 100), True),
                                              ((1, 1, 7), True)],
                         ids=["128-closed", "100-periodic", "7-periodic"])
def test_flow_network_with_walks_cut_at_the_move_limit(chunks, periodic):
    """The solid wall's voxels walk onto the plateaus, and their walks are cut at the move
    limit in other chunks than their own (as are the plateaus' own)."""
    sdf = plateau_with_wall()
    flow = random_flow(sdf.shape, (periodic,) * 3, seed=3, closed=False)
    expected = porenet.extract_network(sdf, periodic_zyx=periodic, flow=flow)
    assert len(expected["throat.conns"]) >= 30
    net = porenet.extract_network(chunked(sdf, chunks), periodic_zyx=periodic, flow=flow)
    assert_same_network(net, expected)


def test_the_command_reads_zarr_stores_and_raw_files_chunk_by_chunk(tmp_path, capsys):
    """A .zarr store (its own chunks) and a .raw file through a memory map (--chunks) give
    the in-memory network; the labels go to a .zarr store, replaced whole on a second run."""
    from porenet import cli

    image = np.tile(sphere_packing("fcc", 8, 0.36) > 0, (1, 2, 1))
    expected = porenet.extract_network(image, spacing_zyx=0.5, periodic_zyx=(False, True, True))
    assert len(expected["throat.conns"]) > 10
    labels = porenet.segment(image, 0.5, periodic_zyx=(False, True, True))
    store = zarr.create_array(store=str(tmp_path / "scan.zarr"), shape=image.shape,
                              chunks=(4, 16, 8), dtype=np.uint8)
    store[...] = image
    image.astype(np.uint8).tofile(tmp_path / "scan.raw")
    raw = ["--shape", *map(str, image.shape), "--dtype", "uint8", "--chunks", "8", "8", "8"]
    for source, extra in (("scan.zarr", []), ("scan.raw", raw), ("scan.zarr", ["--chunks", "8"])):
        assert cli.main([str(tmp_path / source), "-o", str(tmp_path / "net.npz"),
                         "--labels", str(tmp_path / "labels.zarr"), "--spacing", "0.5",
                         "--periodic", "xy", "--progress", "none", *extra]) == 0, source
        assert_same_network(dict(np.load(tmp_path / "net.npz")), expected)
        assert same_bits(zarr.open_array(str(tmp_path / "labels.zarr"))[...], labels)
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "labels.zarr", "net.npz", "scan.raw", "scan.zarr"]
    assert f"{len(expected['pore.coords'])} pores" in capsys.readouterr().out


@pytest.mark.parametrize("args, message", [
    (["scan.npy", "-o", "net.npz", "--chunks", "4", "--labels", "labels.npy"],
     "--labels must end in .zarr when the image is read chunk by chunk"),
    (["scan.npy", "-o", "net.npz", "--chunks", "4", "0", "4"], "--chunks takes one positive"),
    (["scan.vti", "-o", "net.npz", "--chunks", "4"], "--chunks reads .zarr stores"),
    (["missing.zarr", "-o", "net.npz"], "no such Zarr store"),
    (["scan.npy", "-o", "net.npz", "--chunks", "4", "--flow", "x"],
     "--flow solves the Stokes field in memory"),
    (["scan.npy", "-o", "net.npz", "--labels", "labels.zarr"], "--labels must end in .vti"),
])
def test_the_command_refuses_bad_chunked_runs_in_one_line(tmp_path, capsys, monkeypatch,
                                                          args, message):
    from porenet import cli

    monkeypatch.chdir(tmp_path)
    np.save("scan.npy", np.ones((4, 4, 4), bool))
    assert cli.main(args) == 1
    assert message in capsys.readouterr().err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["scan.npy"]


# --- flow fields, chunk by chunk --------------------------------------------------------


def open_flow(shape, periodic, seed=0):
    """A random MAC field with openness on a grid of `shape`: the face fields have one face
    more along their own axis where it is not periodic."""
    from flow_fields import face_shape

    rng = np.random.default_rng(seed)
    flow = {"p": rng.standard_normal(shape)}
    for key, open_key, axis in (("u", "ox", 2), ("v", "oy", 1), ("w", "oz", 0)):
        faces = face_shape(shape, axis, periodic)
        flow[key] = rng.standard_normal(faces) * 10.0 ** rng.integers(-3, 3, faces)
        flow[open_key] = rng.random(faces) * (rng.random(faces) < 0.8)
    return flow


def chunked_flow(flow, chunks):
    return {k: chunked(v, chunks) if isinstance(v, np.ndarray) else v for k, v in flow.items()}


SCAN = (True, True, False)


def spoiled(**changes):
    """open_flow on (6, 7, 8), non-periodic along x, with `changes`: a key to a value, or to
    a list of (index, value) written into a copy of the field."""
    flow = open_flow((6, 7, 8), SCAN)
    for key, change in changes.items():
        if isinstance(change, list):
            flow[key] = flow[key].copy()
            for index, value in change:
                flow[key][index] = value
        else:
            flow[key] = change
    return flow


@pytest.mark.parametrize("flow", [
    spoiled(u=[((0, 0, 0), np.nan), ((5, 6, 8), np.inf), ((3, 3, 3), -np.inf)]),
    spoiled(v=[((1, 2, 3), np.nan)], w=[((0, 1, 0), np.inf)], ox=[((0, 0, 0), np.nan)]),
    spoiled(p=[((5, 6, 7), np.nan)], oz=[((0, 0, 0), np.nan)]),
    spoiled(oy=[((0, 0, 0), np.inf), ((1, 0, 0), 2.0)], ox=[((0, 0, 0), -0.5)]),
    spoiled(oz=[((0, 0, 0), 1.5), ((1, 1, 1), -1e-300), ((2, 2, 2), 1.0 + 1e-15)]),
    spoiled(w=[((2, 2, 2), 1e308)], oz=[((2, 2, 2), 1.0)]),
    spoiled(u=np.zeros((6, 7, 8)), v=np.zeros((6, 8, 7))),
    spoiled(ox=None, oy=None),
    spoiled(grad_p_zyx=(0.0, 0.0, 1.0), p=np.zeros((1, 1, 1))),
    spoiled(oz=np.ones((7, 7, 8)), v=np.zeros(3)),
], ids=["u-non-finite", "v-before-w-and-ox", "p-before-oz", "oy-non-finite-first",
        "oz-outside", "flux-beyond-range", "v-shape", "openness-in-part", "gradient-across-wall",
        "oz-shape-first"])
def test_the_flow_pre_pass_refuses_fields_as_the_in_memory_call_does(flow):
    """Each chunk's summary of each field, merged, gives the in-memory call's refusal, the
    same error and message, however the faces are chunked."""
    from porenet import chunked as engine

    flow = {k: v for k, v in flow.items() if v is not None}
    sdf = smooth_random_field((6, 7, 8), seed=2)
    with pytest.raises((ValueError, RuntimeError)) as expected:
        porenet.extract_network(sdf, spacing_zyx=(1.0, 1.0, 2.0), periodic_zyx=SCAN, flow=flow)
    with pytest.raises(expected.type) as got:
        engine.check_flow(chunked_flow(flow, (4, 3, 5)), sdf.shape, SCAN, [1.0, 1.0, 2.0])
    assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("periodic, openness", [(SCAN, True), (True, False)])
def test_the_flow_pre_pass_gives_the_bounds_of_the_whole_field(periodic, openness):
    """The largest |velocity * openness| of each axis, from chunks of Dask and Zarr arrays,
    equal the whole field's (closed faces left out)."""
    from porenet import chunked as engine

    flow = open_flow((6, 7, 8), periodic, seed=4)
    if not openness:
        for key in ("ox", "oy", "oz"):
            del flow[key]
    store = zarr.create_array(store={}, shape=flow["v"].shape, chunks=(2, 8, 3),
                              dtype=np.float64)
    store[...] = flow["v"]
    given = chunked_flow(flow, (5, 2, 3)) | {"v": store}
    got = engine.check_flow(given, (6, 7, 8), porenet.network.periodic_flags(periodic),
                            [1.0, 1.0, 1.0])
    expected = [float(np.max(np.abs(flow[k] * flow.get(o, 1.0))))
                for k, o in (("w", "oz"), ("v", "oy"), ("u", "ox"))]
    assert got == expected


@pytest.mark.parametrize("chunks, periodic", [
    (UNEVEN, SCAN), (SMALL, False), (THIN_X, True), (FLAT_Z, (False, True, False)),
    (WHOLE, SCAN),
], ids=["uneven-scan", "small-closed", "thin-x-periodic", "flat-z-mixed", "whole-scan"])
def test_every_chunk_gets_the_faces_of_its_wide_block(chunks, periodic):
    """Each chunk's blocks of the flow fields, laid out as the wide block's own fields (one
    face more along a face axis unless the block wraps around it), hold the grid's faces:
    the -face of every cell of the block at the cell's place, and its +face one place
    further (the first place where the block wraps) wherever that place is its true
    neighbour's, as it is for every cell the kernels read."""
    from porenet import chunked as engine

    shape = (7, 9, 10)
    flags = porenet.network.periodic_flags(periodic)
    flow = open_flow(shape, periodic, seed=1)
    grid = engine._Grid(chunked(np.zeros(shape, np.float32), chunks), flags)
    for chunk in grid.chunks:
        coords = chunk.wide_coords()
        wraps = chunk.wide_frame()[4]
        blocks = {k: np.asarray(b.compute()) for k, b in engine.flow_blocks(flow, chunk).items()}
        assert sorted(blocks) == sorted(flow)
        for key, field in flow.items():
            block = blocks[key]
            cells = block[tuple(slice(0, len(c)) for c in coords)]
            assert same_bits(cells, field[np.ix_(*coords)]), (key, chunk.index)
            axis = engine.FACE_AXIS.get(key)
            if axis is None:
                assert block.shape == cells.shape
                continue
            c, n = coords[axis], shape[axis]
            after = np.arange(1, len(c) + 1) % (len(c) if wraps[axis] else len(c) + 1)
            true = (c + 1) % n if flags[axis] else c + 1
            keep = np.ones(len(c), bool) if not wraps[axis] else np.append(c[1:], c[0]) == true
            upper = np.take(block, after[keep], axis=axis)
            index = list(coords)
            index[axis] = true[keep]
            assert same_bits(upper, field[np.ix_(*index)]), (key, chunk.index)


@pytest.mark.parametrize("name, chunks, periodic, origin", [
    ("packing", (4, 64, 64), True, (0.5, -2.0, 3.0)),
    ("random", UNEVEN, SCAN, (0.0, 0.0, 0.0)),
    ("seam", SMALL, (True, False, False), (1e12, -3e9, 0.25)),
], ids=["packing-periodic", "random-scan", "seam-far-origin"])
def test_pore_pressures_from_chunks_equal_the_in_memory_ones(name, chunks, periodic, origin):
    """The pores and peaks of the chunked segmentation, and p read from its chunks at the
    cells each pore interpolates, give the in-memory flow extraction's pore pressures (an
    origin far from the grid rounds the centres' fractions to whole cells)."""
    from porenet import chunked as engine

    sdf = FIELDS[name]()
    spacing = [1.0, 0.5, 1.0]
    flags = porenet.network.periodic_flags(periodic)
    flow = open_flow(sdf.shape, periodic, seed=3)
    expected = _pnm.extract_network_flow(sdf, origin, spacing, *(flow[k] for k in "uvwp"),
                                         periodic_zyx=flags)["pore_pressure"]
    lazy = chunked(sdf, chunks)
    seg = engine._segment(lazy, list(origin), spacing, flags)
    pores = engine.extract_geometry(lazy, spacing, list(origin), flags)["pores"]
    peaks = seg.basin_key[np.argsort(seg.basin_id)]
    got = engine.pore_pressures(chunked(flow["p"], chunks), pores, peaks, flags, list(origin),
                                spacing)
    assert len(got) > 1 and same_bits(got, expected)
