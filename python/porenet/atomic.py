"""Output files that appear whole or not at all.

Every file is first written to a temporary file beside its target (same folder, so the same
file system), flushed to the disk, and renamed over the target only once every file of the
set is complete. A failure or an interrupt before that removes the temporary files and
leaves the targets as they were: an earlier good file is never replaced by a cut one. The
renames themselves run with Ctrl-C held back, so that a set is not left half renamed.
"""

from __future__ import annotations

import errno
import os
import secrets
import shutil
import signal
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from types import FrameType, TracebackType

__all__ = ["OutputFiles", "naming_target", "same_file"]

PathLike = str | os.PathLike[str]


def same_file(a: PathLike, b: PathLike) -> bool:
    """Whether two paths name one file: the same real path, or (both existing) the same
    inode, as a hard link gives."""
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


@contextmanager
def naming_target(target: PathLike) -> Iterator[None]:
    """Re-raise an OSError (a full disk, a write error) as one that names `target`, the
    file the user asked for, rather than its temporary file or no file at all."""
    try:
        yield
    except OSError as error:
        code = error.errno if error.errno is not None else errno.EIO
        raise OSError(code, error.strerror or str(error) or os.strerror(code),
                      os.fspath(target)) from error


def _files_of(path: Path) -> list[Path]:
    """The file itself, or a folder's files and folders, the folder last."""
    if not path.is_dir():
        return [path]
    inner = [Path(root) / name for root, dirs, files in os.walk(path, topdown=False)
             for name in files + dirs]
    return inner + [path]


def _fsync(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


@contextmanager
def _interrupts_held() -> Iterator[None]:
    """Hold Ctrl-C back for the block (in the main thread; elsewhere Python delivers no
    signal anyway) and raise KeyboardInterrupt after it if one came."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    caught: list[int] = []

    def hold(signum: int, frame: FrameType | None) -> None:
        caught.append(signum)

    previous = signal.signal(signal.SIGINT, hold)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
    if caught:
        raise KeyboardInterrupt


class OutputFiles:
    """A set of output files written through temporary files and moved into place
    together.

    Use as a context manager: :meth:`add` gives the temporary path to write each target
    to; a clean exit from the block commits the set, an exception (KeyboardInterrupt
    included) discards it.

    Examples
    --------
    >>> import os, tempfile
    >>> folder = tempfile.mkdtemp()
    >>> target = os.path.join(folder, "table.csv")
    >>> with OutputFiles() as outputs:
    ...     with open(outputs.add(target), "w") as file:
    ...         _ = file.write("a,b\\n")
    >>> os.listdir(folder), open(target).read()
    (['table.csv'], 'a,b\\n')
    """

    def __init__(self) -> None:
        self._pending: list[tuple[Path, Path]] = []  # (temporary, target)

    def add(self, target: PathLike) -> Path:
        """A fresh temporary path beside `target` (a symbolic link is followed, so that the
        file it points to is replaced, not the link); nothing is created yet. What is
        written there may be a file or a folder (a Zarr store)."""
        final = Path(os.path.realpath(target))
        temporary = final.with_name(f".{final.name}.{secrets.token_hex(6)}.part")
        self._pending.append((temporary, final))
        return temporary

    def commit(self) -> None:
        """Flush every written file to the disk and rename it over its target. A folder
        (a Zarr store) is flushed file by file, and a folder it replaces is removed after
        the rename."""
        for temporary, final in self._pending:
            with naming_target(final):
                for path in _files_of(temporary):
                    _fsync(path)
        replaced: list[Path] = []
        with _interrupts_held():
            folders = set()
            for temporary, final in self._pending:
                with naming_target(final):
                    if temporary.is_dir() and final.is_dir():
                        aside = final.with_name(f".{final.name}.{secrets.token_hex(6)}.old")
                        os.replace(final, aside)
                        replaced.append(aside)
                    os.replace(temporary, final)
                folders.add(final.parent)
            self._pending.clear()
        for aside in replaced:
            shutil.rmtree(aside, ignore_errors=True)
        for folder in folders:  # the renames themselves reach the disk
            try:
                _fsync(folder)
            except OSError:
                pass  # not every file system lets a folder be synced; the files are in place

    def discard(self) -> None:
        """Remove every temporary file written so far."""
        for temporary, _ in self._pending:
            if temporary.is_dir():
                shutil.rmtree(temporary, ignore_errors=True)
                continue
            try:
                temporary.unlink()
            except FileNotFoundError:
                pass
        self._pending.clear()

    def __enter__(self) -> OutputFiles:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        if kind is not None:
            self.discard()
            return
        try:
            self.commit()
        except BaseException:
            self.discard()
            raise
