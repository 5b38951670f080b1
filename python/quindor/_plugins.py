"""The plug-ins loaded once for the package, and the calls on numpy arrays
that everything else builds on: reading and writing files, the plug-ins'
texts and fields, and one plug-in run as ``quindor run`` makes it.  The
package re-exports them; the Dask modules import them from here, so that
nothing below the package's own face imports the package.
"""

from __future__ import annotations

import os as _os
import warnings as _warnings
from typing import TYPE_CHECKING as _TYPE_CHECKING, Any, Dict, Optional, Sequence, Tuple, Union

from . import _arrays, _quindor, _units
from ._console import console as _console
from ._location import PLUGIN_DIR as _PLUGIN_DIR

if _TYPE_CHECKING:
    import numpy
    import numpy.typing
    import xarray

    Cube = Union[numpy.typing.ArrayLike, xarray.DataArray]
    Labels = Union[numpy.typing.ArrayLike, xarray.DataArray]


def _plugin_directory():
    builtin = _os.path.normpath(_os.path.join(_os.path.dirname(__file__), _PLUGIN_DIR))
    chosen = _os.environ.get("QUINDOR_PLUGIN_PATH")
    return chosen + ":" + builtin if chosen else builtin


plugin_directory = _plugin_directory()
for _warning in _quindor.open_plugins(plugin_directory):
    _warnings.warn("quindor: " + _warning, RuntimeWarning, stacklevel=2)


def load(path: Union[str, "_os.PathLike[str]"]) -> "numpy.ndarray":
    """Read an image cube from a file, in any format the plug-ins read.

    Parameters
    ----------
    path : str or os.PathLike
        The file; ``"FILE:VARIABLE"`` names one variable of a MAT file.

    Returns
    -------
    numpy.ndarray
        float64, shaped ``(rows, columns, bands)``.

    Raises
    ------
    FileNotFoundError
        The file does not exist.
    OSError
        The file cannot be read or is in no known format (the format's
        message).
    """
    return _quindor.load(_os.fspath(path))


def load_map(path: Union[str, "_os.PathLike[str]"]) -> "numpy.ndarray":
    """Read a label map (classification, segmentation or ground truth).

    Parameters
    ----------
    path : str or os.PathLike
        A single-band image file; ``"FILE:VARIABLE"`` names one variable of
        a MAT file.

    Returns
    -------
    numpy.ndarray
        uint32, shaped ``(rows, columns)``.

    Raises
    ------
    FileNotFoundError
        The file does not exist.
    OSError
        The file cannot be read.
    ValueError
        The image has more than one band, or a sample is no label (a whole
        number from 0 to 2**32 - 1).
    """
    return _quindor.load_map(_os.fspath(path))


def plugins() -> "list[str]":
    """The processing plug-ins loaded.

    Returns
    -------
    list of str
        Their file names without ``.so`` (``"denoising"``, ...).

    Raises
    ------
    RuntimeError
        The plug-ins could not be loaded.
    """
    return _quindor.plugins()


def help(name: str) -> str:
    """A plug-in's help text, as ``quindor plugins NAME`` shows it.

    Parameters
    ----------
    name : str
        File name (``"pcaprofile"``) or name text (``"PCA-EMP"``).

    Returns
    -------
    str

    Raises
    ------
    ValueError
        There is no such plug-in.
    """
    return _quindor.plugin_details(name)["description"]


def parameters(name: str) -> "list[Tuple[int, str]]":
    """A plug-in's parameter fields.

    Parameters
    ----------
    name : str
        File name or name text of the plug-in.

    Returns
    -------
    list of tuple
        ``(width in bytes, default text)`` for each field, in order.

    Raises
    ------
    ValueError
        There is no such plug-in.
    """
    return _quindor.plugin_details(name)["parameters"]


