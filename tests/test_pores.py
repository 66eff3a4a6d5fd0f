"""extract_pores and the Pore class: peaks and float32 centres against the NumPy reference,
the tie, seam and weight-guard cases one fixture each, and the SDF argument handling shared
by extract_pores, segment_volume and extract_pore_network."""

import math

import numpy as np
import pytest

import _pnm
import reference as ref
from conftest import (NUMPY_FORMS, numpy_form, outputs_with_one_and_two_threads,
                      periodic_kwargs, reference_flags, smooth_random_field, sphere_packing,
                      with_periodic_flags)

F32 = np.float32


def module_pores(sdf, origin_zyx, spacing_zyx, periodic=None):
    found = _pnm.extract_pores(sdf, origin_zyx, spacing_zyx, **periodic_kwargs(periodic))
    assert all(type(p) is _pnm.Pore for p in found)
    return ref.sort_pores([(p.x, p.y, p.z, p.radius) for p in found])


def assert_same_pores(got, want):
    assert got.shape == want.shape
    np.testing.assert_array_equal(got, want)


# Each entry: (sdf builder, origin_zyx, spacing_zyx).
FIELDS = {
    "sc-overlapping": (lambda: sphere_packing("sc", 12, 0.6, cells=2), (0, 0, 0), (1, 1, 1)),
    "sc-shifted": (lambda: sphere_packing("sc", 11, 0.45, shift=(0.03, 0.1, 0.27)),
                   (-2.5, 0.125, 7.0), (1, 1, 1)),
    "fcc-separated": (lambda: sphere_packing("fcc", 16, 0.3), (0, 0, 0), (1, 1, 1)),
    "fcc-anisotropic": (lambda: sphere_packing("fcc", 12, 0.33, spacing_zyx=(0.5, 0.25, 0.125)),
                        (1.0, -3.0, 0.1), (0.5, 0.25, 0.125)),
    "random": (lambda: smooth_random_field((14, 16, 18), seed=1), (0.3, 0.7, -1.1), (1, 1, 1)),
    "random-anisotropic": (lambda: smooth_random_field((10, 13, 17), sigma=1.2, seed=2),
                           (5.0, -0.5, 0.25), (0.7, 1.3, 0.3)),
    "random-plateaus": (lambda: smooth_random_field((12, 12, 12), seed=3, quantum=0.5),
                        (0, 0, 0), (1, 1, 1)),
    "random-rough": (lambda: smooth_random_field((9, 10, 11), sigma=0.6, seed=4),
                     (0, 0, 0), (2, 3, 0.5)),
    "extent-1-z": (lambda: smooth_random_field((1, 12, 13), seed=5), (0, 0, 0), (1, 1, 1)),
    "extent-1-yx": (lambda: smooth_random_field((15, 1, 1), sigma=1.0, seed=6),
                    (0, 0, 0), (1, 1, 1)),
    "extent-2": (lambda: smooth_random_field((2, 9, 2), sigma=1.0, seed=7), (0.5, 0, 0), (1, 2, 3)),
    "extent-2-plateaus": (lambda: smooth_random_field((2, 2, 11), seed=8, quantum=1.0),
                          (0, 0, 0), (1, 1, 1)),
}


@with_periodic_flags
@pytest.mark.parametrize("name", FIELDS)
def test_pores_match_reference(name, periodic):
    build, origin, spacing = FIELDS[name]
    sdf = build()
    want = ref.pores(sdf, origin, spacing, reference_flags(periodic))
    assert len(want) > 0
    assert_same_pores(module_pores(sdf, origin, spacing, periodic), want)


