"""The grid a porenet call works on: an image or an SDF, with its voxel size, origin and
periodicity, checked and routed in one place.

Every entry point that takes "a binary image or an SDF" (:func:`porenet.extract_network`,
:func:`porenet.sdf_from_image`, the command, solvers on the same grid) passes its input
through :func:`as_volume`, so that the same rules hold everywhere:

- a bool or integer array is an image, nonzero = pore (or the values named in
  ``pore_values``); an integer image with more than two values needs ``pore_values``;
- a float array is a signed-distance field (SDF), positive in the pore space; one that holds
  only 0 and 1 is a binary image stored as floats and is refused;
- a 2-D array (Ny, Nx) is a slab one voxel thick, never periodic along z;
- sizes are checked before anything is converted or allocated.

Nothing the size of the grid is allocated by :func:`as_volume` itself; the value checks read
the input a slab at a time.
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

import _pnm

from .progress import ProgressArg, reporting

__all__ = ["Volume", "as_volume", "as_chunked_volume", "is_chunked", "sdf_from_image",
           "periodic_flags", "box_length_xyz", "grid_params", "MAX_VOXELS"]

MAX_VOXELS = 2**31 - 1  # the kernels index voxels with 32-bit integers
_SLAB_VOXELS = 1 << 22  # voxels read at a time by the value checks

Triple = tuple[float, float, float]
Flags = tuple[bool, bool, bool]


def periodic_flags(periodic_zyx: bool | Sequence[bool]) -> Flags:
    """The (z, y, x) periodicity flags from one bool or three.

    Raises
    ------
    TypeError
        For anything but one bool or a sequence of three.
    """
    if isinstance(periodic_zyx, (bool, np.bool_)):
        return (bool(periodic_zyx),) * 3
    flags = tuple(periodic_zyx)
    if len(flags) != 3 or not all(isinstance(f, (bool, np.bool_)) for f in flags):
        raise TypeError("periodic_zyx must be one bool or three bools (z, y, x)")
    return (bool(flags[0]), bool(flags[1]), bool(flags[2]))


def _flat_flags(periodic_zyx: bool | Sequence[bool]) -> Flags:
    """Flags for a 2-D image: one bool for y and x, or two (y, x), or three with z False."""
    if not isinstance(periodic_zyx, (bool, np.bool_)):
        flags = tuple(periodic_zyx)
        if len(flags) == 2 and all(isinstance(f, (bool, np.bool_)) for f in flags):
            return (False, bool(flags[0]), bool(flags[1]))
    flags3 = periodic_flags(periodic_zyx)
    if isinstance(periodic_zyx, (bool, np.bool_)):
        return (False, flags3[1], flags3[2])
    if flags3[0]:
        raise ValueError("a 2-D image is one voxel thick and cannot be periodic along z; "
                         "give periodic_zyx as one bool or two (y, x)")
    return flags3


def _triple(values: ArrayLike, name: str, positive: bool) -> Triple:
    """One number for all three axes, or three (z, y, x); finite (and positive)."""
    array = np.asarray(values, dtype=np.float64) if not isinstance(values, str) else None
    if array is None or array.size not in (1, 3) or array.ndim > 1:
        raise ValueError(f"{name} takes one number or three (z, y, x), got {values!r}")
    triple = np.broadcast_to(array.reshape(-1), (3,))
    if not np.all(np.isfinite(triple)) or (positive and not np.all(triple > 0)):
        raise ValueError(f"{name} must be finite{' and positive' if positive else ''}, "
                         f"got {values!r}")
    return (float(triple[0]), float(triple[1]), float(triple[2]))


def box_length_xyz(shape_zyx: Sequence[int] | Mapping[str, Any],
                   spacing_zyx: ArrayLike = (1.0, 1.0, 1.0)) -> NDArray[np.float64]:
    """The box's edge lengths (x, y, z): extent times cell size, with the cell size narrowed
    to float32 as ``_pnm`` narrows it, so that periodic images line up with its results.

    `shape_zyx` may also be a network (a dict as :func:`porenet.extract_network` returns
    it, or as read back from a file), whose ``param.shape_zyx`` and ``param.spacing_zyx``
    give the box.

    Examples
    --------
    >>> box_length_xyz((10, 20, 30), (1.0, 0.5, 0.25))
    array([ 7.5, 10. , 10. ])
    >>> box_length_xyz((10, 20, 30), 0.5)
    array([15., 10.,  5.])
    >>> box_length_xyz({"param.shape_zyx": [10, 20, 30], "param.spacing_zyx": [1, 0.5, 0.25]})
    array([ 7.5, 10. , 10. ])
    """
    if isinstance(shape_zyx, Mapping):
        network: Mapping[str, Any] = shape_zyx
        try:
            shape_zyx, spacing_zyx = network["param.shape_zyx"], network["param.spacing_zyx"]
        except KeyError as error:
            raise KeyError(f"the network has no {error.args[0]}: it was not made by this "
                           "version of porenet; give the image's shape and spacing") from None
    shape = np.asarray(shape_zyx, dtype=np.float64)
    # One number is the spacing of every axis, as everywhere else in the package.
    spacing = np.broadcast_to(np.asarray(spacing_zyx, dtype=np.float32), shape.shape)
    return shape[::-1] * spacing[::-1].astype(np.float64)


@dataclass(frozen=True)
class Volume:
    """An image or SDF as :func:`as_volume` checked it, with its grid.

    Attributes
    ----------
    values : ndarray, (Nz, Ny, Nx)
        The input as given (not copied); a 2-D input with a z axis of length 1.
    kind : "image" or "sdf"
        How the values are read.
    spacing_zyx, origin_zyx : tuple of 3 floats
        Voxel size and the position of voxel (0, 0, 0).
    periodic_zyx : tuple of 3 bools
        The axes that wrap around.
    flat : bool
        The input was a 2-D image or SDF.
    pore_values : tuple or None
        For an image, the values that are pore; None for "nonzero".
    """

    values: NDArray[Any]
    kind: Literal["image", "sdf"]
    spacing_zyx: Triple
    origin_zyx: Triple
    periodic_zyx: Flags
    flat: bool = False
    pore_values: tuple[float, ...] | None = None

    @property
    def shape_zyx(self) -> tuple[int, int, int]:
        nz, ny, nx = self.values.shape
        return (int(nz), int(ny), int(nx))

    def box_length_xyz(self) -> NDArray[np.float64]:
        """The box's edge lengths (x, y, z), see :func:`porenet.box_length_xyz`."""
        return box_length_xyz(self.shape_zyx, self.spacing_zyx)

    def pore_space(self) -> NDArray[np.bool_]:
        """The pore voxels, bool (Nz, Ny, Nx): nonzero (or `pore_values`) voxels of an image,
        positive ones of an SDF."""
        out = np.empty(self.values.shape, dtype=bool)
        for part, values in _slabs(self.values):
            out[part] = self._pore(values)
        return out

    def count_pore_voxels(self) -> int:
        """The number of pore voxels, counted a slab at a time (a chunk at a time for a
        Dask array)."""
        if is_chunked(self.values):  # an image's pore values are nonzero ones by now
            pore = self.values > 0 if self.kind == "sdf" else self.values != 0
            return int(pore.sum().compute())
        return sum(int(np.count_nonzero(self._pore(values))) for _, values in
                   _slabs(self.values))

    def _pore(self, values: NDArray[Any]) -> NDArray[np.bool_]:
        if self.kind == "sdf":
            return np.asarray(values > 0)
        if self.pore_values is not None:
            return np.isin(values, self.pore_values)
        return np.asarray(values != 0)

    def sdf(self) -> NDArray[np.float32]:
        """The signed-distance field, float32 (Nz, Ny, Nx): an image through
        ``_pnm.sdf_from_image`` on this grid; an SDF as it is (converted to float32 where it
        is not float32 already)."""
        if self.kind == "sdf":
            return np.asarray(self.values, dtype=np.float32)
        binary = self.values
        if self.pore_values is not None or binary.dtype.kind == "f":
            binary = self.pore_space()
        return _pnm.sdf_from_image(binary, list(self.spacing_zyx),
                                   periodic_zyx=self.periodic_zyx)

    def params(self) -> dict[str, NDArray[Any]]:
        """The grid as the ``param.*`` entries of a network: the image's shape (z, y, x;
        a 2-D image has Nz = 1), voxel size, origin and periodicity."""
        return grid_params(self.shape_zyx, self.spacing_zyx, self.origin_zyx,
                           self.periodic_zyx)


