"""Outputs that appear whole or not at all: a failed or interrupted write of the command
(an injected write error, Ctrl-C, a full tmpfs) leaves no cut or temporary file and keeps
the files an earlier run wrote; the error names the file. Also save_labels' refusals and
what renaming into place keeps (permissions, symbolic links)."""

import errno
import json
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import porenet
from porenet import atomic, cli, io
from conftest import scan_image


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    """Two scans in a folder of their own: a small one and a larger one (a larger
    network), as .npy files."""
    folder = tmp_path_factory.mktemp("images")
    np.save(folder / "small.npy", scan_image((10, 12, 14), seed=1))
    np.save(folder / "large.npy", scan_image((30, 32, 34), seed=2))
    return folder


def snapshot(folder):
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir()) if p.is_file()}


def run(capsys, *args):
    status = cli.main([str(a) for a in args])
    out, err = capsys.readouterr()
    return status, out, err


# output arguments -> the files they give
OUTPUTS = {
    "npz": (["-o", "net.npz"], ["net.npz"]),
    "csv": (["-o", "net.csv"], ["net_pores.csv", "net_throats.csv", "net_params.csv"]),
    "vtp": (["-o", "net.vtp"], ["net.vtp"]),
    "npz+labels.vti": (["-o", "net.npz", "--labels", "labels.vti"], ["net.npz", "labels.vti"]),
    "csv+labels.npy": (["-o", "net.csv", "--labels", "labels.npy"],
                       ["net_pores.csv", "net_throats.csv", "net_params.csv", "labels.npy"]),
}


def first_run(capsys, images, folder, outputs):
    """A good run on the small image; returns the folder's files afterwards."""
    args, files = OUTPUTS[outputs]
    status, _, err = run(capsys, images / "small.npy", *[folder / a if "." in a else a
                                                          for a in args])
    assert status == 0, err
    assert sorted(snapshot(folder)) == sorted(files)
    return snapshot(folder)


@pytest.mark.parametrize("outputs", list(OUTPUTS))
@pytest.mark.parametrize("failing", [0, -1], ids=["first-file", "last-file"])
def test_a_write_error_keeps_the_earlier_files(tmp_path, capsys, monkeypatch, images,
                                               outputs, failing):
    """The disk fills while the k-th file of the set is flushed: exit 1, the message names
    that file, and every file is as the first run left it, with no temporary beside it."""
    if "v" in outputs:
        pytest.importorskip("vtkmodules")
    before = first_run(capsys, images, tmp_path, outputs)
    args, files = OUTPUTS[outputs]
    target = files[failing]
    fsync = atomic._fsync

    def full(path):
        if path.name.startswith(f".{target}."):
            raise OSError(errno.ENOSPC, "No space left on device")
        fsync(path)

    monkeypatch.setattr(atomic, "_fsync", full)
    status, out, err = run(capsys, images / "large.npy",
                           *[tmp_path / a if "." in a else a for a in args])
    assert status == 1 and out == ""
    assert err.splitlines()[-1] == (f"porenet: error: {tmp_path / target}: "
                                    "No space left on device")
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize("outputs", ["npz", "csv+labels.npy"])
def test_a_write_cut_short_leaves_no_cut_file(tmp_path, capsys, monkeypatch, images,
                                              outputs):
    """The writer itself fails half-way (an .npz archive; the second CSV table): before,
    a 4 KiB .npz that numpy.load rejects replaced the good one, and a cut table stood
    beside a whole one."""
    before = first_run(capsys, images, tmp_path, outputs)
    if outputs == "npz":
        def savez(file, **arrays):
            file.write(b"PK\x03\x04" + b"\0" * 4096)
            raise OSError(errno.ENOSPC, "No space left on device")
        monkeypatch.setattr(io.np, "savez", savez)
        name = "net.npz"
    else:
        write_lines = io._write_lines
        calls = []

        def cut(path, lines):
            calls.append(path)
            if len(calls) == 2:
                path.write_text(lines[0][:10])
                raise OSError(errno.ENOSPC, "No space left on device")
            write_lines(path, lines)
        monkeypatch.setattr(io, "_write_lines", cut)
        name = "net_throats.csv"
    args, _ = OUTPUTS[outputs]
    status, _, err = run(capsys, images / "large.npy",
                         *[tmp_path / a if "." in a else a for a in args])
    assert status == 1
    assert err.splitlines()[-1] == f"porenet: error: {tmp_path / name}: No space left on device"
    assert snapshot(tmp_path) == before
    np.load(tmp_path / "net.npz" if outputs == "npz" else tmp_path / "labels.npy")


