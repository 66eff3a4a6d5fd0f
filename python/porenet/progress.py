"""Progress of long calls: the stage that runs and, where it is known, how far it has got.

A long call (a distance transform, an extraction, a solve, a chunked run) reports through a
:class:`Progress`: :meth:`~Progress.start` when a stage begins, :meth:`~Progress.fraction`
as it advances (optional: many stages are one kernel call that cannot say), and
:meth:`~Progress.done` when it ends. What the user sees depends on the mode:

``"bar"``
    A tqdm bar per stage on stderr, its time ticking while the stage runs (the kernels
    release the interpreter lock, so a small thread can redraw it); when the stage ends the
    bar gives way to the stage's line, as in "lines".
``"lines"``
    One line per finished stage on stderr, ``porenet: <stage> (1.23 s)``.
``"none"``
    Nothing.
a callable
    Called as ``callback(stage, fraction)``: with 0.0 when the stage starts, with the
    fractions the stage reports, and with 1.0 when it ends.

Functions take the user's ``progress=`` argument through :func:`reporting`, which accepts
False (the default: nothing), True (a bar where tqdm is installed, lines otherwise), a mode
name, a callable, or a Progress that the caller already drives (its stages then go on in it).
"""

from __future__ import annotations

import importlib
import importlib.util
import sys
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any, Literal, TextIO, Union

import numpy as np

__all__ = ["Progress", "ProgressArg", "Mode", "reporting", "choose_mode"]

Mode = Literal["bar", "lines", "none"]
ProgressArg = Union[bool, Mode, Callable[[str, float], Any], "Progress", None]

_REDRAW_SECONDS = 0.25
_STEPS = 1000  # resolution of a bar's fraction


def choose_mode(show: bool, stream: TextIO | None = None, terminal_only: bool = False) -> Mode:
    """The mode for showing progress: a bar where tqdm is installed (and, with
    `terminal_only`, `stream` is a terminal), else lines; "none" when `show` is False."""
    if not show:
        return "none"
    if importlib.util.find_spec("tqdm") is None:
        return "lines"
    if terminal_only:
        stream = sys.stderr if stream is None else stream
        isatty = getattr(stream, "isatty", None)
        if not (callable(isatty) and isatty()):
            return "lines"
    return "bar"


class Progress:
    """Shows the stages of a long call as bars, lines or callbacks.

    Parameters
    ----------
    mode : "bar", "lines", "none" or callable
        How to show progress (see the module's docstring). "bar" falls back to lines where
        tqdm is not installed.
    stream : file, optional
        Where bars and lines go; default ``sys.stderr`` at the time of each write.
    prefix : str, optional
        The start of every line and bar, ``"porenet"`` by default.

    Examples
    --------
    >>> seen = []
    >>> progress = Progress(lambda stage, fraction: seen.append((stage, fraction)))
    >>> progress.start("reading"); progress.fraction(0.5); progress.done()
    >>> seen
    [('reading', 0.0), ('reading', 0.5), ('reading', 1.0)]
    """

    def __init__(self, mode: Mode | Callable[[str, float], Any] = "lines", *,
                 stream: TextIO | None = None, prefix: str = "porenet") -> None:
        self._callback: Callable[[str, float], Any] | None = None
        if callable(mode):
            self._callback, mode = mode, "none"
        if mode not in ("bar", "lines", "none"):
            raise ValueError(f"progress mode must be 'bar', 'lines', 'none' or a callable, "
                             f"not {mode!r}")
        if mode == "bar" and importlib.util.find_spec("tqdm") is None:
            mode = "lines"
        self.mode: Mode = mode
        self._stream = stream
        self._prefix = prefix
        self._stage: str | None = None
        self._started = 0.0
        self._bar: Any = None
        self._stop_redraw: threading.Event | None = None

    @property
    def stream(self) -> TextIO:
        return sys.stderr if self._stream is None else self._stream

    @property
    def stage(self) -> str | None:
        """The stage that runs, or None between stages."""
        return self._stage

    def start(self, stage: str) -> None:
        """Begin a stage (ending the one that runs, if any)."""
        if self._stage is not None:
            self.done()
        self._stage = stage
        self._started = time.perf_counter()
        if self._callback is not None:
            self._callback(stage, 0.0)
        if self.mode == "bar":
            self._open_bar(stage)

    def fraction(self, value: float) -> None:
        """How far the running stage has got, from 0 to 1."""
        if self._stage is None:
            return
        value = min(max(float(value), 0.0), 1.0)
        if self._callback is not None:
            self._callback(self._stage, value)
        if self._bar is not None:
            with self._bar.get_lock():
                self._bar.bar_format = (f"{self._prefix}: {{desc}} {{percentage:3.0f}}%"
                                        "|{bar}| ({elapsed})")
                self._bar.n = round(value * _STEPS)
            self._bar.refresh()

    def done(self, text: str | None = None) -> None:
        """End the running stage; `text` (default: the stage's name) is what its line
        says, for example ``"network: 120 pores, 310 throats"``."""
        if self._stage is None:
            return
        stage, self._stage = self._stage, None
        seconds = time.perf_counter() - self._started
        line = f"{text or stage} ({seconds:.2f} s)"
        if self._callback is not None:
            self._callback(stage, 1.0)
        if self._bar is not None:
            self._close_bar()
        if self.mode != "none":  # a bar gives way to the full line, which it could cut
            print(f"{self._prefix}: {line}", file=self.stream, flush=True)

    def close(self) -> None:
        """Stop showing progress; a stage that still runs (the call failed) is dropped
        without a line."""
        self._stage = None
        if self._bar is not None:
            self._close_bar()

    def __enter__(self) -> Progress:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _open_bar(self, stage: str) -> None:
        tqdm = importlib.import_module("tqdm.auto").tqdm
        self._bar = tqdm(total=_STEPS, desc=stage, file=self.stream, leave=True,
                         bar_format=f"{self._prefix}: {{desc}} ({{elapsed}})")
        stop = self._stop_redraw = threading.Event()
        bar = self._bar

        def redraw() -> None:
            while not stop.wait(_REDRAW_SECONDS):
                bar.refresh()

        threading.Thread(target=redraw, name="porenet-progress", daemon=True).start()

    def _close_bar(self) -> None:
        """Stop the bar's redraws and clear it from the terminal."""
        bar, self._bar = self._bar, None
        if self._stop_redraw is not None:
            self._stop_redraw.set()
            self._stop_redraw = None
        bar.leave = False
        bar.close()


@contextmanager
def reporting(progress: ProgressArg) -> Iterator[Progress]:
    """The :class:`Progress` for a ``progress=`` argument, closed at the end of the block
    unless the caller passed its own.

    Parameters
    ----------
    progress : bool, str, callable, Progress or None
        False or None: nothing; True: a bar where tqdm is installed, lines otherwise;
        "bar", "lines" or "none"; a callable ``callback(stage, fraction)``; or a Progress.

    Raises
    ------
    ValueError
        For another string.
    TypeError
        For anything else.
    """
    if isinstance(progress, Progress):
        yield progress
        return
    reporter: Progress
    if progress is None or isinstance(progress, (bool, np.bool_)):
        reporter = Progress(choose_mode(bool(progress)))
    elif isinstance(progress, str) or callable(progress):
        reporter = Progress(progress)
    else:
        raise TypeError(f"progress must be a bool, 'bar', 'lines', 'none', a callable or a "
                        f"porenet.progress.Progress, not {type(progress).__name__}")
    with reporter:
        yield reporter