def test_every_peak_is_returned_in_flat_order_beyond_a_million():
    # A peak at every voxel whose three coordinates are even, 101**3 = 1,030,301 of them,
    # each among neighbours of 1, so that its centre is its own node exactly.
    n = 202
    sdf = np.ones((n, n, n), F32)
    sdf[::2, ::2, ::2] = (2 + (np.arange(101**3) % 997) / 1024).reshape(101, 101, 101)
    z, y, x = (2 * c for c in np.unravel_index(np.arange(101**3), (101, 101, 101)))
    want = np.stack([x, y, z, sdf[z, y, x]], axis=1).astype(F32)
    first = _pnm.extract_pores(sdf, (0, 0, 0), (1, 1, 1))
    got = np.array([(p.x, p.y, p.z, p.radius) for p in first], F32)
    np.testing.assert_array_equal(got, want)
    del first
    again = np.array([(p.x, p.y, p.z, p.radius)
                      for p in _pnm.extract_pores(sdf, (0, 0, 0), (1, 1, 1))], F32)
    np.testing.assert_array_equal(again, want)


def test_order_is_flat_index_order_for_any_thread_count(tmp_path):
    sdf = smooth_random_field((24, 25, 26), seed=9, quantum=0.25)
    np.save(tmp_path / "sdf.npy", sdf)
    code = f"""
        import os
        import numpy as np
        import _pnm
        sdf = np.load({str(tmp_path / "sdf.npy")!r})
        pores = _pnm.extract_pores(sdf, (0.5, 0, -1), (1, 2, 0.5))
        rows = np.array([(p.x, p.y, p.z, p.radius) for p in pores], np.float32)
        np.savez({str(tmp_path)!r} + "/out" + os.environ["OMP_NUM_THREADS"] + ".npz", rows=rows)
    """
    one, two = outputs_with_one_and_two_threads(code, tmp_path)
    np.testing.assert_array_equal(one["rows"], two["rows"])
    # Flat order: the radii are the SDF at the peak voxels in C order.
    np.testing.assert_array_equal(one["rows"][:, 3], sdf[ref.peak_mask(sdf)])
    assert_same_pores(ref.sort_pores(one["rows"]), ref.pores(sdf, (0.5, 0, -1), (1, 2, 0.5)))


@pytest.mark.parametrize("kind, n, radius_frac, holes", [
    # Simple cubic: one pore per cell, at the cell's body centre.
    ("sc", 16, 0.45, [((0.5, 0.5, 0.5), math.sqrt(3) / 2)]),
    # Face-centred cubic: four octahedral holes and eight tetrahedral ones per cell.
    ("fcc", 16, 0.3,
     [((0.5, 0.5, 0.5), 0.5), ((0.5, 0, 0), 0.5), ((0, 0.5, 0), 0.5), ((0, 0, 0.5), 0.5)]
     + [((a, b, c), math.sqrt(3) / 4) for a in (0.25, 0.75) for b in (0.25, 0.75)
        for c in (0.25, 0.75)]),
])
def test_packing_pores_sit_in_the_holes(kind, n, radius_frac, holes):
    spacing = 0.5
    sdf = sphere_packing(kind, n, radius_frac, cells=2, spacing_zyx=(spacing,) * 3)
    edge = n * spacing
    got = module_pores(sdf, (0, 0, 0), (spacing,) * 3)
    want = []
    for (fz, fy, fx), centre_to_sphere in holes:
        for cz, cy, cx in np.ndindex(2, 2, 2):
            want.append(((cx + fx) * edge, (cy + fy) * edge, (cz + fz) * edge,
                         (centre_to_sphere - radius_frac) * edge))
    want = ref.sort_pores(want)
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, atol=1e-5)


def f32(*values):
    return [F32(v) for v in values]


def one_peak(a, b, at=(1, 1, 2), towards=(0, 0, 1), shape=(3, 3, 6), background=-1.0):
    """A solid background with a peak of value a and one positive neighbour of value b."""
    sdf = np.full(shape, background, np.float32)
    sdf[at] = a
    sdf[tuple((p + d) % n for p, d, n in zip(at, towards, shape))] = b
    return sdf


