"""Reading images and SDFs from files, and writing networks and segmentations.

Images are read from .npy (memory-mapped), .raw (with a shape and a dtype), .tif / .tiff
stacks (through tifffile) and .vti files (through ``_pnm.SDFReader``). Networks are written
as .npz (the dict as it is), .csv (a pores table, a throats table and a table of the grid)
or .vtp (pores as points and throats as lines, for ParaView, through VTK); segmentations as
.vti or .npy. tifffile and VTK are optional: each is imported only when a file needs it.

Every file is written through a temporary file beside it and renamed into place once
complete (:mod:`porenet.atomic`): a failed or interrupted write leaves no cut file and keeps
the file it would have replaced.
"""

from __future__ import annotations

import errno
import importlib
import os
from collections.abc import Mapping, Sequence
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

import _pnm

from .atomic import OutputFiles, naming_target
from .volume import grid_params

__all__ = ["IMAGE_SUFFIXES", "NETWORK_SUFFIXES", "LABEL_SUFFIXES", "load_image",
           "save_network", "save_labels", "network_files", "write_network", "write_labels"]

IMAGE_SUFFIXES = (".npy", ".raw", ".tif", ".tiff", ".vti")
NETWORK_SUFFIXES = (".npz", ".csv", ".vtp")
LABEL_SUFFIXES = (".vti", ".npy")

PathLike = str | os.PathLike[str]
Triple = tuple[float, float, float]

# Names of the columns of the two-dimensional arrays, in CSV headers.
_COMPONENTS = {"pore.coords": ("x", "y", "z"), "throat.image": ("x", "y", "z"),
               "throat.conns": ("a", "b"),
               "pore.boundary_flow": ("-x", "+x", "-y", "+y", "-z", "+z")}


def _suffix(path: PathLike) -> str:
    return Path(path).suffix.lower()


def _optional(module: str, package: str, purpose: str) -> Any:
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(f"{purpose} needs the package {package}: pip install {package}") \
            from error


def load_image(path: PathLike, *, shape_zyx: Sequence[int] | None = None,
               dtype: str | np.dtype[Any] | None = None, array: str | None = None
               ) -> tuple[NDArray[Any], Triple | None, Triple | None]:
    """Read an image or SDF, 3-D or 2-D, from a file.

    Parameters
    ----------
    path : str or os.PathLike
        A .npy file (opened memory-mapped, not read into memory), a .raw file of bare
        values in C order (needs `shape_zyx` and `dtype`), a .tif / .tiff image or stack
        (pages along z; one value per pixel, not colour; needs tifffile) or a .vti file
        (VTK ImageData holding a float array).
    shape_zyx : sequence of 3 ints, optional
        The (Nz, Ny, Nx) extents of a .raw file.
    dtype : str or numpy.dtype, optional
        The values' type in a .raw file, for example ``"uint8"`` or ``"<f4"``.
    array : str, optional
        The point array to read from a .vti file holding several.

    Returns
    -------
    image : ndarray, (Nz, Ny, Nx) or (Ny, Nx)
        The values as stored: bool or integers for a binary or label image, floats for an
        SDF (a .vti file always gives float32).
    origin_zyx, spacing_zyx : tuple of 3 floats or None
        The grid's origin and cell size where the file records them (.vti), else None.

    Raises
    ------
    FileNotFoundError
        For a missing file.
    ValueError
        For an unknown suffix, an image that is neither 3-D nor 2-D, a colour TIFF, a .npy
        file that is empty, cut or not an array, or a .raw file whose size does not match
        its shape and dtype.
    ImportError
        For a .tif file without tifffile installed.

    Examples
    --------
    >>> import numpy as np, tempfile, os
    >>> folder = tempfile.mkdtemp()
    >>> np.save(os.path.join(folder, "rock.npy"), np.ones((4, 5, 6), bool))
    >>> image, origin, spacing = load_image(os.path.join(folder, "rock.npy"))
    >>> image.shape, image.dtype, origin
    ((4, 5, 6), dtype('bool'), None)
    """
    suffix = _suffix(path)
    if suffix not in IMAGE_SUFFIXES:
        raise ValueError(f"{os.fspath(path)}: unknown image type {suffix or '(no suffix)'}; "
                         f"expected one of {', '.join(IMAGE_SUFFIXES)}")
    if not Path(path).is_file():
        raise FileNotFoundError(f"{os.fspath(path)}: no such file")
    if suffix == ".raw" and (shape_zyx is None or dtype is None):
        raise ValueError(f"{os.fspath(path)}: a .raw file needs its shape (z y x) and dtype")
    origin: Triple | None = None
    spacing: Triple | None = None
    image: NDArray[Any]
    if suffix == ".npy":
        try:
            image = np.load(path, mmap_mode="r", allow_pickle=False)
        except (ValueError, EOFError) as error:
            reason = str(error) or type(error).__name__
            raise ValueError(f"{os.fspath(path)}: not a readable .npy array ({reason})") \
                from error
    elif suffix == ".raw":
        assert shape_zyx is not None and dtype is not None
        image = _load_raw(path, shape_zyx, dtype)
    elif suffix in (".tif", ".tiff"):
        image = _load_tiff(path)
    else:
        sdf, origin_list, spacing_list = _pnm.SDFReader.read_vti(path, array)
        image = sdf
        origin = (float(origin_list[0]), float(origin_list[1]), float(origin_list[2]))
        spacing = (float(spacing_list[0]), float(spacing_list[1]), float(spacing_list[2]))
    if image.ndim not in (2, 3):
        raise ValueError(f"{os.fspath(path)}: the image must be 3-D (z, y, x) or 2-D (y, x), "
                         f"got shape {image.shape}")
    if image.dtype.kind not in "biuf":
        raise ValueError(f"{os.fspath(path)}: the image must hold bools, integers or floats, "
                         f"got {image.dtype}")
    return image, origin, spacing


