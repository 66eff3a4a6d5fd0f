"""Files and the command line: porenet.load_image for every input type, save_network and
save_labels read back with their own readers, `porenet` through cli.main and
`python -m porenet`, with its stage lines, its summary and its one-line refusals."""

import os
import subprocess
import sys
import tracemalloc

import numpy as np
import pytest

import _pnm
import porenet
from conftest import scan_image, smooth_random_field, sphere_packing
from porenet import cli


@pytest.fixture(scope="module")
def sdf():
    return sphere_packing("sc", 8, 0.4, cells=2)


def write_vti(path, values, origin_zyx, spacing_zyx, name="sdf"):
    from vtkmodules.util.numpy_support import numpy_to_vtk
    from vtkmodules.vtkCommonDataModel import vtkImageData
    from vtkmodules.vtkIOXML import vtkXMLImageDataWriter
    grid = vtkImageData()
    grid.SetDimensions(*values.shape[::-1])
    grid.SetOrigin(*origin_zyx[::-1])
    grid.SetSpacing(*spacing_zyx[::-1])
    array = numpy_to_vtk(np.ascontiguousarray(values).ravel(), deep=True)
    array.SetName(name)
    grid.GetPointData().SetScalars(array)
    writer = vtkXMLImageDataWriter()
    writer.SetFileName(str(path))
    writer.SetInputData(grid)
    assert writer.Write()


def read_vtk(path):
    from vtkmodules.util.numpy_support import vtk_to_numpy
    from vtkmodules.vtkIOXML import vtkXMLImageDataReader, vtkXMLPolyDataReader
    reader = vtkXMLPolyDataReader() if str(path).endswith(".vtp") else vtkXMLImageDataReader()
    reader.SetFileName(str(path))
    reader.Update()
    return reader.GetOutput(), vtk_to_numpy


# ---------------------------------------------------------------------------------------
# Reading


def test_load_image_of_every_type(tmp_path):
    image = (np.random.default_rng(0).random((4, 5, 6)) > 0.5)
    np.save(tmp_path / "a.npy", image)
    image.astype(np.uint16).tofile(tmp_path / "a.raw")
    tifffile = pytest.importorskip("tifffile")
    tifffile.imwrite(tmp_path / "a.tif", image.astype(np.uint8), photometric="minisblack")
    write_vti(tmp_path / "a.vti", image.astype(np.float32) - 0.5, (1.0, 2.0, 3.0),
              (0.5, 0.25, 2.0))

    loaded, origin, spacing = porenet.load_image(tmp_path / "a.npy")
    assert isinstance(loaded, np.memmap) and origin is None and spacing is None
    np.testing.assert_array_equal(loaded, image)
    loaded, _, _ = porenet.load_image(tmp_path / "a.raw", shape_zyx=(4, 5, 6), dtype="<u2")
    np.testing.assert_array_equal(loaded, image)
    loaded, _, _ = porenet.load_image(str(tmp_path / "a.tif"))
    np.testing.assert_array_equal(loaded, image)
    # One page is a 2-D image, not a stack of one.
    tifffile.imwrite(tmp_path / "page.tif", image[0].astype(np.uint8), photometric="minisblack")
    loaded, _, _ = porenet.load_image(tmp_path / "page.tif")
    np.testing.assert_array_equal(loaded, image[0])
    loaded, origin, spacing = porenet.load_image(tmp_path / "a.vti")
    assert loaded.dtype == np.float32 and origin == (1.0, 2.0, 3.0)
    assert spacing == (0.5, 0.25, 2.0)
    np.testing.assert_array_equal(loaded > 0, image)