def test_ctrl_c_during_a_csv_write_keeps_the_earlier_tables(tmp_path, capsys, monkeypatch,
                                                             images):
    """Ctrl-C between the two tables left the pores table without the throats table."""
    before = first_run(capsys, images, tmp_path, "csv")
    write_table = io._write_table

    def interrupted(path, kind, arrays):
        if kind == "throat":
            raise KeyboardInterrupt
        write_table(path, kind, arrays)

    monkeypatch.setattr(io, "_write_table", interrupted)
    status, _, err = run(capsys, images / "large.npy", "-o", tmp_path / "net.csv")
    assert status == 130 and err.splitlines()[-1] == "porenet: interrupted"
    assert snapshot(tmp_path) == before


def test_ctrl_c_during_the_renames_is_held_until_they_end(tmp_path):
    """The set is renamed into place whole: an interrupt that comes meanwhile is raised
    after the last rename."""
    outputs = atomic.OutputFiles()
    for name in ("a", "b"):
        outputs.add(tmp_path / name).write_text(name)
    replace = os.replace
    done = []

    def replace_and_interrupt(source, target):
        replace(source, target)
        done.append(target)
        os.kill(os.getpid(), __import__("signal").SIGINT)

    os.replace = replace_and_interrupt
    try:
        with pytest.raises(KeyboardInterrupt):
            outputs.commit()
    finally:
        os.replace = replace
    assert len(done) == 2 and sorted(p.name for p in tmp_path.iterdir()) == ["a", "b"]


def test_library_writers_are_whole_or_nothing(tmp_path, monkeypatch):
    network = porenet.extract_network(scan_image((10, 12, 14), seed=1))
    porenet.save_network(network, tmp_path / "net.csv")
    before = snapshot(tmp_path)
    monkeypatch.setattr(io, "_write_params_table",
                        lambda path, arrays: (_ for _ in ()).throw(OSError(errno.EIO, "I/O")))
    changed = dict(network, **{"pore.volume": network["pore.volume"] * 2})
    with pytest.raises(OSError) as error:
        porenet.save_network(changed, tmp_path / "net.csv")
    assert error.value.filename == str(tmp_path / "net_params.csv")
    assert snapshot(tmp_path) == before


def test_outputs_keep_permissions_and_links(tmp_path, images):
    """A replaced file gets the mode a new file gets, and an output that is a symbolic link
    replaces the file it points to, keeping the link."""
    (tmp_path / "real").mkdir()
    os.symlink(tmp_path / "real" / "net.npz", tmp_path / "link.npz")
    assert cli.main([str(images / "small.npy"), "-o", str(tmp_path / "link.npz")]) == 0
    assert os.path.islink(tmp_path / "link.npz")
    assert (tmp_path / "real" / "net.npz").is_file()
    (tmp_path / "plain").write_text("")
    assert os.stat(tmp_path / "real" / "net.npz").st_mode == os.stat(tmp_path / "plain").st_mode
    assert sorted(os.listdir(tmp_path / "real")) == ["net.npz"]


@pytest.mark.parametrize("labels, error, match", [
    (np.full((2, 2, 2), 2**40, np.int64), ValueError, r"fit int32 .* from 1099511627776"),
    (np.full((2, 2, 2), 2**32 - 1, np.uint32), ValueError, "fit int32"),
    (np.full((2, 2, 2), 1.5), TypeError, "labels must be integers, got float64"),
    (np.zeros((2, 2, 2, 2), np.int32), ValueError, "3-D"),
])
@pytest.mark.parametrize("suffix", [".npy", ".vti"])
def test_save_labels_refuses_what_int32_does_not_hold(tmp_path, labels, error, match, suffix):
    """2^40 was written as 0 and 1.5 as 1."""
    if suffix == ".vti":
        pytest.importorskip("vtkmodules")
    with pytest.raises(error, match=match):
        porenet.io.save_labels(labels, tmp_path / f"labels{suffix}")
    assert list(tmp_path.iterdir()) == []