def _load_tiff(path: PathLike) -> NDArray[Any]:
    tifffile = _optional("tifffile", "tifffile", "reading TIFF files")
    with tifffile.TiffFile(path) as tiff:
        series = tiff.series[0]
        if "S" in series.axes:  # samples per pixel: RGB, RGBA, ...
            page = series.keyframe
            kind = getattr(page.photometric, "name", str(page.photometric))
            raise ValueError(f"{os.fspath(path)}: a colour image ({kind}, "
                             f"{page.samplesperpixel} samples per pixel); porenet takes one "
                             "value per voxel: save the segmented image in one channel")
        return np.asarray(series.asarray())


def _load_raw(path: PathLike, shape_zyx: Sequence[int], dtype: str | np.dtype[Any]
              ) -> NDArray[Any]:
    try:
        kind = np.dtype(dtype)
    except TypeError as error:
        raise ValueError(f"unknown dtype {dtype!r}") from error
    shape = tuple(int(n) for n in shape_zyx)
    if len(shape) != 3 or min(shape) < 1:
        raise ValueError(f"the shape of a .raw file must be three positive extents (z y x), "
                         f"got {shape}")
    expected = int(np.prod(shape, dtype=np.int64)) * kind.itemsize
    size = os.path.getsize(path)
    if size != expected:
        raise ValueError(f"{os.fspath(path)} holds {size} bytes, but shape {shape} of "
                         f"{kind} needs {expected}")
    return np.memmap(path, dtype=kind, mode="r", shape=shape)


def save_network(network: Mapping[str, Any], path: PathLike, *,
                 box_length_xyz: ArrayLike | None = None) -> list[Path]:
    """Write a network to a file whose suffix says the format.

    Each file is written whole or not at all: through a temporary file beside it, renamed
    into place once every file of the network is complete.

    Parameters
    ----------
    network : dict
        A network as :func:`porenet.extract_network` returns it.
    path : str or os.PathLike
        ``.npz``: every array under its key, for ``dict(np.load(path))``.
        ``.csv``: ``<stem>_pores.csv`` and ``<stem>_throats.csv``, one row per pore or
        throat, a column per value (``coords_x``, ``conns_a``, ``image_z``, ...), and, for
        the ``param.*`` entries, ``<stem>_params.csv``: one row per entry (``shape``,
        ``spacing``, ``origin``, ``periodic``) with columns ``z``, ``y``, ``x``.
        ``.vtp``: VTK PolyData for ParaView (needs the vtk package): pores as points with
        their values as point data, throats as lines with theirs as cell data, the
        ``param.*`` entries as field data under their keys.
    box_length_xyz : array_like of 3 floats, optional
        The box's edge lengths. For .vtp: a throat that crosses a periodic seam is drawn to
        a copy of its far pore on the other side of the seam (a point with that pore's
        values and ``pore_id``), instead of across the box. Without it every throat is
        drawn between the two pores themselves.

    Returns
    -------
    list of pathlib.Path
        The files written.

    Raises
    ------
    ValueError
        For an unknown suffix, or (.csv) a ``param.*`` entry that is not a (z, y, x)
        triple.
    ImportError
        For .vtp without the vtk package.
    OSError
        When a file cannot be written (a full disk, say); the error names the file, and
        no file of this call is left behind.
    """
    with OutputFiles() as outputs:
        return write_network(network, path, outputs, box_length_xyz=box_length_xyz)


