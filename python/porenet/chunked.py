"""Chunked extraction on Dask: volumes processed chunk by chunk, bit for bit the in-memory result.

``sdf_from_image``, ``segment`` and ``extract_network`` hand a Dask or Zarr array to this
module. Every stage of the extraction is local or reduces over a small summary, so each
chunk is one task (a pure function of its block, its one-voxel halo and a few tables), and
the driver only joins what crosses the chunks' faces:

- **Distance transform.** Separable: the x pass runs on blocks of whole x lines, the z pass
  on blocks of whole z lines, the y pass (which writes the field) on blocks of whole y
  lines; the array is rechunked between the passes (through temporary Zarr stores when the
  result goes to a store of its own, ``out=``).
- **Blocks.** A chunk's block is the chunk and its halo with the grid coordinates along each
  axis sorted (``_pnm.chunk_walks``' frame): flat order in the block is flat order in the
  grid, so every tie the kernels break by flat index is broken as in memory, and a block
  whose halo wraps around a periodic axis wraps around too.
- **Walks** (pass 1, ``_pnm.chunk_walks``). Each chunk walks its pore voxels by steepest
  ascent until they reach a peak, leave the chunk (into the halo) or make 512 moves, and
  reports the walks of its border voxels. A walk that leaves continues from a border voxel of
  the next chunk, so the driver resolves every border voxel's walk by following these records
  from chunk to chunk (pointer jumping over arrays): the peak it reaches and the moves it
  takes. A walk cut at the move limit (512) is followed from chunk to chunk to the chunk
  where the cut falls, which walks on from there as the in-memory walk does.
- **Grain markers** (pass 1). Each chunk labels its deep-solid markers' 26-connected
  components by their smallest voxel and reports those on its border with the halo markers
  they touch; the driver joins components across faces (connected components of that small
  graph) and maps every chunk component to its grain's root, the smallest marker voxel.
- **Flood** (rounds of ``_pnm.chunk_segment`` with ``flood_only``). The flood gives every
  solid voxel the (distance, smallest root) of the nearest grains: a shortest-path fixed
  point, so each chunk floods from its own markers and from its halo's values as known,
  reports its border's values, and chunks whose halo changed run again until none does.
- **Basins** (a ``_pnm.chunk_segment`` pass on the settled flood). Every pore voxel's walk
  is resolved to its basin key, and every chunk reports, per basin and grain met, the first
  voxel in flat order (and the basin's voxel count and box faces).
- **Ids.** A basin's id is the rank of its first voxel among all basins' first voxels (a
  global minimum per key and a sort), and likewise for grains.
- **Labels and network** (a last ``_pnm.chunk_segment`` pass with the ids, on a wide block:
  the chunk with a halo of four voxels, which the geometry's SDF differences reach). Each
  chunk writes its labels and sums, per (pair of basins, periodic image), the faces across
  each axis, the fixed-point perimeter weights and wall-distance sections and the widest
  face (largest face-centre SDF, smallest face id among equals), and per basin the
  fixed-point surface weights and the voxels' integer offsets from the basin's peak;
  ``_pnm.chunk_network`` adds the sums and keeps the widest faces, all exact, and forms
  areas (and projected areas), section moments, centroids, perimeters and throat centres
  as the in-memory pass does; the size factors follow from them in the network assembly.

Global indices and keys are 64-bit; a chunk's block must stay under 2^31 voxels.

**Flow** (``extract_flow``), over the same passes and two more:

- ``check_flow`` first checks the fields chunk by chunk as ``_pnm.extract_network_flow``
  checks them (its errors, in its order) and gives the bounds that fix the units of the
  fixed-point flow sums, the same for every chunk, so that partial sums made chunk by chunk
  add up to the in-memory ones.
- **Flow labels.** Pass 1 walks the solid voxels as well; the labels pass gives each solid
  voxel the label of its walk's end (beyond the chunk: the halo walk's peak, a basin key, or
  a summit of the solid whose label its own chunk is asked for, ``_walk_end_labels``), sets
  apart the solid voxels whose six faces are all closed, and writes the flow labels to a
  temporary Zarr store. The solid voxels' walks cut at the move limit beyond their chunk
  are followed as the pore voxels' are (``_solid_cut_walks``), and take the label of the
  voxel where they stop. ``flow_labels`` gives the flow labels alone.
- **Patches** (``_pnm.chunk_flow`` on the wide block of the flow labels, the SDF and the
  fields, ``flow_blocks``: a velocity or openness holds one face more along its own axis,
  unless the block wraps around it). A face belongs to the chunk of its cell; each chunk
  unites its interface faces with their near faces of the same kind and pair, in its block,
  so every near pair is united in the chunk of one of its faces. The components (nodes)
  report the faces another chunk can meet, and ``_throat_slots`` joins the nodes of all
  chunks that share a face (connected components), roots each patch at its smallest face,
  lowers each film patch to the smallest core root it reaches and numbers the throats by
  pair and root, as the in-memory pass does. The nodes' and basins' fixed-point sums are
  added per throat and basin by ``_pnm.chunk_flow_network``, which forms the flows, areas,
  residuals, box-face flows, images and pressure drops; ``pore_pressures`` gathers the eight
  cells of p each pore reads from their chunks.
"""

from __future__ import annotations

import os
import shutil
import tempfile
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any, cast

import numpy as np
from numpy.typing import NDArray

import _pnm

try:
    from scipy.sparse import csr_matrix  # type: ignore[import-untyped, unused-ignore]
    from scipy.sparse.csgraph import (  # type: ignore[import-untyped, unused-ignore]
        connected_components)
except ImportError:  # pragma: no cover - installed with the chunks extra
    csr_matrix = connected_components = None

MAX_MOVES = 512
# Moves counted past the limit mean "more than the limit" (the kernels' saturation).
MOVES_CAP = 1 << 20
CUT_KEY_STRIDE = 1024


def _dask_modules() -> tuple[Any, Any]:
    try:
        import dask
        import dask.array as da
    except ImportError as error:  # pragma: no cover - the extra is installed with the tests
        raise ImportError("chunked arrays need dask, distributed, zarr and scipy: "
                          "pip install 'porenet[chunks]'") from error
    if connected_components is None:  # pragma: no cover
        raise ImportError("chunked arrays need scipy: pip install 'porenet[chunks]'")
    return dask, da


def as_dask(array: Any, chunks: Any = None) -> Any:
    """A Dask array over a Dask or Zarr array, or over a NumPy array (a memory map, read a
    chunk at a time), rechunked to `chunks` when given."""
    _, da = _dask_modules()
    if type(array).__module__.startswith("zarr"):
        return da.from_zarr(array, chunks=chunks if chunks is not None else array.chunks)
    if isinstance(array, np.ndarray):
        # name=False: a fresh name rather than one hashed from every value of the array.
        return da.from_array(array, chunks=chunks if chunks is not None else "auto",
                             name=False)
    return array.rechunk(chunks) if chunks is not None else array


def _zarr_target(out: Any, shape: tuple[int, ...], chunks: tuple[int, ...], dtype: Any) -> Any:
    """`out` as a Zarr array of the given shape and dtype: a path or store is created (with
    the given chunks), an array is checked."""
    import zarr

    if isinstance(out, (str, os.PathLike)) or not hasattr(out, "shape"):
        return zarr.create_array(store=out, shape=shape, chunks=chunks, dtype=dtype,
                                 overwrite=True)
    if tuple(out.shape) != tuple(shape):
        raise ValueError(f"out has shape {tuple(out.shape)}, expected {tuple(shape)}")
    if np.dtype(out.dtype) != np.dtype(dtype):
        raise ValueError(f"out has dtype {out.dtype}, expected {np.dtype(dtype)}")
    return out


def _region_target(out: Any, writes: Any, dtype: Any) -> Any:
    """`out` (as _zarr_target) for the tasks of Dask chunks `writes`, which write their
    regions into it at once: no Zarr chunk may span two of them, since two tasks writing
    parts of one Zarr chunk would each rewrite the whole chunk and one part would be lost.
    A new array is chunked so (write_chunks); a given one must be."""
    shape = tuple(int(sum(sizes)) for sizes in writes)
    target = _zarr_target(out, shape, write_chunks(writes), dtype)
    for axis, (sizes, size) in enumerate(zip(writes, target.chunks)):
        starts = np.cumsum((0,) + tuple(sizes))[:-1]
        if (starts % int(size)).any():
            raise ValueError(
                f"out's chunks ({tuple(target.chunks)}) must not span two of the input's "
                f"chunks: along axis {axis} the input's chunks start at "
                f"{starts.tolist()}; give out chunks that divide them, or a path")
    return target


