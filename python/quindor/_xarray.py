"""Cubes and maps as xarray.DataArray: the package's functions on labelled
arrays, keeping what a file says about the scene besides its samples.

A cube is dims ("y", "x", "band"), a map ("y", "x").  The metadata comes
from the host's own readers (the gdal plug-in fills the image record; the
_quindor extension hands it over as a dict) and goes back through the
host's writers, so a DataArray saved holds what ``quindor convert`` would
keep.  The coordinate system and transform live where rioxarray keeps them
(the ``spatial_ref`` coordinate), so ``.rio.crs`` and ``.rio.transform()``
work; the band lists and label metadata are attrs.  A Dask-backed DataArray
goes to quindor.dask, lazily where that is lazy.

Imported only when a DataArray is met or `quindor.open` is called, so that
``import quindor`` needs no xarray.
"""

import os

import numpy as np
import xarray as xr

from . import _plugins, _quindor, _units
from ._arrays import ordered as _ordered, values_of

# attrs that hold one entry per band.
_BAND_ATTRS = ("fwhm", "bad_bands")
# attrs that only a label map carries.
_MAP_ATTRS = ("class_names", "colour_table")


def _rio():
    try:
        import rioxarray  # noqa: F401  (registers the .rio accessor)
        return True
    except ImportError:
        return False


def is_dask(array):
    return type(getattr(array, "data", None)).__module__.split(".")[0] == "dask"


def _labels_like(values):
    """Whole numbers from 0 with at most 256 values: a map, as `quindor info` tells."""
    if not np.all(np.isfinite(values)) or np.any(values < 0) or np.any(values > 2**32 - 1):
        return False
    if np.any(values != np.floor(values)):
        return False
    return np.unique(values).size <= 256


# ---- building a DataArray from samples and the record's metadata --------

def _spatial_coords(rows, columns, transform):
    """x and y of the pixel centres for a transform without rotation."""
    if transform is None or transform[2] != 0 or transform[4] != 0:
        return {}
    x0, dx, _, y0, _, dy = transform
    return {"x": ("x", x0 + (np.arange(columns) + 0.5) * dx),
            "y": ("y", y0 + (np.arange(rows) + 0.5) * dy)}


def _georeference(array, metadata):
    transform, crs = metadata.get("transform"), metadata.get("crs")
    if not _rio():
        # Without rioxarray the two are kept as attrs, and written back from there.
        if transform is not None:
            array.attrs["transform"] = tuple(transform)
        if crs:
            array.attrs["crs"] = crs
        return array
    if crs:
        array = array.rio.write_crs(crs)
    if transform is not None:
        from affine import Affine
        array = array.rio.write_transform(Affine.from_gdal(*transform))
    return array


def build(values, metadata, label_map):
    """A DataArray of `values` ((rows, columns, bands), or (rows, columns)
    for a map) with the metadata dict of the _quindor extension."""
    rows, columns = values.shape[:2]
    coords = _spatial_coords(rows, columns, metadata.get("transform"))
    attrs = {}
    if label_map:
        dims = ("y", "x")
    else:
        dims = ("y", "x", "band")
        bands = values.shape[2]
        wavelengths = metadata.get("wavelengths")
        if wavelengths is not None and len(wavelengths) == bands:
            band_attrs = {"long_name": "wavelength"}
            if metadata.get("wavelength_units"):
                band_attrs["units"] = metadata["wavelength_units"]
            coords["band"] = xr.Variable("band", np.asarray(wavelengths, np.float64), band_attrs)
        else:
            coords["band"] = ("band", np.arange(1, bands + 1))
        for key in _BAND_ATTRS:
            if key in metadata:
                attrs[key] = list(metadata[key])
    if "nodata" in metadata:
        attrs["nodata"] = metadata["nodata"]
    if "class_names" in metadata:
        attrs["class_names"] = list(metadata["class_names"])
    if "colour_table" in metadata:
        attrs["colour_table"] = np.asarray(metadata["colour_table"], np.uint8).reshape(-1, 3)
    return _georeference(xr.DataArray(values, dims=dims, coords=coords, attrs=attrs), metadata)


