"""Quindor's plug-ins and classification workflow on numpy arrays.

Cubes are float64 arrays shaped ``(rows, columns, bands)``, label maps
uint32 arrays shaped ``(rows, columns)``, as in scikit-image.  Every call
goes through the host library that the ``quindor`` program uses, so the
results are the program's bits.  Inputs are copied, never modified; cubes
come back as views of the host's band-after-band records, without a copy.

The plug-ins are loaded once, at import, from the folders of
``$QUINDOR_PLUGIN_PATH`` (a ``:``-separated list), then from the folder
this package was built or installed with; a name found twice is taken from
the first folder.

Examples
--------
>>> import quindor
>>> cube = quindor.load("scene.mat:X")
>>> d = quindor.denoise(cube, stages=2, threshold=50.0)
>>> res = quindor.classify(cube, quindor.load_map("scene.mat:grd"), train=0.05)
>>> res.accuracy["smoothing"]["oa"]
"""

import os as _os
import warnings as _warnings

from . import _quindor
from ._console import console as _console
from ._classify import ClassifyResult, classify
from ._location import PLUGIN_DIR as _PLUGIN_DIR

__all__ = [
    "load", "load_map", "save", "save_map", "plugins", "help", "parameters", "run",
    "denoise", "profile", "watershed", "vote", "smooth", "classify", "ClassifyResult",
    "plugin_directory",
]


def _plugin_directory():
    builtin = _os.path.normpath(_os.path.join(_os.path.dirname(__file__), _PLUGIN_DIR))
    chosen = _os.environ.get("QUINDOR_PLUGIN_PATH")
    return chosen + ":" + builtin if chosen else builtin


plugin_directory = _plugin_directory()
for _warning in _quindor.open_plugins(plugin_directory):
    _warnings.warn("quindor: " + _warning, RuntimeWarning, stacklevel=2)


def load(path):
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


def load_map(path):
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


def save(path, cube, data_int=False):
    """Write a cube; the format follows the extension (``.qdr``, ``.mat``).

    Parameters
    ----------
    path : str or os.PathLike
        The file to write; it appears whole or not at all.  A MAT file's
        variable is ``cube``, or the name after a colon (``out.mat:scene``).
    cube : array_like
        Shaped ``(rows, columns, bands)``, any numeric dtype.
    data_int : bool, optional
        Store a MAT cube as integers.

    Returns
    -------
    None

    Raises
    ------
    ValueError
        `cube` does not have 3 dimensions or is not numeric.
    OSError
        The file cannot be written, or no plug-in writes its extension.
    """
    _quindor.save(_os.fspath(path), cube, bool(data_int))


def save_map(path, labels):
    """Write a label map as a single-band image.

    Parameters
    ----------
    path : str or os.PathLike
        The file to write (``.qdr``, ``.mat``); a MAT file's variable is
        ``map``, or the name after a colon (``out.mat:gt``).
    labels : array_like
        Shaped ``(rows, columns)``, whole numbers from 0.

    Returns
    -------
    None

    Raises
    ------
    ValueError
        `labels` does not have 2 dimensions or holds a sample that is no
        label.
    OSError
        The file cannot be written.
    """
    _quindor.save_map(_os.fspath(path), labels)


def plugins():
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


def help(name):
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


def parameters(name):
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


def run(name, cube=None, parameters=(), classification=None, segmentation=None,
        ground_truth=None, quiet=False, _inspection=()):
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
        ``sys.stdout`` / ``sys.stderr``.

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
    """
    if isinstance(parameters, (str, bytes, int, float)):
        parameters = [parameters]  # one value, not a sequence of characters
    values = [_text(v) for v in parameters]
    with _console(quiet):
        result = _quindor.run(name, cube, values, classification, segmentation, ground_truth,
                              list(_inspection))
    # A picture the plug-in could not write is no failure of the run: it is
    # left out of "inspection", and said so.
    for text in result.pop("missing_inspection"):
        _warnings.warn("quindor: " + text, RuntimeWarning, stacklevel=2)
    return result


def _fields(name, given):
    """Every field's value: those given, the defaults for the others."""
    defaults = [default for _, default in parameters(name)]
    return [default if value is None else value for value, default in zip(given, defaults)]


def denoise(cube, stages=None, threshold=None, quiet=False):
    """Wavelet denoising of every band (the ``denoising`` plug-in).

    Parameters
    ----------
    cube : array_like
        ``(rows, columns, bands)``.
    stages : int, optional
        Number of decomposition stages (the plug-in's default, 2).
    threshold : float, optional
        Soft-shrinkage threshold (the plug-in's default, 1); at most four
        characters as text, like the command's field.
    quiet : bool, optional
        Drop the plug-in's console lines.

    Returns
    -------
    numpy.ndarray
        The denoised cube, float64 ``(rows, columns, bands)``.

    Raises
    ------
    ValueError
        `cube` is not 3-dimensional or holds NaN or infinite samples, or a
        value does not fit its field.
    RuntimeError
        The plug-in reported a failure.
    """
    return run("denoising", cube, _fields("denoising", [stages, threshold]), quiet=quiet)["cube"]


