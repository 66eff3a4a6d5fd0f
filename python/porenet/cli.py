"""The ``porenet`` command: from an image file to a pore-network file in one line.

    porenet rock.npy -o rock.npz
    porenet rock.raw --shape 400 400 400 --dtype uint8 --spacing 2.5e-6 -o rock.vtp
    porenet packing.vti --periodic xyz -o packing.csv --labels packing_labels.vti
    porenet rock.npy --flow x -o rock.npz      # Stokes flow along x, exact conductances
    porenet scan.zarr -o scan.npz --chunks 256 --labels scan_labels.zarr

No axis is periodic unless --periodic says so. Progress goes to stderr: a bar per stage on a
terminal (where tqdm is installed), else one line per stage with its time; the summary goes
to stdout. Every output is written through a temporary file beside it and renamed into place
once all are complete, so a failure or Ctrl-C leaves no cut file and keeps earlier ones. Bad
input ends the command with a one-line message and exit status 1 (2 for bad options), with
nothing written.
"""

from __future__ import annotations

import argparse
import importlib.util
import math
import os
import sys
import warnings
from collections.abc import Sequence
from pathlib import Path
from typing import Any, cast

import numpy as np
from numpy.typing import NDArray

from . import __version__
from .atomic import OutputFiles, same_file
from .io import IMAGE_SUFFIXES, LABEL_SUFFIXES, NETWORK_SUFFIXES, load_image, network_files, \
    write_labels, write_network
from .network import extract_chunked, extract_volume
from .progress import Mode, Progress, choose_mode
from .solve import permeability, solve_flow
from .stokes import solve_volume
from .typing import FlowField, Network
from .volume import Volume, as_chunked_volume, as_volume

PROG = "porenet"


class InputError(Exception):
    """Bad input, reported as one line."""


def _number(text: str) -> int | float:
    """An integer where the text is one (exact at any size), else a float."""
    try:
        return int(text)
    except ValueError:
        return float(text)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Extract the pore network of an image or signed-distance field (SDF), "
                    "3-D or 2-D, and write it for OpenPNM, spreadsheets or ParaView. A bool "
                    "or integer image is a binary image (nonzero = pore) and goes through a "
                    "distance transform first; a float image is taken as an SDF (positive in "
                    "the pore space). No axis is periodic unless --periodic says so.",
        epilog="Triples are given z y x, as the image's axes are stored. Examples: "
               "'porenet rock.npy -o rock.npz'; 'porenet rock.raw --shape 300 300 300 "
               "--dtype uint8 -o rock.vtp'; 'porenet cell.npy --periodic xyz -o cell.npz'.")
    parser.add_argument("image", metavar="IMAGE",
                        help=f"input file: {', '.join(IMAGE_SUFFIXES)}, or a .zarr store")
    parser.add_argument("-o", "--output", metavar="OUT", required=True,
                        help=".npz (the network dict, for dict(numpy.load(OUT))), .csv (three "
                             "tables: OUT_pores.csv, OUT_throats.csv and OUT_params.csv, the "
                             "grid) or .vtp (pores as points, throats as lines, for ParaView; "
                             "needs vtk)")
    parser.add_argument("--labels", metavar="FILE",
                        help="also write the segmentation into pore basins (1, 2, ...) and "
                             "solid grains (-1, -2, ...): .vti (needs vtk) or .npy; .zarr "
                             "with --chunks or a .zarr input")
    kind = parser.add_mutually_exclusive_group()
    kind.add_argument("--image", dest="kind", action="store_const", const="image",
                      help="take IMAGE as a binary image (nonzero = pore) whatever its type")
    kind.add_argument("--sdf", dest="kind", action="store_const", const="sdf",
                      help="take IMAGE as an SDF whatever its type")
    parser.add_argument("--pore-values", metavar="V", type=_number, nargs="+",
                        help="the values of a labelled image that are pore (every other value "
                             "is solid); needed for an image with more than two values")
    parser.add_argument("--spacing", metavar="H", type=float, nargs="+",
                        help="voxel size: one value, or three (z y x); default 1, or the "
                             "file's own for .vti")
    parser.add_argument("--origin", metavar="O", type=float, nargs=3,
                        help="position of voxel (0, 0, 0), z y x; default 0 0 0, or the "
                             "file's own for .vti")
    parser.add_argument("--periodic", metavar="AXES", default="none",
                        help="the axes along which the image wraps around: any of x, y, z "
                             "together (e.g. 'xyz' for a periodic cell, 'xy'), or 'none'; "
                             "default none, as for a scan")
    parser.add_argument("--merge", metavar="RATIO", type=float,
                        help="merge basins into pore bodies where a throat's inscribed radius "
                             "is at least RATIO times the larger of its two bodies' (e.g. "
                             "0.7); --labels then writes the bodies. Default: every basin is "
                             "a pore")
    parser.add_argument("--flow", metavar="AXIS", choices=("x", "y", "z"),
                        help="solve Stokes flow through the pore voxels along AXIS (x, y or "
                             "z) and give the throats the field's flow rates, pressure drops "
                             "and conductances; along a non-periodic axis its two box faces "
                             "are the inlet and outlet, and the pores on them carry the "
                             "conductance to the reservoir beyond. Prints the permeability "
                             "from the field and from the network")
    parser.add_argument("--shape", metavar="N", type=int, nargs=3,
                        help="extents z y x of a .raw file")
    parser.add_argument("--dtype", help="value type of a .raw file, e.g. uint8, float32, <f4")
    parser.add_argument("--array", help="the point array to read from a .vti file with "
                                        "several")
    parser.add_argument("--progress", choices=("auto", "bar", "lines", "none"), default="auto",
                        help="how to show progress on stderr: a bar per stage (needs tqdm), "
                             "a line per finished stage, or nothing; default auto: a bar on a "
                             "terminal, lines otherwise")
    parser.add_argument("--chunks", metavar="N", type=int, nargs="+",
                        help="work chunk by chunk in chunks of N voxels per edge (one value, "
                             "or three z y x), never holding the image whole: a .zarr store "
                             "(always chunked; its own chunks by default), or a .raw or .npy "
                             "file read through a memory map. --labels then writes a .zarr "
                             "store. Needs dask and zarr")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return parser