# (sdf, origin_zyx, spacing_zyx, expected rows (x, y, z, radius) sorted by z, y, x)
EDGE_CASES = {
    # Every voxel ties; the last voxel has the largest flat index.
    "constant": (np.full((3, 4, 5), 2.0, np.float32), (0.5, -1.0, 2.0), (1.0, 2.0, 0.5),
                 [f32(4 * 0.5 + 2.0, 3 * 2.0 - 1.0, 2 * 1.0 + 0.5, 2.0)]),
    "single-voxel": (np.full((1, 1, 1), 0.7, np.float32), (1.0, 2.0, 3.0), (1, 1, 1),
                     [f32(3.0, 2.0, 1.0, 0.7)]),
    "no-pore-space": (np.array([[[0.0, -1.0], [0.0, -0.5]]], np.float32), (0, 0, 0), (1, 1, 1),
                      []),
    # Equal neighbours along x: only the larger x is a peak, pulled half a cell back.
    "tie-along-x": (one_peak(1.0, 1.0, at=(1, 1, 3), towards=(0, 0, -1)), (0, 0, 0), (1, 1, 1),
                    [f32(2.5, 1, 1, 1.0)]),
    # Equal neighbours across the x seam: x = Nx-1 has the larger flat index.
    "tie-across-seam": (one_peak(1.0, 1.0, at=(1, 1, 0), towards=(0, 0, -1)), (0, 0, 0),
                        (1, 1, 1), [f32(5.5, 1, 1, 1.0)]),
    # Offset b^2 / (a^2 + b^2) along +x, +y and -z.
    "offset-x": (one_peak(2.0, 1.0), (0, 0, 0), (1, 1, 1),
                 [f32(F32(2) + F32(1) / F32(5), 1, 1, 2.0)]),
    "offset-y": (one_peak(2.0, 1.0, towards=(0, 1, 0)), (0, 0, 0), (1, 1, 1),
                 [f32(2, F32(1) + F32(1) / F32(5), 1, 2.0)]),
    "offset-minus-z": (one_peak(3.0, 1.0, towards=(-1, 0, 0)), (0, 0, 0), (1, 1, 1),
                       [f32(2, 1, F32(1) - F32(1) / F32(10), 3.0)]),
    # sw = 4.1e-7 <= 1e-6: no offset at all. Ten times larger: sw = 4.1e-5 and the offset
    # 16/41 applies.
    "weight-guard": (one_peak(5e-4, 4e-4), (0, 0, 0), (1, 1, 1), [f32(2, 1, 1, 5e-4)]),
    "weight-above-guard": (one_peak(5e-3, 4e-3), (0, 0, 0), (1, 1, 1),
                           [f32(F32(2) + F32(F32(4e-3) ** 2) / F32(F32(5e-3) ** 2 + F32(4e-3) ** 2),
                                1, 1, 5e-3)]),
    # A peak on x = Nx-1 pulled across the periodic seam: the centre, 20.4, lies beyond the
    # last node at x = 5*2 + 10 (centres are not wrapped back into the box).
    "seam-offset": (one_peak(2.0, 1.0, at=(1, 1, 5), towards=(0, 0, 1)), (0, 0, 10.0),
                    (1, 1, 2.0), [f32(F32(F32(5) + F32(0.2)) * F32(2) + F32(10), 1, 1, 2.0)]),
}


@pytest.mark.parametrize("periodic, rows", [
    # Across the x seam the peak at x = 0 beats its neighbour at x = 5 and leans towards it.
    (True, [f32(-0.2, 1, 1, 2.0)]),
    ((False, False, True), [f32(-0.2, 1, 1, 2.0)]),
    # With x closed they are not neighbours: two peaks, each on its own voxel.
    ((True, True, False), [f32(0, 1, 1, 2.0), f32(5, 1, 1, 1.0)]),
    (False, [f32(0, 1, 1, 2.0), f32(5, 1, 1, 1.0)]),
], ids=["periodic", "closed-zy", "closed-x", "closed"])
def test_peaks_at_the_x_box_faces(periodic, rows):
    sdf = one_peak(2.0, 1.0, at=(1, 1, 0), towards=(0, 0, -1))
    want = ref.sort_pores(np.array(rows, dtype=F32))
    assert_same_pores(module_pores(sdf, (0, 0, 0), (1, 1, 1), periodic), want)
    assert_same_pores(ref.pores(sdf, (0, 0, 0), (1, 1, 1), periodic), want)


