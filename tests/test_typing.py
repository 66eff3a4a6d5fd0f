"""Static types: mypy --strict on scripts that use porenet and _pnm, against the stub of
the _pnm that the tests import and the porenet package's own annotations. One script must
check clean; in the other, every misuse of a result must be reported, which shows that the
results are typed precisely and not as Any."""

import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import _pnm
import porenet

pytest.importorskip("mypy")

PRELUDE = """
import numpy as np
from numpy.typing import NDArray

import _pnm
import porenet
from porenet.cli import main
from porenet.typing import FlowResult, Network

sdf = np.zeros((8, 8, 8), dtype=np.float32)
field = np.zeros(sdf.shape)
"""

CLEAN = PRELUDE + """
net: Network = porenet.extract_network(sdf, spacing_zyx=(0.5, 0.5, 0.5),
                                       periodic_zyx=(True, True, False))
coords: NDArray[np.float64] = net["pore.coords"]
conns: NDArray[np.int64] = net["throat.conns"]
if "throat.flow" in net:
    q: NDArray[np.float64] = net["throat.flow"]
box: NDArray[np.float64] = porenet.box_length_xyz(sdf.shape, (0.5, 0.5, 0.5))
same_box: NDArray[np.float64] = porenet.box_length_xyz(net)
periodic: NDArray[np.bool_] = net["param.periodic_zyx"]
flat: Network = porenet.extract_network(sdf[0] > 0, spacing_zyx=2.5, pore_values=[1],
                                        progress=lambda stage, fraction: None)
k: NDArray[np.float64] = porenet.permeability(net, box)
u: NDArray[np.float64] = porenet.solve_flow(net, box, [1.0, 0.0, 0.0])["mean_velocity"]
pores, labels, pairs = _pnm.extract_pore_network(sdf, [0.0, 0.0, 0.0], [1.0, 1.0, 1.0])
radius: float = pores[0].radius
same: bool = pores[0] == pores[1]
label_array: NDArray[np.int32] = labels
pair_array: NDArray[np.int32] = pairs
flow: FlowResult = _pnm.extract_network_flow(sdf, [0.0] * 3, [1.0] * 3, field, field, field,
                                             field)
area: NDArray[np.float64] = flow["throat_area"]
first_pore: _pnm.Pore = flow["pores"][0]
volume, origin, spacing = _pnm.SDFReader.read_vti("packing.vti")
values: NDArray[np.float32] = volume
h: float = spacing[0]
image, image_origin, image_spacing = porenet.load_image("rock.npy")
written = porenet.save_network(net, "net.npz")
status: int = main(["rock.npy", "-o", "net.npz"])
"""

# Each line marked "# error" must be reported, and nothing else.
MISUSE = PRELUDE + """
net = porenet.extract_network(sdf)
net["pore.coord"]  # error
net["param.shape"]  # error
n: int = net["pore.volume"]  # error
pores, labels, pairs = _pnm.extract_pore_network(sdf, [0.0] * 3, [1.0] * 3)
name: str = pores[0].radius  # error
text: str = labels  # error
flow = _pnm.extract_network_flow(sdf, [0.0] * 3, [1.0] * 3, field, field, field, field)
flow["throat_flows"]  # error
volume, origin, spacing = _pnm.SDFReader.read_vti("packing.vti")
word: str = origin  # error
porenet.extract_network(sdf, flow={"u": field, "v": field})  # error
"""


@pytest.fixture(scope="module")
def workspace(tmp_path_factory):
    """A folder with the module's stub and a copy of the porenet package: mypy finds both
    beside the scripts, whether the tests import an installed or a dev-built module."""
    folder = tmp_path_factory.mktemp("typing")
    stub = Path(_pnm.__file__).with_name("_pnm.pyi")
    assert stub.is_file(), f"no stub beside {_pnm.__file__}"
    shutil.copy(stub, folder / "_pnm.pyi")
    shutil.copytree(Path(porenet.__file__).parent, folder / "porenet",
                    ignore=shutil.ignore_patterns("__pycache__"))
    return folder


def run_mypy(folder, name, code):
    """mypy --strict on `code` saved as folder/name, run from that folder: mypy also looks
    for modules in its working folder, where stray stubs must not stand in for ours."""
    (folder / name).write_text(textwrap.dedent(code))
    # In a process of its own without PYTHONPATH, as a user runs it: run in the test's
    # process, mypy searched the test's import path too and missed errors in the copies.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", ".cache",
                           "--no-error-summary", name], cwd=folder, env=env,
                          capture_output=True, text=True)
    return done.stdout, done.stderr, done.returncode


def test_public_api_checks_clean_under_strict(workspace):
    out, err, status = run_mypy(workspace, "clean.py", CLEAN)
    assert status == 0, out + err


def test_misuse_of_results_is_reported(workspace):
    out, err, status = run_mypy(workspace, "misuse.py", MISUSE)
    assert status == 1, out + err
    expected = [i + 1 for i, line in enumerate(textwrap.dedent(MISUSE).splitlines())
                if line.endswith("# error")]
    reported = sorted({int(m.group(1)) for m in re.finditer(r"^misuse\.py:(\d+): error:", out,
                                                             re.MULTILINE)})
    assert reported == expected, out


def test_installed_module_is_typed_where_it_is_installed(tmp_path):
    """An installed _pnm carries its stub as a stub package beside it, where mypy looks
    without any path of ours (a dev build has none: it is not installed)."""
    site = Path(_pnm.__file__).parent
    if not (site / "_pnm-stubs" / "__init__.pyi").is_file():
        pytest.skip("the _pnm under test is a dev build, not an installed one")
    out, err, status = run_mypy(tmp_path, "installed.py", CLEAN)
    assert status == 0, out + err