@pytest.mark.parametrize("name, kwargs, error, match", [
    ("missing.npy", {}, FileNotFoundError, "no such file"),
    ("line.npy", {}, ValueError, "3-D"),
    ("4d.npy", {}, ValueError, "3-D"),
    ("a.png", {}, ValueError, "unknown image type .png"),
    ("a.raw", {}, ValueError, "needs its shape"),
    ("a.raw", {"shape_zyx": (4, 5, 7), "dtype": "u1"}, ValueError, "holds 120 bytes"),
    ("a.raw", {"shape_zyx": (4, 5, 6), "dtype": "nonsense"}, ValueError, "unknown dtype"),
    ("text.npy", {}, ValueError, "not a readable .npy"),
    # An empty file, a cut header and cut data: EOFError and mmap errors before.
    ("empty.npy", {}, ValueError, "not a readable .npy"),
    ("cut-header.npy", {}, ValueError, "not a readable .npy"),
    ("cut-data.npy", {}, ValueError, "not a readable .npy"),
])
def test_load_image_refuses(tmp_path, name, kwargs, error, match):
    np.save(tmp_path / "line.npy", np.zeros(5))
    np.save(tmp_path / "4d.npy", np.zeros((2, 3, 4, 5)))
    np.save(tmp_path / "good.npy", np.zeros((10, 10, 10), np.uint8))
    whole = (tmp_path / "good.npy").read_bytes()
    (tmp_path / "empty.npy").write_bytes(b"")
    (tmp_path / "cut-header.npy").write_bytes(whole[:40])
    (tmp_path / "cut-data.npy").write_bytes(whole[:300])
    np.zeros(120, np.uint8).tofile(tmp_path / "a.raw")
    (tmp_path / "a.png").write_bytes(b"\x89PNG")
    (tmp_path / "text.npy").write_text("not an array")
    with pytest.raises(error, match=match):
        porenet.load_image(tmp_path / name, **kwargs)


@pytest.mark.parametrize("shape, photometric", [((40, 40, 3), "rgb"), ((5, 40, 40, 3), "rgb"),
                                                ((40, 40, 4), "rgb")])
def test_load_image_refuses_colour_tiffs(tmp_path, shape, photometric):
    """A colour TIFF gave a 40x40x3 "volume" and a network; it is refused, saying why."""
    tifffile = pytest.importorskip("tifffile")
    tifffile.imwrite(tmp_path / "photo.tif", np.zeros(shape, np.uint8), photometric=photometric)
    with pytest.raises(ValueError, match="photo.tif: a colour image .*samples per pixel"):
        porenet.load_image(tmp_path / "photo.tif")


# ---------------------------------------------------------------------------------------
# Writing


@pytest.fixture
def network(sdf):
    return porenet.extract_network(sdf, spacing_zyx=(0.5, 0.5, 0.5))


def test_npz_holds_the_dict(tmp_path, network):
    porenet.save_network(network, tmp_path / "net.npz")
    loaded = dict(np.load(tmp_path / "net.npz"))
    assert loaded.keys() == network.keys()
    for key in network:
        np.testing.assert_array_equal(loaded[key], network[key])


def test_csv_tables(tmp_path, network):
    written = porenet.save_network(network, tmp_path / "net.csv")
    assert [p.name for p in written] == ["net_pores.csv", "net_throats.csv", "net_params.csv"]
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(p.name for p in written)
    pores = np.genfromtxt(written[0], delimiter=",", names=True)
    throats = np.genfromtxt(written[1], delimiter=",", names=True)
    assert pores.dtype.names[:4] == ("pore", "coords_x", "coords_y", "coords_z")
    np.testing.assert_array_equal(pores["pore"], np.arange(len(network["pore.coords"])))
    np.testing.assert_array_equal(pores["coords_z"], network["pore.coords"][:, 2])
    np.testing.assert_array_equal(pores["volume"], network["pore.volume"])
    np.testing.assert_array_equal(throats["conns_b"], network["throat.conns"][:, 1])
    np.testing.assert_array_equal(throats["image_x"], network["throat.image"][:, 0])
    np.testing.assert_array_equal(throats["cross_sectional_area"],
                                  network["throat.cross_sectional_area"])


def test_vtp_draws_seam_throats_to_a_copy_of_the_far_pore(tmp_path, network):
    pytest.importorskip("vtkmodules")
    box = porenet.box_length_xyz((16, 16, 16), (0.5, 0.5, 0.5))
    porenet.save_network(network, tmp_path / "net.vtp", box_length_xyz=box)
    poly, to_numpy = read_vtk(tmp_path / "net.vtp")
    coords, conns, image = (network[k] for k in ("pore.coords", "throat.conns",
                                                 "throat.image"))
    seam = image.any(axis=1)
    assert poly.GetNumberOfPoints() == len(coords) + seam.sum()
    assert poly.GetNumberOfLines() == len(conns)
    points = to_numpy(poly.GetPoints().GetData())
    lines = to_numpy(poly.GetLines().GetConnectivityArray()).reshape(-1, 2)
    pore_id = to_numpy(poly.GetPointData().GetArray("pore_id"))
    np.testing.assert_array_equal(pore_id[lines], conns)
    np.testing.assert_allclose(points[lines[:, 1]] - points[lines[:, 0]],
                               porenet.throat_vectors(network, box), atol=1e-12)
    area = to_numpy(poly.GetCellData().GetArray("throat.cross_sectional_area"))
    np.testing.assert_array_equal(area, network["throat.cross_sectional_area"])
    volume = to_numpy(poly.GetPointData().GetArray("pore.volume"))
    np.testing.assert_array_equal(volume, network["pore.volume"][pore_id])