@pytest.mark.parametrize("name", EDGE_CASES)
def test_pore_edge_cases(name):
    sdf, origin, spacing, rows = EDGE_CASES[name]
    want = ref.sort_pores(np.array(rows, dtype=F32).reshape(-1, 4))
    assert_same_pores(module_pores(sdf, origin, spacing), want)
    assert_same_pores(ref.pores(sdf, origin, spacing), want)


def test_scaling_units_scales_radii_exactly():
    sdf = smooth_random_field((12, 13, 14), seed=11)
    base = module_pores(sdf, (0.5, 1.0, -2.0), (1.0, 0.5, 2.0))
    doubled = module_pores(sdf * 2, (1.0, 2.0, -4.0), (2.0, 1.0, 4.0))
    assert len(base) == len(doubled) > 0
    np.testing.assert_array_equal(np.sort(doubled[:, 3]), np.sort(base[:, 3]) * 2)


# ---------------------------------------------------------------------------------------
# The Pore class

def test_pore_docstrings():
    assert _pnm.Pore.__doc__.startswith("One pore: a strict local maximum of the SDF")
    for phrase in ("26 neighbours", "squared-SDF-weighted", "3x3x3", "float32",
                   "no axis order", "equal when their four fields are", "not hashable"):
        assert phrase in _pnm.Pore.__doc__
    assert _pnm.Pore.x.__doc__ == (
        "Centre x coordinate, in the unit system of origin_zyx and spacing_zyx.")
    assert _pnm.Pore.y.__doc__ == "Centre y coordinate."
    assert _pnm.Pore.z.__doc__ == "Centre z coordinate."
    assert _pnm.Pore.radius.__doc__ == (
        "Inscribed-sphere radius: the SDF at the peak voxel, in the same units.")


SDF = "sdf: numpy.ndarray[dtype=float32]"
TRIPLE = "collections.abc.Sequence[float]"
PERIODIC = "*, periodic_zyx: bool | collections.abc.Sequence[bool] = True"
SIGNATURES = {
    "extract_pores": f"extract_pores({SDF}, origin_zyx: {TRIPLE}, spacing_zyx: {TRIPLE}, "
                     f"{PERIODIC}) -> list[_pnm.Pore]",
    "segment_volume": f"segment_volume({SDF}, spacing_zyx: {TRIPLE}, {PERIODIC}) "
                      "-> numpy.ndarray[dtype=int32]",
    "extract_topology": "extract_topology(segmentation: numpy.ndarray[dtype=int32], "
                        "shape_zyx: collections.abc.Sequence[int] | None = None, "
                        f"{PERIODIC}) -> numpy.ndarray[dtype=int32]",
    "extract_pore_network": f"extract_pore_network({SDF}, origin_zyx: {TRIPLE}, "
                            f"spacing_zyx: {TRIPLE}, {PERIODIC}) -> tuple[list[_pnm.Pore], "
                            "numpy.ndarray[dtype=int32], numpy.ndarray[dtype=int32]]",
}
# Phrases each docstring must keep after its summary line.
FUNCTION_DOCS = {
    "extract_pores": ["strict local maxima", "26 neighbours", "higher flat index",
                      "flat-index order", "any number of threads"],
    "segment_volume": ["watershed", "steepest ascent", "-1, -2", "deep solid",
                       "-1.5 times the smallest", "0 marks solid"],
    "extract_topology": ["sorted, unique pairs (a, b), a < b", "label <= 0", "shape_zyx",
                         "per connected patch"],
    "extract_pore_network": ["extract_pores, segment_volume and extract_topology",
                             "unit system", "doubles every radius exactly", "1e-6"],
}


@pytest.mark.parametrize("name", FUNCTION_DOCS)
def test_function_signatures_and_docstrings(name):
    signature, doc = getattr(_pnm, name).__doc__.split("\n\n", 1)
    assert signature == SIGNATURES[name]
    assert all(phrase in doc for phrase in FUNCTION_DOCS[name]), doc


