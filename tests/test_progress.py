"""Progress reports: the stages of porenet's long calls through a callback, as lines and as
tqdm bars; the progress= argument's forms; the command's --progress."""

import io
import re

import numpy as np
import pytest

import porenet
from porenet import cli, progress
from porenet.progress import Progress, reporting
from conftest import scan_image


@pytest.fixture(scope="module")
def image():
    return scan_image((10, 12, 14), seed=5)


def test_a_callback_sees_every_stage_start_and_end(image):
    seen = []
    net = porenet.extract_network(image, progress=lambda stage, f: seen.append((stage, f)))
    assert seen == [("distance transform", 0.0), ("distance transform", 1.0),
                    ("network", 0.0), ("network", 1.0)]
    seen.clear()
    porenet.extract_network(porenet.sdf_from_image(image), progress=lambda *a: seen.append(a))
    assert seen == [("network", 0.0), ("network", 1.0)]
    seen.clear()
    porenet.sdf_from_image(image, progress=lambda *a: seen.append(a))
    assert seen == [("distance transform", 0.0), ("distance transform", 1.0)]
    assert len(net["pore.coords"]) > 0


def test_fractions_are_clipped_and_only_reported_inside_a_stage():
    seen = []
    report = Progress(lambda stage, f: seen.append((stage, f)))
    report.fraction(0.5)  # no stage: nothing to report
    report.start("a")
    report.fraction(-1.0)
    report.fraction(0.25)
    report.fraction(7.0)
    report.start("b")  # ends a
    report.close()  # b failed: no end reported
    assert seen == [("a", 0.0), ("a", 0.0), ("a", 0.25), ("a", 1.0), ("a", 1.0), ("b", 0.0)]


def test_lines_name_each_finished_stage_with_its_time(image):
    stream = io.StringIO()
    net = porenet.extract_network(image, progress=Progress("lines", stream=stream))
    lines = stream.getvalue().splitlines()
    assert len(lines) == 2
    assert re.fullmatch(r"porenet: distance transform \(\d+\.\d\d s\)", lines[0])
    assert re.fullmatch(rf"porenet: network: {len(net['pore.coords'])} pores, "
                        rf"{len(net['throat.conns'])} throats \(\d+\.\d\d s\)", lines[1])


def test_bars_end_as_the_same_lines(image):
    pytest.importorskip("tqdm")
    stream = io.StringIO()
    with Progress("bar", stream=stream) as report:
        report.start("counting")
        report.fraction(0.5)
        assert "50%" in stream.getvalue()
        report.done("counted")
        porenet.extract_network(image, progress=report)
    final = [part.strip() for part in re.split(r"[\r\n]", stream.getvalue()) if part.strip()]
    done = [line for line in final if line.endswith(" s)")]
    assert [line.split(" (")[0] for line in done] == [
        "porenet: counted", "porenet: distance transform",
        done[2].split(" (")[0]]
    assert done[2].startswith("porenet: network: ")


def test_true_falls_back_to_lines_without_tqdm(monkeypatch, capsys, image):
    find_spec = progress.importlib.util.find_spec
    monkeypatch.setattr(progress.importlib.util, "find_spec",
                        lambda name, *a: None if name == "tqdm" else find_spec(name, *a))
    porenet.sdf_from_image(image, progress=True)
    assert re.fullmatch(r"porenet: distance transform \(\d+\.\d\d s\)\n",
                        capsys.readouterr().err)
    assert Progress("bar").mode == "lines"


@pytest.mark.parametrize("argument, error", [(3, TypeError), ("bars", ValueError),
                                             (object(), TypeError)])
def test_progress_argument_errors(argument, error):
    with pytest.raises(error, match="progress"):
        with reporting(argument):
            pass


@pytest.mark.parametrize("argument, mode", [(False, "none"), (None, "none"),
                                            (np.False_, "none"), ("lines", "lines"),
                                            ("none", "none")])
def test_progress_argument_forms(argument, mode):
    with reporting(argument) as report:
        assert report.mode == mode
    mine = Progress("lines")
    with reporting(mine) as report:
        assert report is mine


@pytest.mark.parametrize("choice, lines", [("none", 0), ("lines", 4), ("auto", 4)])
def test_the_command_shows_progress_as_asked(tmp_path, capsys, image, choice, lines):
    """auto: lines when stderr is not a terminal, as under pytest."""
    np.save(tmp_path / "rock.npy", image)
    status = cli.main([str(tmp_path / "rock.npy"), "-o", str(tmp_path / "net.npz"),
                       "--progress", choice])
    out, err = capsys.readouterr()
    assert status == 0 and out.count("pores") == 1
    assert len(err.splitlines()) == lines
    assert all(line.startswith("porenet: ") for line in err.splitlines())


def test_the_command_shows_bars_on_a_terminal(tmp_path, capsys, monkeypatch, image):
    pytest.importorskip("tqdm")
    np.save(tmp_path / "rock.npy", image)
    monkeypatch.setattr(cli.sys.stderr, "isatty", lambda: True, raising=False)
    assert cli._progress_mode("auto") == "bar"
    status = cli.main([str(tmp_path / "rock.npy"), "-o", str(tmp_path / "net.npz"),
                       "--progress", "bar"])
    out, err = capsys.readouterr()
    assert status == 0
    assert "\r" in err and "porenet: network: " in err