def test_labels_vti(tmp_path, sdf):
    pytest.importorskip("vtkmodules")
    labels = _pnm.segment_volume(sdf, [1, 1, 1])
    porenet.io.save_labels(labels, tmp_path / "labels.vti", origin_zyx=(1, 2, 3),
                           spacing_zyx=(0.5, 1, 2))
    grid, to_numpy = read_vtk(tmp_path / "labels.vti")
    assert grid.GetDimensions() == labels.shape[::-1]
    assert grid.GetOrigin() == (3, 2, 1) and grid.GetSpacing() == (2, 1, 0.5)
    values = to_numpy(grid.GetPointData().GetArray("labels")).reshape(labels.shape)
    np.testing.assert_array_equal(values, labels)
    fields = grid.GetFieldData()
    assert fields.GetArray("param.periodic_zyx") is None  # not given, not recorded
    np.testing.assert_array_equal(to_numpy(fields.GetArray("param.shape_zyx")), labels.shape)
    porenet.io.save_labels(labels[3], tmp_path / "flat.vti", periodic_zyx=(False, True, True))
    grid, to_numpy = read_vtk(tmp_path / "flat.vti")
    assert grid.GetDimensions() == (*labels.shape[:0:-1], 1)
    np.testing.assert_array_equal(
        to_numpy(grid.GetFieldData().GetArray("param.periodic_zyx")), [0, 1, 1])


def test_unknown_network_suffix(tmp_path, network):
    with pytest.raises(ValueError, match="unknown network file type .json"):
        porenet.save_network(network, tmp_path / "net.json")


# ---------------------------------------------------------------------------------------
# The command line


def run_cli(capsys, *args):
    status = cli.main([str(a) for a in args])
    out, err = capsys.readouterr()
    return status, out, err


def test_cli_sdf_to_npz_and_labels(tmp_path, capsys, sdf):
    np.save(tmp_path / "sdf.npy", sdf)
    status, out, err = run_cli(capsys, tmp_path / "sdf.npy", "-o", tmp_path / "net.npz",
                               "--spacing", "0.5", "--labels", tmp_path / "labels.npy",
                               "--periodic", "xyz")
    assert status == 0, err
    stages = err.strip().splitlines()
    assert [line.split(":")[1].split()[0] for line in stages] == ["read", "network", "wrote"]
    assert all(line.startswith("porenet: ") and line.endswith(" s)") for line in stages)
    assert out.strip() == ("8 pores, 24 throats (12 across periodic seams), mean coordination "
                           f"6.00, porosity {np.count_nonzero(sdf > 0) / sdf.size:.3f}")
    expected = porenet.extract_network(sdf, spacing_zyx=(0.5, 0.5, 0.5), periodic_zyx=True)
    loaded = np.load(tmp_path / "net.npz")
    assert sorted(loaded.files) == sorted(expected)
    for key in expected:
        np.testing.assert_array_equal(loaded[key], expected[key])
    np.testing.assert_array_equal(np.load(tmp_path / "labels.npy"),
                                  _pnm.segment_volume(sdf, [0.5] * 3))


