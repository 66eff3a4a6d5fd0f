"""What the functions refuse and how they say it: a binary image given as an SDF, labels
that are not integers or do not fit int32, cell sizes, origins and gradients that are not
finite numbers, shapes that do not match (the message names both), and argument copies that
do not fit in memory. A zero-stride broadcast array is read like its copy; the other forms in
which NumPy hands out arrays are covered by the conversion tests beside each function."""

import math

import numpy as np
import pytest

import _pnm
from conftest import run_python, smooth_random_field

SDF = smooth_random_field((6, 7, 8), seed=41)
FIELD = np.zeros(SDF.shape)
NAN, INF = math.nan, math.inf

SDF_FUNCTIONS = ["extract_pores", "segment_volume", "extract_pore_network",
                 "extract_network_flow"]
WITH_ORIGIN = [f for f in SDF_FUNCTIONS if f != "segment_volume"]


def call(function, sdf=SDF, origin=(0, 0, 0), spacing=(1, 1, 1), grad=(0, 0, 0)):
    if function == "segment_volume":
        return _pnm.segment_volume(sdf, spacing)
    if function == "extract_network_flow":
        return _pnm.extract_network_flow(sdf, origin, spacing, FIELD, FIELD, FIELD, FIELD,
                                         grad_p_zyx=grad)
    return getattr(_pnm, function)(sdf, origin, spacing)


def plain(result):
    """A result as nested lists, tuples and dicts of numbers, comparable with ==."""
    if isinstance(result, _pnm.Pore):
        return (result.x, result.y, result.z, result.radius)
    if isinstance(result, (list, tuple)):
        return [plain(r) for r in result]
    if isinstance(result, dict):
        return {key: plain(value) for key, value in result.items()}
    return result.tolist()


# --- SDFs --------------------------------------------------------------------------------

@pytest.mark.parametrize("function", SDF_FUNCTIONS)
@pytest.mark.parametrize("dtype", [bool, np.uint8, np.int32, np.int64])
def test_an_image_given_as_sdf_points_to_sdf_from_image(function, dtype):
    image = (SDF > 0).astype(dtype)
    with pytest.raises(TypeError, match="sdf_from_image") as info:
        call(function, image)
    assert f"got dtype {np.dtype(dtype)}" in str(info.value)


@pytest.mark.parametrize("function", SDF_FUNCTIONS)
def test_zero_stride_broadcast_sdf_gives_the_results_of_its_copy(function):
    # Constant along z: every slab repeats the first one.
    view = np.broadcast_to(SDF[:1], SDF.shape)
    assert view.strides[0] == 0 and not view.flags.writeable
    assert plain(call(function, view)) == plain(call(function, view.copy()))


# --- Triples -----------------------------------------------------------------------------

BAD_SPACINGS = {
    "nan": (1, NAN, 1),
    "inf": (INF, 1, 1),
    "zero": (1, 1, 0),
    "negative": (1, -1, 1),
    "negative-zero": (-0.0, 1, 1),
    "zero-as-float32": (1e-50, 1, 1),
    "inf-as-float32": (1, 1, 1e39),
}


@pytest.mark.parametrize("function", SDF_FUNCTIONS)
@pytest.mark.parametrize("spacing", BAD_SPACINGS.values(), ids=BAD_SPACINGS.keys())
def test_spacing_must_be_finite_and_positive(function, spacing):
    with pytest.raises(ValueError, match=r"^spacing_zyx must be finite and positive") as info:
        call(function, spacing=spacing)
    assert "got (" in str(info.value)


@pytest.mark.parametrize("function", WITH_ORIGIN)
@pytest.mark.parametrize("origin", [(NAN, 0, 0), (0, -INF, 0), (0, 0, 1e39)],
                         ids=["nan", "inf", "inf-as-float32"])
def test_origin_must_be_finite(function, origin):
    with pytest.raises(ValueError, match=r"^origin_zyx must be finite"):
        call(function, origin=origin)


@pytest.mark.parametrize("grad", [(NAN, 0, 0), (0, 0, INF)], ids=["nan", "inf"])
def test_pressure_gradient_must_be_finite(grad):
    with pytest.raises(ValueError, match=r"^grad_p_zyx must be finite"):
        call("extract_network_flow", grad=grad)


# --- Flow fields -------------------------------------------------------------------------

FIELD_NAMES = ["u", "v", "w", "p", "ox", "oy", "oz"]


