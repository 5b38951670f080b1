"""The plug-ins' console lines into Python's sys.stdout and sys.stderr.

The plug-ins write to the process's file descriptors 1 and 2.  Where
sys.stdout and sys.stderr are those descriptors (a terminal, a plain
script) the lines appear there as they are written.  Where they are not (a
notebook, a redirected stream, pytest's capture), or for a quiet call, both
descriptors point at temporary files while calls run; when the last running
call ends they are put back and what was written is passed on to
sys.stdout / sys.stderr, or dropped when every call that ran meanwhile was
quiet.  The descriptors belong to the whole process, so calls that overlap
in time share one capture.
"""

import os
import sys
import tempfile
import threading

from . import _quindor

_lock = threading.Lock()
_active = 0
_loud = False
_saved = None  # while capturing: [(descriptor, saved copy, capture file, stream name)]


def _streams_are_descriptors():
    for descriptor, name in ((1, "stdout"), (2, "stderr")):
        try:
            if getattr(sys, name).fileno() != descriptor:
                return False
        except (AttributeError, OSError, ValueError):
            return False
    return True


def _begin(quiet):
    global _active, _loud, _saved
    with _lock:
        _loud = _loud or not quiet
        _active += 1
        if _saved is not None:
            return  # joins the capture under way
        for name in ("stdout", "stderr"):  # what Python printed comes first
            stream = getattr(sys, name, None)
            if stream is not None:
                try:
                    stream.flush()
                except (OSError, ValueError):
                    pass
        if not quiet and _streams_are_descriptors():
            return  # the lines go where Python's own go, as they are written
        _quindor.flush_console()
        _saved = []
        for descriptor, name in ((1, "stdout"), (2, "stderr")):
            try:
                copy = os.dup(descriptor)
            except OSError:
                continue  # closed: nothing to capture
            capture = tempfile.TemporaryFile()
            os.dup2(capture.fileno(), descriptor)
            _saved.append((descriptor, copy, capture, name))


def _end():
    global _active, _loud, _saved
    with _lock:
        _active -= 1
        if _active > 0:
            return
        loud, _loud = _loud, False
        if _saved is None:
            return
        _quindor.flush_console()
        texts = []
        for descriptor, copy, capture, name in _saved:
            os.dup2(copy, descriptor)
            os.close(copy)
            capture.seek(0)
            texts.append((name, capture.read()))
            capture.close()
        _saved = None
    if not loud:
        return
    for name, data in texts:
        stream = getattr(sys, name, None)
        if data and stream is not None:
            stream.write(data.decode("utf-8", "replace"))
            stream.flush()


class console:
    """Context manager around a call: captures fds 1 and 2, then forwards."""

    def __init__(self, quiet=False):
        self.quiet = quiet

    def __enter__(self):
        _begin(self.quiet)
        return self

    def __exit__(self, *exc):
        _end()
        return False