def test_cli_merge_writes_the_bodies(tmp_path, capsys):
    sdf = smooth_random_field((20, 20, 20), sigma=1.5, seed=2, level=-0.3)
    np.save(tmp_path / "sdf.npy", sdf)
    status, out, err = run_cli(capsys, tmp_path / "sdf.npy", "-o", tmp_path / "net.npz",
                               "--merge", "0.8", "--periodic", "none",
                               "--labels", tmp_path / "labels.npy")
    assert status == 0, err
    expected, labels = porenet.network.extract_volume(porenet.volume.as_volume(sdf),
                                                      merge_ratio=0.8)
    loaded = np.load(tmp_path / "net.npz")
    fine = _pnm.segment_volume(sdf, [1] * 3, periodic_zyx=False).max()
    assert 1 < len(loaded["pore.coords"]) < fine
    assert out.startswith(f"{len(loaded['pore.coords'])} pores")
    for key in expected:
        np.testing.assert_array_equal(loaded[key], expected[key])
    written = np.load(tmp_path / "labels.npy")
    np.testing.assert_array_equal(written, labels)
    assert written.max() == len(loaded["pore.coords"])


def test_cli_vti_keeps_its_grid_and_closes_axes(tmp_path, capsys, sdf):
    write_vti(tmp_path / "sdf.vti", sdf, (1.0, 2.0, 3.0), (0.5, 0.5, 0.5))
    status, _, err = run_cli(capsys, tmp_path / "sdf.vti", "-o", tmp_path / "net.npz",
                             "--periodic", "xy")
    assert status == 0, err
    loaded = dict(np.load(tmp_path / "net.npz"))
    expected = porenet.extract_network(sdf, (0.5, 0.5, 0.5), (1.0, 2.0, 3.0),
                                       periodic_zyx=(False, True, True))
    assert loaded.keys() == expected.keys() and "pore.zmin" in loaded
    np.testing.assert_array_equal(loaded["pore.coords"], expected["pore.coords"])
    np.testing.assert_array_equal(loaded["param.origin_zyx"], (1.0, 2.0, 3.0))
    np.testing.assert_array_equal(loaded["param.spacing_zyx"], (0.5, 0.5, 0.5))
    np.testing.assert_array_equal(loaded["param.periodic_zyx"], (False, True, True))


def test_cli_binary_image(tmp_path, capsys, sdf):
    np.save(tmp_path / "rock.npy", sdf > 0)
    status, _, err = run_cli(capsys, tmp_path / "rock.npy", "-o", tmp_path / "net.csv")
    assert status == 0, err
    assert "distance transform" in err
    assert (tmp_path / "net_pores.csv").exists() and (tmp_path / "net_throats.csv").exists()


def test_cli_2d_image_and_labelled_image(tmp_path, capsys, sdf):
    """A 2-D image gives a flat network and 2-D labels; --pore-values picks the pore phase
    of a labelled image."""
    image = sdf[5] > 0
    np.save(tmp_path / "slice.npy", image)
    status, out, err = run_cli(capsys, tmp_path / "slice.npy", "-o", tmp_path / "net.npz",
                               "--labels", tmp_path / "labels.npy", "--periodic", "x")
    assert status == 0, err
    expected = porenet.extract_network(image, periodic_zyx=(False, True))
    loaded = dict(np.load(tmp_path / "net.npz"))
    assert loaded.keys() == expected.keys()
    np.testing.assert_array_equal(loaded["pore.coords"][:, 2], 0.0)
    np.testing.assert_array_equal(loaded["param.periodic_zyx"], (False, False, True))
    assert np.load(tmp_path / "labels.npy").shape == image.shape
    phases = np.where(sdf > 0, 5, np.where(sdf < -2, 1, 3)).astype(np.uint8)
    np.save(tmp_path / "phases.npy", phases)
    status, out, err = run_cli(capsys, tmp_path / "phases.npy", "-o", tmp_path / "p.npz",
                               "--pore-values", "5")
    assert status == 0, err
    np.testing.assert_array_equal(np.load(tmp_path / "p.npz")["pore.coords"],
                                  porenet.extract_network(sdf > 0)["pore.coords"])


@pytest.mark.parametrize("kind", ["--sdf", "--image"])
def test_cli_refuses_an_oversized_raw_file_before_reading_it(tmp_path, capsys, kind):
    """2^31 voxels in a sparse file: --sdf made a 2 GiB temporary (8 GiB as float32) before
    it refused; now nothing the size of the grid is allocated."""
    with open(tmp_path / "huge.raw", "wb") as file:
        file.truncate(2**31)
    tracemalloc.start()
    try:
        status, out, err = run_cli(capsys, tmp_path / "huge.raw", "--shape", 2048, 1024, 1024,
                                   "--dtype", "u1", kind, "-o", tmp_path / "net.npz")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert status == 1 and "2147483648 voxels, more than 2147483647" in err
    assert peak < 1 << 20 and sorted(os.listdir(tmp_path)) == ["huge.raw"]