def _periodic(text: str) -> tuple[bool, bool, bool]:
    text = text.strip().lower()
    if text == "none":
        return (False, False, False)
    if not text or set(text) - set("xyz"):
        raise InputError(f"--periodic takes letters among x, y, z, or 'none', not {text!r}")
    return ("z" in text, "y" in text, "x" in text)


def _triple(values: Sequence[float] | None, name: str, positive: bool
            ) -> tuple[float, float, float] | None:
    if values is None:
        return None
    if len(values) == 1:
        values = list(values) * 3
    if len(values) != 3:
        raise InputError(f"{name} takes one value or three (z y x), got {len(values)}")
    if not all(math.isfinite(v) and (v > 0 or not positive) for v in values):
        raise InputError(f"{name} must be finite{' and positive' if positive else ''}")
    return (values[0], values[1], values[2])


def _chunked(args: argparse.Namespace) -> bool:
    return args.chunks is not None or Path(args.image).suffix.lower() == ".zarr"


def _check_outputs(args: argparse.Namespace) -> list[Path]:
    """Every file the command will write, checked before anything is read or written."""
    outputs: list[Path] = []
    labels = (".zarr",) if _chunked(args) else LABEL_SUFFIXES
    for path, suffixes, what in ((args.output, NETWORK_SUFFIXES, "OUT"),
                                 (args.labels, labels, "--labels")):
        if path is None:
            continue
        suffix = Path(path).suffix.lower()
        if suffix not in suffixes:
            chunked = " when the image is read chunk by chunk" if _chunked(args) else ""
            raise InputError(f"{what} must end in {', '.join(suffixes)}{chunked}: {path}")
        folder = Path(path).parent
        if not folder.is_dir():
            raise InputError(f"{path}: folder {folder} does not exist")
        if not os.access(folder, os.W_OK | os.X_OK):
            raise InputError(f"{path}: folder {folder} is not writable")
        if suffix in (".vtp", ".vti") and importlib.util.find_spec("vtkmodules") is None:
            raise InputError(f"writing {suffix} files needs the package vtk: pip install vtk")
        files = network_files(path) if what == "OUT" else [Path(path)]
        for file in files:
            if same_file(file, args.image):
                raise InputError(f"{what} {file} is the input file; choose another name")
            if any(same_file(file, other) for other in outputs):
                raise InputError(f"{file} would be written twice; choose other names")
        outputs.extend(files)
    return outputs


