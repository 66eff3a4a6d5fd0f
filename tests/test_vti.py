"""SDFReader.read_vti: files written by VTK in every encoding, compression, header type,
byte order and value type it offers; the choice of the array; every refusal; hand-made files
of the raw appended layout and of malformed compressed data; and corrupted files, which must
fail cleanly, in bounded memory and time."""

import gc
import itertools
import json
import os
import re
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest

from _pnm import SDFReader

from conftest import run_python

TAG = b'<AppendedData encoding="raw">'
OMIT = object()  # leaves an attribute out of the header


def vti_bytes(values, *, extent=None, origin="1.5 -2 0.25", spacing="0.5 0.25 2",
              length=None, data=None, pad_before_tag=0, pad_before_marker=0, trailer=True,
              appended=True):
    """A VTI file with one Float32 array in raw appended encoding and a UInt64 length, for a
    (nz, ny, nx) float32 array, with knobs to perturb it. extent/origin/spacing are attribute
    texts (OMIT leaves one out), length overrides the byte count, data the bytes of the block;
    appended=False ends the file before the appended section."""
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
            f'    <Piece Extent="{"" if extent is OMIT else extent}">\n'
            '      <PointData Scalars="signed_distance">\n'
            '        <DataArray type="Float32" Name="signed_distance" format="appended" '
            'offset="0"/>\n'
            '      </PointData>\n'
            '    </Piece>\n'
            '  </ImageData>\n').encode()
    if not appended:
        return head + b"</VTKFile>\n"
    block = values.tobytes() if data is None else data
    count = len(values.tobytes()) if length is None else length
    out = (head + b" " * pad_before_tag + TAG + b"\n" + b" " * pad_before_marker + b"_"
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


def read_ok(path, values, **kwargs):
    sdf, origin, spacing = SDFReader.read_vti(path, **kwargs)
    assert sdf.dtype == np.float32 and sdf.shape == values.shape
    np.testing.assert_array_equal(sdf, values)
    return sdf, origin, spacing


VALUES = field((3, 5, 10))
BIG = field((24, 20, 30), seed=1)  # 57,600 bytes: past the first 8 KiB, two zlib blocks


# ---------------------------------------------------------------------------------------
# Files written by VTK

def vtk_write(path, point=(), cell=(), scalars=None, start=(0, 0, 0), direction=None,
              mode=None, encode=None, compressor=None, header=None, byte_order=None):
    """Writes an ImageData file with VTK's own writer. `point` and `cell` are lists of
    (name, values), values (nz, ny, nx) or (nz, ny, nx, components); `scalars` names the
    point array to mark as the Scalars attribute. Options left at None keep the writer's
    defaults (appended base64, zlib, UInt32 headers, host byte order)."""
    xml = pytest.importorskip("vtkmodules.vtkIOXML")
    data_model = pytest.importorskip("vtkmodules.vtkCommonDataModel")
    support = pytest.importorskip("vtkmodules.util.numpy_support")

    shape = (point or cell)[0][1].shape[:3]
    nz, ny, nx = shape if point else tuple(n + 1 for n in shape)
    image = data_model.vtkImageData()
    x0, y0, z0 = start
    image.SetExtent(x0, x0 + nx - 1, y0, y0 + ny - 1, z0, z0 + nz - 1)
    image.SetOrigin(1.5, -2.0, 0.25)
    image.SetSpacing(0.5, 0.25, 0.1)
    if direction is not None:
        image.SetDirectionMatrix(*direction)
    for data, arrays in ((image.GetPointData(), point), (image.GetCellData(), cell)):
        for name, values in arrays:
            flat = values.reshape(values.shape[0] * values.shape[1] * values.shape[2], -1)
            array = support.numpy_to_vtk(flat if flat.shape[1] > 1 else flat.ravel(), deep=True)
            array.SetName(name)
            if name == scalars:
                data.SetScalars(array)
            else:
                data.AddArray(array)
    writer = xml.vtkXMLImageDataWriter()
    writer.SetFileName(str(path))
    writer.SetInputData(image)
    for option, call in ((mode, "SetDataModeTo"), (compressor, "SetCompressorTypeTo"),
                         (header, "SetHeaderTypeTo"), (byte_order, "SetByteOrderTo")):
        if option is not None:
            getattr(writer, call + option)()
    if encode is not None:
        writer.SetEncodeAppendedData(int(encode))
    assert writer.Write() == 1
    return str(path)


# Every storage VTK offers for a scalar point array: (mode, encode) x compressor x header
# type x byte order x value type, plus ASCII. Written once for the module.
STORAGES = [("Appended", False), ("Appended", True), ("Binary", None)]
LAYOUTS = [
    (mode, encode, compressor, header, order, dtype)
    for (mode, encode), compressor, header, order, dtype in itertools.product(
        STORAGES, ("None", "ZLib"), ("UInt32", "UInt64"), ("LittleEndian", "BigEndian"),
        (np.float32, np.float64))
] + [("Ascii", None, None, None, None, dtype) for dtype in (np.float32, np.float64)]


def layout_id(layout):
    mode, encode, compressor, header, order, dtype = layout
    if mode == "Ascii":
        return f"ascii-{np.dtype(dtype).name}"
    storage = {"Binary": "inline", "Appended": "base64" if encode else "raw"}[mode]
    return f"{storage}-{compressor.lower()}-{header}-{order[:-6].lower()}-{np.dtype(dtype).name}"


@pytest.fixture(scope="module")
def vtk_layouts(tmp_path_factory):
    folder = tmp_path_factory.mktemp("layouts")
    paths = {}
    for layout in LAYOUTS:
        mode, encode, compressor, header, order, dtype = layout
        paths[layout_id(layout)] = vtk_write(
            folder / f"{layout_id(layout)}.vti", point=[("sdf", BIG.astype(dtype))],
            scalars="sdf", mode=mode, encode=encode, compressor=compressor, header=header,
            byte_order=order)
    return paths


def check_geometry(origin, spacing):
    """The origin (1.5, -2.0, 0.25) and spacing (0.5, 0.25, 0.1) of vtk_write, z-y-x, with
    float32 precision."""
    assert origin == [np.float32(0.25), -2.0, 1.5]
    assert spacing == [np.float32(0.1), 0.25, 0.5]
    assert all(type(v) is float for v in origin + spacing)


@pytest.mark.parametrize("layout", [layout_id(layout) for layout in LAYOUTS])
def test_reads_every_vtk_layout(vtk_layouts, layout):
    # BIG is float32, so the Float64 files hold exactly the same values.
    sdf, origin, spacing = read_ok(vtk_layouts[layout], BIG)
    assert sdf.flags.c_contiguous and sdf.base is not None
    check_geometry(origin, spacing)


def test_vtk_defaults_and_offset_extent(tmp_path):
    # The writer's defaults: appended base64, zlib, UInt32 headers.
    path = vtk_write(tmp_path / "default.vti", point=[("sdf", VALUES)], scalars="sdf",
                     start=(10, -3, 2))
    head = open(path, "rb").read(400)
    assert b'header_type="UInt32"' in head and b"vtkZLibDataCompressor" in head
    assert b'encoding="base64"' in open(path, "rb").read()
    check_geometry(*read_ok(path, VALUES)[1:])


def test_float64_values_are_rounded_to_float32(tmp_path):
    values = np.array([0.1, 1e-45, 1e300, -1e300, 1 / 3, np.nan]).reshape(1, 2, 3)
    with np.errstate(over="ignore"):
        expected = values.astype(np.float32)  # 1e300 rounds to inf, as NumPy rounds it
    for mode, encode in (("Appended", False), ("Ascii", None)):
        path = vtk_write(tmp_path / f"{mode}.vti", point=[("sdf", values)], scalars="sdf",
                         mode=mode, encode=encode)
        np.testing.assert_array_equal(SDFReader.read_vti(path)[0], expected)


# ---------------------------------------------------------------------------------------
# Which array is read

OTHER = field(VALUES.shape, seed=7)


@pytest.mark.parametrize("scalars, array, expected", [
    # The scalar field second in the file: the Scalars attribute names it.
    pytest.param("sdf", None, VALUES, id="scalars-attribute"),
    pytest.param("sdf", "other", OTHER, id="named-over-scalars"),
    pytest.param(None, "sdf", VALUES, id="named"),
    pytest.param(None, "other", OTHER, id="named-first"),
])
@pytest.mark.parametrize("mode", ["Appended", "Binary", "Ascii"])
def test_chooses_the_array(tmp_path, mode, scalars, array, expected):
    path = vtk_write(tmp_path / "two.vti", point=[("other", OTHER), ("sdf", VALUES)],
                     scalars=scalars, mode=mode)
    read_ok(path, expected, array=array)


def test_only_point_array_is_read_beside_cell_data(tmp_path):
    path = vtk_write(tmp_path / "mixed.vti", point=[("sdf", VALUES)],
                     cell=[("porosity", field((2, 4, 9)))])
    read_ok(path, VALUES)


# The refusals of files that VTK writes: (write options, message pattern). {path} stands
# for the file's path.
REFUSED = [
    pytest.param(dict(point=[("other", OTHER), ("sdf", VALUES)]), {},
                 r"^VTI file {path} holds 2 point arrays \('other', 'sdf'\) and does not say "
                 r"which one is the scalar field: pass array= to choose$", id="ambiguous"),
    pytest.param(dict(point=[("other", OTHER), ("sdf", VALUES)]), dict(array="sdf2"),
                 r"^VTI file {path} has no point array 'sdf2' \(asked for\); its point "
                 r"arrays: 'other', 'sdf'$", id="unknown-name"),
    pytest.param(dict(cell=[("sdf", VALUES)]), {},
                 r"^VTI file {path} holds only CellData, values per cell \('sdf'\): the reader "
                 r"takes PointData, values at the grid points$", id="cell-data"),
    pytest.param(dict(point=[("sdf", VALUES)], cell=[("grain", field((2, 4, 9)))]),
                 dict(array="grain"),
                 r"^VTI file {path} holds 'grain' \(asked for\) as CellData",
                 id="named-cell-array"),
    pytest.param(dict(point=[("sdf", VALUES.astype(np.int32))], scalars="sdf"), {},
                 r"^VTI file {path}, array 'sdf': it holds Int32 values: the reader takes "
                 r"Float32 or Float64$", id="int32"),
    pytest.param(dict(point=[("sdf", VALUES.view(np.uint32))]), {},
                 r"^VTI file {path}, array 'sdf': it holds UInt32 values", id="uint32"),
    pytest.param(dict(point=[("velocity", np.stack([VALUES] * 3, axis=-1))]), {},
                 r"^VTI file {path}, array 'velocity': it has NumberOfComponents=\"3\": the "
                 r"reader takes a scalar array \(one component\)$", id="vector"),
    pytest.param(dict(point=[("sdf", VALUES)], compressor="LZ4"), {},
                 r"^VTI file {path} is compressed with vtkLZ4DataCompressor: the reader takes "
                 r"zlib-compressed \(vtkZLibDataCompressor\) or uncompressed data$", id="lz4"),
    pytest.param(dict(point=[("sdf", VALUES)], compressor="LZMA", mode="Binary"), {},
                 r"^VTI file {path} is compressed with vtkLZMADataCompressor", id="lzma"),
    pytest.param(dict(point=[("sdf", VALUES)], direction=(0, -1, 0, 1, 0, 0, 0, 0, 1)), {},
                 r"^VTI file {path} has Direction=\"0 -1 0 1 0 0 0 0 1\": the reader takes "
                 r"grids whose axes are x, y and z \(the identity Direction\) only$",
                 id="rotated"),
    pytest.param(dict(point=[("sdf", VALUES)], direction=(-1, 0, 0, 0, 1, 0, 0, 0, 1)), {},
                 r"^VTI file {path} has Direction=", id="mirrored"),
]


@pytest.mark.parametrize("options, kwargs, message", REFUSED)
def test_refuses_what_vtk_writes_but_the_reader_does_not_take(tmp_path, options, kwargs,
                                                               message):
    path = vtk_write(tmp_path / "refused.vti", **options)
    with pytest.raises(RuntimeError, match=message.format(path=re.escape(path))):
        SDFReader.read_vti(path, **kwargs)


def test_ascii_files_with_an_lz4_compressor_attribute_are_read(tmp_path):
    # The compressor applies to binary data only; ASCII values are never compressed.
    path = vtk_write(tmp_path / "a.vti", point=[("sdf", VALUES)], mode="Ascii",
                     compressor="LZ4")
    read_ok(path, VALUES)


@pytest.mark.parametrize("kind, error", [
    pytest.param("pointData", None, id="points"),
    pytest.param("cellData", "holds only CellData", id="cells"),
])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_pyevtk_image_writer(tmp_path, kind, error, dtype):
    hl = pytest.importorskip("pyevtk.hl")
    # pyevtk indexes arrays (x, y, z) and writes them x fastest.
    path = hl.imageToVTK(str(tmp_path / "evtk"), origin=(1.5, -2.0, 0.25),
                         spacing=(0.5, 0.25, 0.1),
                         **{kind: {"sdf": BIG.astype(dtype).transpose(2, 1, 0)}})
    if error is not None:
        with pytest.raises(RuntimeError, match=error):
            SDFReader.read_vti(path)
        return
    check_geometry(*read_ok(path, BIG)[1:])


# ---------------------------------------------------------------------------------------
# The raw appended layout, hand-made

@pytest.mark.parametrize("values, options, origin_zyx, spacing_zyx", [
    pytest.param(VALUES, dict(extent="10 19 0 4 0 2"),
                 [0.25, -2.0, 1.5], [2.0, 0.25, 0.5], id="offset-extent"),
    pytest.param(VALUES[:2, :4, :2], dict(extent="-2 -1 3 6 0 1"),
                 [0.25, -2.0, 1.5], [2.0, 0.25, 0.5], id="negative-start"),
    pytest.param(VALUES[:1, :1, :1], {}, [0.25, -2.0, 1.5], [2.0, 0.25, 0.5], id="one-voxel"),
    pytest.param(VALUES, dict(origin=OMIT, spacing=OMIT),
                 [0.0, 0.0, 0.0], [0.0, 0.0, 0.0], id="no-origin-no-spacing"),
    pytest.param(VALUES, dict(origin=OMIT, spacing="0.1 0.1 0.1"),
                 [0.0, 0.0, 0.0], [0.10000000149011612] * 3, id="float32-precision"),
    # Any whitespace between the numbers, a '+' sign, and as many digits as the writer
    # cared to give.
    pytest.param(VALUES, dict(origin=" +7\t8e0\n-0.5 ", spacing="0.5" + "0" * 70 + "1 1 1E+1"),
                 [-0.5, 8.0, 7.0], [10.0, 1.0, 0.5], id="number-forms"),
    pytest.param(VALUES, dict(trailer=False), [0.25, -2.0, 1.5], [2.0, 0.25, 0.5],
                 id="ends-right-after-data"),
    pytest.param(BIG, {}, [0.25, -2.0, 1.5], [2.0, 0.25, 0.5], id="longer-than-8KiB"),
    pytest.param(VALUES, dict(pad_before_marker=7000), [0.25, -2.0, 1.5], [2.0, 0.25, 0.5],
                 id="marker-near-8KiB"),
    # The header is parsed as XML, not searched in the first 8 KiB.
    pytest.param(VALUES, dict(pad_before_tag=8192), [0.25, -2.0, 1.5], [2.0, 0.25, 0.5],
                 id="tag-beyond-8KiB"),
    pytest.param(VALUES, dict(pad_before_marker=8192), [0.25, -2.0, 1.5], [2.0, 0.25, 0.5],
                 id="marker-beyond-8KiB"),
])
def test_reads_raw_appended_layout(tmp_path, values, options, origin_zyx, spacing_zyx):
    path = write(tmp_path / "a.vti", vti_bytes(values, **options))
    sdf, origin, spacing = read_ok(path, values)
    assert sdf.flags.c_contiguous
    assert origin == origin_zyx and spacing == spacing_zyx
    assert all(type(v) is float for v in origin + spacing)


def without_header_type(content, word=None):
    """The file with its header_type attribute removed and, when `word` is given, its 64-bit
    size word replaced by that struct format (the same count)."""
    out = content.replace(b' header_type="UInt64"', b"")
    if word:
        at = out.index(b"_", out.index(TAG)) + 1
        count = struct.unpack("<Q", out[at:at + 8])[0]
        out = out[:at] + struct.pack(word, count) + out[at + 8:]
    return out


@pytest.mark.parametrize("content", [
    # 32-bit size words are what files without the attribute carry.
    pytest.param(without_header_type(vti_bytes(VALUES), "<I"), id="32-bit"),
    pytest.param(without_header_type(vti_bytes(VALUES, trailer=False), "<I"), id="32-bit-at-end"),
    # Files written for earlier versions of this reader carry a 64-bit word.
    pytest.param(without_header_type(vti_bytes(VALUES)), id="64-bit"),
    pytest.param(without_header_type(vti_bytes(VALUES, trailer=False)), id="64-bit-at-end"),
    pytest.param(without_header_type(vti_bytes(BIG)), id="64-bit-long"),
])
def test_size_word_of_files_without_header_type(tmp_path, content):
    values = BIG if len(content) > 10000 else VALUES
    read_ok(write(tmp_path / "a.vti", content), values)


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
    assert SDFReader.__doc__.startswith("Reader of signed-distance fields stored as VTK")
    assert "call SDFReader.read_vti(path)" in SDFReader.__doc__
    doc = SDFReader.read_vti.__doc__
    assert doc.startswith(
        "read_vti(path: str | os.PathLike[str], /, array: str | None = None) -> "
        "tuple[numpy.ndarray[dtype=float32], list[float], list[float]]\n\n"
        "Read an SDF from a VTK ImageData (.vti) file.")
    for phrase in ("zlib-compressed", "UInt32 or UInt64", "rounded to float32", "Scalars",
                   "the only point array", "FileNotFoundError", "NUL byte", "WholeExtent"):
        assert phrase in doc
    with pytest.raises(TypeError):
        SDFReader()
    for bad in (None, 3, b"a.vti"):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            SDFReader.read_vti(bad)
    with pytest.raises(TypeError):
        SDFReader.read_vti(path="a.vti")
    with pytest.raises(TypeError):
        SDFReader.read_vti("a.vti", array=3)


class BytesPath:
    """An os.PathLike whose path is bytes."""

    def __init__(self, path):
        self.path = os.fsencode(path)

    def __fspath__(self):
        return self.path


class BrokenPath:
    def __fspath__(self):
        return 3


def test_paths(tmp_path, monkeypatch):
    path = tmp_path / "poröse-σ.vti"
    write(path, vti_bytes(VALUES))
    # str, pathlib.Path and a bytes PathLike; a non-ASCII name goes to the file system as
    # UTF-8.
    for given in (str(path), path, BytesPath(path)):
        read_ok(given, VALUES)
    # Messages repeat the path as given, also where it is not valid UTF-8.
    monkeypatch.chdir(tmp_path)
    for name in ("./short.vti", os.fsdecode(b"short-\xff.vti")):
        write(tmp_path / name, vti_bytes(VALUES, data=b"\0" * 8, trailer=False))
        with pytest.raises(RuntimeError) as err:
            SDFReader.read_vti(name)
        assert str(err.value) == f"VTI file {name} is truncated: read 8 of 600 data bytes"

    with pytest.raises(FileNotFoundError) as err:
        SDFReader.read_vti(tmp_path / "missing.vti")
    assert err.value.filename == tmp_path / "missing.vti"
    with pytest.raises(IsADirectoryError):
        SDFReader.read_vti(str(tmp_path))
    for bad in (f"{path}\0.vti", BytesPath(f"{path}\0")):
        with pytest.raises(ValueError, match="NUL byte"):
            SDFReader.read_vti(bad)
    with pytest.raises(TypeError):
        SDFReader.read_vti(BrokenPath())
    # A FIFO would block an ordinary open until a writer comes.
    os.mkfifo(tmp_path / "fifo.vti")
    with pytest.raises(RuntimeError, match="is not a regular file"):
        SDFReader.read_vti("fifo.vti")


# ---------------------------------------------------------------------------------------
# Refusals of hand-made files

E = VALUES.nbytes  # 600
SIX = "WholeExtent must hold six integers x0 x1 y0 y1 z0 z1"
HUGE = "VTI volume has 2^31 or more voxels"
MISMATCH = ("VTI {place} length ({L} bytes) does not match WholeExtent x Float32 ({E} bytes) "
            "in {{path}}, array 'signed_distance'")


def raw_mismatch(length, expected=E):
    return MISMATCH.format(place="appended data", L=length, E=expected)


def up_to_marker(content, extra):
    """The file cut `extra` bytes after the data marker."""
    return content[:content.index(b"_", content.index(TAG)) + 1 + extra]


@pytest.mark.parametrize("content, message", [
    pytest.param(vti_bytes(VALUES, extent=OMIT, length=4),
                 "Could not find WholeExtent in VTI header", id="no-extent"),
    pytest.param(vti_bytes(VALUES, extent=""),
                 "Could not find WholeExtent in VTI header", id="empty-extent"),
    pytest.param(vti_bytes(VALUES, extent="0 9 0 4 0"), SIX, id="five-integers"),
    pytest.param(vti_bytes(VALUES, extent="0 9 0 4 0 two"), SIX, id="not-an-integer"),
    pytest.param(vti_bytes(VALUES, extent="0 9 0 4 0 2147483648"), SIX, id="beyond-int32"),
    pytest.param(vti_bytes(VALUES, extent="0 9 0 4 0 2 7"), SIX, id="seven-integers"),
    pytest.param(vti_bytes(VALUES, extent="0 9 0 4 0 2.0"), SIX, id="decimal-point"),
    pytest.param(vti_bytes(VALUES, extent="0 9 5 4 0 2"),
                 "WholeExtent gives a non-positive extent", id="y1-below-y0"),
    # Matching lengths: only the voxel count can refuse these, before any allocation.
    pytest.param(vti_bytes(VALUES, extent="0 2047 0 2047 0 511", length=2**33),
                 HUGE, id="2^31-voxels"),
    pytest.param(vti_bytes(VALUES, extent="-2147483648 2147483647 0 0 0 0", length=2**34),
                 HUGE, id="2^32-wide-row"),
    pytest.param(vti_bytes(VALUES, extent="0 2147483647 0 2147483647 0 2147483647"),
                 HUGE, id="2^93-voxels"),
    pytest.param(vti_bytes(VALUES, appended=False),
                 "Could not find AppendedData tag", id="no-appended-section"),
    pytest.param(vti_bytes(VALUES).replace(b"\n_", b"\nX_"),
                 "Could not find binary data marker '_' after the AppendedData tag",
                 id="no-marker"),
    pytest.param(up_to_marker(vti_bytes(VALUES), 0),
                 "Failed to read data_bytes (UInt64) from file.", id="no-length-field"),
    pytest.param(up_to_marker(vti_bytes(VALUES), 7),
                 "Failed to read data_bytes (UInt64) from file.", id="7-byte-length-field"),
    pytest.param(vti_bytes(VALUES, length=E - 4, data=b"", trailer=False),
                 raw_mismatch(E - 4), id="one-float-short"),
    pytest.param(vti_bytes(VALUES, length=2**64 - 1), raw_mismatch(2**64 - 1),
                 id="length-2^64-1"),
    # 2^31 - 1 voxels are allowed; E must be formed in 64 bits to come out right.
    pytest.param(vti_bytes(VALUES, extent="0 2147483646 0 0 0 0", length=2**33 - 8),
                 raw_mismatch(2**33 - 8, 2**33 - 4), id="largest-extent-64-bit-count"),
    pytest.param(vti_bytes(VALUES, data=VALUES.tobytes()[:100], trailer=False),
                 "VTI file {path} is truncated: read 100 of 600 data bytes", id="truncated"),
    pytest.param(vti_bytes(VALUES, data=b"", trailer=False),
                 "VTI file {path} is truncated: read 0 of 600 data bytes", id="no-data"),
    # A 2 GiB volume declared in a file of a few hundred bytes: refused before allocating.
    pytest.param(vti_bytes(VALUES, extent="0 1023 0 1023 0 511", length=2**31, data=b"",
                           trailer=False),
                 "VTI file {path} is truncated: read 0 of 2147483648 data bytes",
                 id="2GiB-declared"),
    pytest.param(vti_bytes(VALUES).replace(b'<ImageData', b'<Bad & <ImageData'),
                 "VTI file {path} is not well-formed XML: not well-formed (invalid token) at "
                 "line 3, column 7", id="not-xml"),
    pytest.param(b'<?xml version="1.0"?>\n<!DOCTYPE VTKFile [<!ENTITY a "aaaa">]>\n'
                 + vti_bytes(VALUES)[22:],
                 "VTI file {path} is refused: it declares XML entities", id="entities"),
    pytest.param(vti_bytes(VALUES).replace(b'"ImageData"', b'"PolyData"'),
                 "VTI file {path} holds PolyData, not ImageData", id="poly-data"),
    pytest.param(vti_bytes(VALUES).replace(b"<VTKFile", b"<VTKFiles").replace(
        b"</VTKFile", b"</VTKFiles"),
                 "VTI file {path} is refused: its root element is <VTKFiles>, not <VTKFile>",
                 id="other-root"),
    pytest.param(vti_bytes(VALUES).replace(b"</Piece>", b"</Piece><Piece/>"),
                 "VTI file {path} has 2 pieces: the reader takes one piece covering WholeExtent",
                 id="two-pieces"),
    pytest.param(vti_bytes(VALUES).replace(b'<Piece Extent="0 9', b'<Piece Extent="1 9'),
                 'VTI file {path} has a piece with Extent "1 9 0 4 0 2" that does not cover '
                 'WholeExtent "0 9 0 4 0 2"', id="partial-piece"),
    pytest.param(vti_bytes(VALUES).replace(b'offset="0"', b'offset="-1"'),
                 "VTI file {path}, array 'signed_distance': its offset \"-1\" into the appended "
                 "data is not a byte count", id="negative-offset"),
    pytest.param(vti_bytes(VALUES).replace(b'offset="0"', b'offset="18446744073709551615"'),
                 "VTI file {path}, array 'signed_distance': its offset 18446744073709551615 "
                 "lies beyond the end of the file", id="offset-2^64-1"),
    pytest.param(vti_bytes(VALUES).replace(b'header_type="UInt64"', b'header_type="UInt16"'),
                 'VTI file {path} has header_type="UInt16": expected UInt32 or UInt64',
                 id="uint16-header"),
    pytest.param(vti_bytes(VALUES).replace(b"LittleEndian", b"MiddleEndian"),
                 'VTI file {path} has byte_order="MiddleEndian": expected LittleEndian or '
                 'BigEndian', id="byte-order"),
    pytest.param(vti_bytes(VALUES).replace(b'encoding="raw"', b'encoding="hex"'),
                 'VTI file {path} has AppendedData encoding="hex": expected raw or base64',
                 id="encoding"),
    pytest.param(vti_bytes(VALUES).replace(b'format="appended"', b'format="octal"'),
                 "VTI file {path}, array 'signed_distance': its format \"octal\" is not ascii, "
                 "binary or appended", id="format"),
])
def test_refusals(tmp_path, content, message):
    path = tmp_path / "refused.vti"
    path.write_bytes(content)
    with pytest.raises(RuntimeError) as err:
        SDFReader.read_vti(str(path))
    assert str(err.value) == message.format(path=path)


@pytest.mark.parametrize("name", ["Origin", "Spacing"])
@pytest.mark.parametrize("text", ["0.25u 7 7", "1,2,3", "7 8", "1 2 3 4", "junk", "", "0x1 0 0",
                                  "1e39 0 0", "nan 0 0", "0 -inf 0", "++1 0 0"])
def test_origin_and_spacing_must_be_three_finite_numbers(tmp_path, name, text):
    path = write(tmp_path / "refused.vti", vti_bytes(VALUES, **{name.lower(): text}))
    with pytest.raises(RuntimeError) as err:
        SDFReader.read_vti(path)
    assert str(err.value) == f'VTI file {path} has {name}="{text}": expected three finite numbers x y z'


# ---------------------------------------------------------------------------------------
# Compressed, base64 and ASCII data, hand-made: malformed headers and blocks

def xml_file(data_array, appended=None, compressor="vtkZLibDataCompressor", header="UInt32",
             shape=VALUES.shape, encoding="raw"):
    """A VTI file around one DataArray element (`data_array` is its attributes and content
    after the name, type and extent) and an optional appended section (bytes after '_')."""
    nz, ny, nx = shape
    extent = f"0 {nx - 1} 0 {ny - 1} 0 {nz - 1}"
    attr = f' compressor="{compressor}"' if compressor else ""
    out = ('<?xml version="1.0"?>\n'
           f'<VTKFile type="ImageData" version="1.0" byte_order="LittleEndian" '
           f'header_type="{header}"{attr}>\n'
           f'<ImageData WholeExtent="{extent}" Origin="0 0 0" Spacing="1 1 1">\n'
           f'<Piece Extent="{extent}"><PointData>\n'
           f'<DataArray type="Float32" Name="sdf" {data_array}\n'
           '</PointData></Piece></ImageData>\n').encode()
    if appended is not None:
        out += f'<AppendedData encoding="{encoding}">\n_'.encode() + appended
        out += b"\n</AppendedData>\n"
    return out + b"</VTKFile>\n"


def zlib_blocks(data, block_size, header=None, word="<I"):
    """Compression header and blocks as VTK lays them out; `header` replaces the header's
    words (block count, block size, last size, compressed sizes)."""
    blocks = [zlib.compress(data[i:i + block_size]) for i in range(0, len(data), block_size)]
    last = len(data) % block_size
    words = header or [len(blocks), block_size, last] + [len(b) for b in blocks]
    return b"".join(struct.pack(word, w) for w in words), b"".join(blocks)


def appended_zlib(data, block_size, header=None):
    head, blocks = zlib_blocks(data, block_size, header)
    return xml_file('format="appended" offset="0"/>', head + blocks)


def appended_payloads(payloads, block_size=300):
    """Full blocks of `block_size` declared, whatever the payloads really are."""
    blocks = [zlib.compress(p) for p in payloads]
    words = [len(blocks), block_size, 0] + [len(b) for b in blocks]
    return xml_file('format="appended" offset="0"/>',
                    struct.pack(f"<{len(words)}I", *words) + b"".join(blocks))


def base64_zlib(data, block_size):
    import base64
    head, blocks = zlib_blocks(data, block_size)
    return base64.b64encode(head) + base64.b64encode(blocks)


@pytest.mark.parametrize("content", [
    # Blocks of 5 bytes: values straddle blocks, and the last block is partial.
    pytest.param(appended_zlib(VALUES.tobytes(), 5), id="odd-blocks"),
    pytest.param(appended_zlib(VALUES.tobytes(), E), id="one-full-block"),
    pytest.param(xml_file('format="binary">\n' + "\n".join(
        "  " + base64_zlib(VALUES.tobytes(), 48).decode()[i:i + 7]
        for i in range(0, 2000, 7)) + "\n</DataArray>"), id="base64-split-by-whitespace"),
    pytest.param(xml_file('format="ascii">\n' + " ".join(
        repr(float(v)) for v in VALUES.ravel()) + "\n</DataArray>", compressor=None),
        id="ascii-shortest-repr"),
    # Every digit of each value's exact decimal expansion, and more: 80 to 90 characters.
    pytest.param(xml_file('format="ascii">\n' + " ".join(
        f"{float(v):+.80f}" for v in VALUES.ravel()) + "\n</DataArray>", compressor=None),
        id="ascii-long-numbers"),
])
def test_reads_hand_made_layouts(tmp_path, content):
    read_ok(write(tmp_path / "a.vti", content), VALUES)


def array_refusal(text):
    return "VTI file {path}, array 'sdf': " + text


@pytest.mark.parametrize("content, message", [
    pytest.param(appended_zlib(VALUES.tobytes(), 64, header=[2**32 - 1]),
                 array_refusal("its compression header (UInt32) is cut short"),
                 id="2^32-1-blocks"),
    pytest.param(appended_zlib(VALUES.tobytes(), 64, header=[1, 64, 65, 10]),
                 array_refusal("its compression header is invalid (1 blocks of 64 bytes, the "
                               "last of 65)"), id="last-above-block-size"),
    pytest.param(appended_zlib(VALUES.tobytes(), 64, header=[2, 2**31, 0, 10, 10]),
                 "VTI appended uncompressed data length (4294967296 bytes) does not match "
                 "WholeExtent x Float32 (600 bytes) in {path}, array 'sdf'",
                 id="total-mismatch"),
    pytest.param(appended_zlib(VALUES.tobytes(), 300, header=[2, 300, 0, 10, 1000]),
                 "VTI file {path} is truncated: read", id="block-beyond-file"),
    pytest.param(appended_zlib(VALUES.tobytes(), 300, header=[2, 300, 0, 200, 0]),
                 array_refusal("block 1 declares 300 bytes from 0 compressed bytes, more than "
                               "zlib can produce"), id="empty-block"),
    # The file holds the 1,000 compressed bytes that are declared, but 1,000 bytes of zlib
    # cannot inflate to 2^31.
    pytest.param(xml_file('format="appended" offset="0"/>',
                          struct.pack("<4I", 1, 2**31, 0, 1000) + bytes(1000),
                          shape=(512, 1024, 1024)),
                 array_refusal("block 0 declares 2147483648 bytes from 1000 compressed bytes, "
                               "more than zlib can produce"), id="beyond-inflation"),
    pytest.param(appended_payloads([VALUES.tobytes()[:300], VALUES.tobytes()[300:] + b"1234"]),
                 array_refusal("block 1 inflates to more than its declared 300 bytes"),
                 id="block-too-long"),
    pytest.param(appended_payloads([VALUES.tobytes()[:300], VALUES.tobytes()[300:596]]),
                 array_refusal("block 1 inflates to 296 bytes, not its declared 300"),
                 id="block-too-short"),
    pytest.param(xml_file('format="appended" offset="0"/>',
                          struct.pack("<4I", 1, E, 0, 50) + bytes(50)),
                 array_refusal("block 0 is not valid zlib data (data error)"), id="not-zlib"),
    pytest.param(xml_file('format="binary">AAAA*AAA</DataArray>', compressor=None),
                 array_refusal("it holds invalid base64 text"), id="base64-bad-character"),
    pytest.param(xml_file('format="binary">WAIAAA=A</DataArray>', compressor=None),
                 array_refusal("it holds invalid base64 text"), id="base64-bad-padding"),
    pytest.param(xml_file('format="binary">WAIAAAA</DataArray>', compressor=None),
                 array_refusal("its base64 text ends inside a group of four characters"),
                 id="base64-partial-group"),
    pytest.param(xml_file('format="binary">WAIAAA==</DataArray>', compressor=None),
                 "VTI file {path} is truncated: read 0 of 600 data bytes", id="base64-short"),
    pytest.param(xml_file('format="binary">' + "A" * 3000 + "</DataArray>", compressor=None),
                 "VTI inline data length (0 bytes) does not match WholeExtent x Float32 (600 "
                 "bytes) in {path}, array 'sdf'", id="inline-mismatch"),
    pytest.param(xml_file('format="appended" offset="0"/>', b"WAIAAA==AAAA", encoding="base64",
                          compressor=None),
                 "VTI file {path} is truncated: read ", id="appended-base64-short"),
    pytest.param(xml_file('format="ascii">1 2 3</DataArray>'),
                 array_refusal("its 5 characters of text cannot hold 150 values"),
                 id="ascii-too-short"),
    pytest.param(xml_file('format="ascii">' + "1 " * 149 + " " * 300 + "</DataArray>"),
                 array_refusal("its ascii text holds 149 values, WholeExtent 150"),
                 id="ascii-too-few"),
    pytest.param(xml_file('format="ascii">' + "1 " * 151 + "</DataArray>"),
                 array_refusal("it holds more than the 150 values of WholeExtent"),
                 id="ascii-too-many"),
    pytest.param(xml_file('format="ascii">' + "1 " * 149 + "0x10</DataArray>"),
                 array_refusal("its ascii text holds '0x10', which is not a number"),
                 id="ascii-not-a-number"),
    pytest.param(xml_file('format="ascii">' + "1 " * 149 + "1" * 100 + "x</DataArray>"),
                 array_refusal("its ascii text holds '" + "1" * 64 + "...', which is not a "
                               "number"), id="ascii-long-non-number"),
    pytest.param(xml_file('format="ascii">' + "1 " * 149 + "1e400</DataArray>"),
                 array_refusal("its ascii text holds '1e400', which is not a number"),
                 id="ascii-beyond-float64"),
])
def test_refuses_malformed_data(tmp_path, content, message):
    path = tmp_path / "refused.vti"
    path.write_bytes(content)
    with pytest.raises(RuntimeError) as err:
        SDFReader.read_vti(str(path))
    assert str(err.value).startswith(message.format(path=path))


# ---------------------------------------------------------------------------------------
# Corrupted files: each read returns a volume or raises RuntimeError or ValueError, within
# a memory limit and a time limit.

def mutations(base, rng, count):
    """`count` corrupted copies of `base`: byte flips, truncations, edits of the numbers in
    the XML and of the binary size words after the appended-data marker."""
    marker = base.find(b"_", base.find(b"<AppendedData"))
    numbers = [m.span() for m in re.finditer(rb"\d+", base[:marker if marker > 0 else None])]
    edits = [0, 1, 7, 255, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**63, 2**64 - 1]
    for i in range(count):
        out = bytearray(base)
        kind = i % 4
        if kind == 0:
            for pos in rng.integers(0, len(out), int(rng.integers(1, 4))):
                out[pos] ^= int(rng.integers(1, 256))
        elif kind == 1:
            out = out[:int(rng.integers(0, len(out)))]
        elif kind == 2:
            lo, hi = numbers[int(rng.integers(len(numbers)))]
            value = edits[int(rng.integers(len(edits)))] + int(rng.integers(-1, 2))
            out[lo:hi] = str(max(value, 0)).encode()
        elif marker > 0:
            # A 32- or 64-bit word among the first few words of the binary data: a length, a
            # block count or size, a compressed size.
            word = 8 if rng.integers(2) else 4
            pos = marker + 1 + word * int(rng.integers(0, 6))
            value = edits[int(rng.integers(len(edits)))]
            out[pos:pos + word] = (value % 2**(8 * word)).to_bytes(word, "little")
        yield bytes(out)


def run_corruptions(paths, folder, per_file, seed=20240611):
    """Reads `per_file` corrupted copies of each file in `paths`; any outcome but a volume,
    a RuntimeError or a ValueError fails. Returns the number of refusals."""
    rng = np.random.default_rng(seed)
    refused = 0
    target = os.path.join(folder, "corrupt.vti")
    for path in paths:
        base = open(path, "rb").read()
        for i, content in enumerate(mutations(base, rng, per_file)):
            with open(target, "wb") as f:
                f.write(content)
            try:
                sdf, origin, spacing = SDFReader.read_vti(target)
            except (RuntimeError, ValueError):
                refused += 1
                continue
            assert sdf.dtype == np.float32 and sdf.ndim == 3, (path, i)
    return refused


@pytest.fixture(scope="module")
def corruption_bases(tmp_path_factory, vtk_layouts):
    folder = tmp_path_factory.mktemp("bases")
    two = vtk_write(folder / "two.vti", point=[("other", OTHER[:2]), ("sdf", VALUES[:2])],
                    scalars="sdf", compressor="None", encode=False, header="UInt64",
                    byte_order="BigEndian")
    return [write(folder / "raw.vti", vti_bytes(VALUES[:2, :3])), two,
            vtk_write(folder / "default.vti", point=[("sdf", VALUES)], scalars="sdf"),
            vtk_layouts["raw-zlib-UInt32-little-float32"],
            vtk_layouts["inline-zlib-UInt64-big-float64"],
            vtk_layouts["ascii-float32"]]


def test_corrupted_files_fail_cleanly(tmp_path, corruption_bases):
    # In a child interpreter whose address space is capped: a reader that trusted a corrupt
    # size would fail there with MemoryError (or worse), never with the refusals allowed.
    # The two files that declare 2 GiB, in a few hundred bytes or behind 1,000 bytes of
    # "zlib" data, must be refused there too.
    huge = [write(tmp_path / "huge-raw.vti", vti_bytes(
                VALUES, extent="0 1023 0 1023 0 511", length=2**31, data=b"", trailer=False)),
            write(tmp_path / "huge-zlib.vti", xml_file(
                'format="appended" offset="0"/>', struct.pack("<4I", 1, 2**31, 0, 1000)
                + bytes(1000), shape=(512, 1024, 1024)))]
    code = f"""
        import resource
        import pytest
        import test_vti
        with open("/proc/self/status") as f:
            size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
        limit = size + (512 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        for path in {huge!r}:
            with pytest.raises(RuntimeError):
                test_vti.SDFReader.read_vti(path)
        print(test_vti.run_corruptions({corruption_bases!r}, {str(tmp_path)!r}, 60))
        """
    refused = int(run_python(code, timeout=120))
    # Most mutations must be refused; a few (a flipped data byte, a cut trailer) read.
    assert refused > len(corruption_bases) * 60 // 2


def test_memory_follows_the_zlib_data_really_there(tmp_path):
    # 32 blocks of 64 KiB, each declaring the 62.5 MiB that zlib could at most make of it:
    # a 2 MiB file that claims a 2 GB volume. Junk from the first block is refused having
    # allocated next to nothing; a file whose first block holds its 62.5 MiB of zeros and
    # whose next is junk, having allocated about what the first block gave.
    packed, blocks = 1 << 16, 32
    block = 1000 * packed
    junk = [b"\xff" + np.random.default_rng(i).bytes(packed - 1) for i in range(blocks)]
    first = zlib.compress(bytes(block))

    def junk_file(name, payloads):
        words = [blocks, block, 0] + [len(p) for p in payloads]
        return write(tmp_path / name, xml_file(
            'format="appended" offset="0"/>',
            struct.pack(f"<{len(words)}I", *words) + b"".join(payloads),
            shape=(500, 1024, 1024)))

    cases = [(junk_file("junk.vti", junk), "block 0 is not valid zlib data"),
             (junk_file("first-good.vti", [first] + junk[1:]), "block 1 is not valid zlib data")]
    code = f"""
        import resource
        from _pnm import SDFReader
        with open("/proc/self/status") as f:
            size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
        limit = size + (256 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        for path, _ in {cases!r}:
            try:
                SDFReader.read_vti(path)
                print("read")
            except Exception as e:
                print(type(e).__name__, e)
        """
    lines = run_python(code, timeout=120).strip().splitlines()
    assert len(lines) == len(cases)
    for line, (path, message) in zip(lines, cases):
        assert line.startswith(f"RuntimeError VTI file {path}, array 'sdf': {message}"), line


def test_a_read_releases_the_interpreter_and_ctrl_c_stops_it(tmp_path):
    # 8 million ASCII values, about 90 MB of text that takes a second or more to read. The
    # first call of a fresh process is interrupted by a SIGINT from outside; then an
    # uninterrupted read runs while another thread ticks.
    n = 200
    text = b"-0.125 2.5e-3 " * (n ** 3 // 2)
    path = write(tmp_path / "ascii.vti", xml_file(
        'format="ascii">' + text.decode() + "</DataArray>", compressor=None, shape=(n, n, n)))
    code = f"""
        import json, os, signal, threading, time
        from _pnm import SDFReader

        sent = []

        def interrupt():
            time.sleep(0.1)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

        sender = threading.Thread(target=interrupt)
        sender.start()
        try:
            SDFReader.read_vti({path!r})
            outcome = "read"
        except KeyboardInterrupt:
            outcome = "KeyboardInterrupt"
        except Exception as e:
            outcome = type(e).__name__ + ": " + str(e)
        stopped = time.monotonic()
        sender.join()

        from conftest import ticks_during

        (sdf, _, _), timing = ticks_during(lambda: SDFReader.read_vti({path!r}))
        print(json.dumps(dict(timing, outcome=outcome, latency=stopped - sent[0],
                              values=[float(sdf.min()), float(sdf.max())])))
        """
    report = json.loads(run_python(code, timeout=120).strip().splitlines()[-1])
    assert report["outcome"] == "KeyboardInterrupt", report
    assert report["values"] == [-0.125, float(np.float32(2.5e-3))], report
    # The read stops within a few chunks, long before it would end; other threads run.
    assert report["latency"] < 0.5 * report["duration"], report
    assert report["ticks"] >= 10 and report["max_gap"] < 0.5 * report["duration"], report
