"""porenet: pore networks from the geometry of a porous medium.

The heavy work runs in the compiled extension module ``_pnm``; this package holds what is
simpler in Python on top of it.
"""

__version__ = "0.2.0"

__all__ = ["__version__"]
