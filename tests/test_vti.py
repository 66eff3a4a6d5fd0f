"""SDFReader.read_vti: the accepted raw appended Float32 layout, every refusal, files from
real VTK writers, and corrupted files that must fail cleanly rather than crash."""

import gc
import struct
import subprocess
import sys

import numpy as np
import pytest

from _pnm import SDFReader

TAG = b'<AppendedData encoding="raw">'
OMIT = object()  # leaves an attribute out of the header


def vti_bytes(values, *, extent=None, origin="1.5 -2 0.25", spacing="0.5 0.25 2",
              length=None, data=None, tag=TAG, pad_before_tag=0, pad_before_marker=0,
              trailer=True):
    """A VTI file in the accepted layout for a (nz, ny, nx) float32 array, with knobs to
    perturb it. extent/origin/spacing are attribute texts (OMIT leaves one out), length
    overrides the 64-bit byte count, data the bytes of the block."""
    values = np.ascontiguousarray(values, dtype="<f4")
    nz, ny, nx = values.shape
    if extent is None:
        extent = f"0 {nx - 1} 0 {ny - 1} 0 {nz - 1}"
    attrs = "".join(f' {name}="{text}"' for name, text in
                    (("WholeExtent", extent), ("Origin", origin), ("Spacing", spacing))
                    if text is not OMIT)
    # The array name holds an underscore before the tag: the marker search must start at
    # the tag, not at the top of the file.
    head = ('<?xml version="1.0"?>\n'
            '<VTKFile type="ImageData" version="1.0" byte_order="LittleEndian" '
            'header_type="UInt64">\n'
            f'  <ImageData{attrs}>\n'
            f'    <Piece Extent="{extent}">\n'
            '      <PointData Scalars="signed_distance">\n'
            '        <DataArray type="Float32" Name="signed_distance" format="appended" '
            'offset="0"/>\n'
            '      </PointData>\n'
            '    </Piece>\n'
            '  </ImageData>\n').encode()
    block = values.tobytes() if data is None else data
    count = len(values.tobytes()) if length is None else length
    out = (head + b" " * pad_before_tag + tag + b"\n" + b" " * pad_before_marker + b"_"
           + struct.pack("<Q", count) + block)
    if trailer:
        out += b"\n  </AppendedData>\n</VTKFile>\n"
    return out


def write(path, content):
    path.write_bytes(content)
    return str(path)


def field(shape, seed=0):
    """Distinct values, so that any mix-up of axes or offsets shows."""
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def read_ok(path, values):
    sdf, origin, spacing = SDFReader.read_vti(path)
    assert sdf.dtype == np.float32 and sdf.shape == values.shape
    np.testing.assert_array_equal(sdf, values)
    return sdf, origin, spacing


# ---------------------------------------------------------------------------------------
# Files that are read

VALUES = field((3, 5, 10))
BIG = field((24, 20, 30), seed=1)  # 72,000 bytes: the 8 KiB window ends inside the data