def write_chunks(chunks: Any) -> tuple[int, ...]:
    """Zarr chunks for an array that the tasks of Dask chunks `chunks` write region by
    region: per axis, the largest size that divides where every Dask chunk starts (the
    Dask chunk size itself when they are regular but for the last)."""
    return tuple(int(np.gcd.reduce(np.asarray(sizes[:-1], np.int64))) if len(sizes) > 1
                 else int(sizes[0]) for sizes in chunks)


# --- the distance transform -----------------------------------------------------------


def _squared_dtype(shape: tuple[int, ...], spacing: list[float],
                   periodic: tuple[bool, bool, bool]) -> np.dtype:
    """The number type of the grid's squared distances (int32 or float64), as the block
    passes choose it."""
    probe = _pnm.chunk_distance_x(np.ones((1, 1, 1), np.uint8), list(shape), spacing,
                                  list(periodic))
    return probe.dtype


def sdf_from_image(x: Any, spacing: list[float], periodic: tuple[bool, bool, bool],
                   out: Any = None, report: Any = None) -> Any:
    """The chunked ``porenet.sdf_from_image`` of a checked 3-D Dask image (nonzero = pore):
    a Dask array, or `out` filled."""
    _, da = _dask_modules()
    shape = tuple(int(n) for n in x.shape)
    pores = int((x != 0).sum().compute())
    if pores == 0:
        raise ValueError("the image has no pore voxel (no nonzero value)")
    if pores == int(np.prod(shape, dtype=np.int64)):
        raise ValueError("the image has no solid voxel (no zero value)")

    flags = list(periodic)
    squared = _squared_dtype(shape, spacing, periodic)
    block = tuple(int(c[0]) for c in x.chunks)
    args = (list(shape), spacing, flags)

    def x_pass(b: NDArray[Any]) -> NDArray[Any]:
        return _pnm.chunk_distance_x(np.ascontiguousarray(b), *args)

    def z_pass(b: NDArray[Any]) -> NDArray[Any]:
        return _pnm.chunk_distance_z(np.ascontiguousarray(b), *args)

    def y_pass(b: NDArray[Any]) -> NDArray[Any]:
        return _pnm.chunk_distance_y(np.ascontiguousarray(b), *args)

    along_x = x.rechunk({0: block[0], 1: block[1], 2: -1})
    first = along_x.map_blocks(x_pass, dtype=squared)
    if out is None:
        second = first.rechunk({0: -1, 1: block[1], 2: block[2]}).map_blocks(z_pass, dtype=squared)
        field = second.rechunk({0: block[0], 1: -1, 2: block[2]}).map_blocks(y_pass,
                                                                            dtype=np.float32)
        return field.rechunk(x.chunks)

    # To a store: the rechunks between the passes go through temporary Zarr stores, so no
    # process holds more than a few blocks of whole lines.
    import zarr

    target = _zarr_target(out, shape, block, np.float32)
    folder = tempfile.mkdtemp(prefix="porenet-sdf-")
    try:
        # Uncompressed: squared distances compress poorly and are read back once.
        stage1 = zarr.create_array(store=os.path.join(folder, "x.zarr"), shape=shape,
                                   chunks=block, dtype=squared, compressors=None)
        _store(first, stage1, report, 0.0, 1 / 3)
        stage2 = zarr.create_array(store=os.path.join(folder, "z.zarr"), shape=shape,
                                   chunks=block, dtype=squared, compressors=None)
        along_z = da.from_zarr(stage1, chunks=(shape[0], block[1], block[2]))
        _store(along_z.map_blocks(z_pass, dtype=squared), stage2, report, 1 / 3, 2 / 3)
        along_y = da.from_zarr(stage2, chunks=(block[0], shape[1], block[2]))
        field = along_y.map_blocks(y_pass, dtype=np.float32)
        target_chunks = tuple(int(c) for c in target.chunks)
        if block[0] % target_chunks[0] or block[2] % target_chunks[2]:
            field = field.rechunk(target_chunks)
        _store(field, target, report, 2 / 3, 1.0)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return target


# --- chunks and their blocks ------------------------------------------------------------


@dataclass
class _Axis:
    """One axis of one chunk's block: grid coordinates in block order, the inner range, and
    the positions of the block's coordinates in Dask's overlapped block."""
    coords: NDArray[np.int64]
    lo: int
    hi: int
    wraps: bool
    take: NDArray[np.intp]


def _axis(start: int, stop: int, n: int, periodic: bool) -> _Axis:
    low = start > 0 or periodic
    high = stop < n or periodic
    dask_order = np.arange(start - (1 if low else 0), stop + (1 if high else 0)) % n
    coords, take = np.unique(dask_order, return_index=True)
    contiguous = coords[-1] - coords[0] + 1 == len(coords)
    wraps = periodic and (len(coords) == n or not contiguous)
    lo = int(np.searchsorted(coords, start))
    return _Axis(coords.astype(np.int64), lo, lo + (stop - start), bool(wraps), take)


# The geometry's SDF differences reach this many voxels beyond a chunk (the kernels'
# SlopeReach + 1).
GEOMETRY_HALO = 4


def _wide_coords(start: int, stop: int, n: int, periodic: bool) -> NDArray[np.int64]:
    """The grid coordinates of a chunk's wide block along one axis, ascending: the chunk and
    GEOMETRY_HALO voxels either side, wrapped on a periodic axis, clipped on another."""
    if periodic:
        return np.unique(np.arange(start - GEOMETRY_HALO, stop + GEOMETRY_HALO) % n)
    return np.arange(max(0, start - GEOMETRY_HALO), min(n, stop + GEOMETRY_HALO))


@dataclass
class _Chunk:
    index: tuple[int, int, int]
    start: tuple[int, int, int]
    stop: tuple[int, int, int]
    axes: tuple[_Axis, _Axis, _Axis]
    shape: tuple[int, int, int]
    periodic: tuple[bool, bool, bool]

    def frame(self) -> tuple[Any, ...]:
        z, y, x = self.axes
        return (z.coords, y.coords, x.coords, [z.lo, z.hi, y.lo, y.hi, x.lo, x.hi],
                [z.wraps, y.wraps, x.wraps], list(self.shape), list(self.periodic))

    def wide_coords(self) -> list[NDArray[np.int64]]:
        return [_wide_coords(self.start[a], self.stop[a], self.shape[a], self.periodic[a])
                for a in range(3)]

    def wide_frame(self) -> tuple[Any, ...]:
        """The frame of the wide block (see wide_coords), in the form of frame()'s."""
        coords = self.wide_coords()
        bounds: list[int] = []
        wraps = []
        for a, c in enumerate(coords):
            lo = int(np.searchsorted(c, self.start[a]))
            bounds += [lo, lo + self.stop[a] - self.start[a]]
            contiguous = int(c[-1] - c[0]) + 1 == len(c)
            wraps.append(bool(self.periodic[a] and (len(c) == self.shape[a] or not contiguous)))
        return (coords[0], coords[1], coords[2], bounds, wraps, list(self.shape),
                list(self.periodic))

    def halo(self) -> NDArray[np.int64]:
        """Grid flat indices of the halo voxels, in the block's flat order."""
        z, y, x = self.axes
        ny, nx = self.shape[1], self.shape[2]
        plane = (y.coords[:, None] * nx + x.coords[None, :])
        ring = np.ones(plane.shape, bool)
        ring[y.lo:y.hi, x.lo:x.hi] = False
        ring_plane = plane[ring]
        full_plane = plane.ravel()
        parts = [z.coords[k] * (ny * nx) + (ring_plane if z.lo <= k < z.hi else full_plane)
                 for k in range(len(z.coords))]
        return np.concatenate(parts) if parts else np.zeros(0, np.int64)

    def block(self, overlapped: NDArray[np.float32]) -> NDArray[np.float32]:
        z, y, x = self.axes
        return np.ascontiguousarray(overlapped[np.ix_(z.take, y.take, x.take)], dtype=np.float32)