@pytest.mark.parametrize("args, message", [
    (["missing.npy", "-o", "net.npz"], "missing.npy: no such file"),
    (["sdf.npy", "-o", "net.json"], "OUT must end in .npz, .csv, .vtp"),
    (["sdf.npy", "-o", "nowhere/net.npz"], "folder nowhere does not exist"),
    (["sdf.npy", "-o", "net.npz", "--labels", "l.tif"], "--labels must end in .vti, .npy"),
    (["sdf.npy", "-o", "net.npz", "--periodic", "xw"], "--periodic takes letters"),
    (["sdf.npy", "-o", "net.npz", "--spacing", "1", "2"], "--spacing takes one value or three"),
    (["sdf.npy", "-o", "net.npz", "--spacing", "0"], "--spacing must be finite and positive"),
    (["sdf.npy", "-o", "net.npz", "--spacing", "nan"], "--spacing must be finite"),
    (["line.npy", "-o", "net.npz"], "must be 3-D (z, y, x) or 2-D"),
    (["sdf.npy", "-o", "net.npz", "--merge", "0"], "--merge must be a positive number"),
    (["solid.npy", "-o", "net.npz"], "no pore space"),
    (["a.raw", "-o", "net.npz"], "needs its shape"),
    (["a.raw", "-o", "net.npz", "--shape", "2", "2", "2", "--dtype", "f4"], "holds 3 bytes"),
    # The input named as an output: it was overwritten before.
    (["rock.npy", "-o", "net.npz", "--labels", "rock.npy"],
     "--labels rock.npy is the input file"),
    (["rock.npy", "-o", "link.npz"], "OUT link.npz is the input file"),
    (["rock.npy", "-o", "net.npz", "--labels", "./rock.npy"], "is the input file"),
    # A binary image stored as floats was taken as an SDF; a labelled image merged.
    (["binary-float.npy", "-o", "net.npz"], "holds only 0 and 1: that is a binary image"),
    (["phases.npy", "-o", "net.npz"], "more than two values (0, 1, 2, ...)"),
    (["phases.npy", "-o", "net.npz", "--sdf", "--pore-values", "1"],
     "pore_values says which values of an image"),
    (["twos.npy", "-o", "net.npz"], "the values 1, 2, both nonzero"),
    (["slice.npy", "-o", "net.npz", "--periodic", "xz"], "2-D image, one voxel thick"),
])
def test_cli_refuses_bad_input_in_one_line(tmp_path, capsys, monkeypatch, sdf, args,
                                           message):
    """One line, exit status 1, nothing on stdout and no file written or changed."""
    monkeypatch.chdir(tmp_path)
    np.save("sdf.npy", sdf)
    np.save("line.npy", np.full(5, 2.0))
    np.save("solid.npy", -np.ones((3, 3, 3)))
    (tmp_path / "a.raw").write_bytes(b"abc")
    np.save("rock.npy", sdf > 0)
    os.symlink("rock.npy", "link.npz")
    np.save("binary-float.npy", (sdf > 0).astype(np.float32))
    np.save("phases.npy", np.arange(27, dtype=np.uint8).reshape(3, 3, 3) % 3)
    np.save("twos.npy", np.arange(27, dtype=np.uint8).reshape(3, 3, 3) % 2 + 1)
    np.save("slice.npy", sdf[0] > 0)
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    status, out, err = run_cli(capsys, *args)
    assert status == 1 and out == ""
    *stages, last = err.splitlines()
    assert last.startswith("porenet: error: ") and message in last
    assert all(line.endswith(" s)") for line in stages) and "Traceback" not in err
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()} == before


@pytest.mark.parametrize("args", [[], ["sdf.npy"], ["sdf.npy", "-o", "a.npz", "--image", "--sdf"]])
def test_cli_usage_errors_exit_2(capsys, args):
    status, _, err = run_cli(capsys, *args)
    assert status == 2 and "usage: porenet" in err and "Traceback" not in err


def test_python_dash_m_porenet():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-m", "porenet", "--version"], env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0 and proc.stdout.strip() == f"porenet {porenet.__version__}"
    proc = subprocess.run([sys.executable, "-m", "porenet", "missing.npy", "-o", "x.npz"],
                          env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1
    assert proc.stderr.strip().splitlines()[-1] == "porenet: error: missing.npy: no such file"


README = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "README.md")