def profile(cube, components=None, openings=None, radii=None, quiet=False):
    """Principal components and their extended morphological profile
    (the ``pcaprofile`` plug-in).

    Parameters
    ----------
    cube : array_like
        ``(rows, columns, bands)``.
    components : int, optional
        Principal components kept (default 7).
    openings : int, optional
        Openings and closings per component when `radii` gives no range
        (default 7).
    radii : str or sequence of 3 int, optional
        Structuring-element numbers as start, end, step (``"2;30;2"`` or
        ``(2, 30, 2)``).
    quiet : bool, optional
        Drop the plug-in's console lines.

    Returns
    -------
    numpy.ndarray
        The cube with the profile bands after its own bands.

    Raises
    ------
    ValueError
        `cube` is not 3-dimensional or holds NaN or infinite samples, or a
        value does not fit its field.
    RuntimeError
        The plug-in reported a failure.
    """
    if radii is not None and not isinstance(radii, str):
        radii = ";".join(str(int(r)) for r in radii)
    values = _fields("pcaprofile", [components, openings, radii])
    return run("pcaprofile", cube, values, quiet=quiet)["cube"]


def watershed(cube, quiet=False):
    """RCMG gradient and cellular-automaton watershed (the ``watershed`` plug-in).

    Parameters
    ----------
    cube : array_like
        ``(rows, columns, bands)``.
    quiet : bool, optional
        Drop the plug-in's console lines.

    Returns
    -------
    segmentation : numpy.ndarray
        uint32 ``(rows, columns)``: every pixel holds the row-major index of
        its region's root.
    gradient : numpy.ndarray or None
        uint8 ``(rows, columns)``: the relief that was flooded, as the
        plug-in writes it to plugins/output/watershed.pgm of the temporary
        folder it works in; None, with a ``RuntimeWarning``, when that file
        could not be written (the segmentation is complete all the same).

    Raises
    ------
    ValueError
        `cube` is not 3-dimensional or holds NaN or infinite samples.
    RuntimeError
        The plug-in reported a failure.
    """
    r = run("watershed", cube, quiet=quiet, _inspection=["watershed.pgm"])
    return r["segmentation"], r["inspection"].get("watershed.pgm")


def vote(classification, segmentation, rule="watershed", ground_truth=None, quiet=False):
    """Majority class of every segmentation region (``shedvote`` or ``rqsvote``).

    Parameters
    ----------
    classification : array_like
        ``(rows, columns)`` pixel-wise classes (0: none); any label values,
        which the result keeps.
    segmentation : array_like
        ``(rows, columns)``, in either of two forms.  A root map in the
        vote's order: an image whose pixel holds the position of its
        region's root pixel, the root holding its own, counted row-major
        (``row * columns + column``, as `watershed` gives it) for
        ``"watershed"`` and column-major (``column * rows + row``) for
        ``"rqs"``.  Any other map is read as region labels, one integer per
        region (0 a label like any other), and turned into the root map the
        vote reads.  One console line says which form was found.
    rule : {"watershed", "rqs"}, optional
        Which plug-in votes.
    ground_truth : array_like, optional
        Gives the classes; without it, those of `classification`.
    quiet : bool, optional
        Drop the plug-in's console lines.

    Returns
    -------
    numpy.ndarray
        The voted classification map, uint32 ``(rows, columns)``, in the
        original label values.

    Raises
    ------
    ValueError
        An unknown `rule`, wrong dimensions or mismatched shapes.
    RuntimeError
        The plug-in reported a failure.
    """
    plugin = {"watershed": "shedvote", "rqs": "rqsvote"}.get(rule)
    if plugin is None:
        raise ValueError(f'rule must be "watershed" or "rqs", not {rule!r}')
    return run(plugin, None, (), classification, segmentation, ground_truth,
               quiet=quiet)["classification"]


def smooth(classification, neighbours=None, majority=None, ground_truth=None, quiet=False):
    """Iterative majority smoothing of a classification (the ``smoothing`` plug-in).

    Parameters
    ----------
    classification : array_like
        ``(rows, columns)`` classes (0: none); any label values, which the
        result keeps.
    neighbours : {4, 8}, optional
        Neighbourhood (default 8).
    majority : int, optional
        Percentage of neighbours that must agree (default 50).
    ground_truth : array_like, optional
        Gives the classes; without it, those of `classification`.
    quiet : bool, optional
        Drop the plug-in's console lines.

    Returns
    -------
    numpy.ndarray
        The smoothed map, uint32 ``(rows, columns)``.

    Raises
    ------
    ValueError
        Wrong dimensions, mismatched shapes, or a value that does not fit
        its field.
    RuntimeError
        The plug-in reported a failure.
    """
    values = _fields("smoothing", [neighbours, majority])
    return run("smoothing", None, values, classification, None, ground_truth,
               quiet=quiet)["classification"]