@pytest.mark.parametrize("pore, fields, text", [
    (lambda: _pnm.Pore(), (0.0, 0.0, 0.0, 0.0), "Pore(x=0, y=0, z=0, radius=0)"),
    (lambda: _pnm.Pore(1, 2, 3, 0.5), (1.0, 2.0, 3.0, 0.5), "Pore(x=1, y=2, z=3, radius=0.5)"),
    (lambda: _pnm.Pore(radius=0.25, z=-3.5, y=1e6, x=0.1),
     (0.10000000149011612, 1e6, -3.5, 0.25), "Pore(x=0.1, y=1e+06, z=-3.5, radius=0.25)"),
])
def test_pore_construction_and_repr(pore, fields, text):
    p = pore()
    assert (p.x, p.y, p.z, p.radius) == fields
    assert repr(p) == text


def test_pore_properties_narrow_to_float32():
    p = _pnm.Pore()
    p.x, p.y, p.z, p.radius = 0.1, -1 / 3, 7, 2.5
    assert p.x == 0.10000000149011612
    assert p.y == float(F32(-1 / 3))
    assert (p.z, p.radius) == (7.0, 2.5)
    with pytest.raises(TypeError):
        p.x = "1"


def test_pore_pickles_and_compares_by_value(packing):
    import copy
    import pickle

    p = _pnm.Pore(0.1, -2.5, 1e6, 0.75)
    for q in (pickle.loads(pickle.dumps(p)), copy.deepcopy(p), copy.copy(p)):
        assert type(q) is _pnm.Pore and q is not p
        assert (q.x, q.y, q.z, q.radius) == (p.x, p.y, p.z, p.radius)
        assert q == p and not q != p
    assert p.__getstate__() == (p.x, p.y, p.z, p.radius)
    pores = _pnm.extract_pores(packing("fcc", 12, 0.35), [0, 0, 0], [1, 1, 1])
    assert len(pores) > 1 and pickle.loads(pickle.dumps(pores)) == pores
    assert p != _pnm.Pore(0.1, -2.5, 1e6, 0.5) and p != _pnm.Pore(0, -2.5, 1e6, 0.75)
    assert p != (p.x, p.y, p.z, p.radius) and p != "Pore"
    nan = _pnm.Pore(0, 0, 0, float("nan"))
    assert nan != nan  # float equality, member by member
    with pytest.raises(TypeError, match="unhashable"):
        hash(p)


# ---------------------------------------------------------------------------------------
# SDF argument handling shared by the three functions that take an SDF


def run_extract_pores(sdf, origin, spacing):
    return (module_pores(sdf, origin, spacing),)


def run_segment_volume(sdf, origin, spacing):
    return (_pnm.segment_volume(sdf, spacing),)


def run_extract_pore_network(sdf, origin, spacing):
    pores, labels, pairs = _pnm.extract_pore_network(sdf, origin, spacing)
    return ref.sort_pores([(p.x, p.y, p.z, p.radius) for p in pores]), labels, pairs


SDF_FUNCTIONS = {
    "extract_pores": run_extract_pores,
    "segment_volume": run_segment_volume,
    "extract_pore_network": run_extract_pore_network,
}


def assert_same_results(got, want):
    assert len(got) == len(want)
    for a, b in zip(got, want):
        assert a.dtype == b.dtype and a.shape == b.shape
        np.testing.assert_array_equal(a, b)


@pytest.fixture(scope="module")
def small_sdf():
    return smooth_random_field((6, 7, 8), seed=21)


LAYOUTS = {
    "float64": lambda a: a.astype(np.float64),
    "fortran": np.asfortranarray,
    "strided": lambda a: np.repeat(a, 2, axis=2)[:, :, ::2],
}


