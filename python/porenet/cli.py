"""The ``porenet`` command: from an image file to a pore-network file in one line.

    porenet rock.npy -o rock.npz
    porenet rock.raw --shape 400 400 400 --dtype uint8 --spacing 2.5e-6 -o rock.vtp
    porenet packing.vti --periodic none -o packing.csv --labels packing_labels.vti

Progress goes to stderr, one line per stage with its time; the summary goes to stdout.
Bad input ends the command with a one-line message and exit status 1 (2 for bad options).
"""

from __future__ import annotations

import argparse
import importlib.util
import math
import os
import sys
import time
from collections.abc import Sequence
from pathlib import Path
import numpy as np
from numpy.typing import NDArray

import _pnm

from . import __version__
from .io import IMAGE_SUFFIXES, LABEL_SUFFIXES, NETWORK_SUFFIXES, load_image, save_labels, \
    save_network
from .network import _extract_with_labels, box_length_xyz

PROG = "porenet"


class InputError(Exception):
    """Bad input, reported as one line."""


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Extract the pore network of a 3-D image or signed-distance field (SDF) "
                    "and write it for OpenPNM, spreadsheets or ParaView. A bool or integer "
                    "image is a binary image (nonzero = pore) and goes through a distance "
                    "transform first; a float image is taken as an SDF (positive in the pore "
                    "space).",
        epilog="Triples are given z y x, as the image's axes are stored. Examples: "
               "'porenet rock.npy -o rock.npz'; 'porenet rock.raw --shape 300 300 300 "
               "--dtype uint8 -o rock.vtp'.")
    parser.add_argument("image", metavar="IMAGE",
                        help=f"input file: {', '.join(IMAGE_SUFFIXES)}")
    parser.add_argument("-o", "--output", metavar="OUT", required=True,
                        help=".npz (the network dict, for dict(numpy.load(OUT))), .csv (two "
                             "tables, OUT_pores.csv and OUT_throats.csv) or .vtp (pores as "
                             "points, throats as lines, for ParaView; needs vtk)")
    parser.add_argument("--labels", metavar="FILE",
                        help="also write the segmentation into pore basins (1, 2, ...) and "
                             "solid grains (-1, -2, ...): .vti (needs vtk) or .npy")
    kind = parser.add_mutually_exclusive_group()
    kind.add_argument("--image", dest="kind", action="store_const", const="image",
                      help="take IMAGE as a binary image (nonzero = pore) whatever its type")
    kind.add_argument("--sdf", dest="kind", action="store_const", const="sdf",
                      help="take IMAGE as an SDF whatever its type")
    parser.add_argument("--spacing", metavar="H", type=float, nargs="+",
                        help="voxel size: one value, or three (z y x); default 1, or the "
                             "file's own for .vti")
    parser.add_argument("--origin", metavar="O", type=float, nargs=3,
                        help="position of voxel (0, 0, 0), z y x; default 0 0 0, or the "
                             "file's own for .vti")
    parser.add_argument("--periodic", metavar="AXES", default="xyz",
                        help="the axes along which the image wraps around: any of x, y, z "
                             "together (e.g. 'xy'), or 'none'; default xyz")
    parser.add_argument("--merge", metavar="RATIO", type=float,
                        help="merge basins into pore bodies where a throat's inscribed radius "
                             "is at least RATIO times the larger of its two bodies' (e.g. "
                             "0.7); --labels then writes the bodies. Default: every basin is "
                             "a pore")
    parser.add_argument("--shape", metavar="N", type=int, nargs=3,
                        help="extents z y x of a .raw file")
    parser.add_argument("--dtype", help="value type of a .raw file, e.g. uint8, float32, <f4")
    parser.add_argument("--array", help="the point array to read from a .vti file with "
                                        "several")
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


def _check_outputs(args: argparse.Namespace) -> None:
    for path, suffixes, what in ((args.output, NETWORK_SUFFIXES, "OUT"),
                                 (args.labels, LABEL_SUFFIXES, "--labels")):
        if path is None:
            continue
        suffix = Path(path).suffix.lower()
        if suffix not in suffixes:
            raise InputError(f"{what} must end in {', '.join(suffixes)}: {path}")
        folder = Path(path).parent
        if not folder.is_dir():
            raise InputError(f"{path}: folder {folder} does not exist")
        if suffix in (".vtp", ".vti") and importlib.util.find_spec("vtkmodules") is None:
            raise InputError(f"writing {suffix} files needs the package vtk: pip install vtk")


class _Stages:
    """Prints one line per stage, with its time, to stderr."""

    def __init__(self) -> None:
        self.start = time.perf_counter()

    def done(self, text: str) -> None:
        now = time.perf_counter()
        print(f"{PROG}: {text} ({now - self.start:.2f} s)", file=sys.stderr, flush=True)
        self.start = now


def run(args: argparse.Namespace) -> str:
    """Runs the stages for parsed arguments; returns the summary line."""
    periodic = _periodic(args.periodic)
    spacing = _triple(args.spacing, "--spacing", positive=True)
    origin = _triple(args.origin, "--origin", positive=False)
    _check_outputs(args)
    stages = _Stages()

    image, file_origin, file_spacing = load_image(
        args.image, shape_zyx=args.shape, dtype=args.dtype, array=args.array)
    spacing = spacing or file_spacing or (1.0, 1.0, 1.0)
    origin = origin or file_origin or (0.0, 0.0, 0.0)
    stages.done(f"read {args.image}: {'x'.join(map(str, image.shape))} {image.dtype}")
    if 0 in image.shape:
        raise InputError(f"{args.image}: the image is empty")

    kind = args.kind or ("sdf" if image.dtype.kind == "f" else "image")
    sdf: NDArray[np.float32]
    if kind == "image":
        binary = image if image.dtype.kind in "biu" else image != 0
        sdf = _pnm.sdf_from_image(binary, list(spacing), periodic_zyx=periodic)
        stages.done("distance transform")
    else:
        sdf = np.ascontiguousarray(image, dtype=np.float32)
    pore_voxels = int(np.count_nonzero(sdf > 0))
    if not pore_voxels:
        raise InputError(f"{args.image}: there is no pore space (no positive SDF value)")

    if args.merge is not None and not (np.isfinite(args.merge) and args.merge > 0):
        raise InputError(f"--merge must be a positive number, not {args.merge}")
    network, labels = _extract_with_labels(sdf, spacing, origin, periodic,
                                           merge_ratio=args.merge)
    pores, throats = len(network["pore.coords"]), len(network["throat.conns"])
    stages.done(f"network: {pores} pores, {throats} throats")

    box = box_length_xyz(sdf.shape, spacing)
    written = save_network(network, args.output, box_length_xyz=box)
    if args.labels:
        written.append(save_labels(labels, args.labels, origin_zyx=origin,
                                   spacing_zyx=spacing))
    stages.done("wrote " + ", ".join(os.fspath(p) for p in written))

    seams = int(np.count_nonzero(network["throat.image"].any(axis=1)))
    coordination = 2.0 * throats / pores if pores else 0.0
    porosity = pore_voxels / sdf.size
    return (f"{pores} pores, {throats} throats ({seams} across periodic seams), "
            f"mean coordination {coordination:.2f}, porosity {porosity:.3f}")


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