def _gathered_block(x: Any, coords: Sequence[NDArray[np.int64]]) -> Any:
    """x at the grid coordinates `coords` (z, y, x, each ascending) as a Dask array of one
    chunk: a slice along an axis whose coordinates are contiguous, a gather otherwise."""
    block = x
    for a, c in enumerate(coords):
        index: Any = slice(int(c[0]), int(c[-1]) + 1) if int(c[-1] - c[0]) + 1 == len(c) else c
        block = block[(slice(None),) * a + (index,)]
    return block.rechunk(-1)


class _Grid:
    """The chunks of a Dask array and their overlapped blocks."""

    def __init__(self, x: Any, periodic: tuple[bool, bool, bool]):
        _, da = _dask_modules()
        self.x = x
        self.shape = tuple(int(n) for n in x.shape)
        self.periodic = periodic
        boundary = {a: ("periodic" if periodic[a] else "none") for a in range(3)}
        self.overlapped = da.overlap.overlap(x, depth={0: 1, 1: 1, 2: 1}, boundary=boundary)
        self.delayed = self.overlapped.to_delayed()
        bounds = [np.concatenate([[0], np.cumsum(c)]).astype(int) for c in x.chunks]
        self.bounds = bounds
        self.numbers: dict[tuple[int, int, int], int] = {}
        self.chunks: list[_Chunk] = []
        for index in np.ndindex(*[len(c) for c in x.chunks]):
            place = cast(tuple[int, int, int], tuple(int(i) for i in index))
            start = cast(tuple[int, int, int],
                         tuple(int(bounds[a][index[a]]) for a in range(3)))
            stop = cast(tuple[int, int, int],
                        tuple(int(bounds[a][index[a] + 1]) for a in range(3)))
            axes = cast(tuple[_Axis, _Axis, _Axis],
                        tuple(_axis(start[a], stop[a], self.shape[a], periodic[a])
                              for a in range(3)))
            self.numbers[place] = len(self.chunks)
            self.chunks.append(_Chunk(place, start, stop, axes,
                                      cast(tuple[int, int, int], self.shape), periodic))

    def wide_block(self, chunk: _Chunk) -> Any:
        """The chunk's wide block as a Dask array of one chunk (its values are gathered from
        the neighbouring chunks when the task that takes it runs)."""
        return _gathered_block(self.x, chunk.wide_coords())

    def task(self, function: Any, chunk: _Chunk, *args: Any) -> Any:
        dask, _ = _dask_modules()
        return dask.delayed(function, pure=False)(self.delayed[chunk.index], chunk, *args)


@contextmanager
def _counting(report: Any, low: float, high: float) -> Iterator[None]:
    """Report the fraction of the tasks run under it (on the local schedulers; a distributed
    client runs them elsewhere and reports nothing), as a part `low` to `high` of the
    stage."""
    if report is None:
        yield
        return
    from dask.callbacks import Callback

    state = {"total": 1, "done": 0}

    def start_state(_dsk: Any, st: Any) -> None:
        state["total"] = max(1, len(st["ready"]) + len(st["waiting"]) + len(st["running"]))

    def posttask(*_: Any) -> None:
        state["done"] += 1
        report.fraction(low + (high - low) * min(1.0, state["done"] / state["total"]))

    with Callback(start_state=start_state,  # type: ignore[no-untyped-call, unused-ignore]
                  posttask=posttask):
        yield


def _compute(tasks: list[Any], report: Any = None, low: float = 0.0,
             high: float = 1.0) -> list[Any]:
    dask, _ = _dask_modules()
    if not tasks:
        return []
    with _counting(report, low, high):
        return list(dask.compute(*tasks))


def _store(source: Any, target: Any, report: Any, low: float, high: float) -> None:
    _, da = _dask_modules()
    with _counting(report, low, high):
        da.store(source, target, lock=False)


def _lookup(keys: NDArray[np.int64], query: NDArray[np.int64]) -> tuple[NDArray[np.intp],
                                                                         NDArray[np.bool_]]:
    """Positions of `query` in the sorted `keys`, and which are found."""
    if len(keys) == 0:
        return np.zeros(len(query), np.intp), np.zeros(len(query), bool)
    at = np.minimum(np.searchsorted(keys, query), len(keys) - 1)
    return at, keys[at] == query


# --- pass 1: walks and markers ----------------------------------------------------------


def _walks_task(overlapped: NDArray[np.float32], chunk: _Chunk, spacing: list[float],
                solid_too: bool = False) -> dict[str, NDArray[Any]]:
    return _pnm.chunk_walks(chunk.block(overlapped), chunk.frame(), spacing, solid_too)


@dataclass
class _Walks:
    """Every border voxel's walk, sorted by voxel: its step in its own chunk (where it ends
    there, after how many moves, and how: 0 at a peak, 1 leaving, 2 cut), and resolved across
    chunks: the peak it reaches, after how many moves (saturated), and where it ends within
    the move limit (`end`, the peak unless the walk is cut). `solid` marks the walks of solid
    voxels (the flow labels'), whose cuts _solid_cut_walks resolves apart from the pore
    walks'."""
    voxel: NDArray[np.int64]
    step_end: NDArray[np.int64]
    step_moves: NDArray[np.int64]
    step_kind: NDArray[np.int8]
    peak: NDArray[np.int64]
    moves: NDArray[np.int64]
    end: NDArray[np.int64]
    solid: NDArray[np.bool_]


def _gathered(results: list[dict[str, NDArray[Any]]], *keys: str) -> list[NDArray[Any]]:
    """The arrays `keys` of every chunk's result, each joined over the chunks."""
    return [np.concatenate([r[key] for r in results]) for key in keys]


def _resolve_walks(records: list[dict[str, NDArray[Any]]]) -> _Walks:
    voxel, end, moves, kind, solid = _gathered(records, "voxel", "end", "moves", "kind",
                                               "solid")
    order = np.argsort(voxel, kind="stable")
    voxel, end, moves = (a[order].astype(np.int64) for a in (voxel, end, moves))
    kind, solid = kind[order].astype(np.int8), solid[order] != 0

    steps = (end.copy(), moves.copy(), kind.copy())
    peak = np.where(kind == 0, end, -1)
    total = np.where(kind == 2, MOVES_CAP, moves)
    follow = np.full(len(voxel), -1, np.int64)
    leaves = kind == 1
    at, found = _lookup(voxel, end[leaves])
    if not found.all():
        raise RuntimeError("chunk walks: a walk leaves into a voxel without a record")
    follow[leaves] = at
    # Pointer jumping: each step doubles the records a pending walk has passed.
    while (pending := follow >= 0).any():
        nxt = follow[pending]
        total[pending] = np.minimum(total[pending] + total[nxt], MOVES_CAP)
        peak[pending] = peak[nxt]
        follow[pending] = follow[nxt]
    return _Walks(voxel, *steps, peak, total, peak.copy(), solid)


@dataclass
class _Roots:
    """Chunk component roots that are not their grain's root, and their grain's root."""
    source: NDArray[np.int64]
    target: NDArray[np.int64]


def _join_markers(records: list[dict[str, NDArray[Any]]]) -> _Roots:
    marker, marker_root, link_root, link_voxel = (a.astype(np.int64) for a in _gathered(
        records, "marker", "marker_root", "link_root", "link_voxel"))
    if len(link_root) == 0:
        return _Roots(np.zeros(0, np.int64), np.zeros(0, np.int64))
    order = np.argsort(marker)
    marker, marker_root = marker[order], marker_root[order]
    at, found = _lookup(marker, link_voxel)
    if not found.all():
        raise RuntimeError("chunk markers: a halo marker has no component")
    nodes, inverse = np.unique(np.concatenate([link_root, marker_root[at]]), return_inverse=True)
    u, v = inverse[:len(link_root)], inverse[len(link_root):]
    graph = csr_matrix((np.ones(len(u), bool), (u, v)), shape=(len(nodes), len(nodes)))
    _, component = connected_components(graph, directed=False)
    # Nodes are sorted by voxel: a component's first node is its smallest root.
    first = np.full(component.max() + 1, len(nodes))
    np.minimum.at(first, component, np.arange(len(nodes)))
    label = first[component]
    moved = label != np.arange(len(nodes))
    return _Roots(nodes[moved], nodes[label[moved]])


# --- flow fields -------------------------------------------------------------------------

# The NumPy axis (z 0, y 1, x 2) across which each face field's faces lie; the pressure lies
# at the cells.
FACE_AXIS = {"u": 2, "v": 1, "w": 0, "ox": 2, "oy": 1, "oz": 0}
FLOW_FIELDS = ("u", "v", "w", "p", "ox", "oy", "oz")