def open(path, chunks=None, label_map=None):
    path = os.fspath(path)
    if chunks is not None:
        return _open_lazy(path, chunks, label_map)
    if label_map:
        values, metadata = _quindor.load_map_with_metadata(path)
        return build(values, metadata, True)
    values, metadata = _quindor.load_with_metadata(path)
    if label_map is None and values.shape[2] == 1 and _labels_like(values):
        return build(values[:, :, 0].astype(np.uint32), metadata, True)
    return build(values, metadata, False)


def _dask_chunks(chunks, dims, shape):
    """xarray-style chunks (a dict by dimension, "auto", a tuple) as the
    tuple quindor.dask.open takes, or None for its default row blocks."""
    if isinstance(chunks, dict):
        return tuple(chunks.get(d, -1) if chunks.get(d, -1) != -1 else n
                     for d, n in zip(dims, shape))
    if chunks in ("auto", True, {}):
        return None
    return chunks


def _open_lazy(path, chunks, label_map):
    from . import _lazy_files
    found = _quindor.file_metadata(path) if not path.lower().endswith(".npy") else None
    metadata = dict(found[1]) if found is not None else {}
    reader_shape = _lazy_files.open_file(path).shape
    if label_map is None:
        label_map = len(reader_shape) == 3 and reader_shape[2] == 1 and \
            ("class_names" in metadata or "colour_table" in metadata)
    if label_map:
        data = _lazy_files.open_map(path, chunks=_dask_chunks(chunks, ("y", "x"),
                                                              reader_shape[:2]))
    else:
        data = _lazy_files.open_cube(path, chunks=_dask_chunks(chunks, ("y", "x", "band"),
                                                               reader_shape))
    return build(data, metadata, label_map)


# ---- from a DataArray to samples and metadata ------------------------------

def metadata_of(array):
    """The metadata dict the _quindor extension writes, from a DataArray."""
    array = _ordered(array)
    metadata = {}
    spatial = "spatial_ref" in array.coords or ("x" in array.coords and "y" in array.coords)
    if _rio() and spatial:
        transform = array.rio.transform()
        metadata["transform"] = tuple(transform.to_gdal())
        if array.rio.crs is not None:
            metadata["crs"] = array.rio.crs.to_wkt()
    else:
        if "transform" in array.attrs:
            metadata["transform"] = tuple(array.attrs["transform"])
        if "crs" in array.attrs:
            metadata["crs"] = str(array.attrs["crs"])
    if array.ndim == 3:
        source = array.coords.get("wavelength")
        if source is None and "band" in array.coords and \
                np.asarray(array["band"]).dtype.kind == "f":
            source = array["band"]
        if source is not None:
            wavelengths = np.asarray(source, np.float64)
            if np.all(np.isfinite(wavelengths)):
                metadata["wavelengths"] = list(wavelengths)
                if source.attrs.get("units"):
                    metadata["wavelength_units"] = str(source.attrs["units"])
        for key in _BAND_ATTRS:
            if key in array.attrs:
                flags = np.asarray(array.attrs[key], np.float64)
                if np.all(np.isfinite(flags)):
                    metadata[key] = list(array.attrs[key])
    nodata = array.attrs.get("nodata")
    if nodata is None and _rio() and array.rio.nodata is not None:
        nodata = array.rio.nodata
    if nodata is not None:
        metadata["nodata"] = float(nodata)
    if "class_names" in array.attrs:
        metadata["class_names"] = [str(n) for n in array.attrs["class_names"]]
    if "colour_table" in array.attrs:
        metadata["colour_table"] = np.asarray(array.attrs["colour_table"]).reshape(-1, 3).tolist()
    return metadata


def save(path, array, data_int=False, quiet=False):
    path = os.fspath(path)
    array = _ordered(array)
    if array.ndim not in (2, 3):
        raise ValueError(f"a cube has 3 dimensions and a map 2, not {array.ndim}")
    metadata = metadata_of(array)
    if is_dask(array):
        from . import _lazy_files
        from ._notebook import task_bar
        with task_bar(quiet, "quindor save"):
            _lazy_files.save(path, array.data)
        if path.lower().endswith((".tif", ".tiff", ".img", ".hdr")):
            bands = array.shape[2] if array.ndim == 3 else 1
            _quindor.save_file_metadata(path, bands, metadata)
        return
    if array.ndim == 2:
        _quindor.save_map(path, np.asarray(array.values), metadata)
    else:
        _quindor.save(path, np.asarray(array.values), bool(data_int), metadata)