def _text(value):
    """A parameter value as the short text the command line would take."""
    if isinstance(value, bytes):
        return value.decode("utf-8")
    if isinstance(value, bool):
        return str(int(value))
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def run(name: str, cube: Optional["Cube"] = None, parameters: Any = (),
        classification: Optional["Labels"] = None, segmentation: Optional["Labels"] = None,
        ground_truth: Optional["Labels"] = None, quiet: bool = False,
        _inspection: Sequence[str] = (), _scale: float = 1.0,
        _given: Optional[Sequence[bool]] = None) -> Dict[str, Any]:
    """Run one processing plug-in, as ``quindor run`` does.

    Parameters
    ----------
    name : str
        The plug-in (``"denoising"``, ``"watershed"``, ...).
    cube : array_like, optional
        ``(rows, columns, bands)``.  Without it the image is a one-band
        placeholder of the maps' size (the label-map plug-ins read only its
        size).
    parameters : sequence, optional
        Values for the parameter fields in order (texts or numbers; a single
        one alone will do); the fields after them keep their defaults.
    classification, segmentation : array_like, optional
        ``(rows, columns)`` label maps.  Any label values will do: the
        plug-in gets the labels present numbered 1..K in increasing order,
        and the map handed back carries the original values.  A vote's
        segmentation may be a root map in its order or region labels (see
        `vote`); one console line says which was found.
    ground_truth : array_like, optional
        ``(rows, columns)``; without it, one whose class count is the number
        of classes present, as ``quindor run`` makes it.
    quiet : bool, optional
        Drop the plug-in's console lines instead of writing them to
        ``sys.stdout`` / ``sys.stderr``; warnings are given all the same.

    Returns
    -------
    dict
        ``"cube"`` (the image after the call, when one was given),
        ``"classification"`` and
        ``"segmentation"`` when the call leaves those maps,
        ``"inspection"`` (the inspection images asked for, read from the
        temporary folder the plug-in worked in; nothing is written to the
        working directory; one the plug-in did not write is left out, with
        a ``RuntimeWarning`` naming it) and
        ``"seconds"`` (the plug-in's own run, wall clock).

    Raises
    ------
    ValueError
        No such plug-in; a wrong number of dimensions or mismatched shapes;
        a cube with NaN or infinite samples; a parameter the command line
        refuses (too many, or longer than its field).
    RuntimeError
        The plug-in reported a failure.

    Warns
    -----
    QuindorWarning
        For every value the plug-in will bring into its range: the field,
        the value given and the value used.
    """
    if any(_arrays.labelled(a) for a in (cube, classification, segmentation, ground_truth)):
        cube, classification, segmentation, ground_truth = (
            _arrays.values_of(a) for a in (cube, classification, segmentation, ground_truth))
    if isinstance(parameters, (str, bytes, int, float)):
        parameters = [parameters]  # one value, not a sequence of characters
    values = [_text(v) for v in parameters]
    shape = _scene_shape(cube, classification, segmentation, ground_truth)
    if shape is not None:
        # Only the values the caller chose: a default the plug-in narrows on
        # a small scene is its own business.
        _units.warn_fields(name, values, *shape, given=_given)
    with _console(quiet):
        result = _quindor.run(name, cube, values, classification, segmentation, ground_truth,
                              list(_inspection), float(_scale))
    # A picture the plug-in could not write is no failure of the run: it is
    # left out of "inspection", and said so.
    for text in result.pop("missing_inspection"):
        _warnings.warn("quindor: " + text, RuntimeWarning, stacklevel=2)
    return result


def _scene_shape(cube, *maps):
    """(rows, columns, bands) of the scene a call runs on, where known."""
    for array in (cube,) + maps:
        shape = getattr(array, "shape", None)
        if shape is not None and len(shape) in (2, 3):
            return (shape[0], shape[1], shape[2] if len(shape) == 3 and array is cube else 1)
    return None


def _fields(name, given):
    """Every field's value: those given, the defaults for the others."""
    defaults = [default for _, default in parameters(name)]
    return [default if value is None else value for value, default in zip(given, defaults)]


def _chosen(*values):
    return [v is not None for v in values]


