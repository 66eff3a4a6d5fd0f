"""Reading images and SDFs from files, and writing networks and segmentations.

Images are read from .npy (memory-mapped), .raw (with a shape and a dtype), .tif / .tiff
stacks (through tifffile) and .vti files (through ``_pnm.SDFReader``). Networks are written
as .npz (the dict as it is), .csv (a pores table and a throats table) or .vtp (pores as
points and throats as lines, for ParaView, through VTK); segmentations as .vti or .npy.
tifffile and VTK are optional: each is imported only when a file needs it.
"""

from __future__ import annotations

import importlib
import os
from collections.abc import Mapping, Sequence
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

import _pnm

__all__ = ["IMAGE_SUFFIXES", "NETWORK_SUFFIXES", "LABEL_SUFFIXES", "load_image",
           "save_network", "save_labels"]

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
    """Read a 3-D image or SDF from a file.

    Parameters
    ----------
    path : str or os.PathLike
        A .npy file (opened memory-mapped, not read into memory), a .raw file of bare
        values in C order (needs `shape_zyx` and `dtype`), a .tif / .tiff stack (pages
        along z; needs tifffile) or a .vti file (VTK ImageData holding a float array).
    shape_zyx : sequence of 3 ints, optional
        The (Nz, Ny, Nx) extents of a .raw file.
    dtype : str or numpy.dtype, optional
        The values' type in a .raw file, for example ``"uint8"`` or ``"<f4"``.
    array : str, optional
        The point array to read from a .vti file holding several.

    Returns
    -------
    image : ndarray, (Nz, Ny, Nx)
        The values as stored: bool or integers for a binary or label image, floats for an
        SDF (a .vti file always gives float32).
    origin_zyx, spacing_zyx : tuple of 3 floats or None
        The grid's origin and cell size where the file records them (.vti), else None.

    Raises
    ------
    FileNotFoundError
        For a missing file.
    ValueError
        For an unknown suffix, an image that is not 3-D, or a .raw file whose size does
        not match its shape and dtype.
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
        except ValueError as error:
            raise ValueError(f"{os.fspath(path)}: not a readable .npy array ({error})") \
                from error
    elif suffix == ".raw":
        assert shape_zyx is not None and dtype is not None
        image = _load_raw(path, shape_zyx, dtype)
    elif suffix in (".tif", ".tiff"):
        tifffile = _optional("tifffile", "tifffile", "reading TIFF files")
        image = np.asarray(tifffile.imread(path))
        if image.ndim == 2:
            image = image[np.newaxis]
    else:
        sdf, origin_list, spacing_list = _pnm.SDFReader.read_vti(path, array)
        image = sdf
        origin = (float(origin_list[0]), float(origin_list[1]), float(origin_list[2]))
        spacing = (float(spacing_list[0]), float(spacing_list[1]), float(spacing_list[2]))
    if image.ndim != 3:
        raise ValueError(f"{os.fspath(path)}: the image must be 3-D (z, y, x), "
                         f"got shape {image.shape}")
    if image.dtype.kind not in "biuf":
        raise ValueError(f"{os.fspath(path)}: the image must hold bools, integers or floats, "
                         f"got {image.dtype}")
    return image, origin, spacing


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

    Parameters
    ----------
    network : dict
        A network as :func:`porenet.extract_network` returns it.
    path : str or os.PathLike
        ``.npz``: every array under its key, for ``dict(np.load(path))``.
        ``.csv``: two tables, ``<stem>_pores.csv`` and ``<stem>_throats.csv``, one row per
        pore or throat, a column per value (``coords_x``, ``conns_a``, ``image_z``, ...).
        ``.vtp``: VTK PolyData for ParaView (needs the vtk package): pores as points with
        their values as point data, throats as lines with theirs as cell data.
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
        For an unknown suffix.
    ImportError
        For .vtp without the vtk package.
    """
    suffix = _suffix(path)
    arrays = {key: np.asarray(value) for key, value in network.items()}
    if suffix == ".npz":
        with open(path, "wb") as file:
            np.savez(file, **arrays)  # type: ignore[arg-type]
        return [Path(path)]
    if suffix == ".csv":
        stem = Path(path).with_suffix("")
        written = []
        for kind in ("pore", "throat"):
            target = stem.with_name(f"{stem.name}_{kind}s.csv")
            _write_table(target, kind, arrays)
            written.append(target)
        return written
    if suffix == ".vtp":
        _write_vtp(Path(path), arrays, box_length_xyz)
        return [Path(path)]
    raise ValueError(f"{os.fspath(path)}: unknown network file type {suffix or '(no suffix)'}; "
                     f"expected one of {', '.join(NETWORK_SUFFIXES)}")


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