def grid_params(shape_zyx: Sequence[int], spacing_zyx: ArrayLike, origin_zyx: ArrayLike,
                periodic_zyx: bool | Sequence[bool] | None = None) -> dict[str, NDArray[Any]]:
    """The ``param.*`` entries that record a grid: ``param.shape_zyx`` (int64),
    ``param.spacing_zyx`` and ``param.origin_zyx`` (float64) and, where given,
    ``param.periodic_zyx`` (bool); each (z, y, x), one number standing for all three."""
    params = {"param.shape_zyx": np.array(shape_zyx, dtype=np.int64).reshape(3),
              "param.spacing_zyx": _as_triple_array(spacing_zyx),
              "param.origin_zyx": _as_triple_array(origin_zyx)}
    if periodic_zyx is not None:
        params["param.periodic_zyx"] = np.array(periodic_flags(periodic_zyx), dtype=bool)
    return params


def _as_triple_array(values: ArrayLike) -> NDArray[np.float64]:
    array = np.asarray(values, dtype=np.float64).reshape(-1)
    return np.array(np.broadcast_to(array, (3,)))


def _slabs(values: NDArray[Any]) -> Iterator[tuple[tuple[slice, ...], NDArray[Any]]]:
    """(index, values) for blocks of about _SLAB_VOXELS voxels of a 3-D array: runs of
    whole z planes, or of rows of one plane where a plane is larger."""
    nz, ny, nx = values.shape
    rows = max(1, _SLAB_VOXELS // max(1, nx))
    parts: list[tuple[slice, ...]]
    if rows >= ny:
        planes = rows // max(1, ny)
        parts = [(slice(z, z + planes),) for z in range(0, nz, planes)]
    else:
        parts = [(slice(z, z + 1), slice(y, y + rows))
                 for z in range(nz) for y in range(0, ny, rows)]
    for part in parts:
        yield part, values[part]


def _three_values(values: NDArray[Any]) -> list[Any]:
    """The distinct values of the array in ascending order if it holds at most two, else
    three of them. Reads the array a slab at a time: a slab's minimum and maximum, and one
    value between them where there is one, are enough to find a third value."""
    found: set[Any] = set()
    for _, slab in _slabs(values):
        low, high = slab.min(), slab.max()
        found.update((low.item(), high.item()))
        if len(found) < 3 and low != high:
            inner = slab[(slab != low) & (slab != high)]
            if inner.size:
                found.add(inner.flat[0].item())
        if len(found) >= 3:
            break
    return sorted(found)[:3]


def _only_zero_and_one(values: NDArray[Any]) -> bool:
    """Whether every value is 0 or 1; stops at the first slab that holds another."""
    for _, slab in _slabs(values):
        if not np.all((slab == 0) | (slab == 1)):
            return False
    return True


def _pore_values(pore_values: ArrayLike, dtype: np.dtype[Any]) -> tuple[float, ...]:
    values = np.asarray(pore_values)
    if values.ndim > 1 or values.size == 0 or values.dtype.kind not in "biuf":
        raise ValueError(f"pore_values must be a non-empty list of numbers, got {pore_values!r}")
    values = values.reshape(-1)
    if dtype.kind in "biu" and not np.all(np.isfinite(values) & (values == np.round(values))):
        raise ValueError(f"pore_values must be integers for an image of {dtype}, "
                         f"got {pore_values!r}")
    return tuple(v.item() for v in values)


def _describe(values: list[Any]) -> str:
    return ", ".join(str(v) for v in values)


def as_volume(image_or_sdf: ArrayLike, spacing_zyx: ArrayLike = 1.0,
              periodic_zyx: bool | Sequence[bool] = False, *,
              origin_zyx: ArrayLike = 0.0, pore_values: ArrayLike | None = None,
              kind: Literal["image", "sdf"] | None = None) -> Volume:
    """Check an image or SDF and its grid, and say how it is to be read.

    Parameters
    ----------
    image_or_sdf : array_like, (Nz, Ny, Nx) or (Ny, Nx)
        A bool or integer array is an image, nonzero = pore; a float array is an SDF,
        positive in the pore space. Not copied.
    spacing_zyx : float or 3 floats, optional
        Voxel size: one number for all three axes, or (z, y, x). Default 1. For a 2-D
        array, z is the slab's thickness.
    periodic_zyx : bool or 3 bools, optional
        The axes along which the grid wraps around. Default False (a scan). For a 2-D
        array, one bool for y and x, or two (y, x), or three whose z is False.
    origin_zyx : float or 3 floats, optional
        Position of voxel (0, 0, 0). Default 0.
    pore_values : sequence of numbers, optional
        For an image: the values that are pore (every other value is solid). Needed for an
        integer image with more than two values.
    kind : "image" or "sdf", optional
        Read the array as an image or as an SDF whatever its type (as the command's
        ``--image`` and ``--sdf`` do); by default its type decides.

    Returns
    -------
    Volume

    Raises
    ------
    TypeError
        For data that is not bools, integers or floats, or bad `periodic_zyx`.
    ValueError
        For an array that is not 2-D or 3-D, is empty or has more than 2147483647 voxels
        (before anything is converted); a float array that holds only 0 and 1 (a binary
        image); an image with more than two values and no `pore_values`, or whose two
        values are both nonzero; bad `pore_values`, `spacing_zyx` or `origin_zyx`.
    """
    array = np.asarray(image_or_sdf)
    if array.dtype.kind not in "biuf":
        raise TypeError(f"the image or SDF must hold bools, integers or floats, "
                        f"got {array.dtype}")
    if array.ndim not in (2, 3):
        raise ValueError(f"the image or SDF must be 3-D (Nz, Ny, Nx) or 2-D (Ny, Nx), "
                         f"got shape {array.shape}")
    voxels = math.prod(array.shape)
    if voxels == 0:
        raise ValueError(f"the image or SDF is empty, shape {array.shape}")
    if voxels > MAX_VOXELS:
        raise ValueError(f"the image or SDF has {voxels} voxels, more than {MAX_VOXELS}: "
                         "the kernels index voxels with 32-bit integers")
    flat = array.ndim == 2
    flags = _flat_flags(periodic_zyx) if flat else periodic_flags(periodic_zyx)
    spacing = _triple(spacing_zyx, "spacing_zyx", positive=True)
    origin = _triple(origin_zyx, "origin_zyx", positive=False)
    values = array[np.newaxis] if flat else array

    if kind is None:
        kind = "sdf" if array.dtype.kind == "f" else "image"
    if kind not in ("image", "sdf"):
        raise ValueError(f"kind must be 'image' or 'sdf', not {kind!r}")
    pores: tuple[float, ...] | None = None
    if kind == "sdf":
        if pore_values is not None:
            raise ValueError("pore_values says which values of an image are pore; an SDF "
                             "has its pore space where it is positive")
        if array.dtype.kind == "f" and _only_zero_and_one(values):
            raise ValueError(
                "the float array holds only 0 and 1: that is a binary image, not a "
                "signed-distance field; give it as bools or integers (array.astype(bool)) "
                "so that it goes through the distance transform (--image on the command "
                "line)")
    elif pore_values is not None:
        pores = _pore_values(pore_values, array.dtype)
    elif array.dtype.kind != "b":
        _check_two_values(_three_values(values))
    return Volume(values, kind, spacing, origin, flags, flat, pores)


def _check_two_values(found: list[Any]) -> None:
    """Refuse an image whose values (its distinct values, ascending, at most three of
    them; None for a third value not known) do not say which voxels are pore without
    `pore_values`."""
    if len(found) > 2:
        raise ValueError(
            f"the image holds more than two values "
            f"({_describe([v for v in found if v is not None])}, ...): say "
            "which are pore with pore_values=[...] (--pore-values on the command line)")
    if len(found) == 2 and found[0] != 0 and found[1] != 0:
        raise ValueError(
            f"the image holds the values {_describe(found)}, both nonzero, so all of it "
            "would be pore: say which are pore with pore_values=[...] (--pore-values "
            "on the command line)")


def is_chunked(array: object) -> bool:
    """Whether `array` is a Dask array or a Zarr array, which porenet processes chunk by
    chunk (:mod:`porenet.chunked`) instead of in memory."""
    module = type(array).__module__
    return module.startswith("dask.array") or module.startswith("zarr")


def as_chunked_volume(image_or_sdf: Any, spacing_zyx: ArrayLike = 1.0,
                      periodic_zyx: bool | Sequence[bool] = False, *,
                      origin_zyx: ArrayLike = 0.0, pore_values: ArrayLike | None = None,
                      kind: Literal["image", "sdf"] | None = None,
                      chunks: Any = None) -> Volume:
    """:func:`as_volume` for a Dask or Zarr array: the same rules, with `values` a Dask
    array (rechunked to `chunks` when given) that nothing here computes in full; an image
    with `pore_values` becomes the bool array of its pore voxels.

    An image's values are checked as :func:`as_volume` checks them, in passes over the
    chunks (minimum and maximum, then whether a third value lies between them). The check
    that a float array is not a binary image stored as floats is left out: it would read
    the whole SDF once more. Only 3-D arrays are taken, and the 2^31 voxel limit of
    in-memory calls does not apply.
    """
    from .chunked import as_dask

    x = as_dask(image_or_sdf, chunks)
    dtype = np.dtype(x.dtype)
    if dtype.kind not in "biuf":
        raise TypeError(f"the image or SDF must hold bools, integers or floats, got {dtype}")
    if x.ndim != 3:
        raise ValueError(f"a chunked image or SDF must be 3-D (Nz, Ny, Nx), got shape "
                         f"{x.shape}; give a 2-D image as a NumPy array")
    if math.prod(x.shape) == 0:
        raise ValueError(f"the image or SDF is empty, shape {x.shape}")
    flags = periodic_flags(periodic_zyx)
    spacing = _triple(spacing_zyx, "spacing_zyx", positive=True)
    origin = _triple(origin_zyx, "origin_zyx", positive=False)
    if kind is None:
        kind = "sdf" if dtype.kind == "f" else "image"
    if kind not in ("image", "sdf"):
        raise ValueError(f"kind must be 'image' or 'sdf', not {kind!r}")
    if kind == "sdf":
        if pore_values is not None:
            raise ValueError("pore_values says which values of an image are pore; an SDF "
                             "has its pore space where it is positive")
        x = x.astype(np.float32)
    elif pore_values is not None:
        # The pore voxels as a bool array: nonzero = pore from here on.
        x = x.map_blocks(np.isin, np.asarray(_pore_values(pore_values, dtype)), dtype=bool)
    elif dtype.kind != "b":
        import dask

        compute: Any = getattr(dask, "compute")  # untyped; both reductions in one pass
        low, high = (v.item() for v in compute(x.min(), x.max()))
        found = sorted({low, high})
        if low != high and bool(((x != low) & (x != high)).any().compute()):
            found.append(None)  # a third value, between the two
        _check_two_values(found)
    return Volume(x, kind, spacing, origin, flags)


def sdf_from_image(image: Any, spacing_zyx: ArrayLike = 1.0, *,
                   periodic_zyx: bool | Sequence[bool] = False,
                   pore_values: ArrayLike | None = None,
                   progress: ProgressArg = False, out: Any = None,
                   chunks: Any = None) -> Any:
    """Signed-distance field of a binary or labelled image, by an exact Euclidean distance
    transform.

    ``_pnm.sdf_from_image`` with porenet's conventions: no axis periodic unless told, one
    number for the voxel size, 2-D images, and labelled images through `pore_values`. In
    a pore voxel the value is the distance from its centre to the nearest solid voxel
    centre minus h/2; in a solid voxel, minus (the distance to the nearest pore voxel
    centre minus h/2); h is the smallest voxel size. The zero level thus lies midway
    between pore and solid voxel centres.

    Parameters
    ----------
    image : array_like of bools or integers, (Nz, Ny, Nx) or (Ny, Nx); or a Dask or Zarr array
        Nonzero voxels are pore (or those whose value is in `pore_values`), the others
        solid. Read in place where no `pore_values` are given. A Dask or Zarr array (3-D)
        is transformed chunk by chunk, in passes over blocks of whole lines along one axis
        at a time (:mod:`porenet.chunked`); the field is bit for bit the one of a NumPy
        array with the same values.
    spacing_zyx : float or 3 floats, optional
        Voxel size: one number for all three axes, or (z, y, x). Default 1.
    periodic_zyx : bool or 3 bools, optional
        The axes along which the image wraps around, where distances take the nearest
        periodic image. Default False: a scan. For a 2-D image, one bool for y and x or
        two (y, x).
    pore_values : sequence of ints, optional
        The values that are pore; needed for an image with more than two values.
    progress : bool, str or callable, optional
        Show the stage as it runs (see :mod:`porenet.progress`); a chunked image with `out`
        reports the fraction of its chunk tasks done. Default False.
    out : Zarr array, or a path or store for a new one, optional
        Only for a chunked image: where the field goes (float32, chunked as the image). The
        passes then go through temporary Zarr stores, so that no process holds more than a
        few blocks of whole lines.
    chunks : tuple of ints, optional
        Only for a chunked image: the chunk shape to work in, instead of the image's.

    Returns
    -------
    ndarray, Dask array or Zarr array of float32, the image's shape
        For a chunked image `out`, or without `out` a Dask array computed when asked for.

    Raises
    ------
    TypeError
        For a float image (an SDF needs no transform) or data that is not numbers.
    ValueError
        As for :func:`porenet.extract_network`; for an image without pore or solid voxels.

    Examples
    --------
    >>> import numpy as np, porenet
    >>> image = np.zeros(8, dtype=bool)
    >>> image[2:6] = True
    >>> porenet.sdf_from_image(image[np.newaxis]).ravel().tolist()
    [-1.5, -0.5, 0.5, 1.5, 1.5, 0.5, -0.5, -1.5]
    >>> import dask.array as da
    >>> lazy = porenet.sdf_from_image(da.from_array(image[np.newaxis, np.newaxis], chunks=3))
    >>> lazy.compute().ravel().tolist()
    [-1.5, -0.5, 0.5, 1.5, 1.5, 0.5, -0.5, -1.5]
    """
    if is_chunked(image):
        if np.dtype(image.dtype).kind in "fc" and pore_values is None:
            raise TypeError(f"sdf_from_image takes a binary or labelled image of bools or "
                            f"integers, got {image.dtype}; a float array is taken as an SDF "
                            "already and needs no transform")
        from . import chunked

        grid = as_chunked_volume(image, spacing_zyx, periodic_zyx, pore_values=pore_values,
                                 kind="image", chunks=chunks)
        with reporting(progress) as report:
            report.start("distance transform")
            field = chunked.sdf_from_image(grid.values, list(grid.spacing_zyx),
                                           grid.periodic_zyx, out=out, report=report)
            report.done()
        return field
    only_for_chunked(out=out, chunks=chunks)
    array = np.asarray(image)
    if array.dtype.kind in "fc" and pore_values is None:
        raise TypeError(f"sdf_from_image takes a binary or labelled image of bools or "
                        f"integers, got {array.dtype}; a float array is taken as an SDF "
                        "already and needs no transform")
    volume = as_volume(array, spacing_zyx, periodic_zyx, pore_values=pore_values,
                       kind="image")
    with reporting(progress) as report:
        report.start("distance transform")
        sdf = volume.sdf()
        report.done()
    return sdf[0] if volume.flat else sdf


def only_for_chunked(**given: Any) -> None:
    """Refuse keywords that only a Dask or Zarr input takes, for an in-memory one."""
    named = [f"{name}=" for name, value in given.items() if value is not None]
    if named:
        raise ValueError(f"{' and '.join(named)} {'is' if len(named) == 1 else 'are'} for "
                         "Dask and Zarr arrays; a NumPy array is processed in memory and its "
                         "result returned")