def test_save_labels_takes_every_integer_type_that_fits(tmp_path):
    labels = np.arange(-4, 4).reshape(2, 2, 2)
    for dtype in (np.int64, np.int8, np.uint64, np.int32, np.bool_):
        values = np.abs(labels).astype(dtype) if dtype in (np.uint64, np.bool_) else \
            labels.astype(dtype)
        porenet.io.save_labels(values, tmp_path / "labels.npy")
        np.testing.assert_array_equal(np.load(tmp_path / "labels.npy"), values.astype(np.int32))


@pytest.fixture(scope="module")
def unshare():
    """The command that runs a child in a mount namespace of its own, as an unprivileged
    root there; skips where the system does not allow one."""
    tool = shutil.which("unshare")
    command = [tool, "--user", "--map-root-user", "--mount"] if tool else None
    if command is None or subprocess.run([*command, "true"], capture_output=True).returncode:
        pytest.skip("no mount namespaces here (unshare --user --mount)")
    return command


# Run inside a mount namespace: mounts a small tmpfs, and for each set of outputs writes
# them from the small image, fills the disk but for a few KiB, writes them again from the
# large image, and reports both exit codes, the second run's stderr and whether the disk's
# files are as before it.
FULL_DISK_SCRIPT = """
import json, os, subprocess, sys
disk, elsewhere, small, large = sys.argv[1:5]
os.makedirs(disk)
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=128k", "tmpfs", disk], check=True)

def files():
    return {n: open(os.path.join(disk, n), "rb").read() for n in sorted(os.listdir(disk))}

def porenet(image, outputs):
    args = [a.format(disk=disk, elsewhere=elsewhere) for a in outputs]
    return subprocess.run([sys.executable, "-m", "porenet", image, "--progress", "none",
                           *args], capture_output=True, text=True)

report = []
for outputs in json.loads(sys.argv[5]):
    good = porenet(small, outputs)
    filler = os.path.join(disk, "filler")
    with open(filler, "wb", buffering=0) as file:
        try:
            while True:
                file.write(bytes(4096))
        except OSError:
            pass
    os.truncate(filler, max(0, os.path.getsize(filler) - 8192))
    before = files()
    bad = porenet(large, outputs)
    report.append([good.returncode, bad.returncode, bad.stderr, files() == before])
    for name in os.listdir(disk):
        os.remove(os.path.join(disk, name))
print(json.dumps(report))
"""


def test_a_full_tmpfs(tmp_path, images, unshare):
    """The disk really fills: a small tmpfs holds an earlier network from the small image,
    and the large image's does not fit. Each output (.npz, the CSV tables, .vtp, the labels
    .vti beside a network written elsewhere) is refused with the file named, and the disk
    is as it was."""
    pytest.importorskip("vtkmodules")
    cases = [(["-o", "{disk}/net.npz"], ["net.npz"]),
             (["-o", "{disk}/net.csv"], ["net_pores.csv", "net_throats.csv", "net_params.csv"]),
             (["-o", "{disk}/net.vtp"], ["net.vtp"]),
             (["-o", "{elsewhere}/net.npz", "--labels", "{disk}/labels.vti"], ["labels.vti"])]
    (tmp_path / "elsewhere").mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run(
        [*unshare, sys.executable, "-c", FULL_DISK_SCRIPT, str(tmp_path / "disk"),
         str(tmp_path / "elsewhere"), str(images / "small.npy"), str(images / "large.npy"),
         json.dumps([outputs for outputs, _ in cases])],
        env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    for (good, bad, stderr, kept), (outputs, names) in zip(json.loads(proc.stdout), cases):
        assert good == 0 and bad == 1 and kept, (outputs, stderr)
        message, = stderr.splitlines()  # VTK's own error messages held back
        prefix, _, named = message.rpartition(": No space left on device")[0].partition(
            "porenet: error: ")
        assert prefix == "" and os.path.basename(named) in names, message
