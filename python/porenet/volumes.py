"""Distance fields and segmentations of whole volumes: NumPy arrays in memory, Dask and
Zarr arrays chunk by chunk (porenet.chunked), with the same results bit for bit."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
from numpy.typing import ArrayLike

import _pnm

from .network import periodic_flags

__all__ = ["sdf_from_image", "segment"]


def sdf_from_image(image: Any, spacing_zyx: ArrayLike = (1.0, 1.0, 1.0), *,
                   periodic_zyx: bool | Sequence[bool] = True, out: Any = None,
                   chunks: Any = None) -> Any:
    """Signed-distance field of a binary image by an exact Euclidean distance transform.

    In a pore voxel (nonzero) the value is the distance from its centre to the nearest solid
    voxel centre minus h/2; in a solid voxel, minus (the distance to the nearest pore voxel
    centre minus h/2); h is the smallest cell size. See ``_pnm.sdf_from_image``.

    Parameters
    ----------
    image : array_like, Dask array or Zarr array of int or bool, shape (Nz, Ny, Nx)
        Nonzero is pore. A Dask or Zarr array is transformed chunk by chunk, in passes over
        blocks of whole lines along one axis at a time; the result is bit for bit the one
        of a NumPy array with the same values.
    spacing_zyx : array_like of 3 floats, optional
        Cell size (z, y, x). Default 1.
    periodic_zyx : bool or sequence of 3 bools, optional
        Which axes wrap around. Default True.
    out : Zarr array, or a path or store for a new one, optional
        Only for a chunked image: where the field goes (float32, chunked as the image). The
        passes then go through temporary Zarr stores, so that no process holds more than a
        few blocks.
    chunks : tuple of ints, optional
        Only for a chunked image: the chunk shape to work in, instead of the image's.

    Returns
    -------
    ndarray, Dask array or Zarr array of float32, shape (Nz, Ny, Nx)
        For a NumPy image the field; for a chunked one `out`, or without `out` a Dask array
        computed when asked for.

    Examples
    --------
    >>> import numpy as np, dask.array as da, porenet
    >>> image = np.zeros((1, 1, 8), dtype=bool)
    >>> image[..., 2:6] = True
    >>> porenet.sdf_from_image(image, periodic_zyx=False).ravel().tolist()
    [-1.5, -0.5, 0.5, 1.5, 1.5, 0.5, -0.5, -1.5]
    >>> lazy = porenet.sdf_from_image(da.from_array(image, chunks=3), periodic_zyx=False)
    >>> lazy.compute().ravel().tolist()
    [-1.5, -0.5, 0.5, 1.5, 1.5, 0.5, -0.5, -1.5]
    """
    from . import chunked

    if chunked.is_chunked(image):
        return chunked.sdf_from_image(image, _triple(spacing_zyx), periodic_flags(periodic_zyx),
                                      out=out, chunks=chunks)
    _in_memory_only(out, chunks)
    return _pnm.sdf_from_image(image, _sequence(spacing_zyx), periodic_zyx=periodic_zyx)


def segment(sdf: Any, spacing_zyx: ArrayLike = (1.0, 1.0, 1.0), *,
            periodic_zyx: bool | Sequence[bool] = True, out: Any = None,
            chunks: Any = None) -> Any:
    """Watershed labels of an SDF: pore basins 1, 2, ... and solid grains -1, -2, ....

    Every pore voxel climbs the SDF by steepest ascent to a peak and takes its basin's id;
    every solid voxel takes its grain's (0 where no grain reached); ids follow each basin's
    and grain's first voxel in flat order. The labels are ``_pnm.segment_volume``'s.

    Parameters
    ----------
    sdf : array_like, Dask array or Zarr array of float, shape (Nz, Ny, Nx)
        Signed distance, positive in the pore space. A Dask or Zarr array is segmented chunk
        by chunk, with the same labels bit for bit as in memory.
    spacing_zyx : array_like of 3 floats, optional
        Cell size (z, y, x); it sets the deep-solid threshold of the grains. Default 1.
    periodic_zyx : bool or sequence of 3 bools, optional
        Which axes wrap around. Default True.
    out : Zarr array, or a path or store for a new one, optional
        Only for a chunked SDF: where the labels go (int32, chunked as the SDF).
    chunks : tuple of ints, optional
        Only for a chunked SDF: the chunk shape to work in.

    Returns
    -------
    ndarray, Dask array or Zarr array of int32, shape (Nz, Ny, Nx)
        For a NumPy SDF the labels; for a chunked one `out`, or without `out` a Dask array
        whose chunks are labelled when computed.

    Examples
    --------
    >>> import numpy as np, dask.array as da, porenet
    >>> sdf = np.tile(np.float32([1.5, 2.5, 3.0, 2.0, 1.0, -1.0, -2.0, -1.0, 1.0, 2.0,
    ...                           3.2, 2.0]), (3, 3, 1))
    >>> porenet.segment(sdf)[0, 0].tolist()
    [1, 1, 1, 1, 1, -1, -1, -1, 2, 2, 2, 2]
    >>> bool((porenet.segment(da.from_array(sdf, chunks=2)).compute()
    ...       == porenet.segment(sdf)).all())
    True
    """
    from . import chunked

    if chunked.is_chunked(sdf):
        return chunked.segment(sdf, _triple(spacing_zyx), periodic_flags(periodic_zyx),
                               out=out, chunks=chunks)
    _in_memory_only(out, chunks)
    return _pnm.segment_volume(np.asarray(sdf, dtype=np.float32), _sequence(spacing_zyx),
                               periodic_zyx=periodic_zyx)


def _triple(values: ArrayLike) -> list[float]:
    return [float(v) for v in np.asarray(values, dtype=np.float64).reshape(3)]


def _sequence(values: ArrayLike) -> Any:
    """A triple as _pnm takes it: a NumPy array as a list, anything else as given (so that
    _pnm's own checks and messages apply)."""
    return np.asarray(values).tolist() if isinstance(values, np.ndarray) else values


def _in_memory_only(out: Any, chunks: Any) -> None:
    if out is not None or chunks is not None:
        raise ValueError("out= and chunks= are for Dask and Zarr arrays; a NumPy array is "
                         "processed in memory and returned")