def network_files(path: PathLike, with_params: bool = True) -> list[Path]:
    """The files that writing a network to `path` gives: for .csv, three tables, or two for
    a network without ``param.*`` entries."""
    suffix = _suffix(path)
    if suffix not in NETWORK_SUFFIXES:
        raise ValueError(f"{os.fspath(path)}: unknown network file type "
                         f"{suffix or '(no suffix)'}; expected one of "
                         f"{', '.join(NETWORK_SUFFIXES)}")
    if suffix != ".csv":
        return [Path(path)]
    stem = Path(path).with_suffix("")
    kinds = ["pores", "throats"] + (["params"] if with_params else [])
    return [stem.with_name(f"{stem.name}_{kind}.csv") for kind in kinds]


def write_network(network: Mapping[str, Any], path: PathLike, outputs: OutputFiles, *,
                  box_length_xyz: ArrayLike | None = None) -> list[Path]:
    """:func:`save_network` as part of a set of outputs that the caller commits."""
    targets = network_files(path, bool(_params(network)))
    arrays = {key: np.asarray(value) for key, value in network.items()}
    suffix = _suffix(path)
    if suffix == ".npz":
        with naming_target(targets[0]), open(outputs.add(targets[0]), "xb") as file:
            np.savez(file, **arrays)  # type: ignore[arg-type]
    elif suffix == ".csv":
        for target, kind in zip(targets, ("pore", "throat", "param")):
            with naming_target(target):
                if kind == "param":
                    _write_params_table(outputs.add(target), arrays)
                else:
                    _write_table(outputs.add(target), kind, arrays)
    else:
        _write_vtp(outputs.add(targets[0]), targets[0], arrays, box_length_xyz)
    return targets


def _params(arrays: Mapping[str, Any]) -> dict[str, NDArray[Any]]:
    return {k: np.asarray(v) for k, v in arrays.items() if k.startswith("param.")}


def _columns(kind: str, arrays: Mapping[str, NDArray[Any]]
             ) -> tuple[list[str], list[NDArray[Any]]]:
    names: list[str] = []
    columns: list[NDArray[Any]] = []
    for key, values in arrays.items():
        if not key.startswith(kind + "."):
            continue
        name = key[len(kind) + 1:]
        if values.ndim == 1:
            names.append(name)
            columns.append(values)
            continue
        values = values.reshape(len(values), -1)
        parts = _COMPONENTS.get(key, tuple(str(i) for i in range(values.shape[1])))
        for i in range(values.shape[1]):
            names.append(f"{name}_{parts[i]}")
            columns.append(values[:, i])
    return names, columns


def _formatted(column: NDArray[Any]) -> list[str]:
    if column.dtype.kind == "f":
        return [repr(float(v)) for v in column]
    if column.dtype.kind == "b":
        return ["1" if v else "0" for v in column]
    return [str(int(v)) for v in column]


def _write_lines(path: Path, lines: list[str]) -> None:
    with open(path, "x", encoding="utf-8") as file:
        file.write("\n".join(lines) + "\n")


def _write_table(path: Path, kind: str, arrays: Mapping[str, NDArray[Any]]) -> None:
    names, columns = _columns(kind, arrays)
    count = len(columns[0]) if columns else 0
    text = [",".join([kind] + names)]
    formatted = [_formatted(column) for column in columns]
    for row in range(count):
        text.append(",".join([str(row)] + [values[row] for values in formatted]))
    _write_lines(path, text)


def _write_params_table(path: Path, arrays: Mapping[str, NDArray[Any]]) -> None:
    text = ["param,z,y,x"]
    for key, values in _params(arrays).items():
        name = key[len("param."):]
        if not name.endswith("_zyx") or values.shape != (3,):
            raise ValueError(f"{key} is not a (z, y, x) triple and has no column in a CSV "
                             "table of the grid")
        text.append(",".join([name[:-len("_zyx")]] + _formatted(values)))
    _write_lines(path, text)


