"""porenet: pore networks from the geometry of a porous medium.

The heavy work runs in the compiled extension module ``_pnm``; this package holds what is
simpler in Python on top of it: the assembly of a network in OpenPNM's convention
(:func:`extract_network`, from an SDF, which :func:`sdf_from_image` makes of a binary
image; :func:`segment` for the labels alone; Dask and Zarr arrays chunk by chunk, see
``porenet.chunked``), a solver for periodic networks (:func:`solve_flow`, :func:`permeability`), image
and network files (:func:`load_image`, :func:`save_network`) and the ``porenet`` command.
"""

__version__ = "0.2.0"

from .io import load_image, save_network  # noqa: E402
from .network import box_length_xyz, extract_network  # noqa: E402
from .solve import permeability, solve_flow, throat_vectors  # noqa: E402
from .volumes import sdf_from_image, segment  # noqa: E402

__all__ = ["__version__", "sdf_from_image", "segment", "extract_network", "box_length_xyz",
           "solve_flow", "permeability", "throat_vectors", "load_image", "save_network"]