# ---- results shaped like their inputs --------------------------------------

def like_cube(values, template, band=None, extra_bands=0):
    """`values` (rows, columns, bands) with the template's coordinates and
    attrs; `band`, when given, replaces the band coordinate (the template's
    wavelengths moving to a coordinate of their own)."""
    template = _ordered(template)
    if band is None:
        return template.copy(data=values)
    coords = {k: v for k, v in template.coords.items() if "band" not in v.dims}
    result = xr.DataArray(values, dims=("y", "x", "band"), coords=coords,
                          attrs=dict(template.attrs))
    result = result.assign_coords(band=("band", band))
    old = template["band"]
    if np.asarray(old).dtype.kind == "f":
        wavelengths = np.concatenate([np.asarray(old, np.float64), np.full(extra_bands, np.nan)])
        result = result.assign_coords(wavelength=xr.Variable("band", wavelengths,
                                                             dict(old.attrs)))
    # Per-band lists grow with the bands: no fwhm, and good, for the new ones.
    if "fwhm" in result.attrs:
        result.attrs["fwhm"] = list(result.attrs["fwhm"]) + [float("nan")] * extra_bands
    if "bad_bands" in result.attrs:
        result.attrs["bad_bands"] = list(result.attrs["bad_bands"]) + [1] * extra_bands
    return result


def like_map(values, template):
    """A (rows, columns) map with the template's spatial coordinates; the
    attrs of a cube that describe its bands or samples are left behind."""
    template = _ordered(template)
    coords = {k: v for k, v in template.coords.items() if "band" not in v.dims}
    attrs = dict(template.attrs)
    if template.ndim == 3:
        for key in _BAND_ATTRS + ("nodata",):
            attrs.pop(key, None)
    return xr.DataArray(values, dims=("y", "x"), coords=coords, attrs=attrs)


# ---- the steps on Dask-backed arrays, and results shaped like the input --

def _cube(array):
    array = _ordered(array)
    if array.ndim != 3:
        raise ValueError(f"the cube must have 3 dimensions (y, x, band), not {array.ndim}")
    return array


# (The Dask modules themselves, not the quindor.dask face, which the program
# runs as __main__.)

def dask_denoise(array, stages, threshold):
    from ._dask_chain import Chain
    array = _cube(array)
    if stages is not None:
        _units.warn_fields("denoising", [_plugins._text(stages)], *array.shape)
    return like_cube(_units.chain_denoise(Chain(), array.data, stages, threshold), array)


def dask_profile(array, components, openings, radii):
    from ._dask_chain import Chain
    array = _cube(array)
    given = [components, openings, radii if radii is None or isinstance(radii, str)
             else ";".join(str(int(r)) for r in radii)]
    _units.warn_fields("pcaprofile", _plugins._fields("pcaprofile", given), *array.shape,
                       given=_plugins._chosen(*given))
    return Chain().profile(array.data, components, openings, radii)


def dask_watershed(array):
    from ._dask_chain import Chain
    return Chain().watershed(_cube(array).data)


def dask_predict(cube, model, ground_truth, out, quiet, **options):
    from ._dask_workflow import predict
    return predict(_cube(cube).data, model,
                   None if ground_truth is None else values_of(ground_truth), out=out,
                   quiet=quiet, **options)


def dask_classify(cube, ground_truth, out, quiet, **options):
    from ._dask_workflow import classify
    from ._notebook import task_bar
    with task_bar(quiet, "quindor classify"):
        # With a distributed client, its own progress display instead.
        options.setdefault("progress", not quiet)
        return classify(_cube(cube).data, values_of(ground_truth), out=out, quiet=quiet,
                        **options)