def flow_with(name, values, periodic=True, at=(0, 3, 4, 5)):
    """extract_network_flow with the fields zero and the openness one, except that field
    `name` holds `values` at the flat positions `at`."""
    faces = {"u": 2, "v": 1, "w": 0, "ox": 2, "oy": 1, "oz": 0}
    fields = {}
    for field in FIELD_NAMES:
        shape = list(SDF.shape)
        if not periodic and field in faces:
            shape[faces[field]] += 1
        fields[field] = np.full(shape, 1.0 if field.startswith("o") else 0.0)
    fields[name].flat[list(at[:len(values)])] = values
    return _pnm.extract_network_flow(SDF, (0, 0, 0), (1, 1, 1), **fields, periodic_zyx=periodic)


@pytest.mark.parametrize("name", FIELD_NAMES)
@pytest.mark.parametrize("values, count", [
    ((NAN, NAN, NAN), "3 values that are"), ((INF,), "1 value that is"), ((-INF, NAN), "2 values that are"),
], ids=["three-nan", "inf", "inf-and-nan"])
def test_fields_with_nan_or_infinite_values_are_refused(name, values, count):
    with pytest.raises(ValueError) as info:
        flow_with(name, values)
    assert str(info.value) == f"{name} has {count} NaN or infinite"


@pytest.mark.parametrize("name", ["ox", "oy", "oz"])
@pytest.mark.parametrize("values, count", [((-0.25, 1.5), "2 values"), ((1.0 + 1e-15,), "1 value"),
                                           ((-1e-300,), "1 value")],
                         ids=["both-sides", "just-above-one", "just-below-zero"])
def test_openness_outside_zero_to_one_is_refused(name, values, count):
    with pytest.raises(ValueError, match=rf"^{name} has {count} outside \[0, 1\]"):
        flow_with(name, values)


@pytest.mark.parametrize("name", ["u", "oz"])
def test_the_box_faces_of_a_non_periodic_axis_are_checked_too(name):
    # The last face along the array's own axis exists only when that axis is not periodic.
    flow_with(name, (0.5,), periodic=False, at=(-1,))  # a fine value there is taken
    with pytest.raises(ValueError, match=f"^{name} has 1 value that is NaN"):
        flow_with(name, (NAN,), periodic=False, at=(-1,))


# --- Flags -------------------------------------------------------------------------------

@pytest.mark.parametrize("flag", [np.bool_(True), np.bool_(False), np.array([0, 1], bool)[1]],
                         ids=["numpy-true", "numpy-false", "array-element"])
def test_numpy_bools_are_taken_as_bools(flag):
    def run(flag_value, periodic):
        return _pnm.extract_network_flow(SDF, (0, 0, 0), (1, 1, 1), FIELD, FIELD, FIELD, FIELD,
                                         periodic_zyx=periodic, with_geometry=flag_value)
    assert plain(run(flag, (np.bool_(True), True, True))) == plain(run(bool(flag), True))


@pytest.mark.parametrize("flag", [1, None, "yes", np.array([True])], ids=repr)
def test_with_geometry_must_be_a_bool(flag):
    with pytest.raises(TypeError, match="with_geometry: bool"):
        _pnm.extract_network_flow(SDF, (0, 0, 0), (1, 1, 1), FIELD, FIELD, FIELD, FIELD,
                                  with_geometry=flag)


# --- Labels ------------------------------------------------------------------------------

def labels_with(value, dtype):
    labels = np.arange(24, dtype=dtype).reshape(2, 3, 4)
    labels[1, 2, 3] = value
    return labels


@pytest.mark.parametrize("labels, error, match", [
    (np.ones((2, 3, 4)), TypeError, "got dtype float64"),
    (np.ones((2, 3, 4), np.float32), TypeError, "got dtype float32"),
    (np.ones((2, 3, 4), bool), TypeError, "got dtype bool"),
    (labels_with(2**32 + 1, np.int64), ValueError, "got values from 0 to 4294967297"),
    (labels_with(-2**31 - 1, np.int64), ValueError, "got values from -2147483649 to 22"),
    (labels_with(2**31, np.uint32), ValueError, "to 2147483648"),
    (labels_with(2**64 - 1, np.uint64), ValueError, "to 18446744073709551615"),
], ids=["float64", "float32", "bool", "int64-high", "int64-low", "uint32", "uint64"])
def test_labels_must_be_integers_that_fit_int32(labels, error, match):
    for args in [(labels,), (labels.ravel(), labels.shape)]:
        with pytest.raises(error, match=match) as info:
            _pnm.extract_topology(*args)
        assert str(info.value).startswith("segmentation ")


def test_int64_labels_at_the_int32_limits_are_taken():
    labels = labels_with(2**31 - 1, np.int64)
    labels[0, 0, 0] = -2**31
    np.testing.assert_array_equal(_pnm.extract_topology(labels),
                                  _pnm.extract_topology(labels.astype(np.int32)))


# --- Shapes ------------------------------------------------------------------------------

def labels_of(shape):
    return np.zeros(shape, np.int32)