@pytest.mark.parametrize("values, options, origin_zyx, spacing_zyx", [
    pytest.param(VALUES, dict(extent="10 19 0 4 0 2"),
                 [0.25, -2.0, 1.5], [2.0, 0.25, 0.5], id="offset-extent"),
    pytest.param(VALUES[:2, :4, :2], dict(extent="-2 -1 3 6 0 1"),
                 [0.25, -2.0, 1.5], [2.0, 0.25, 0.5], id="negative-start"),
    pytest.param(VALUES[:1, :1, :1], {}, [0.25, -2.0, 1.5], [2.0, 0.25, 0.5], id="one-voxel"),
    pytest.param(VALUES, dict(origin=OMIT, spacing=OMIT),
                 [0.0, 0.0, 0.0], [0.0, 0.0, 0.0], id="no-origin-no-spacing"),
    pytest.param(VALUES, dict(origin="", spacing="0.1 0.1 0.1"),
                 [0.0, 0.0, 0.0], [0.10000000149011612] * 3, id="float32-precision"),
    pytest.param(VALUES, dict(origin="7 8", spacing="junk"),
                 [0.0, 8.0, 7.0], [0.0, 0.0, 0.0], id="short-or-unreadable-triples"),
    pytest.param(VALUES, dict(trailer=False), [0.25, -2.0, 1.5], [2.0, 0.25, 0.5],
                 id="ends-right-after-data"),
    pytest.param(BIG, {}, [0.25, -2.0, 1.5], [2.0, 0.25, 0.5], id="longer-than-window"),
    pytest.param(VALUES, dict(pad_before_marker=7000), [0.25, -2.0, 1.5], [2.0, 0.25, 0.5],
                 id="marker-near-window-end"),
])
def test_reads_accepted_layout(tmp_path, values, options, origin_zyx, spacing_zyx):
    path = write(tmp_path / "a.vti", vti_bytes(values, **options))
    sdf, origin, spacing = read_ok(path, values)
    assert sdf.flags.c_contiguous
    assert origin == origin_zyx and spacing == spacing_zyx
    assert all(type(v) is float for v in origin + spacing)


def test_trailing_bytes_after_data_are_ignored(tmp_path):
    content = vti_bytes(VALUES) + b"<Extra WholeExtent=\"0 0 0 0 0 0\"/>" + bytes(range(256))
    read_ok(write(tmp_path / "a.vti", content), VALUES)


def test_array_owns_reader_buffer_beyond_other_references(tmp_path):
    path = tmp_path / "a.vti"
    result = SDFReader.read_vti(write(path, vti_bytes(VALUES)))
    sdf = result[0]
    # Over the reader's buffer, kept alive by an owner object: not a NumPy-owned copy.
    assert sdf.base is not None and not sdf.flags.owndata
    view = sdf[1, 2:4, ::3]
    del result, sdf
    path.unlink()
    gc.collect()
    np.testing.assert_array_equal(view, VALUES[1, 2:4, ::3])
    # Two reads give two independent buffers.
    a = SDFReader.read_vti(write(path, vti_bytes(VALUES)))[0]
    b = SDFReader.read_vti(str(path))[0]
    a[0, 0, 0] = 42.0
    assert b[0, 0, 0] == VALUES[0, 0, 0]


def test_reader_does_not_need_the_runtime(tmp_path):
    # finalize() ends the process's runtime for good, hence a child interpreter.
    path = write(tmp_path / "a.vti", vti_bytes(VALUES))
    script = (
        "import sys, numpy as np, _pnm\n"
        "before = _pnm.SDFReader.read_vti(sys.argv[1])[0]\n"
        "_pnm.finalize()\n"
        "after = _pnm.SDFReader.read_vti(sys.argv[1])[0]\n"
        "assert np.array_equal(before, after) and after.shape == (3, 5, 10)\n")
    run = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr


def test_binding_surface():
    with pytest.raises(TypeError):
        SDFReader()
    for bad in (None, 3, b"a.vti"):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            SDFReader.read_vti(bad)
    with pytest.raises(TypeError):
        SDFReader.read_vti(path="a.vti")


# ---------------------------------------------------------------------------------------
# Refusals, in the order the reader checks them. Where it can, each case also breaks the
# checks that come later, so a reordering shows.

E = VALUES.nbytes  # 600
SIX = "WholeExtent must hold six integers x0 x1 y0 y1 z0 z1"
HUGE = "VTI volume has 2^31 or more voxels"
MISMATCH = ("VTI appended data length ({L} bytes) does not match WholeExtent x Float32 "
            "({E} bytes) in {path}: expected one uncompressed Float32 array "
            "(raw appended encoding)")


def up_to_marker(content, extra):
    """The file cut `extra` bytes after the data marker."""
    return content[:content.index(b"_", content.index(TAG)) + 1 + extra]