def _field_summary(values: NDArray[Any], openness: NDArray[Any] | None
                   ) -> tuple[int, int, int, float]:
    def flat(a: NDArray[Any]) -> NDArray[np.float64]:
        return np.ascontiguousarray(a, dtype=np.float64).reshape(-1)

    return _pnm.flow_field_summary(flat(values), None if openness is None else flat(openness))


def check_flow(flow: dict[str, Any], shape: tuple[int, int, int],
               periodic: tuple[bool, bool, bool], spacing: list[float]) -> list[float]:
    """The pre-pass of a chunked flow extraction, before any other work: the flow fields
    (NumPy, Dask or Zarr arrays) checked as ``_pnm.extract_network_flow`` checks them, with
    its errors in its order: its argument checks on the arrays' shapes, then one summary
    per chunk of each field (values NaN or infinite, openness NaN, infinite or outside
    [0, 1], the largest |velocity * openness|), merged. Returns the largest |velocity *
    openness| along z, y and x: the bounds that set the units of the flow sums, the same
    numbers the in-memory call takes, so that sums made chunk by chunk add up to its own."""
    def shape_of(key: str) -> list[int]:
        return [int(n) for n in np.shape(flow[key])]

    def open_shape(key: str) -> list[int] | None:
        return None if flow.get(key) is None else shape_of(key)

    grad = [float(g) for g in flow.get("grad_p_zyx", (0.0, 0.0, 0.0))]
    _pnm.check_flow_arguments(list(shape), list(periodic), shape_of("u"), shape_of("v"),
                              shape_of("w"), shape_of("p"), open_shape("ox"), open_shape("oy"),
                              open_shape("oz"), grad)
    dask, _ = _dask_modules()
    tasks: dict[str, list[Any]] = {}
    for key, open_key in (("u", "ox"), ("v", "oy"), ("w", "oz"), ("p", None)):
        values = as_dask(flow[key])
        blocks = values.to_delayed().ravel()
        openness = None if open_key is None else flow.get(open_key)
        if openness is None:
            tasks[key] = [dask.delayed(_field_summary)(b, None) for b in blocks]
        else:
            open_blocks = as_dask(openness).rechunk(values.chunks).to_delayed().ravel()
            tasks[key] = [dask.delayed(_field_summary)(b, o)
                          for b, o in zip(blocks, open_blocks)]
    done = iter(_compute([t for key in "uvwp" for t in tasks[key]]))
    u, v, w, p = ([next(done) for _ in tasks[key]] for key in "uvwp")
    return _pnm.check_flow_summaries(u, v, w, p, spacing)


def flow_coords(chunk: _Chunk, key: str) -> list[NDArray[np.int64]]:
    """The coordinates (z, y, x) of the values of flow field `key` that the chunk's wide
    block needs, laid out as the block's own field: the block's cells along every axis, and
    along the axis of a velocity's or openness' faces the +face of the block's last cell as
    well, unless the block wraps around along it (its last cell's +face is then its first
    cell's -face). Along a non-periodic axis that face is face N of the grid's N+1 where the
    block reaches the box's end."""
    coords = chunk.wide_coords()
    axis = FACE_AXIS.get(key)
    if axis is None or chunk.wide_frame()[4][axis]:
        return coords
    after = int(coords[axis][-1]) + 1
    if chunk.periodic[axis]:
        after %= chunk.shape[axis]
    coords[axis] = np.append(coords[axis], after).astype(np.int64)
    return coords


def flow_blocks(flow: dict[str, Any], chunk: _Chunk) -> dict[str, Any]:
    """The chunk's wide blocks of the flow fields (flow_coords), each a Dask array of one
    chunk gathered when the task that takes it runs."""
    return {key: _gathered_block(as_dask(flow[key]), flow_coords(chunk, key))
            for key in FLOW_FIELDS if flow.get(key) is not None}


def pore_pressures(p: Any, pores: list[Any], peaks: NDArray[np.int64],
                   periodic: tuple[bool, bool, bool], origin: list[float],
                   spacing: list[float]) -> NDArray[np.float64]:
    """Every pore's pressure, p (NumPy, Dask or Zarr) interpolated at its centre as
    ``_pnm.extract_network_flow`` interpolates it: the eight cells it reads are gathered
    from their chunks. peaks[k] is pore k's peak voxel (its basin's key)."""
    shape = [int(n) for n in np.shape(p)]
    cells = _pnm.pore_pressure_cells(pores, peaks, shape, list(periodic), origin, spacing)
    if len(cells) == 0:
        return np.zeros(0, np.float64)
    z, y, x = np.unravel_index(cells, shape)
    values = _compute([as_dask(p).vindex[z, y, x]])[0]
    return _pnm.pore_pressures(pores, peaks, np.ascontiguousarray(values, dtype=np.float64),
                               shape, list(periodic), origin, spacing)


# --- walks longer than the move limit ---------------------------------------------------


@dataclass
class _CutWalks:
    """Cut tables per chunk (by chunk number: halo rank * 1024 + moves made, and the ends),
    and the pores refined at cut ends found in other chunks than the walks'."""
    tables: dict[int, tuple[NDArray[np.int64], NDArray[np.int64]]]
    voxel: NDArray[np.int64]
    pores: NDArray[np.float32]


