"""``python -m porenet``: the same as the ``porenet`` command."""

import sys

from .cli import main

sys.exit(main())