@pytest.mark.parametrize("content, message", [
    pytest.param(None, "Could not open file: {path}", id="missing-file"),
    pytest.param(vti_bytes(VALUES, extent=OMIT, tag=b"", length=4),
                 "Could not find WholeExtent in VTI header", id="no-extent"),
    pytest.param(vti_bytes(VALUES, extent="", tag=b""),
                 "Could not find WholeExtent in VTI header", id="empty-extent"),
    pytest.param(vti_bytes(VALUES, extent="0 9 0 4 0", tag=b""), SIX, id="five-integers"),
    pytest.param(vti_bytes(VALUES, extent="0 9 0 4 0 two"), SIX, id="not-an-integer"),
    pytest.param(vti_bytes(VALUES, extent="0 9 0 4 0 2147483648"), SIX, id="beyond-int32"),
    pytest.param(vti_bytes(VALUES, extent="0 9 5 4 0 2", tag=b""),
                 "WholeExtent gives a non-positive extent", id="y1-below-y0"),
    # Matching lengths: only the voxel count can refuse these, before any allocation.
    pytest.param(vti_bytes(VALUES, extent="0 2047 0 2047 0 511", length=2**33),
                 HUGE, id="2^31-voxels"),
    pytest.param(vti_bytes(VALUES, extent="-2147483648 2147483647 0 0 0 0", length=2**34),
                 HUGE, id="2^32-wide-row"),
    pytest.param(vti_bytes(VALUES, extent="0 2147483647 0 2147483647 0 2147483647"),
                 HUGE, id="2^93-voxels"),
    pytest.param(vti_bytes(VALUES, tag=b'<AppendedData encoding="base64">', length=1),
                 "Could not find AppendedData tag", id="base64-tag"),
    pytest.param(vti_bytes(VALUES, pad_before_tag=8192),
                 "Could not find AppendedData tag", id="tag-beyond-window"),
    pytest.param(vti_bytes(VALUES, pad_before_marker=8192, length=1),
                 "Could not find binary data marker '_' in first 8KB",
                 id="marker-beyond-window"),
    pytest.param(up_to_marker(vti_bytes(VALUES), 0),
                 "Failed to read data_bytes (UInt64) from file.", id="no-length-field"),
    pytest.param(up_to_marker(vti_bytes(VALUES), 7),
                 "Failed to read data_bytes (UInt64) from file.", id="7-byte-length-field"),
    pytest.param(vti_bytes(VALUES, length=E - 4, data=b"", trailer=False),
                 MISMATCH.format(L=E - 4, E=E, path="{path}"), id="one-float-short"),
    pytest.param(vti_bytes(VALUES, length=2**64 - 1),
                 MISMATCH.format(L=2**64 - 1, E=E, path="{path}"), id="length-2^64-1"),
    # 2^31 - 1 voxels are allowed; E must be formed in 64 bits to come out right.
    pytest.param(vti_bytes(VALUES, extent="0 2147483646 0 0 0 0", length=2**33 - 8),
                 MISMATCH.format(L=2**33 - 8, E=2**33 - 4, path="{path}"),
                 id="largest-extent-64-bit-count"),
    pytest.param(vti_bytes(VALUES, data=VALUES.tobytes()[:100], trailer=False),
                 "VTI file {path} is truncated: read 100 of 600 data bytes", id="truncated"),
    pytest.param(vti_bytes(VALUES, data=b"", trailer=False),
                 "VTI file {path} is truncated: read 0 of 600 data bytes", id="no-data"),
])
def test_refusals(tmp_path, content, message):
    path = tmp_path / "refused.vti"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(RuntimeError) as err:
        SDFReader.read_vti(str(path))
    assert str(err.value) == message.format(path=path)


def test_paths(tmp_path, monkeypatch):
    # A non-ASCII name goes to the file system as UTF-8; messages repeat the path as given.
    read_ok(write(tmp_path / "poröse-σ.vti", vti_bytes(VALUES)), VALUES)
    monkeypatch.chdir(tmp_path)
    write(tmp_path / "short.vti", vti_bytes(VALUES, data=b"\0" * 8, trailer=False))
    with pytest.raises(RuntimeError, match=r"^VTI file \./short\.vti is truncated: read 8 of"):
        SDFReader.read_vti("./short.vti")