def _chunk_of(grid: _Grid, voxel: int) -> int:
    """The number of the chunk holding grid voxel `voxel`."""
    ny, nx = grid.shape[1], grid.shape[2]
    coords = (voxel // (ny * nx), voxel // nx % ny, voxel % nx)
    index = cast(tuple[int, int, int], tuple(int(np.searchsorted(b, c, side="right") - 1)
                                             for b, c in zip(grid.bounds, coords)))
    return grid.numbers[index]


def _positions_task(overlapped: NDArray[np.float32], chunk: _Chunk, origin: list[float],
                    spacing: list[float], start: NDArray[np.int64],
                    moves: NDArray[np.int32]) -> dict[str, NDArray[Any]]:
    return _pnm.chunk_walk_positions(chunk.block(overlapped), chunk.frame(), origin, spacing,
                                     start, moves)


def _cut_survey_task(overlapped: NDArray[np.float32], chunk: _Chunk, exits: NDArray[np.int64],
                     left: NDArray[np.int32], solid: bool = False) -> dict[str, NDArray[Any]]:
    return _pnm.chunk_cut_walks(chunk.block(overlapped), chunk.frame(), exits, left, solid)


def _cut_walks(grid: _Grid, records: list[dict[str, NDArray[Any]]], walks: _Walks,
               halos: list[NDArray[np.int64]], origin: list[float],
               spacing: list[float]) -> _CutWalks:
    """Resolves the walks that are cut at the move limit after crossing a chunk face: where
    the border voxels' own walks end (walks.end, updated here), and where the walks of each
    chunk that leave through a halo voxel end. A walk is followed from chunk to chunk through
    the records until the move where it is cut, which lies inside some chunk: that chunk
    walks there itself (_pnm.chunk_walk_positions)."""
    none = _CutWalks({}, np.zeros(0, np.int64), np.zeros(0, np.float32))
    # The (exit, moves made) pairs of each chunk whose walks are cut, found by the chunks
    # that have exits with too few moves left.
    survey = {}
    for k, r in enumerate(records):
        if not len(r["exit"]):
            continue
        at, found = _lookup(walks.voxel, r["exit"].astype(np.int64))
        left = np.where(found, walks.moves[at] if len(walks.voxel) else 0, 0)
        if (r["exit_moves"] + left > MAX_MOVES).any():
            order = np.argsort(r["exit"])
            survey[k] = (r["exit"][order].astype(np.int64),
                         np.minimum(left[order], MOVES_CAP).astype(np.int32))
    long_walks = np.flatnonzero((walks.moves > MAX_MOVES) & ~walks.solid)
    if not survey and not len(long_walks):
        return none
    surveyed = _compute([grid.task(_cut_survey_task, grid.chunks[k], *survey[k]) for k in survey])

    queries: list[tuple[int, int]] = [(int(walks.voxel[i]), MAX_MOVES) for i in long_walks]
    for result in surveyed:
        queries += [(int(e), MAX_MOVES - int(m)) for e, m in zip(result["exit"], result["made"])]
    answers, voxels, pores = _walk_positions(grid, walks, queries, origin, spacing)

    for walk in long_walks:
        walks.end[walk] = answers[(int(walks.voxel[walk]), MAX_MOVES)]
    tables = {}
    for k, result in zip(survey, surveyed):
        tables[k] = _cut_table(halos[k], result, answers)
    return _CutWalks(tables, np.concatenate(voxels), np.concatenate(pores))


def _cut_table(halo: NDArray[np.int64], survey: dict[str, NDArray[Any]],
               answers: dict[tuple[int, int], int]) -> tuple[NDArray[np.int64],
                                                            NDArray[np.int64]]:
    """A chunk's cut walks (survey: exit, moves made) by halo rank * 1024 + moves made,
    sorted, and where they stop."""
    order = np.argsort(halo)
    rank_of = dict(zip(halo[order].tolist(), order.tolist()))
    key = np.array([rank_of[int(e)] * CUT_KEY_STRIDE + int(m)
                    for e, m in zip(survey["exit"], survey["made"])], np.int64)
    end = np.array([answers[(int(e), MAX_MOVES - int(m))]
                    for e, m in zip(survey["exit"], survey["made"])], np.int64)
    order = np.argsort(key)
    return key[order], end[order]


def _walk_positions(grid: _Grid, walks: _Walks, queries: list[tuple[int, int]],
                    origin: list[float], spacing: list[float]
                    ) -> tuple[dict[tuple[int, int], int], list[NDArray[np.int64]],
                               list[NDArray[np.float32]]]:
    """Where the walk from each border voxel of `queries` (voxel, moves) is after that many
    moves, followed through the records to the chunk where it stops, which walks there
    itself; and the voxels found so in other chunks than the walks', with the pores refined
    there."""
    answers: dict[tuple[int, int], int] = {}
    asks: dict[int, list[tuple[int, int, tuple[int, int]]]] = {}
    for query in queries:
        voxel, budget = query
        i = int(np.searchsorted(walks.voxel, voxel))
        made = 0
        while True:
            step, kind = int(walks.step_moves[i]), int(walks.step_kind[i])
            if made < budget and made + step <= budget and kind != 1:
                answers[query] = int(walks.step_end[i])
            elif made < budget and made + step <= budget:
                made += step
                i = int(np.searchsorted(walks.voxel, walks.step_end[i]))
                continue
            else:
                # The cut falls inside this record's chunk (or on its start voxel, which the
                # chunk then refines as a pore, a basin's key voxel).
                start = int(walks.voxel[i])
                asks.setdefault(_chunk_of(grid, start), []).append((start, budget - made, query))
            break
    numbers = list(asks)
    found_at = _compute([grid.task(_positions_task, grid.chunks[k], origin, spacing,
                                   np.array([a[0] for a in asks[k]], np.int64),
                                   np.array([a[1] for a in asks[k]], np.int32))
                         for k in numbers])
    voxels, pores = [np.zeros(0, np.int64)], [np.zeros(0, np.float32)]
    for k, result in zip(numbers, found_at):
        for (_, _, query), voxel in zip(asks[k], result["voxel"]):
            answers[query] = int(voxel)
        voxels.append(result["voxel"].astype(np.int64))
        pores.append(result["pores"])
    return answers, voxels, pores


def _solid_cut_walks(grid: _Grid, records: list[dict[str, NDArray[Any]]], walks: _Walks,
                     halos: list[NDArray[np.int64]], origin: list[float],
                     spacing: list[float]) -> dict[int, tuple[NDArray[np.int64],
                                                              NDArray[np.int64]]]:
    """The solid voxels' walks (the flow labels') that leave their chunk and are cut at the
    move limit beyond it: per chunk, by halo rank * 1024 + moves made, where they stop."""
    survey = {}
    for k, r in enumerate(records):
        exits = r["solid_exit"].astype(np.int64)
        if not len(exits):
            continue
        at, found = _lookup(walks.voxel, exits)
        left = np.where(found, walks.moves[at] if len(walks.voxel) else 0, 0)
        if (r["solid_exit_moves"] + left > MAX_MOVES).any():
            order = np.argsort(exits)
            survey[k] = (exits[order], np.minimum(left[order], MOVES_CAP).astype(np.int32))
    if not survey:
        return {}
    surveyed = _compute([grid.task(_cut_survey_task, grid.chunks[k], *survey[k], True)
                         for k in survey])
    queries = [(int(e), MAX_MOVES - int(m)) for result in surveyed
               for e, m in zip(result["exit"], result["made"])]
    answers, _, _ = _walk_positions(grid, walks, queries, origin, spacing)
    return {k: _cut_table(halos[k], result, answers) for k, result in zip(survey, surveyed)}


# --- rounds of the flood and basins -----------------------------------------------------


@dataclass
class _HaloWalks:
    """A chunk's halo voxels' walks (as _Walks, per halo rank), and the ends of its walks
    that leave through the halo and are cut on the way, by halo rank * 1024 + moves made."""
    peak: NDArray[np.int64]
    moves: NDArray[np.int32]
    end: NDArray[np.int64]
    cut_key: NDArray[np.int64] = field(default_factory=lambda: np.zeros(0, np.int64))
    cut_end: NDArray[np.int64] = field(default_factory=lambda: np.zeros(0, np.int64))


def _halo_walks(walks: _Walks, halo: NDArray[np.int64]) -> _HaloWalks:
    at, found = _lookup(walks.voxel, halo)
    if len(walks.voxel) == 0:
        return _HaloWalks(np.full(len(halo), -1, np.int64), np.zeros(len(halo), np.int32),
                          np.full(len(halo), -1, np.int64))
    peak = np.where(found, walks.peak[at], -1).astype(np.int64)
    moves = np.where(found, walks.moves[at], 0).astype(np.int32)
    end = np.where(found, walks.end[at], -1).astype(np.int64)
    return _HaloWalks(peak, moves, end)


def _flood_halo(table: tuple[NDArray[np.int64], NDArray[np.int32], NDArray[np.int64]],
                halo: NDArray[np.int64]) -> tuple[NDArray[np.int32], NDArray[np.int64]]:
    voxel, distance, root = table
    if len(voxel) == 0:
        return np.full(len(halo), -1, np.int32), np.full(len(halo), -1, np.int64)
    at, found = _lookup(voxel, halo)
    return (np.where(found, distance[at], -1).astype(np.int32),
            np.where(found, root[at], -1).astype(np.int64))


def _segment_task(overlapped: NDArray[np.float32], chunk: _Chunk, origin: list[float],
                  spacing: list[float], walks: _HaloWalks, roots: _Roots,
                  flood: tuple[NDArray[np.int32], NDArray[np.int64]], ids: Any,
                  target: Any, flood_only: bool = False,
                  wide: NDArray[np.float32] | None = None,
                  flow_labels: bool = False, ends: Any = None,
                  ask: NDArray[np.int64] | None = None) -> dict[str, NDArray[Any]]:
    """One labelling pass over a chunk (_pnm.chunk_segment). With `ask` (grid voxels of the
    chunk) the labels there come back as "asked"; `ends` are the labels of the ends of the
    solid voxels' walks that leave the chunk (flow_labels)."""
    wide_block = None if wide is None else np.ascontiguousarray(wide, dtype=np.float32)
    end_voxel, end_label, cut_key, cut_label = (None,) * 4 if ends is None else ends
    result = _pnm.chunk_segment(chunk.block(overlapped), chunk.frame(), origin, spacing,
                                walks.peak, walks.moves, walks.end, walks.cut_key, walks.cut_end,
                                roots.source, roots.target, flood[0], flood[1], ids,
                                wide_block, None if wide is None else chunk.wide_frame(),
                                flood_only, flow_labels, end_voxel, end_label, cut_key,
                                cut_label)
    if ask is not None:
        zyx = np.unravel_index(ask, chunk.shape)
        result["asked"] = result["labels"][tuple(c - s for c, s in zip(zyx, chunk.start))]
    if target is not None and ids is not None:
        region = tuple(slice(a, b) for a, b in zip(chunk.start, chunk.stop))
        target[region] = result.pop("labels")
    return result


def _flood_table(results: list[dict[str, NDArray[Any]]]
                 ) -> tuple[NDArray[np.int64], NDArray[np.int32], NDArray[np.int64]]:
    voxel, distance, root = _gathered(results, "flood_voxel", "flood_distance", "flood_root")
    voxel, distance, root = voxel.astype(np.int64), distance.astype(np.int32), root.astype(np.int64)
    order = np.argsort(voxel)
    return voxel[order], distance[order], root[order]


@dataclass
class _Segmentation:
    grid: _Grid
    roots: _Roots
    flood: tuple[NDArray[np.int64], NDArray[np.int32], NDArray[np.int64]]
    halos: list[NDArray[np.int64]]
    halo_walks: list[_HaloWalks]
    cut_pores: tuple[NDArray[np.int64], NDArray[np.float32]]
    basin_key: NDArray[np.int64]
    basin_id: NDArray[np.int32]
    basin_voxels: NDArray[np.int64]
    basin_offsets: NDArray[np.int64]
    basin_faces: NDArray[np.bool_]
    grain_root: NDArray[np.int64]
    grain_id: NDArray[np.int32]
    # The solid voxels' walks cut beyond their chunk (_solid_cut_walks), with solid_walks.
    solid_cuts: dict[int, tuple[NDArray[np.int64], NDArray[np.int64]]] = field(
        default_factory=dict)

    def key_of_id(self) -> NDArray[np.int64]:
        """The key voxel of every basin, by id."""
        return self.basin_key[np.argsort(self.basin_id)]

    def ids(self) -> Any:
        """The id tables the labelling passes take (_pnm.chunk_segment's ids), as one Dask
        object that every chunk's task shares."""
        dask, _ = _dask_modules()
        return dask.delayed((self.basin_key, self.basin_id, self.grain_root, self.grain_id,
                             self.key_of_id()))


def _numbering(key: NDArray[np.int64], first: NDArray[np.int64]
               ) -> tuple[NDArray[np.int64], NDArray[np.int64], NDArray[np.intp]]:
    """Unique keys, their first voxels (the smallest over the chunks), and their ranks by
    first voxel (0-based), with the inverse of `key` into the unique keys."""
    unique, inverse = np.unique(key, return_inverse=True)
    smallest = np.full(len(unique), np.iinfo(np.int64).max)
    np.minimum.at(smallest, inverse, first)
    rank = np.empty(len(unique), np.int64)
    rank[np.argsort(smallest, kind="stable")] = np.arange(len(unique))
    return unique, rank, inverse


def _segment(x: Any, origin: list[float], spacing: list[float],
             periodic: tuple[bool, bool, bool], report: Any = None,
             solid_walks: bool = False) -> _Segmentation:
    """Everything but the labels: walks, grains, the settled flood, ids. Reports the
    fraction of its passes up to 0.9 (the walks to 0.3, each flood round half the way that
    remains to 0.7, the basins to 0.9); the labels pass does the rest. With solid_walks the
    halos' walk tables hold the solid voxels' walks too, for the flow labels."""
    grid = _Grid(x, periodic)
    records = _compute([grid.task(_walks_task, c, spacing, solid_walks) for c in grid.chunks],
                       report, 0.0, 0.3)
    walks = _resolve_walks(records)
    roots = _join_markers(records)
    halos = [c.halo() for c in grid.chunks]
    cut_pores = _cut_walks(grid, records, walks, halos, origin, spacing)
    solid_cuts = (_solid_cut_walks(grid, records, walks, halos, origin, spacing)
                  if solid_walks else {})
    halo_walks = [_halo_walks(walks, h) for h in halos]
    for k, cuts in cut_pores.tables.items():
        halo_walks[k].cut_key, halo_walks[k].cut_end = cuts
    # The passes below read the halos' walks only: the border records and walks, tables the
    # size of all chunk borders, are let go.
    del records, walks

    # Flood rounds: every chunk, then those whose halo's flood values changed, until none
    # does.
    empty = (np.zeros(0, np.int64), np.zeros(0, np.int32), np.zeros(0, np.int64))
    inputs: list[Any] = [None] * len(grid.chunks)
    results: list[Any] = [None] * len(grid.chunks)
    table = empty
    rounds = 0
    while True:
        run = []
        for k, halo in enumerate(halos):
            flood = _flood_halo(table, halo)
            if inputs[k] is not None and all(np.array_equal(a, b)
                                             for a, b in zip(inputs[k], cast(Any, flood))):
                continue
            inputs[k] = flood
            run.append(k)
        if not run:
            break
        reached = 0.7 - 0.4 * 0.5 ** rounds
        rounds += 1
        done = _compute([grid.task(_segment_task, grid.chunks[k], origin, spacing,
                                   halo_walks[k], roots, inputs[k], None, None, True)
                         for k in run], report, reached, 0.7 - 0.4 * 0.5 ** rounds)
        for k, r in zip(run, done):
            results[k] = r
        table = _flood_table(results)
    # The flood has settled: every chunk's basins and grains.
    results = _compute([grid.task(_segment_task, c, origin, spacing, w, roots, i, None, None)
                        for c, w, i in zip(grid.chunks, halo_walks, inputs)], report, 0.7, 0.9)

    # A chunk lists the key of a halo voxel's peak before it knows whether its walks reach it
    # or are cut on the way; keys that no voxel of the chunk took are left out.
    first = np.concatenate([r["basin_first"] for r in results]).astype(np.int64)
    taken = first >= 0
    basin_key, basin_rank, inverse = _numbering(
        np.concatenate([r["basin_key"] for r in results]).astype(np.int64)[taken], first[taken])
    voxels = np.zeros(len(basin_key), np.int64)
    np.add.at(voxels, inverse, np.concatenate([r["basin_voxels"] for r in results])[taken])
    offsets = np.zeros((len(basin_key), 3), np.int64)
    np.add.at(offsets, inverse, np.concatenate(
        [r["basin_offsets"] for r in results]).reshape(-1, 3)[taken])
    faces = np.zeros((len(basin_key), 6), bool)
    np.logical_or.at(faces, inverse, np.concatenate(
        [r["basin_faces"] for r in results]).reshape(-1, 6)[taken] != 0)
    grain_root, grain_rank, _ = _numbering(
        np.concatenate([r["grain_root"] for r in results]).astype(np.int64),
        np.concatenate([r["grain_first"] for r in results]).astype(np.int64))
    by_id = np.argsort(basin_rank)
    return _Segmentation(grid, roots, table, halos, halo_walks,
                         (cut_pores.voxel, cut_pores.pores), basin_key,
                         (basin_rank + 1).astype(np.int32), voxels[by_id], offsets[by_id],
                         faces[by_id],
                         grain_root, (-(grain_rank + 1)).astype(np.int32), solid_cuts)


def _label_tasks(seg: _Segmentation, origin: list[float], spacing: list[float],
                 target: Any) -> list[Any]:
    dask, _ = _dask_modules()
    ids = seg.ids()
    roots = dask.delayed(seg.roots)
    grid = seg.grid
    return [grid.task(_segment_task, c, origin, spacing, w, roots, _flood_halo(seg.flood, h),
                      ids, target, False, grid.wide_block(c))
            for c, h, w in zip(grid.chunks, seg.halos, seg.halo_walks)]


# The flow label of a solid voxel whose six faces are all closed.
CLOSED_SOLID = np.iinfo(np.int32).min


def _face_slab(field: Any, chunk: _Chunk, axis: int, plus: bool) -> Any:
    """The chunk's -faces (or +faces) across NumPy axis `axis` of a face field, as a Dask
    array of the chunk's shape: a periodic axis holds one face per cell, the +face of the
    last cell being the first cell's -face; another axis one face more, the box face."""
    coords = [np.arange(a, b, dtype=np.int64) for a, b in zip(chunk.start, chunk.stop)]
    if plus:
        coords[axis] = coords[axis] + 1
        if chunk.periodic[axis]:
            coords[axis] %= chunk.shape[axis]
    return _gathered_block(as_dask(field), coords)


def _walk_end_labels(seg: _Segmentation, origin: list[float], spacing: list[float]
                     ) -> list[tuple[NDArray[np.int64], NDArray[np.int32], NDArray[np.int64],
                                     NDArray[np.int32]]]:
    """Per chunk, the labels of the voxels its halo's walks end on (sorted voxels, labels),
    and of those where its solid voxels' walks cut beyond it stop (cut keys, labels): a
    peak that keys a basin takes its id; any other end (a summit of the solid, or where a
    cut walk stops, whose label is its own walk's basin) takes the label its own chunk
    gives it, asked of that chunk."""
    peaks = [np.unique(w.peak[w.peak >= 0]) for w in seg.halo_walks]
    empty = (np.zeros(0, np.int64), np.zeros(0, np.int64))
    cuts = [seg.solid_cuts.get(k, empty) for k in range(len(peaks))]
    every = np.unique(np.concatenate(peaks)) if peaks else np.zeros(0, np.int64)
    at, found = _lookup(seg.basin_key, every)
    label = np.where(found, seg.basin_id[at] if len(seg.basin_key) else 0, 0).astype(np.int32)
    asked = np.unique(np.concatenate([every[~found]] + [c[1] for c in cuts]))
    answers = np.zeros(len(asked), np.int32)
    if len(asked):
        grid = seg.grid
        owner = np.array([_chunk_of(grid, int(v)) for v in asked])
        ids = seg.ids()
        numbers = sorted(set(owner.tolist()))
        results = _compute([grid.task(_segment_task, grid.chunks[k], origin, spacing,
                                      seg.halo_walks[k], seg.roots,
                                      _flood_halo(seg.flood, seg.halos[k]), ids, None, False,
                                      grid.wide_block(grid.chunks[k]), False, None,
                                      asked[owner == k]) for k in numbers])
        for k, r in zip(numbers, results):
            answers[owner == k] = r["asked"]
        label[~found] = answers[np.searchsorted(asked, every[~found])]
    tables = []
    for p, (cut_key, cut_end) in zip(peaks, cuts):
        tables.append((p.astype(np.int64), label[np.searchsorted(every, p)],
                       cut_key.astype(np.int64),
                       answers[np.searchsorted(asked, cut_end)] if len(cut_end)
                       else np.zeros(0, np.int32)))
    return tables


# The geometry's throat keys, which the flow result names geometry_*.
GEOMETRY_THROAT_KEYS = ("throats", "throat_area", "throat_centre", "throat_image",
                        "throat_perimeter", "throat_projected_area", "throat_radius",
                        "throat_wall_distance_moments")


def _flow_labels_pass(overlapped: NDArray[np.float32], chunk: _Chunk, origin: list[float],
                      spacing: list[float], walks: _HaloWalks, roots: _Roots,
                      flood: tuple[NDArray[np.int32], NDArray[np.int64]], ids: Any,
                      wide: NDArray[np.float32], ends: Any, target: Any, flow_target: Any,
                      *faces: NDArray[Any]) -> dict[str, NDArray[Any]]:
    """The labels pass of a flow extraction over one chunk: the labels (to `target`), the
    geometry's sums, and the flow labels (to `flow_target`), closed solid set apart."""
    result = _segment_task(overlapped, chunk, origin, spacing, walks, roots, flood, ids, target,
                           False, wide, True, ends)
    labels = result.pop("flow_labels")
    if faces:
        z, y, x = chunk.axes
        inner = overlapped[np.ix_(z.take[z.lo:z.hi], y.take[y.lo:y.hi], x.take[x.lo:x.hi])]
        open_ = inner > 0
        for face in faces:
            open_ |= np.asarray(face) > 0
        labels[~open_] = CLOSED_SOLID
    flow_target[tuple(slice(a, b) for a, b in zip(chunk.start, chunk.stop))] = labels
    return result


def _flow_label_tasks(seg: _Segmentation, flow: dict[str, Any], origin: list[float],
                      spacing: list[float], target: Any, flow_target: Any) -> list[Any]:
    """The labels pass of a flow extraction (_flow_labels_pass), one task per chunk."""
    dask, _ = _dask_modules()
    ends = _walk_end_labels(seg, origin, spacing)
    ids = seg.ids()
    roots = dask.delayed(seg.roots)
    grid = seg.grid
    openness = [flow.get(k) for k in ("ox", "oy", "oz")]
    tasks = []
    for c, h, w, e in zip(grid.chunks, seg.halos, seg.halo_walks, ends):
        faces = [] if openness[0] is None else [
            _face_slab(f, c, axis, plus)
            for f, axis in zip(openness, (2, 1, 0)) for plus in (False, True)]
        tasks.append(grid.task(_flow_labels_pass, c, origin, spacing, w, roots,
                               _flood_halo(seg.flood, h), ids, grid.wide_block(c), e, target,
                               flow_target, *faces))
    return tasks


def _flow_task(sdf: NDArray[np.float32], labels: NDArray[np.int32], chunk: _Chunk,
               blocks: dict[str, NDArray[Any]], spacing: list[float], largest: list[float],
               key_of_id: NDArray[np.int64]) -> dict[str, NDArray[Any]]:
    def field(key: str) -> NDArray[np.float64]:
        return np.ascontiguousarray(blocks[key], np.float64)

    def openness(key: str) -> NDArray[np.float64] | None:
        return field(key) if key in blocks else None

    return _pnm.chunk_flow(np.ascontiguousarray(sdf, np.float32),
                           np.ascontiguousarray(labels, np.int32), chunk.wide_frame(),
                           field("u"), field("v"), field("w"), spacing, largest, key_of_id,
                           openness("ox"), openness("oy"), openness("oz"))


def _throat_slots(results: list[dict[str, NDArray[Any]]]
                  ) -> tuple[NDArray[np.int64], NDArray[np.int32]]:
    """Every node's throat slot, and the throats (first, second per slot, flattened): nodes
    that share a face are one patch, rooted at its smallest face; a film patch near core
    patches of its pair joins the one with the smallest root; slots ascend by pair, then
    root."""
    sizes = [len(r["node_first"]) for r in results]
    offset = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    nodes = int(offset[-1])
    if nodes == 0:
        return np.zeros(0, np.int64), np.zeros(0, np.int32)
    first = np.concatenate([r["node_first"] for r in results]).astype(np.int64)
    pair = np.concatenate([r["node_pair"] for r in results]).astype(np.int64)
    film = np.concatenate([r["node_film"] for r in results]) != 0
    face = np.concatenate([r["link_face"] for r in results]).astype(np.int64)
    node = np.concatenate([r["link_node"].astype(np.int64) + offset[k]
                           for k, r in enumerate(results)])
    order = np.argsort(face, kind="stable")
    face, node = face[order], node[order]
    same = face[1:] == face[:-1]
    graph = csr_matrix((np.ones(int(same.sum()), bool), (node[:-1][same], node[1:][same])),
                       shape=(nodes, nodes))
    _, component = connected_components(graph, directed=False)
    count = int(component.max()) + 1
    unset = np.iinfo(np.int64).max
    root = np.full(count, unset)
    owned = first >= 0
    np.minimum.at(root, component[owned], first[owned])
    if (root == unset).any():
        raise RuntimeError("chunked flow: a patch has no face of its own")
    comp_pair = np.zeros(count, np.int64)
    comp_pair[component] = pair
    comp_film = np.zeros(count, bool)
    comp_film[component] = film

    # Film patches take the smallest root of the core patches they reach.
    reach_film = np.concatenate([r["reach_film"].astype(np.int64) + offset[k]
                                 for k, r in enumerate(results)])
    reach_core = np.concatenate([r["reach_core"].astype(np.int64) + offset[k]
                                 for k, r in enumerate(results)])
    reached = np.full(count, unset)
    np.minimum.at(reached, component[reach_film], root[component[reach_core]])
    patch_root = np.where(comp_film & (reached != unset), reached, root)

    # Unique rows come sorted by pair, then root: the slots.
    keys, comp_slot = np.unique(np.stack([comp_pair, patch_root], axis=1), axis=0,
                                return_inverse=True)
    comp_slot = comp_slot.reshape(-1).astype(np.int64)
    throats = np.stack([keys[:, 0] >> 32, keys[:, 0] & 0xFFFFFFFF], axis=1).astype(np.int32)
    return comp_slot[component], throats.reshape(-1)


def extract_flow(x: Any, flow: dict[str, Any], spacing: list[float], origin: list[float],
                 periodic: tuple[bool, bool, bool], labels_out: Any = None,
                 report: Any = None) -> dict[str, Any]:
    """What ``_pnm.extract_network_flow`` returns with the geometry, from a checked float32
    Dask SDF and a flow field (NumPy, Dask or Zarr arrays), without the segmentation (written
    to `labels_out` when given)."""
    dask, da = _dask_modules()
    shape = tuple(int(n) for n in x.shape)
    # Each field becomes one Dask array, which every chunk's tasks slice.
    flow = {k: as_dask(v) if k in FLOW_FIELDS and v is not None else v
            for k, v in flow.items()}
    largest = check_flow(flow, cast(tuple[int, int, int], shape), periodic, spacing)
    grad = [float(g) for g in flow.get("grad_p_zyx", (0.0, 0.0, 0.0))]
    seg = _segment(x, origin, spacing, periodic, report, solid_walks=True)
    target = None if labels_out is None else _region_target(labels_out, x.chunks, np.int32)
    key_of_id = seg.key_of_id()
    grid = seg.grid
    folder = tempfile.mkdtemp(prefix="porenet-flow-")
    try:
        flow_target = _region_target(os.path.join(folder, "flow_labels.zarr"), x.chunks,
                                     np.int32)
        results = _compute(_flow_label_tasks(seg, flow, origin, spacing, target, flow_target),
                           report, 0.9, 0.95)
        raw = _geometry(seg, results, origin, spacing)
        del results

        labels = da.from_zarr(flow_target)
        keys = dask.delayed(key_of_id)
        tasks = [dask.delayed(_flow_task, pure=False)(
            grid.wide_block(c), _gathered_block(labels, c.wide_coords()), c,
            {k: b for k, b in flow_blocks(flow, c).items() if k != "p"}, spacing, largest,
            keys) for c in grid.chunks]
        parts = _compute(tasks, report, 0.95, 1.0)
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    for key in GEOMETRY_THROAT_KEYS:
        raw["geometry_" + key] = raw.pop(key)
    pores = raw["pores"]
    pressure = pore_pressures(flow["p"], pores, key_of_id, periodic, origin, spacing)
    slot, throats = _throat_slots(parts)
    boxes = not all(periodic)
    merged = _pnm.chunk_flow_network(
        slot, np.concatenate([p["node_sums"] for p in parts]).astype(np.int64),
        np.concatenate([p["node_radius"] for p in parts]).astype(np.float64), throats,
        np.concatenate([p["basin_id"] for p in parts]).astype(np.int32),
        np.concatenate([p["basin_residual"] for p in parts]).astype(np.int64),
        np.concatenate([p["basin_boundary"] for p in parts]).astype(np.int64) if boxes
        else np.zeros(0, np.int64),
        key_of_id, pores, pressure, list(shape), list(periodic), origin, spacing, grad, largest)
    raw.update(merged)
    raw["pore_pressure"] = pressure
    raw["throats"] = throats.reshape(-1, 2)
    raw["throat_image"] = np.asarray(raw["throat_image"], np.int32).reshape(-1, 3)
    if boxes:
        raw["pore_boundary_flow"] = np.asarray(raw["pore_boundary_flow"]).reshape(-1, 6)
    return raw


def flow_labels(x: Any, flow: dict[str, Any], spacing: list[float],
                periodic: tuple[bool, bool, bool], out: Any) -> Any:
    """The labels a flow extraction measures on (``_pnm.flow_labels``), of a checked float32
    Dask SDF and the flow's openness ``ox``, ``oy``, ``oz`` (or none: every face open), in
    `out` (a Zarr array or store)."""
    seg = _segment(x, [0.0, 0.0, 0.0], spacing, periodic, solid_walks=True)
    target = _region_target(out, x.chunks, np.int32)
    _compute(_flow_label_tasks(seg, flow, [0.0, 0.0, 0.0], spacing, None, target))
    return target


def segment(x: Any, spacing: list[float], periodic: tuple[bool, bool, bool],
            out: Any = None, report: Any = None) -> Any:
    """The chunked ``porenet.segment`` of a checked float32 Dask SDF: the labels in `out`
    (a Zarr array or store), or as a Dask array whose chunks are computed when asked for."""
    _, da = _dask_modules()
    seg = _segment(x, [0.0, 0.0, 0.0], spacing, periodic, report)
    if out is not None:
        target = _region_target(out, x.chunks, np.int32)
        _compute(_label_tasks(seg, [0.0, 0.0, 0.0], spacing, target), report, 0.9, 1.0)
        return target
    tasks = _label_tasks(seg, [0.0, 0.0, 0.0], spacing, None)
    blocks = np.empty([len(c) for c in x.chunks], dtype=object)
    for c, t in zip(seg.grid.chunks, tasks):
        shape = tuple(b - a for a, b in zip(c.start, c.stop))
        blocks[c.index] = da.from_delayed(t["labels"], shape=shape, dtype=np.int32)
    return da.block(blocks.tolist())


def extract_geometry(x: Any, spacing: list[float], origin: list[float],
                     periodic: tuple[bool, bool, bool], labels_out: Any = None,
                     report: Any = None) -> dict[str, Any]:
    """What ``_pnm.extract_network_geometry`` returns, from a checked float32 Dask SDF,
    without the segmentation (written to `labels_out` when given)."""
    seg = _segment(x, origin, spacing, periodic, report)
    target = None
    if labels_out is not None:
        target = _region_target(labels_out, x.chunks, np.int32)
    results = _compute(_label_tasks(seg, origin, spacing, target), report, 0.9, 1.0)
    return _geometry(seg, results, origin, spacing)


def _geometry(seg: _Segmentation, results: list[dict[str, NDArray[Any]]], origin: list[float],
              spacing: list[float]) -> dict[str, Any]:
    """The network geometry from the labels pass's results."""
    # Pores, by id.
    count = len(seg.basin_key)
    pore_key = np.concatenate([r["pore_key"] for r in results] + [seg.cut_pores[0]])
    values = np.concatenate([r["pores"] for r in results] + [seg.cut_pores[1]]).reshape(-1, 4)
    pore_key, first = np.unique(pore_key.astype(np.int64), return_index=True)
    values = values[first]
    at, found = _lookup(seg.basin_key, pore_key)
    if not found.all() or len(pore_key) != count:
        raise RuntimeError("chunked network: the pores do not match the basins")
    order = np.empty(count, np.intp)
    order[seg.basin_id[at] - 1] = np.arange(count)
    values = values[order]
    pores = [_pnm.Pore(float(p[0]), float(p[1]), float(p[2]), float(p[3])) for p in values]

    # Throats merged per (pair, image) and the basins' shapes, as the in-memory pass does.
    pair, image, faces, perimeter, wall_distance, radius, widest = _gathered(
        results, "throat_pair", "throat_image", "throat_faces", "throat_perimeter",
        "throat_wall_distance", "throat_radius", "throat_widest")
    surface = np.zeros((count, 3), np.int64)
    surface_id, surface_parts = _gathered(results, "surface_id", "surface")
    np.add.at(surface, surface_id.astype(np.intp) - 1, surface_parts.reshape(-1, 3))
    network = _pnm.chunk_network(
        pair.astype(np.int64), image.astype(np.int32), faces.astype(np.int64),
        perimeter.astype(np.int64), wall_distance.astype(np.int64), radius.astype(np.float64),
        widest.astype(np.int64),
        seg.key_of_id(), seg.basin_voxels,
        seg.basin_offsets.reshape(-1), surface.reshape(-1), list(seg.grid.shape),
        list(seg.grid.periodic), origin, spacing)
    return {"pores": pores, "pore_voxels": seg.basin_voxels,
            "pore_box_faces": seg.basin_faces, **network}


@contextmanager
def sdf_of(x: Any, kind: str, spacing: list[float], periodic: tuple[bool, bool, bool],
           report: Any) -> Iterator[Any]:
    """The float32 Dask SDF of a checked chunked input: an SDF as it is; an image's field
    computed once into a temporary Zarr store (every later pass reads it several times),
    removed at the end of the block."""
    if kind == "sdf":
        yield x
        return
    _, da = _dask_modules()
    folder = tempfile.mkdtemp(prefix="porenet-sdf-")
    try:
        report.start("distance transform")
        stored = sdf_from_image(x, spacing, periodic, out=os.path.join(folder, "sdf.zarr"),
                                report=report)
        report.done()
        yield da.from_zarr(stored)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def labels_target(out: Any, x: Any) -> Any:
    """`out` as the Zarr array of the labels of `x` (int32, chunked as `x`)."""
    return _region_target(out, x.chunks, np.int32)


def relabel(target: Any, lut: NDArray[np.int32]) -> None:
    """Replace the basin labels in the Zarr array `target` by lut[label], chunk by chunk
    (grains and 0 kept)."""
    _, da = _dask_modules()
    from .geometry import body_labels

    labels = da.from_zarr(target)
    da.store(labels.map_blocks(body_labels, lut, dtype=np.int32), target, lock=False)