def _progress_mode(choice: str) -> Mode:
    if choice == "auto":
        return choose_mode(True, sys.stderr, terminal_only=True)
    return cast(Mode, choice)


def run(args: argparse.Namespace) -> str:
    """Runs the stages for parsed arguments; returns the summary line."""
    periodic = _periodic(args.periodic)
    spacing = _triple(args.spacing, "--spacing", positive=True)
    origin = _triple(args.origin, "--origin", positive=False)
    if args.merge is not None and not (math.isfinite(args.merge) and args.merge > 0):
        raise InputError(f"--merge must be a positive number, not {args.merge}")
    _check_outputs(args)
    if _chunked(args):
        if args.flow is not None:
            raise InputError("--flow solves the Stokes field in memory; it does not combine "
                             "with --chunks or a .zarr input")
        return _run_chunked(args, periodic, spacing, origin)
    with Progress(_progress_mode(args.progress), prefix=PROG) as report:
        report.start(f"read {args.image}")
        image, file_origin, file_spacing = load_image(
            args.image, shape_zyx=args.shape, dtype=args.dtype, array=args.array)
        report.done(f"read {args.image}: {'x'.join(map(str, image.shape))} {image.dtype}")
        if image.ndim == 2 and periodic[0]:
            raise InputError(f"{args.image} is a 2-D image, one voxel thick: --periodic "
                             "takes x and y only")
        volume = as_volume(image, spacing or file_spacing or 1.0,
                           periodic[1:] if image.ndim == 2 else periodic,
                           origin_zyx=origin or file_origin or 0.0,
                           pore_values=args.pore_values, kind=args.kind)
        pore_voxels = volume.count_pore_voxels()
        if not pore_voxels:
            what = "no pore voxel" if volume.kind == "image" else "no positive SDF value"
            raise InputError(f"{args.image}: there is no pore space ({what})")

        flow = None
        if args.flow is not None:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                flow = solve_volume(volume, args.flow, progress=report)
            for warning in caught:
                print(f"{PROG}: warning: {warning.message}", file=sys.stderr)
        network, labels = extract_volume(volume, cast("FlowField | None", flow),
                                         progress=report, merge_ratio=args.merge)

        report.start("write")
        with OutputFiles() as outputs:
            written = write_network(network, args.output, outputs,
                                    box_length_xyz=volume.box_length_xyz())
            if args.labels:
                written.append(write_labels(labels, args.labels, outputs,
                                            origin_zyx=volume.origin_zyx,
                                            spacing_zyx=volume.spacing_zyx,
                                            periodic_zyx=volume.periodic_zyx))
        report.done("wrote " + ", ".join(os.fspath(p) for p in written))

    summary = _summary(network, pore_voxels / volume.values.size)
    if flow is not None:
        k_field = float(flow["permeability"])
        k_network = network_permeability(network, volume, args.flow)
        difference = k_network / k_field - 1.0 if k_field != 0.0 else k_network
        summary += (f"\npermeability along {args.flow}, in the spacing's unit squared: "
                    f"{k_field:.6g} from the Stokes field, {k_network:.6g} from the network "
                    f"(relative difference {difference:.1e})")
    return summary


def _summary(network: Network, porosity: float) -> str:
    pores, throats = len(network["pore.coords"]), len(network["throat.conns"])
    seams = int(np.count_nonzero(network["throat.image"].any(axis=1)))
    coordination = 2.0 * throats / pores if pores else 0.0
    return (f"{pores} pores, {throats} throats ({seams} across periodic seams), "
            f"mean coordination {coordination:.2f}, porosity {porosity:.3f}")


