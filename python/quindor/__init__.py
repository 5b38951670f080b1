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

Every function also takes an ``xarray.DataArray`` with dims ``("y", "x",
"band")`` (maps ``("y", "x")``), as `open` gives it, and then returns one with
the same coordinates, coordinate system and attributes; a Dask-backed one
goes to `quindor.dask`.  xarray is imported only for them.

Examples
--------
>>> import quindor
>>> scene = quindor.open("scene.tif")          # xarray.DataArray, georeferenced
>>> quindor.save("denoised.tif", quindor.denoise(scene))
>>> cube = quindor.load("scene.mat:X")
>>> d = quindor.denoise(cube, stages=2, threshold=50.0)
>>> res = quindor.classify(cube, quindor.load_map("scene.mat:grd"), train=0.05)
>>> res.accuracy["smoothing"]["oa"]
"""

from __future__ import annotations

import os as _os
from typing import TYPE_CHECKING as _TYPE_CHECKING, Any, Optional, Sequence, Tuple, Union

from . import _quindor
from ._arrays import labelled as _labelled
from ._classify import ClassifyResult, Model
from ._classify import classify as _classify_arrays
from ._classify import predict as _predict_arrays
from ._plugins import (_chosen, _fields, help, load, load_map, parameters, plugin_directory,
                       plugins, run)
from ._units import QuindorWarning
from . import _units

if _TYPE_CHECKING:
    import numpy
    import numpy.typing
    import xarray

    Cube = Union[numpy.typing.ArrayLike, xarray.DataArray]
    Labels = Union[numpy.typing.ArrayLike, xarray.DataArray]
    Result = Union[numpy.ndarray, xarray.DataArray]

__all__ = [
    "open", "load", "load_map", "save", "save_map", "plugins", "help", "parameters", "run",
    "denoise", "profile", "watershed", "vote", "smooth", "classify", "ClassifyResult",
    "predict", "Model", "load_model",
    "QuindorWarning", "plugin_directory",
]


def _xr():
    from . import _xarray
    return _xarray


def open(path: Union[str, "_os.PathLike[str]"], chunks: Any = None,
         label_map: Optional[bool] = None) -> "xarray.DataArray":
    """Read a cube or a label map as an ``xarray.DataArray`` with its metadata.

    Parameters
    ----------
    path : str or os.PathLike
        Any file `load` reads; ``"FILE:VARIABLE"`` names a MAT variable.
    chunks : optional
        Dask chunks (``"auto"``, a dict by dimension name, a tuple, ...):
        the samples are read lazily, block by block, by the reader of
        `quindor.dask`, and every function hands the array to
        `quindor.dask`.  Without it the samples are read now.
    label_map : bool, optional
        Read a one-band file as a label map (uint32, dims ``("y", "x")``);
        by default a one-band file of whole numbers from 0 with at most 256
        values is one, as ``quindor info`` decides.

    Returns
    -------
    xarray.DataArray
        Dims ``("y", "x", "band")`` (float64) or ``("y", "x")`` for a
        map.  ``band``: the wavelengths where the file gives them (with
        their units as the coordinate's ``units``), else 1, 2, ...; ``x`` and
        ``y``: pixel centres, with the coordinate system and transform
        through rioxarray (``.rio.crs``, ``.rio.transform()``); attrs
        ``fwhm``, ``bad_bands``, ``nodata``, ``class_names`` and
        ``colour_table`` where the file has them.

    Raises
    ------
    ImportError
        xarray (or, for georeferencing, rioxarray; for `chunks`, Dask) is
        not installed.
    FileNotFoundError
        The file does not exist.
    OSError
        The file cannot be read.
    """
    return _xr().open(path, chunks=chunks, label_map=label_map)


def save(path: Union[str, "_os.PathLike[str]"], cube: "Cube", data_int: bool = False,
         quiet: bool = False) -> None:
    """Write a cube; the format follows the extension (``.qdr``, ``.mat``,
    ``.tif``, ``.img``/``.hdr``).

    Parameters
    ----------
    path : str or os.PathLike
        The file to write; it appears whole or not at all.  A MAT file's
        variable is ``cube``, or the name after a colon (``out.mat:scene``).
    cube : array_like or xarray.DataArray
        Shaped ``(rows, columns, bands)``, any numeric dtype.  A DataArray's
        georeferencing, wavelengths, fwhm, bad bands, nodata, class names
        and colour table go into every format that holds them (GeoTIFF,
        ENVI); a DataArray with dims ``("y", "x")`` is written as a label
        map (`save_map`); a Dask-backed one block by block through
        `quindor.dask.save`.
    data_int : bool, optional
        Store a MAT cube as integers.
    quiet : bool, optional
        No progress bar while a Dask-backed DataArray is written.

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
    if _labelled(cube):
        _xr().save(path, cube, data_int, quiet)
        return
    _quindor.save(_os.fspath(path), cube, bool(data_int))


def save_map(path: Union[str, "_os.PathLike[str]"], labels: "Labels") -> None:
    """Write a label map as a single-band image.

    Parameters
    ----------
    path : str or os.PathLike
        The file to write (``.qdr``, ``.mat``, ``.tif``, ``.img``); a MAT
        file's variable is ``map``, or the name after a colon
        (``out.mat:gt``).
    labels : array_like or xarray.DataArray
        Shaped ``(rows, columns)``, whole numbers from 0; a DataArray's
        metadata is written as by `save`.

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
    if _labelled(labels):
        _xr().save(path, labels, False)
        return
    _quindor.save_map(_os.fspath(path), labels)


def denoise(cube: "Cube", stages: Optional[int] = None, threshold: Optional[float] = None,
            quiet: bool = False) -> "Result":
    """Wavelet denoising of every band (the ``denoising`` plug-in).

    The threshold is in the cube's units, as for ``quindor classify``: the
    plug-in reads it from a 4-character field and truncates wavelet
    magnitudes to whole numbers, so the cube is multiplied by the power of
    ten that makes the threshold a four-digit whole number (0.002621 becomes
    2621 on the cube x 10**6), denoised, and divided back.  So
    ``denoise(c / 1e4, threshold=t / 1e4) * 1e4`` is ``denoise(c,
    threshold=t)`` to within rounding.

    Parameters
    ----------
    cube : array_like or xarray.DataArray
        ``(rows, columns, bands)``.
    stages : int, optional
        Number of decomposition stages (the plug-in's default, 2).
    threshold : float, optional
        Soft-shrinkage threshold in the cube's units, from 0 up; by default
        the scene's noise level as ``quindor classify`` estimates it (the
        median over bands of the robust standard deviation of
        neighbouring-pixel differences).
    quiet : bool, optional
        Drop the plug-in's console lines.

    Returns
    -------
    numpy.ndarray or xarray.DataArray
        The denoised cube, float64 ``(rows, columns, bands)``; for a
        DataArray one with its coordinates and attrs (lazy, for a
        Dask-backed one).

    Raises
    ------
    ValueError
        `cube` is not 3-dimensional or holds NaN or infinite samples, a
        threshold is negative or no number, or the stages do not fit their
        field.
    RuntimeError
        The plug-in reported a failure.

    Warns
    -----
    QuindorWarning
        Stages the plug-in brings into its range.
    """
    if _labelled(cube):
        x = _xr()
        if x.is_dask(cube):
            return x.dask_denoise(cube, stages, threshold)
        return x.like_cube(denoise(x.values_of(cube), stages, threshold, quiet), cube)
    scaling = _units.threshold_scaling(threshold, lambda: _quindor.noise_estimate(cube))
    if not quiet:
        _console_line(f"  threshold {scaling['threshold']:.4g} in the cube's units (the plug-in "
                      f"works on the cube x {scaling['scale']:g}, threshold {scaling['field']})")
    values = _fields("denoising", [stages, None])
    values[1] = scaling["field"]
    return run("denoising", cube, values, quiet=quiet, _scale=scaling["scale"],
               _given=_chosen(stages, None))["cube"]


def _console_line(text):
    print(text, flush=True)


def profile(cube: "Cube", components: Optional[int] = None, openings: Optional[int] = None,
            radii: Union[None, str, Sequence[int]] = None, quiet: bool = False) -> "Result":
    """Principal components and their extended morphological profile
    (the ``pcaprofile`` plug-in).

    Parameters
    ----------
    cube : array_like or xarray.DataArray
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
    numpy.ndarray or xarray.DataArray
        The cube with the profile bands after its own bands; a DataArray's
        ``band`` coordinate then names every band (its wavelength, or
        ``"PC1 closing 7"``, ``"PC1"``, ``"PC1 opening 1"``, ...), its
        wavelengths moving to the coordinate ``wavelength`` (NaN for the
        profile bands).

    Raises
    ------
    ValueError
        `cube` is not 3-dimensional or holds NaN or infinite samples, or a
        value does not fit its field.
    RuntimeError
        The plug-in reported a failure.

    Warns
    -----
    QuindorWarning
        A value the plug-in brings into its range (more components than
        bands, say).
    """
    if _labelled(cube):
        x = _xr()
        values = x.dask_profile(cube, components, openings, radii) if x.is_dask(cube) else \
            profile(x.values_of(cube), components, openings, radii, quiet)
        return x.like_profile(values, cube, components, openings, radii)
    if radii is not None and not isinstance(radii, str):
        radii = ";".join(str(int(r)) for r in radii)
    values = _fields("pcaprofile", [components, openings, radii])
    return run("pcaprofile", cube, values, quiet=quiet,
               _given=_chosen(components, openings, radii))["cube"]


def watershed(cube: "Cube", quiet: bool = False) -> Tuple["Result", Optional["Result"]]:
    """RCMG gradient and cellular-automaton watershed (the ``watershed`` plug-in).

    Parameters
    ----------
    cube : array_like or xarray.DataArray
        ``(rows, columns, bands)``.
    quiet : bool, optional
        Drop the plug-in's console lines.

    Returns
    -------
    segmentation : numpy.ndarray or xarray.DataArray
        (A DataArray ``("y", "x")`` for a DataArray, both maps.)  uint32 ``(rows, columns)``: every pixel holds the row-major index of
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
    if _labelled(cube):
        x = _xr()
        maps = x.dask_watershed(cube) if x.is_dask(cube) else watershed(x.values_of(cube), quiet)
        return tuple(None if m is None else x.like_map(m, cube) for m in maps)
    r = run("watershed", cube, quiet=quiet, _inspection=["watershed.pgm"])
    return r["segmentation"], r["inspection"].get("watershed.pgm")


def vote(classification: "Labels", segmentation: "Labels", rule: str = "watershed",
         ground_truth: Optional["Labels"] = None, quiet: bool = False) -> "Result":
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
    numpy.ndarray or xarray.DataArray
        (The classification's kind.)  The voted classification map, uint32 ``(rows, columns)``, in the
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
    if _labelled(classification):
        return _xr().like_map(vote(_xr().values_of(classification), segmentation, rule,
                                   ground_truth, quiet), classification)
    return run(plugin, None, (), classification, segmentation, ground_truth,
               quiet=quiet)["classification"]


def smooth(classification: "Labels", neighbours: Optional[int] = None,
           majority: Optional[int] = None, ground_truth: Optional["Labels"] = None,
           quiet: bool = False) -> "Result":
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
    numpy.ndarray or xarray.DataArray
        (The classification's kind.)  The smoothed map, uint32 ``(rows, columns)``.

    Raises
    ------
    ValueError
        Wrong dimensions, mismatched shapes, or a value that does not fit
        its field.
    RuntimeError
        The plug-in reported a failure.
    """
    if _labelled(classification):
        return _xr().like_map(smooth(_xr().values_of(classification), neighbours, majority,
                                     ground_truth, quiet), classification)
    values = _fields("smoothing", [neighbours, majority])
    return run("smoothing", None, values, classification, None, ground_truth,
               quiet=quiet, _given=_chosen(neighbours, majority))["classification"]


def classify(cube: "Cube", ground_truth: "Labels", out: Optional[Union[str, "_os.PathLike[str]"]] = None,
             quiet: bool = False, **options: Any) -> ClassifyResult:
    """The spectral-spatial classification workflow of ``quindor classify``.

    Parameters
    ----------
    cube : array_like or xarray.DataArray
        ``(rows, columns, bands)``.  A Dask-backed DataArray runs on
        `quindor.dask.classify`, with the same result bit for bit.
    ground_truth : array_like or xarray.DataArray
        ``(rows, columns)`` classes 1..C, 0 for unlabelled.
    out : str or os.PathLike, optional
        Folder for the run's pictures, maps and accuracy files; by default
        a temporary folder, removed after the results are read.
    quiet : bool, optional
        Drop the console lines of the run and its progress bar.
    **options
        Every option of the command, by its name with ``_`` for ``-``:
        ``train`` (0.05, "5%" or a count), ``train_min``, ``seed``,
        ``repeat`` (training draws, not on Dask), ``steps`` (a list or
        "a,b"), ``denoise``, ``denoise_factor``, ``profile``, ``smooth``,
        ``svm_c``, ``svm_gamma``, ``svm_grid=True``, ``watershed_on``,
        ``map_format``, ``class_names`` (a dict of label to name, or the
        path of a ``label,name`` file; a ground-truth DataArray's
        ``class_names`` attribute otherwise), ...
        A list is joined with commas; ``True`` gives a flag alone; ``None``
        and ``False`` leave the option out; an array given for an option
        that takes a file is written to a file for it.  ``nodata`` (a
        number, "nan" or "none") defaults to a DataArray's ``nodata``
        attribute, and a DataArray's ``bad_bands`` are dropped unless
        ``keep_bad_bands=True``; pixels with a sample at the no-data value
        are neither trained on nor tested and are 0 in every map.

    Returns
    -------
    ClassifyResult
        Maps, accuracy, confusion matrices and parameters by stage name,
        the training pixels (``train_mask``) and, with ``repeat``, each
        figure's mean and sd (``spread``); for a DataArray cube the maps are
        DataArrays ``("y", "x")`` with its coordinates.  In a notebook it shows itself as the run's report.

    Raises
    ------
    ValueError
        An option or value the command refuses; wrong dimensions or
        mismatched shapes; a cube with NaN or infinite samples; a ground
        truth with samples that are no labels.
    RuntimeError
        A stage failed (a plug-in's failure, no labelled pixel, ...).
    OSError
        `out` cannot be written.
    """
    from ._notebook import stage_bar
    if _labelled(cube) or _labelled(ground_truth):
        x = _xr()
        if x.is_dask(cube) and (options.get("model") or options.get("save_model")):
            raise NotImplementedError("a model is not fitted on a Dask-backed cube yet: fit it "
                                      "on a tile in memory, then apply it with quindor.predict")
        options = x.default_class_names(ground_truth, options)
        # The values go on with the cube's bad bands and nodata.
        metadata = x.metadata_of(cube) if _labelled(cube) else None
        if x.is_dask(cube):
            result = x.dask_classify(cube, ground_truth, out, quiet, _metadata=metadata, **options)
        else:
            with stage_bar(quiet):
                result = _classify_arrays(x.values_of(cube), x.values_of(ground_truth), out=out,
                                          quiet=quiet, _metadata=metadata, **options)
        return x.like_result(result, cube, ground_truth, out, options)
    with stage_bar(quiet):
        return _classify_arrays(cube, ground_truth, out=out, quiet=quiet, **options)


def load_model(path: Union[str, "_os.PathLike[str]"]) -> Model:
    """The model file `path`, as ``quindor classify --save-model`` writes it.

    Parameters
    ----------
    path : str or os.PathLike
        The model file.

    Returns
    -------
    Model
        What the run fitted, for `predict`.

    Raises
    ------
    ValueError
        A file that is no model quindor can use (cut short, damaged, ...).
    OSError
        The file cannot be read.
    """
    return Model.load(path)


def predict(cube: "Cube", model: Union[Model, str, "_os.PathLike[str]"],
            ground_truth: Optional["Labels"] = None,
            out: Optional[Union[str, "_os.PathLike[str]"]] = None, quiet: bool = False,
            **options: Any) -> ClassifyResult:
    """A chain fitted by `classify` applied to another scene, as ``quindor predict``.

    Parameters
    ----------
    cube : array_like or xarray.DataArray
        ``(rows, columns, bands)``, with the bands of the model's scene.
    model : Model, str or os.PathLike
        ``res.model`` of ``classify(..., model=True)``, or a model file.
        A Dask-backed DataArray cube runs on `quindor.dask.predict`.
    ground_truth : array_like or xarray.DataArray, optional
        With it, every labelled pixel is a test pixel and the result has
        the accuracy.
    out : str or os.PathLike, optional
        Folder for the maps and pictures; by default no file is written.
    quiet : bool, optional
        Drop the console lines of the run.
    **options
        ``map_format``, ``picture_scale``.

    Returns
    -------
    ClassifyResult
        The maps by stage name (DataArrays for a DataArray cube); the
        accuracy with a ground truth.  On the model's own scene the maps are
        classify's, bit for bit.

    Raises
    ------
    ValueError
        A cube whose bands are not the model's, bytes that are no model,
        wrong dimensions.
    RuntimeError
        A stage failed, or the ground truth holds a class the model lacks.
    OSError
        A model file that cannot be read.
    """
    if _labelled(cube) or _labelled(ground_truth):
        x = _xr()
        if x.is_dask(cube):
            result = x.dask_predict(cube, model, ground_truth, out, quiet, **options)
        else:
            result = _predict_arrays(x.values_of(cube), model,
                                     None if ground_truth is None else x.values_of(ground_truth),
                                     out, quiet,
                                     _metadata=x.metadata_of(cube) if _labelled(cube) else None,
                                     **options)
        return x.like_result(result, cube, ground_truth, out, options)
    return _predict_arrays(cube, model, ground_truth, out, quiet, **options)