# ---------------------------------------------------------------------------------------
# Files from real writers

MISMATCH_RE = r"^VTI appended data length \(\d+ bytes\) does not match WholeExtent"
HEADER_TYPE_RE = r"declares a header_type other than UInt64: expected one uncompressed Float32"
FIRST_ZERO = np.concatenate([[0.0], VALUES.ravel()[1:]]).astype(np.float32).reshape(VALUES.shape)


@pytest.fixture(scope="module")
def vtk_writer():
    xml = pytest.importorskip("vtkmodules.vtkIOXML")
    data_model = pytest.importorskip("vtkmodules.vtkCommonDataModel")
    support = pytest.importorskip("vtkmodules.util.numpy_support")

    def write_vtk(path, values, start=(0, 0, 0), encode=False, compress=False, header64=True):
        nz, ny, nx = values.shape
        image = data_model.vtkImageData()
        x0, y0, z0 = start
        image.SetExtent(x0, x0 + nx - 1, y0, y0 + ny - 1, z0, z0 + nz - 1)
        image.SetOrigin(1.5, -2.0, 0.25)
        image.SetSpacing(0.5, 0.25, 0.1)
        array = support.numpy_to_vtk(values.ravel(), deep=True)  # ImageData order: x fastest
        array.SetName("signed_distance")
        image.GetPointData().SetScalars(array)
        writer = xml.vtkXMLImageDataWriter()
        writer.SetFileName(str(path))
        writer.SetInputData(image)
        writer.SetDataModeToAppended()
        writer.SetEncodeAppendedData(int(encode))
        if compress:
            writer.SetCompressorTypeToZLib()
        else:
            writer.SetCompressorTypeToNone()
        if header64:
            writer.SetHeaderTypeToUInt64()
        else:
            writer.SetHeaderTypeToUInt32()
        assert writer.Write() == 1
        return str(path)

    return write_vtk


def check_written_file(path, values, error):
    """A file from a real writer: refused with `error`, or read back as `values` with the
    origin (1.5, -2.0, 0.25) and spacing (0.5, 0.25, 0.1) it was written with."""
    if error is not None:
        with pytest.raises(RuntimeError, match=error):
            SDFReader.read_vti(path)
        return
    _, origin, spacing = read_ok(path, values)
    assert origin == [np.float32(0.25), -2.0, 1.5]
    assert spacing == [np.float32(0.1), 0.25, 0.5]


@pytest.mark.parametrize("values, options, error", [
    pytest.param(VALUES, {}, None, id="raw-uint64"),
    pytest.param(VALUES, dict(start=(10, -3, 2)), None, id="raw-uint64-offset-extent"),
    pytest.param(BIG, {}, None, id="raw-uint64-beyond-window"),
    pytest.param(VALUES, dict(compress=True), MISMATCH_RE, id="zlib"),
    pytest.param(BIG, dict(compress=True), MISMATCH_RE, id="zlib-several-blocks"),
    pytest.param(VALUES, dict(encode=True), "^Could not find AppendedData tag$", id="base64"),
    # The 8-byte length read takes the 32-bit count plus the first value: with a first value
    # of +0.0 the two add up to the right length, and only the declared header type tells.
    pytest.param(VALUES, dict(header64=False), HEADER_TYPE_RE, id="uint32-header"),
    pytest.param(FIRST_ZERO, dict(header64=False), HEADER_TYPE_RE, id="uint32-header-first-zero"),
    pytest.param(VALUES.astype(np.float64), {}, MISMATCH_RE, id="float64-array"),
])
def test_vtk_writer(tmp_path, vtk_writer, values, options, error):
    path = vtk_writer(tmp_path / "vtk.vti", values, **options)
    check_written_file(path, values, error)