def _write_table(path: Path, kind: str, arrays: Mapping[str, NDArray[Any]]) -> None:
    names, columns = _columns(kind, arrays)
    count = len(columns[0]) if columns else 0
    text = [",".join([kind] + names)]
    formatted = []
    for column in columns:
        if column.dtype.kind == "f":
            formatted.append([repr(float(v)) for v in column])
        elif column.dtype.kind == "b":
            formatted.append(["1" if v else "0" for v in column])
        else:
            formatted.append([str(int(v)) for v in column])
    for row in range(count):
        text.append(",".join([str(row)] + [values[row] for values in formatted]))
    path.write_text("\n".join(text) + "\n")


def _vtk(purpose: str) -> tuple[Any, Any]:
    """The VTK classes the writers use, as one namespace, and VTK's NumPy conversions."""
    core = _optional("vtkmodules.vtkCommonCore", "vtk", purpose)
    data = _optional("vtkmodules.vtkCommonDataModel", "vtk", purpose)
    xml = _optional("vtkmodules.vtkIOXML", "vtk", purpose)
    numpy_support = _optional("vtkmodules.util.numpy_support", "vtk", purpose)
    namespace = SimpleNamespace(vtkPoints=core.vtkPoints, vtkCellArray=data.vtkCellArray,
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


def _write_vtp(path: Path, arrays: Mapping[str, NDArray[Any]],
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
    writer = vtk.vtkXMLPolyDataWriter()
    writer.SetFileName(os.fspath(path))
    writer.SetInputData(poly)
    if not writer.Write():
        raise OSError(f"{path}: could not be written")


def save_labels(labels: ArrayLike, path: PathLike, *,
                origin_zyx: ArrayLike = (0.0, 0.0, 0.0),
                spacing_zyx: ArrayLike = (1.0, 1.0, 1.0)) -> Path:
    """Write a segmentation (int32, (Nz, Ny, Nx)) to a .vti file (needs vtk: the labels as a
    point array ``labels`` on the SDF's grid) or a .npy file.

    Raises
    ------
    ValueError
        For an unknown suffix.
    ImportError
        For .vti without the vtk package.
    """
    suffix = _suffix(path)
    values = np.ascontiguousarray(labels, dtype=np.int32)
    if suffix == ".npy":
        np.save(path, values)
        return Path(path)
    if suffix != ".vti":
        raise ValueError(f"{os.fspath(path)}: unknown label file type "
                         f"{suffix or '(no suffix)'}; expected one of "
                         f"{', '.join(LABEL_SUFFIXES)}")
    vtk, numpy_support = _vtk("writing .vti files")
    grid = vtk.vtkImageData()
    nz, ny, nx = values.shape
    grid.SetDimensions(nx, ny, nz)
    grid.SetOrigin(*[float(o) for o in np.asarray(origin_zyx, np.float64)[::-1]])
    grid.SetSpacing(*[float(s) for s in np.asarray(spacing_zyx, np.float64)[::-1]])
    array = _vtk_array(numpy_support, "labels", values.ravel())
    grid.GetPointData().SetScalars(array)
    writer = vtk.vtkXMLImageDataWriter()
    writer.SetFileName(os.fspath(path))
    writer.SetInputData(grid)
    if not writer.Write():
        raise OSError(f"{os.fspath(path)}: could not be written")
    return Path(path)