def _vtk(purpose: str) -> tuple[Any, Any]:
    """The VTK classes the writers use, as one namespace, and VTK's NumPy conversions."""
    core = _optional("vtkmodules.vtkCommonCore", "vtk", purpose)
    data = _optional("vtkmodules.vtkCommonDataModel", "vtk", purpose)
    misc = _optional("vtkmodules.vtkCommonMisc", "vtk", purpose)
    xml = _optional("vtkmodules.vtkIOXML", "vtk", purpose)
    numpy_support = _optional("vtkmodules.util.numpy_support", "vtk", purpose)
    namespace = SimpleNamespace(vtkObject=core.vtkObject, vtkPoints=core.vtkPoints,
                                vtkErrorCode=misc.vtkErrorCode,
                                vtkCellArray=data.vtkCellArray,
                                vtkPolyData=data.vtkPolyData, vtkImageData=data.vtkImageData,
                                vtkXMLPolyDataWriter=xml.vtkXMLPolyDataWriter,
                                vtkXMLImageDataWriter=xml.vtkXMLImageDataWriter)
    return namespace, numpy_support


def _vtk_array(numpy_support: Any, name: str, values: NDArray[Any]) -> Any:
    if values.dtype.kind == "b":
        values = values.astype(np.uint8)
    values = np.ascontiguousarray(values.reshape(len(values), -1) if values.ndim > 1
                                  else values)
    out = numpy_support.numpy_to_vtk(values, deep=True)
    out.SetName(name)
    return out


def _add_field_data(dataset: Any, numpy_support: Any, params: Mapping[str, NDArray[Any]]
                    ) -> None:
    for key, values in params.items():
        dataset.GetFieldData().AddArray(_vtk_array(numpy_support, key, values.reshape(-1)))


def _vtk_write(vtk: Any, writer: Any, dataset: Any, temporary: Path, target: Path) -> None:
    """Write with a VTK XML writer, its error messages held back: a failure becomes one
    OSError that names the target."""
    writer.SetFileName(os.fspath(temporary))
    writer.SetInputData(dataset)
    shown = vtk.vtkObject.GetGlobalWarningDisplay()
    vtk.vtkObject.GlobalWarningDisplayOff()
    try:
        ok = writer.Write()
    finally:
        vtk.vtkObject.SetGlobalWarningDisplay(shown)
    code = writer.GetErrorCode()
    if not ok or code:
        if code == vtk.vtkErrorCode.OutOfDiskSpaceError:
            code = errno.ENOSPC
        if 0 < code < vtk.vtkErrorCode.FirstVTKErrorCode:  # the system's errno
            raise OSError(code, os.strerror(code), os.fspath(target))
        reason = vtk.vtkErrorCode.GetStringFromErrorCode(code) if code else "write failed"
        raise OSError(errno.EIO, f"could not be written ({reason})", os.fspath(target))


def _write_vtp(temporary: Path, target: Path, arrays: Mapping[str, NDArray[Any]],
               box_length_xyz: ArrayLike | None) -> None:
    vtk, numpy_support = _vtk("writing .vtp files")
    coords = arrays["pore.coords"].astype(np.float64).reshape(-1, 3)
    conns = arrays["throat.conns"].astype(np.int64).reshape(-1, 2)
    image = arrays.get("throat.image", np.zeros((len(conns), 3), np.int64)).reshape(-1, 3)
    pore_id = np.arange(len(coords))
    far = conns[:, 1].copy()
    if box_length_xyz is not None:
        box = np.asarray(box_length_xyz, dtype=np.float64).reshape(3)
        seam = np.flatnonzero(image.any(axis=1))
        copies = coords[conns[seam, 1]] + image[seam] * box
        far[seam] = len(coords) + np.arange(len(seam))
        pore_id = np.concatenate([pore_id, conns[seam, 1]])
        coords = np.concatenate([coords, copies])

    points = vtk.vtkPoints()
    points.SetData(numpy_support.numpy_to_vtk(np.ascontiguousarray(coords), deep=True))
    connectivity = np.column_stack([conns[:, 0], far]).astype(np.int64).ravel()
    offsets = np.arange(0, 2 * len(conns) + 1, 2, dtype=np.int64)
    lines = vtk.vtkCellArray()
    lines.SetData(numpy_support.numpy_to_vtkIdTypeArray(offsets, deep=True),
                  numpy_support.numpy_to_vtkIdTypeArray(connectivity, deep=True))
    poly = vtk.vtkPolyData()
    poly.SetPoints(points)
    poly.SetLines(lines)
    poly.GetPointData().AddArray(_vtk_array(numpy_support, "pore_id", pore_id))
    for key, values in arrays.items():
        if key.startswith("pore.") and key != "pore.coords":
            poly.GetPointData().AddArray(_vtk_array(numpy_support, key, values[pore_id]))
        elif key.startswith("throat."):
            poly.GetCellData().AddArray(_vtk_array(numpy_support, key, values))
    _add_field_data(poly, numpy_support, _params(arrays))
    _vtk_write(vtk, vtk.vtkXMLPolyDataWriter(), poly, temporary, target)


