"""porenet: pore networks from the geometry of a porous medium.

The heavy work runs in the compiled extension module ``_pnm``; this package holds what is
simpler in Python on top of it: the assembly of a network in OpenPNM's convention
(:func:`extract_network`, from a binary image or an SDF; :func:`sdf_from_image` makes the
one of the other; :func:`segment` for the labels alone; Dask and Zarr arrays chunk by chunk,
see :mod:`porenet.chunked`), a solver for periodic networks (:func:`solve_flow`,
:func:`permeability`), image and network files (:func:`load_image`, :func:`save_network`),
progress reports (:mod:`porenet.progress`) and the ``porenet`` command.

Every function of porenet takes a scan by default: no axis is periodic unless
``periodic_zyx`` says so.
"""

__version__ = "0.2.0"

from .io import load_image, save_network  # noqa: E402
from .network import extract_network, segment  # noqa: E402
from .solve import permeability, solve_flow, throat_vectors  # noqa: E402
from .stokes import solve_stokes  # noqa: E402
from .volume import box_length_xyz, sdf_from_image  # noqa: E402

__all__ = ["__version__", "sdf_from_image", "segment", "extract_network", "box_length_xyz",
           "solve_flow", "permeability", "throat_vectors", "solve_stokes", "load_image",
           "save_network"]