def _element_list(openings, radii):
    """The structuring-element numbers the profile uses, for naming its
    bands: the default 1..openings, or start;end;step."""
    if radii:
        pieces = [p for p in (radii.split(";") if isinstance(radii, str) else radii)
                  if str(p).strip()]
        try:
            start, end, step = (int(p) for p in pieces[:3])
        except ValueError:
            return None
        step = abs(step) or 1
        if start <= end:
            return list(range(max(start, 1), min(end, 30) + 1, step))
        return list(range(min(start, 30), max(end, 1) - 1, -step))
    return list(range(1, int(openings) + 1))


def profile_band_names(template_band, components, openings, radii, added):
    names = [str(b) for b in np.asarray(template_band)]
    per_component = 0
    pcas = max(1, min(int(components), len(names)))
    if added % pcas == 0:
        per_component = added // pcas
    elements = _element_list(openings, radii)
    n = (per_component - 1) // 2
    if elements is None or len(elements) != n:
        elements = list(range(1, n + 1))  # positions, when the list is not known
    for j in range(1, pcas + 1):
        names += [f"PC{j} closing {k}" for k in reversed(elements)]
        names.append(f"PC{j}")
        names += [f"PC{j} opening {k}" for k in elements]
    if len(names) != len(np.asarray(template_band)) + added:
        names = names[:len(np.asarray(template_band))] + \
            [f"profile {i}" for i in range(1, added + 1)]
    return names


def like_profile(values, template, components, openings, radii):
    """The profile's cube with every band named, by component and element."""
    template = _cube(template)
    fields = _plugins.parameters("pcaprofile")
    components = components if components is not None else int(fields[0][1])
    openings = openings if openings is not None else int(fields[1][1])
    added = values.shape[2] - template.shape[2]
    names = profile_band_names(template["band"], components, openings, radii, added)
    return like_cube(values, template, band=np.asarray(names, dtype=object), extra_bands=added)


def default_class_names(ground_truth, options):
    """The options with ``class_names`` from a ground-truth DataArray's
    ``class_names`` attribute (the name at index k is label k's), when none
    is given: the labels the map holds, as a GeoTIFF or ENVI ground truth
    gives them on the command line."""
    names = ground_truth.attrs.get("class_names") if isinstance(ground_truth, xr.DataArray) \
        else None
    if options.get("class_names") is not None or not names:
        return options
    present = set(int(v) for v in np.unique(np.asarray(ground_truth.values)))
    given = {k: str(n) for k, n in enumerate(names) if k and str(n).strip() and k in present}
    return dict(options, class_names=given) if given else options


def like_result(result, cube, ground_truth, out, options):
    """A classification's maps as DataArrays with the input's coordinates and
    the ground truth's class names, and its map files georeferenced."""
    template = cube if isinstance(cube, xr.DataArray) else ground_truth
    result.maps = {name: like_map(labels, template) for name, labels in result.maps.items()}
    if result.segmentation is not None:
        result.segmentation = like_map(result.segmentation, template)
    names = ground_truth.attrs.get("class_names") if isinstance(ground_truth, xr.DataArray) \
        else None
    if names is not None:
        for labels in result.maps.values():
            labels.attrs["class_names"] = list(names)
    if out is not None:
        _georeference_maps(os.fspath(out), str(options.get("map_format") or "qdr"), result,
                           template, ground_truth)
    return result


def _georeference_maps(folder, extension, result, template, ground_truth):
    """The run's map files given the DataArray's georeferencing (and the
    ground truth's class names), which the arrays handed to the run did not
    carry; formats that hold none are left alone."""
    if extension.lower() not in ("tif", "tiff", "img"):
        return
    spatial = {k: v for k, v in metadata_of(template).items() if k in ("transform", "crs")}
    names = ground_truth.attrs.get("class_names") if isinstance(ground_truth, xr.DataArray) \
        else None
    for name in list(result.maps) + ["segmentation", "train", "test"]:
        path = os.path.join(folder, f"{name}.{extension}")
        if not os.path.isfile(path):
            continue
        metadata = dict(spatial)
        if names is not None and name != "segmentation":
            metadata["class_names"] = [str(n) for n in names]
        if metadata:
            _quindor.save_file_metadata(path, 1, metadata)