def save_labels(labels: ArrayLike, path: PathLike, *,
                origin_zyx: ArrayLike = (0.0, 0.0, 0.0),
                spacing_zyx: ArrayLike = (1.0, 1.0, 1.0),
                periodic_zyx: bool | Sequence[bool] | None = None) -> Path:
    """Write a segmentation to a .vti or .npy file, whole or not at all.

    Parameters
    ----------
    labels : array_like of integers, (Nz, Ny, Nx) or (Ny, Nx)
        Labels that fit int32 (as ``_pnm.segment_volume`` gives them); written as int32.
    path : str or os.PathLike
        ``.vti`` (needs vtk): the labels as a point array ``labels`` on the grid, which
        also carries the ``param.*`` entries of a network (shape, spacing, origin and, when
        `periodic_zyx` is given, periodicity) as field data. ``.npy``: the array alone.
    origin_zyx, spacing_zyx : array_like of 3 floats, optional
        The grid of a .vti file. Default 0 and 1.
    periodic_zyx : bool or 3 bools, optional
        Recorded in a .vti file where given.

    Raises
    ------
    TypeError
        For labels that are not integers (floats are not rounded).
    ValueError
        For an unknown suffix, labels that do not fit int32 or are neither 3-D nor 2-D.
    ImportError
        For .vti without the vtk package.
    OSError
        When the file cannot be written; the error names it, and nothing is left behind.
    """
    with OutputFiles() as outputs:
        return write_labels(labels, path, outputs, origin_zyx=origin_zyx,
                            spacing_zyx=spacing_zyx, periodic_zyx=periodic_zyx)


def int32_labels(labels: ArrayLike) -> NDArray[np.int32]:
    """The labels as int32, refusing what does not convert exactly."""
    values = np.asarray(labels)
    if values.dtype.kind not in "iub":
        raise TypeError(f"labels must be integers, got {values.dtype}")
    if values.ndim not in (2, 3):
        raise ValueError(f"labels must be 3-D (Nz, Ny, Nx) or 2-D (Ny, Nx), got shape "
                         f"{values.shape}")
    info = np.iinfo(np.int32)
    if values.size and values.dtype.kind != "b" and not np.can_cast(values.dtype, np.int32):
        low, high = values.min(), values.max()
        if low < info.min or high > info.max:
            raise ValueError(f"labels must fit int32 ({info.min} to {info.max}), got values "
                             f"from {low} to {high}")
    return np.ascontiguousarray(values, dtype=np.int32)


def write_labels(labels: ArrayLike, path: PathLike, outputs: OutputFiles, *,
                 origin_zyx: ArrayLike = (0.0, 0.0, 0.0),
                 spacing_zyx: ArrayLike = (1.0, 1.0, 1.0),
                 periodic_zyx: bool | Sequence[bool] | None = None) -> Path:
    """:func:`save_labels` as part of a set of outputs that the caller commits."""
    suffix = _suffix(path)
    if suffix not in LABEL_SUFFIXES:
        raise ValueError(f"{os.fspath(path)}: unknown label file type "
                         f"{suffix or '(no suffix)'}; expected one of "
                         f"{', '.join(LABEL_SUFFIXES)}")
    values = int32_labels(labels)
    target = Path(path)
    if suffix == ".npy":
        with naming_target(target), open(outputs.add(target), "xb") as file:
            np.save(file, values)
        return target
    vtk, numpy_support = _vtk("writing .vti files")
    grid_shape = values.shape if values.ndim == 3 else (1, *values.shape)
    params = grid_params(grid_shape, spacing_zyx, origin_zyx, periodic_zyx)
    grid = vtk.vtkImageData()
    nz, ny, nx = grid_shape
    grid.SetDimensions(nx, ny, nz)
    grid.SetOrigin(*[float(o) for o in params["param.origin_zyx"][::-1]])
    grid.SetSpacing(*[float(h) for h in params["param.spacing_zyx"][::-1]])
    grid.GetPointData().SetScalars(_vtk_array(numpy_support, "labels", values.ravel()))
    _add_field_data(grid, numpy_support, params)
    _vtk_write(vtk, vtk.vtkXMLImageDataWriter(), grid, outputs.add(target), target)
    return target