def readme_block(heading, language):
    """The first ```language block after a heading of the README."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    text = text[text.index(heading):]
    start = text.index(f"```{language}\n") + len(language) + 4
    return text[start:text.index("```", start)]


def readme_commands():
    """The command lines of the README's command-line block, without their comments."""
    lines = readme_block("### The command line", "bash").splitlines()
    return [line.split("#")[0].split() for line in lines if line.strip()]


@pytest.fixture(scope="module")
def scan():
    """A non-periodic scan of the shape the README's .raw example gives."""
    shape = next(tuple(int(n) for n in c[c.index("--shape") + 1:][:3])
                 for c in readme_commands() if "--shape" in c)
    return scan_image(shape, seed=7)


def test_readme_quick_start_and_command_lines_on_a_scan(tmp_path, monkeypatch, scan):
    """The README's quick start and every line of its command-line block, as written, on a
    non-periodic scan in each of the file types they read: no throat crosses a seam, every
    file records the grid, and the files agree with the quick start's network."""
    monkeypatch.chdir(tmp_path)
    op = pytest.importorskip("openpnm")
    tifffile = pytest.importorskip("tifffile")
    pytest.importorskip("vtkmodules")
    np.save("rock.npy", scan)
    scan.astype(np.uint8).tofile("rock.raw")
    tifffile.imwrite("rock.tif", scan.astype(np.uint8), photometric="minisblack")

    names = {"op": op}
    exec(readme_block("## Quick start", "python"), names)
    net, pn = names["net"], names["pn"]
    assert pn.Np == len(net["pore.coords"]) > 0 and pn.Nt == len(net["throat.conns"]) > 0
    # A scan: every face of the box has pores on it, and no throat wraps around.
    for key in ("pore.xmin", "pore.xmax", "pore.ymin", "pore.ymax", "pore.zmin", "pore.zmax"):
        assert pn[key].any()
    assert not net["throat.image"].any()
    np.testing.assert_array_equal(net["param.periodic_zyx"], [False] * 3)
    health = op.utils.check_network_health(pn)
    assert health["headless_throats"] == health["duplicate_throats"] == []
    # The same image as a periodic cell would have had throats across the seams.
    assert porenet.extract_network(scan, periodic_zyx=True)["throat.image"].any()

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    commands = readme_commands()
    assert [c[:2] for c in commands] == [["porenet", "rock.npy"], ["porenet", "rock.raw"],
                                         ["porenet", "rock.tif"]]
    for command in commands:
        proc = subprocess.run([sys.executable, "-m", "porenet", *command[1:]], env=env,
                              capture_output=True, text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr
        assert "(0 across periodic seams)" in proc.stdout

    loaded = dict(np.load("rock.npz"))
    assert loaded.keys() == net.keys()
    for key in net:
        np.testing.assert_array_equal(loaded[key], net[key])

    throats = np.genfromtxt("rock_throats.csv", delimiter=",", names=True)
    assert len(throats) == len(net["throat.conns"])
    assert not any(throats[f"image_{axis}"].any() for axis in "xyz")
    params = np.genfromtxt("rock_params.csv", delimiter=",", names=True, dtype=None,
                           encoding="utf-8")
    assert params["param"].tolist() == ["shape", "spacing", "origin", "periodic"]
    assert [params[0][axis] for axis in "zyx"] == list(scan.shape)

    poly, to_numpy = read_vtk("rock.vtp")
    assert not to_numpy(poly.GetCellData().GetArray("throat.image")).any()
    assert poly.GetNumberOfLines() == len(net["throat.conns"])
    assert poly.GetNumberOfPoints() == len(net["pore.coords"])  # no copy across a seam
    np.testing.assert_array_equal(
        to_numpy(poly.GetFieldData().GetArray("param.spacing_zyx")), [2.5] * 3)
    grid, to_numpy = read_vtk("rock_labels.vti")
    assert grid.GetDimensions() == scan.shape[::-1] and grid.GetSpacing() == (2.5,) * 3
    np.testing.assert_array_equal(
        to_numpy(grid.GetFieldData().GetArray("param.periodic_zyx")), [0, 0, 0])