@pytest.mark.parametrize("run, message", [
    (lambda: _pnm.segment_volume(np.zeros((4, 5), np.float32), (1, 1, 1)),
     "SDF array must be 3D (Nz,Ny,Nx): got shape (4, 5)"),
    (lambda: _pnm.extract_network_flow(SDF, (0, 0, 0), (1, 1, 1), np.zeros((6, 7, 9)), FIELD,
                                       FIELD, FIELD),
     "u must be (Nz,Ny,Nx) matching the SDF: got (6, 7, 9), expected (6, 7, 8)"),
    (lambda: _pnm.extract_network_flow(SDF, (0, 0, 0), (1, 1, 1), FIELD, FIELD, FIELD,
                                       np.zeros(336)),
     "p must be (Nz,Ny,Nx) matching the SDF: got (336,), expected (6, 7, 8)"),
    (lambda: _pnm.extract_topology(labels_of((2, 3, 4)), [2, 3, 5]),
     "shape_zyx does not match the (Nz,Ny,Nx) segmentation: got (2, 3, 5), expected (2, 3, 4)"),
    (lambda: _pnm.extract_topology(labels_of((2, 12))),
     "segmentation must be (Nz,Ny,Nx) or flat: got shape (2, 12)"),
    (lambda: _pnm.extract_topology(labels_of(24)),
     "a flat segmentation needs shape_zyx = (Nz, Ny, Nx): got shape (24,) and no shape_zyx"),
    (lambda: _pnm.extract_topology(labels_of(24), [4, 6]),
     "shape_zyx must be (Nz, Ny, Nx): got (4, 6)"),
    (lambda: _pnm.extract_topology(labels_of(23), [2, 3, 4]),
     "segmentation length does not match shape_zyx: got 23 labels for shape_zyx (2, 3, 4)"),
], ids=["sdf", "field", "flat-field", "shape-mismatch", "not-3d-or-flat", "flat-no-shape",
        "short-shape", "length"])
def test_shape_errors_say_what_they_got_and_expected(run, message):
    with pytest.raises(RuntimeError) as info:
        run()
    assert str(info.value) == message


# --- Memory ------------------------------------------------------------------------------

def test_a_copy_that_does_not_fit_raises_memory_error():
    # Under an address-space limit 48 MiB above what the interpreter already maps, each
    # argument needs a converted copy of at least 128 MiB. After the refusals the module
    # still works.
    out = run_python("""
        import resource
        import numpy as np
        import _pnm

        shape = (320, 320, 320)
        sdf = np.ones(shape, np.float32)
        small = np.ones((4, 5, 6), np.float32)
        vm = [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize")][0]
        resource.setrlimit(resource.RLIMIT_AS, ((vm + 48 * 1024) * 1024, resource.RLIM_INFINITY))
        field = np.broadcast_to(np.float32(0), shape)
        cases = {
            "sdf": lambda: _pnm.segment_volume(np.broadcast_to(np.float64(1), shape), (1, 1, 1)),
            "labels": lambda: _pnm.extract_topology(np.broadcast_to(np.int64(1), shape)),
            "field": lambda: _pnm.extract_network_flow(sdf, (0, 0, 0), (1, 1, 1), field, field,
                                                       field, field),
        }
        for name, run in cases.items():
            try:
                run()
                print(name, "no error")
            except Exception as e:
                print(name, type(e).__name__)
        print("after", _pnm.segment_volume(small, (1, 1, 1)).shape)
    """, threads=1)
    lines = out.strip().splitlines()
    assert lines == ["sdf MemoryError", "labels MemoryError", "field MemoryError",
                     "after (4, 5, 6)"]


def test_memory_the_kernels_cannot_get_raises_memory_error():
    # The arguments are read in place and fit; the flow call's face ids (12 bytes a voxel,
    # 96 MiB here) do not fit under a limit 48 MiB above what is mapped. The module still
    # works after the refusal.
    out = run_python("""
        import resource
        import numpy as np
        import _pnm

        shape = (200, 200, 200)
        sdf = np.full(shape, 1.0, np.float32)
        field = np.zeros(shape)
        small = np.ones((4, 5, 6), np.float32)
        vm = [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize")][0]
        resource.setrlimit(resource.RLIMIT_AS, ((vm + 48 * 1024) * 1024, resource.RLIM_INFINITY))
        try:
            _pnm.extract_network_flow(sdf, (0, 0, 0), (1, 1, 1), field, field, field, field)
            print("no error")
        except Exception as e:
            print(type(e).__name__, e)
        print("after", _pnm.segment_volume(small, (1, 1, 1)).shape)
    """, threads=1)
    error, after = out.strip().splitlines()
    assert error.startswith("MemoryError out of memory") and "allocate" in error, error
    assert after == "after (4, 5, 6)"
