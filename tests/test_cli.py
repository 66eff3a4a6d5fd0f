"""Files and the command line: porenet.load_image for every input type, save_network and
save_labels read back with their own readers, `porenet` through cli.main and
`python -m porenet`, with its stage lines, its summary and its one-line refusals."""

import os
import subprocess
import sys

import numpy as np
import pytest

import _pnm
import porenet
from conftest import smooth_random_field, sphere_packing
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
    loaded, origin, spacing = porenet.load_image(tmp_path / "a.vti")
    assert loaded.dtype == np.float32 and origin == (1.0, 2.0, 3.0)
    assert spacing == (0.5, 0.25, 2.0)
    np.testing.assert_array_equal(loaded > 0, image)


@pytest.mark.parametrize("name, kwargs, error, match", [
    ("missing.npy", {}, FileNotFoundError, "no such file"),
    ("flat.npy", {}, ValueError, "3-D"),
    ("a.png", {}, ValueError, "unknown image type .png"),
    ("a.raw", {}, ValueError, "needs its shape"),
    ("a.raw", {"shape_zyx": (4, 5, 7), "dtype": "u1"}, ValueError, "holds 120 bytes"),
    ("a.raw", {"shape_zyx": (4, 5, 6), "dtype": "nonsense"}, ValueError, "unknown dtype"),
    ("text.npy", {}, ValueError, "not a readable .npy"),
])
def test_load_image_refuses(tmp_path, name, kwargs, error, match):
    np.save(tmp_path / "flat.npy", np.zeros((4, 5)))
    np.zeros(120, np.uint8).tofile(tmp_path / "a.raw")
    (tmp_path / "a.png").write_bytes(b"\x89PNG")
    (tmp_path / "text.npy").write_text("not an array")
    with pytest.raises(error, match=match):
        porenet.load_image(tmp_path / name, **kwargs)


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
    assert [p.name for p in written] == ["net_pores.csv", "net_throats.csv"]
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
                               "--spacing", "0.5", "--labels", tmp_path / "labels.npy")
    assert status == 0, err
    stages = err.strip().splitlines()
    assert [line.split(":")[1].split()[0] for line in stages] == ["read", "network", "wrote"]
    assert all(line.startswith("porenet: ") and line.endswith(" s)") for line in stages)
    assert out.strip() == ("8 pores, 24 throats (12 across periodic seams), mean coordination "
                           f"6.00, porosity {np.count_nonzero(sdf > 0) / sdf.size:.3f}")
    expected = porenet.extract_network(sdf, spacing_zyx=(0.5, 0.5, 0.5))
    loaded = np.load(tmp_path / "net.npz")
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
    expected, labels = porenet.network._extract_with_labels(sdf, (1, 1, 1), (0, 0, 0), False,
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


def test_cli_binary_image(tmp_path, capsys, sdf):
    np.save(tmp_path / "rock.npy", sdf > 0)
    status, _, err = run_cli(capsys, tmp_path / "rock.npy", "-o", tmp_path / "net.csv")
    assert status == 0, err
    assert "distance transform" in err
    assert (tmp_path / "net_pores.csv").exists() and (tmp_path / "net_throats.csv").exists()


@pytest.mark.parametrize("args, message", [
    (["missing.npy", "-o", "net.npz"], "missing.npy: no such file"),
    (["sdf.npy", "-o", "net.json"], "OUT must end in .npz, .csv, .vtp"),
    (["sdf.npy", "-o", "nowhere/net.npz"], "folder nowhere does not exist"),
    (["sdf.npy", "-o", "net.npz", "--labels", "l.tif"], "--labels must end in .vti, .npy"),
    (["sdf.npy", "-o", "net.npz", "--periodic", "xw"], "--periodic takes letters"),
    (["sdf.npy", "-o", "net.npz", "--spacing", "1", "2"], "--spacing takes one value or three"),
    (["sdf.npy", "-o", "net.npz", "--spacing", "0"], "--spacing must be finite and positive"),
    (["sdf.npy", "-o", "net.npz", "--spacing", "nan"], "--spacing must be finite"),
    (["sdf.npy", "-o", "net.npz", "--merge", "0"], "--merge must be a positive number"),
    (["flat.npy", "-o", "net.npz"], "must be 3-D"),
    (["solid.npy", "-o", "net.npz"], "no pore space"),
    (["a.raw", "-o", "net.npz"], "needs its shape"),
    (["a.raw", "-o", "net.npz", "--shape", "2", "2", "2", "--dtype", "f4"], "holds 3 bytes"),
])
def test_cli_refuses_bad_input_in_one_line(tmp_path, capsys, monkeypatch, sdf, args,
                                           message):
    monkeypatch.chdir(tmp_path)
    np.save("sdf.npy", sdf)
    np.save("flat.npy", np.ones((3, 3)))
    np.save("solid.npy", -np.ones((3, 3, 3)))
    (tmp_path / "a.raw").write_bytes(b"abc")
    status, out, err = run_cli(capsys, *args)
    assert status == 1 and out == ""
    *stages, last = err.splitlines()
    assert last.startswith("porenet: error: ") and message in last
    assert all(line.endswith(" s)") for line in stages) and "Traceback" not in err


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


def test_readme_from_a_binary_image_to_openpnm_in_a_few_lines(tmp_path, monkeypatch, sdf):
    """The README's lines as they stand, and its first command line, on a binary .npy image."""
    monkeypatch.chdir(tmp_path)
    np.save("rock.npy", sdf > 0)
    pytest.importorskip("openpnm")

    names = {}
    exec(readme_block("## Quick start", "python"), names)
    net, pn = names["net"], names["pn"]
    assert pn.Np == len(net["pore.coords"]) > 0 and pn.Nt == len(net["throat.conns"]) > 0
    # A scan is not periodic: every face of the box has pores on it, and no image is taken.
    for key in ("pore.xmin", "pore.xmax", "pore.ymin", "pore.ymax", "pore.zmin", "pore.zmax"):
        assert pn[key].any()
    assert not net["throat.image"].any()

    command = readme_block("### The command line", "bash").splitlines()[0].split("#")[0].split()
    assert command[:2] == ["porenet", "rock.npy"]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-m", "porenet", *command[1:]],
                          env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    loaded = dict(np.load("rock.npz"))
    assert loaded.keys() == net.keys()
    for key in net:
        np.testing.assert_array_equal(loaded[key], net[key])