def network_permeability(network: Network, volume: Volume, axis: str) -> float:
    """The permeability along `axis` of a network with the field's conductances (NaN, where
    a throat's pressure drop was 0, taken as 0): between the inlet and the outlet when the
    axis is not periodic, else under a unit mean gradient along it."""
    net: dict[str, object] = dict(network)
    g = np.nan_to_num(network.get("throat.hydraulic_conductance", np.zeros(0)))
    box = volume.box_length_xyz()
    k = "xyz".index(axis)
    if not volume.periodic_zyx[2 - k]:
        g_b = np.nan_to_num(cast(NDArray[np.float64],
                                 network.get("pore.boundary_conductance", np.zeros((0, 6)))))
        return float(permeability(net, box, conductance=g, axis=axis,
                                  boundary_conductance=g_b))
    unit = np.zeros(3)
    unit[k] = 1.0
    return float(-solve_flow(net, box, unit, g)["mean_velocity"][k])


def _open_chunked(args: argparse.Namespace) -> Any:
    """The input as an array read chunk by chunk: a Zarr store opened, a .raw or .npy file
    through a memory map."""
    suffix = Path(args.image).suffix.lower()
    if suffix == ".zarr":
        if not Path(args.image).exists():
            raise InputError(f"{args.image}: no such Zarr store")
        try:
            import zarr
        except ImportError as error:
            raise InputError("reading a .zarr store needs zarr and dask: "
                             "pip install 'porenet[chunks]'") from error
        return zarr.open_array(args.image, mode="r")
    if suffix not in (".raw", ".npy"):
        raise InputError(f"--chunks reads .zarr stores, .raw and .npy files, not {suffix} "
                         "(read whole into memory, it needs no chunks)")
    image, _, _ = load_image(args.image, shape_zyx=args.shape, dtype=args.dtype)
    return image


def _run_chunked(args: argparse.Namespace, periodic: tuple[bool, bool, bool],
                 spacing: tuple[float, float, float] | None,
                 origin: tuple[float, float, float] | None) -> str:
    """The command on an image read chunk by chunk (porenet.chunked)."""
    chunks = None
    if args.chunks is not None:
        if len(args.chunks) not in (1, 3) or min(args.chunks) < 1:
            raise InputError("--chunks takes one positive value or three (z y x)")
        chunks = tuple(args.chunks) * (3 if len(args.chunks) == 1 else 1)
    with Progress(_progress_mode(args.progress), prefix=PROG) as report:
        report.start(f"open {args.image}")
        source = _open_chunked(args)
        try:
            volume = as_chunked_volume(source, spacing or 1.0, periodic,
                                       origin_zyx=origin or 0.0, pore_values=args.pore_values,
                                       kind=args.kind, chunks=chunks)
        except ImportError as error:
            raise InputError(str(error)) from error
        values: Any = volume.values  # a Dask array
        report.done(f"open {args.image}: {'x'.join(map(str, values.shape))} {source.dtype}, "
                    f"chunks {'x'.join(str(c[0]) for c in values.chunks)}")
        pore_voxels = volume.count_pore_voxels()
        if not pore_voxels:
            what = "no pore voxel" if volume.kind == "image" else "no positive SDF value"
            raise InputError(f"{args.image}: there is no pore space ({what})")
        with OutputFiles() as outputs:
            labels = outputs.add(args.labels) if args.labels else None
            network = extract_chunked(volume, report, args.merge, labels)
            report.start("write")
            written = write_network(network, args.output, outputs,
                                    box_length_xyz=volume.box_length_xyz())
            if args.labels:
                written.append(Path(args.labels))
        report.done("wrote " + ", ".join(os.fspath(p) for p in written))
    return _summary(network, pore_voxels / values.size)


def _message(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror and error.filename:
        return f"{error.filename}: {error.strerror}"
    text = str(error).strip().splitlines()
    return text[0] if text else type(error).__name__


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line with `argv` (default: ``sys.argv[1:]``); returns the exit
    status: 0 on success, 1 for bad input or a failure, 2 for bad options."""
    parser = _parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exit_:
        return int(exit_.code or 0)
    try:
        summary = run(args)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except (InputError, OSError, ValueError, TypeError, RuntimeError, ImportError,
            MemoryError) as error:
        print(f"{PROG}: error: {_message(error)}", file=sys.stderr)
        return 1
    except Exception as error:  # anything else is a fault of ours, still told in one line
        print(f"{PROG}: internal error: {type(error).__name__}: {_message(error)}",
              file=sys.stderr)
        return 1
    print(summary)
    return 0