@pytest.mark.parametrize("values, kind, error", [
    pytest.param(VALUES, "pointData", None, id="float32-points"),
    pytest.param(BIG, "pointData", None, id="float32-points-beyond-window"),
    pytest.param(VALUES.astype(np.float64), "pointData", MISMATCH_RE, id="float64-points"),
    pytest.param(VALUES, "cellData", MISMATCH_RE, id="float32-cells"),
])
def test_pyevtk_image_writer(tmp_path, values, kind, error):
    hl = pytest.importorskip("pyevtk.hl")
    # pyevtk indexes arrays (x, y, z) and writes them x fastest.
    path = hl.imageToVTK(str(tmp_path / "evtk"), origin=(1.5, -2.0, 0.25),
                         spacing=(0.5, 0.25, 0.1), **{kind: {"sdf": values.transpose(2, 1, 0)}})
    check_written_file(path, values, error)


# ---------------------------------------------------------------------------------------
# Corrupted files: each read returns the original volume or raises RuntimeError.

KNOWN_PREFIXES = ("Could not open file: ", "Could not find WholeExtent in VTI header", SIX,
                  "WholeExtent gives a non-positive extent", HUGE,
                  "Could not find AppendedData tag",
                  "Could not find binary data marker '_' in first 8KB",
                  "Failed to read data_bytes (UInt64) from file.",
                  "VTI appended data length (", "VTI file ")


def corrupted_variants(base):
    """(bytes, geometry_may_change) pairs; the flag is set where Origin or Spacing text
    itself was altered, so that only those may come back different."""
    rng = np.random.default_rng(20240611)
    marker = base.index(b"_", base.index(TAG))
    data_end = marker + 9 + struct.unpack("<Q", base[marker + 1:marker + 9])[0]
    spans = [(base.index(name), base.index(b'"', base.index(name) + len(name)))
             for name in (b'Origin="', b'Spacing="')]

    def in_geometry(pos):
        return any(lo <= pos <= hi for lo, hi in spans)

    lengths = set(rng.choice(len(base) + 1, 150, replace=False).tolist())
    lengths |= {0, 28, marker, marker + 1, marker + 8, marker + 9, data_end - 1, data_end}
    for n in sorted(lengths):
        yield base[:n], False

    for pos in rng.choice(marker, 150, replace=False).tolist():
        flipped = bytearray(base)
        flipped[pos] ^= int(rng.integers(1, 256))
        yield bytes(flipped), in_geometry(pos)

    for pos in range(marker + 1, marker + 9):
        for bit in range(8):
            flipped = bytearray(base)
            flipped[pos] ^= 1 << bit
            yield bytes(flipped), False

    head, tail = base[:marker], base[marker:]
    yield head.replace(TAG, b"") + tail, False
    yield TAG + head.replace(TAG, b"") + tail, False
    yield head + b"_" + tail, False
    yield head.replace(TAG, TAG + b"\n" + TAG) + tail, False
    yield head + tail[1:], False
    yield head.replace(b" WholeExtent=", b" Whole_Extent=") + tail, False
    yield head.replace(b"WholeExtent", b"wholeextent") + tail, False
    yield head.replace(b' Origin="', b' origin="') + tail, True
    yield head.replace(b' Spacing="', b" Spacing='") + tail, True
    yield head.replace(b"<ImageData", TAG + b"<ImageData") + tail, False
    yield head + b" " * 8192 + tail, False


def test_corrupted_files_fail_cleanly(tmp_path):
    values = VALUES[:2, :3, :4]
    base = vti_bytes(values)
    expected = SDFReader.read_vti(write(tmp_path / "base.vti", base))
    path = tmp_path / "variant.vti"
    for i, (content, geometry_may_change) in enumerate(corrupted_variants(base)):
        path.write_bytes(content)
        try:
            sdf, origin, spacing = SDFReader.read_vti(str(path))
        except RuntimeError as err:
            assert str(err).startswith(KNOWN_PREFIXES), (i, str(err))
            continue
        assert sdf.shape == values.shape and np.array_equal(sdf, values), i
        if not geometry_may_change:
            assert (origin, spacing) == (expected[1], expected[2]), i