@pytest.mark.parametrize("function", SDF_FUNCTIONS)
@pytest.mark.parametrize("layout", list(LAYOUTS) + NUMPY_FORMS)
def test_other_dtypes_and_layouts_are_converted(function, layout, small_sdf, tmp_path):
    run = SDF_FUNCTIONS[function]
    src = LAYOUTS[layout](small_sdf) if layout in LAYOUTS else numpy_form(small_sdf, layout,
                                                                          tmp_path)
    np.testing.assert_array_equal(src, small_sdf)
    want = run(small_sdf, (0.5, 0, 1), (1, 2, 0.5))
    assert_same_results(run(src, (0.5, 0, 1), (1, 2, 0.5)), want)


@pytest.mark.parametrize("function", SDF_FUNCTIONS)
def test_triples_take_ints_and_ignore_extra_elements(function, small_sdf):
    run = SDF_FUNCTIONS[function]
    want = run(small_sdf, [0.0, 0.0, 0.0], [1.0, 1.0, 1.0])
    assert_same_results(run(small_sdf, [0, 0, 0], [1, 1, 1]), want)
    assert_same_results(run(small_sdf, (0.0, 0.0, 0.0, 99.0), (1.0, 1.0, 1.0, -5.0, 8)), want)


@pytest.mark.parametrize("function, args, name", [
    ("extract_pores", ([0, 0], [1, 1, 1]), "origin_zyx"),
    ("extract_pores", ([0, 0, 0], []), "spacing_zyx"),
    ("segment_volume", ([1, 1],), "spacing_zyx"),
    ("extract_pore_network", ([0], [1, 1, 1]), "origin_zyx"),
    ("extract_pore_network", ([0, 0, 0], [1, 1]), "spacing_zyx"),
])
def test_short_triples_are_refused(function, args, name, small_sdf):
    with pytest.raises(RuntimeError, match=name):
        getattr(_pnm, function)(small_sdf, *args)


def sdf_call(function, sdf, origin=(0, 0, 0), spacing=(1, 1, 1)):
    if function == "segment_volume":
        return _pnm.segment_volume(sdf, spacing)
    return getattr(_pnm, function)(sdf, origin, spacing)


@pytest.mark.parametrize("function", SDF_FUNCTIONS)
@pytest.mark.parametrize("shape", [(4, 5), (2, 3, 4, 5), (7,)])
def test_sdf_must_be_3d(function, shape):
    with pytest.raises(RuntimeError) as info:
        sdf_call(function, np.ones(shape, np.float32))
    assert str(info.value) == f"SDF array must be 3D (Nz,Ny,Nx): got shape {shape}"


@pytest.mark.parametrize("function", SDF_FUNCTIONS)
@pytest.mark.parametrize("where", [(0, 0, 0), (3, 6, 7), (2, 4, 1)])
def test_nan_in_sdf_is_refused(function, where, small_sdf):
    sdf = small_sdf.copy()
    sdf[where] = np.nan
    with pytest.raises(RuntimeError, match="NaN"):
        sdf_call(function, sdf)


BAD_ARGUMENTS = [
    {"sdf": "not an array"},
    {"sdf": [[[1.0, 2.0]]]},
    {"sdf": np.ones((2, 2, 2), np.complex64)},
    {"spacing": None},
    {"spacing": ["a", "b", "c"]},
    {"spacing": 1.0},
    {"origin": None},
    {"origin": "xyz"},
]


@pytest.mark.parametrize("function, bad", [
    (f, bad) for f in SDF_FUNCTIONS for bad in BAD_ARGUMENTS
    if not (f == "segment_volume" and "origin" in bad)])
def test_wrong_argument_types_raise_type_error(function, bad, small_sdf):
    args = {"sdf": small_sdf, "origin": (0, 0, 0), "spacing": (1, 1, 1)} | bad
    with pytest.raises(TypeError, match="incompatible function arguments"):
        sdf_call(function, **args)


@pytest.mark.parametrize("shape", [(0, 4, 4), (4, 0, 4), (4, 4, 0)])
def test_empty_grid_has_no_pores(shape):
    assert _pnm.extract_pores(np.zeros(shape, np.float32), (0, 0, 0), (1, 1, 1)) == []
