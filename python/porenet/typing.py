"""Types of the results of ``_pnm`` and ``porenet``, for type checkers and editors.

The dictionaries are declared as ``TypedDict``, so that a checker knows the array type behind
every key: ``FlowResult`` and ``GeometryResult`` are what ``_pnm.extract_network_flow`` and
``_pnm.extract_network_geometry`` return, ``Network`` is what
:func:`porenet.extract_network` returns (flat ``pore.*`` and ``throat.*`` keys).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, NotRequired, TypedDict

import numpy as np
from numpy.typing import NDArray

if TYPE_CHECKING:
    from _pnm import Pore

__all__ = ["FlowField", "FlowResult", "GeometryResult", "Network"]


class FlowResult(TypedDict):
    """The dict ``_pnm.extract_network_flow`` returns: P pores (basins 1..P), M throat
    patches. The geometry keys are there when it is called with ``with_geometry=True``."""

    pores: list[Pore]
    pore_pressure: NDArray[np.float64]
    pore_residual: NDArray[np.float64]
    pore_boundary_flow: NotRequired[NDArray[np.float64]]
    throats: NDArray[np.int32]
    throat_flow: NDArray[np.float64]
    throat_area: NDArray[np.float64]
    throat_dp: NDArray[np.float64]
    segmentation: NotRequired[NDArray[np.int32]]
    pore_voxels: NotRequired[NDArray[np.int64]]
    pore_box_faces: NotRequired[NDArray[np.bool_]]
    throat_image: NotRequired[NDArray[np.int32]]
    throat_radius: NotRequired[NDArray[np.float64]]
    pore_centroid: NotRequired[NDArray[np.float64]]
    pore_surface_area: NotRequired[NDArray[np.float64]]
    geometry_throats: NotRequired[NDArray[np.int32]]
    geometry_throat_image: NotRequired[NDArray[np.int32]]
    geometry_throat_area: NotRequired[NDArray[np.float64]]
    geometry_throat_radius: NotRequired[NDArray[np.float64]]
    geometry_throat_perimeter: NotRequired[NDArray[np.float64]]
    geometry_throat_centre: NotRequired[NDArray[np.float64]]
    geometry_throat_projected_area: NotRequired[NDArray[np.float64]]
    geometry_throat_wall_distance_moments: NotRequired[NDArray[np.float64]]


class GeometryResult(TypedDict):
    """The dict ``_pnm.extract_network_geometry`` returns: P pores, T throats, one per pair
    of basins and periodic image."""

    pores: list[Pore]
    segmentation: NDArray[np.int32]
    pore_voxels: NDArray[np.int64]
    pore_box_faces: NDArray[np.bool_]
    throats: NDArray[np.int32]
    throat_image: NDArray[np.int32]
    throat_area: NDArray[np.float64]
    throat_radius: NDArray[np.float64]
    pore_centroid: NDArray[np.float64]
    pore_surface_area: NDArray[np.float64]
    throat_perimeter: NDArray[np.float64]
    throat_centre: NDArray[np.float64]
    throat_projected_area: NDArray[np.float64]
    throat_wall_distance_moments: NDArray[np.float64]


class FlowField(TypedDict):
    """The ``flow`` argument of :func:`porenet.extract_network`: a MAC field on the SDF's
    grid. ``ox``, ``oy``, ``oz`` are given all three or none."""

    u: NDArray[np.float64]
    v: NDArray[np.float64]
    w: NDArray[np.float64]
    p: NDArray[np.float64]
    ox: NotRequired[NDArray[np.float64]]
    oy: NotRequired[NDArray[np.float64]]
    oz: NotRequired[NDArray[np.float64]]
    grad_p_zyx: NotRequired[tuple[float, float, float] | list[float]]


# Keys with dots cannot be class attributes, hence the functional form.
Network = TypedDict(
    "Network",
    {
        "pore.coords": NDArray[np.float64],
        "pore.region_label": NDArray[np.int64],
        "pore.inscribed_diameter": NDArray[np.float64],
        "pore.volume": NDArray[np.float64],
        "pore.equivalent_diameter": NDArray[np.float64],
        "pore.diameter": NDArray[np.float64],
        "pore.geometric_centroid": NDArray[np.float64],
        "pore.surface_area": NDArray[np.float64],
        "pore.xmin": NotRequired[NDArray[np.bool_]],
        "pore.xmax": NotRequired[NDArray[np.bool_]],
        "pore.ymin": NotRequired[NDArray[np.bool_]],
        "pore.ymax": NotRequired[NDArray[np.bool_]],
        "pore.zmin": NotRequired[NDArray[np.bool_]],
        "pore.zmax": NotRequired[NDArray[np.bool_]],
        "pore.pressure": NotRequired[NDArray[np.float64]],
        "pore.residual": NotRequired[NDArray[np.float64]],
        "pore.boundary_flow": NotRequired[NDArray[np.float64]],
        "throat.conns": NDArray[np.int64],
        "throat.image": NDArray[np.int64],
        "throat.cross_sectional_area": NDArray[np.float64],
        "throat.inscribed_diameter": NDArray[np.float64],
        "throat.equivalent_diameter": NDArray[np.float64],
        "throat.diameter": NDArray[np.float64],
        "throat.perimeter": NDArray[np.float64],
        "throat.coords": NDArray[np.float64],
        "throat.spacing": NDArray[np.float64],
        "throat.direct_length": NDArray[np.float64],
        "throat.total_length": NDArray[np.float64],
        "throat.projected_area": NDArray[np.float64],
        "throat.wall_distance_moments": NDArray[np.float64],
        "throat.hydraulic_size_factors": NDArray[np.float64],
        "throat.diffusive_size_factors": NDArray[np.float64],
        "throat.flow": NotRequired[NDArray[np.float64]],
        "throat.dp": NotRequired[NDArray[np.float64]],
        "throat.hydraulic_conductance": NotRequired[NDArray[np.float64]],
        "param.shape_zyx": NDArray[np.int64],
        "param.spacing_zyx": NDArray[np.float64],
        "param.origin_zyx": NDArray[np.float64],
        "param.periodic_zyx": NDArray[np.bool_],
    },
)
Network.__doc__ = """The pore network :func:`porenet.extract_network` returns, in OpenPNM's
convention: flat ``pore.*`` (P rows) and ``throat.*`` (T rows) keys, 0-based ids,
coordinates in x, y, z order, and ``param.*`` keys for the grid."""
