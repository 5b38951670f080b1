"""Scenes larger than one machine's memory: the chain on Dask arrays.

A cube is a dask array ``(rows, columns, bands)`` read lazily from its file,
and every step is a graph of tasks that each hold one block: band chunks for
the denoising, row blocks for the gradient and the classifier, blocks of
whole pixel chunks for the principal components.  Work that needs a whole
plane (the morphological profile of a component, the watershed flooding,
the vote, the smoothing) runs as one task on one worker.  No task holds the
cube.

The results are those of the single-process calls bit for bit: each task
runs the plug-ins' own kernels (the ``_blocks`` extension), and every sum
that spans blocks is formed in the order the single-process kernel forms
it -- the scatter matrix, for instance, is a reduction over the same fixed
pixel chunks, chained chunk after chunk.

Examples
--------
>>> from dask.distributed import Client, LocalCluster
>>> import quindor.dask as qd
>>> client = Client(LocalCluster(n_workers=4, memory_limit="2GB"))
>>> cube = qd.open("line.hdr")                  # lazy, nothing read yet
>>> res = qd.classify(cube, qd.open_map("gt.tif"), train=0.05)
>>> res.accuracy["smoothing"]["oa"]
"""

import os

import dask
import dask.array as da
import numpy as np

from . import _lazy_files, _units
from ._dask_chain import Chain, row_chunk
from ._dask_chain import classify as _classify

__all__ = ["open", "open_map", "save", "denoise", "profile", "watershed", "classify"]

_open = open


def _from_reader(reader, chunks, path):
    token = dask.base.tokenize(os.path.abspath(path), os.path.getmtime(path), chunks)
    return da.from_array(reader, chunks=chunks, asarray=False, fancy=False, inline_array=True,
                         meta=np.empty((0,) * reader.ndim, reader.dtype),
                         name=f"quindor-open-{token}")


def open(path, chunks=None, block_bytes=16 << 20):
    """A cube file as a lazy dask array.

    Parameters
    ----------
    path : str or os.PathLike
        An ENVI file (its header or its data file: BSQ, BIL or BIP, any
        data type, either byte order, a header offset), a C-ordered ``.npy``
        file, or any raster GDAL's Python binding reads (GeoTIFF, ...).
    chunks : tuple, optional
        Dask chunks; by default blocks of whole rows of about `block_bytes`.
    block_bytes : int, optional
        The size of the default blocks (as float64): each task of a
        computation holds a few blocks, so keep several of them well within
        a worker's memory.

    Returns
    -------
    dask.array.Array
        float64 ``(rows, columns, bands)``; blocks are read when computed.

    Raises
    ------
    FileNotFoundError
        The file does not exist.
    OSError
        The header is incomplete, the data file shorter than it promises,
        or the format unknown.
    """
    path = os.fspath(path)
    reader = _lazy_files.open_file(path)
    rows, columns, bands = reader.shape
    chunks = chunks or (row_chunk(columns * bands * 8, rows, block_bytes), columns, bands)
    return _from_reader(reader, chunks, path)


def open_map(path, chunks=None):
    """A one-band label map file as a lazy dask array.

    Parameters
    ----------
    path : str or os.PathLike
        As for `open`, with one band.
    chunks : tuple, optional
        Dask chunks; by default the whole map.

    Returns
    -------
    dask.array.Array
        uint32 ``(rows, columns)``.

    Raises
    ------
    FileNotFoundError
        The file does not exist.
    OSError
        The file cannot be read.
    ValueError
        The file has more than one band, or (when computed) a sample is no
        label.
    """
    path = os.fspath(path)
    reader = _lazy_files.open_file(path, plane=True)
    return _from_reader(reader, chunks or reader.shape, path)


def save(path, array):
    """Write a cube or map block by block; ENVI (BSQ) or GeoTIFF by extension.

    Parameters
    ----------
    path : str or os.PathLike
        ``.tif``/``.tiff`` for GeoTIFF (DEFLATE, tiled; needs GDAL's Python
        binding); otherwise ENVI: the data file (``.img``, ...) with its
        ``.hdr`` beside it, or the ``.hdr`` itself (the data file is then
        ``.img``).
    array : dask.array.Array, numpy.ndarray or xarray.DataArray
        ``(rows, columns, bands)`` samples (written as float64) or
        ``(rows, columns)`` labels (written as uint32).  A DataArray's
        georeferencing and band metadata go into the file too (as
        `quindor.save` writes them).

    Raises
    ------
    ValueError
        `array` is neither 2- nor 3-dimensional.
    OSError
        The file cannot be written.
    """
    path = os.fspath(path)
    from . import _labelled, save as save_labelled
    if _labelled(array):
        save_labelled(path, array.chunk() if array.chunks is None else array)
        return
    array = da.asarray(array)
    if array.ndim not in (2, 3):
        raise ValueError(f"a cube has 3 dimensions and a map 2, not {array.ndim}")
    dtype = np.float64 if array.ndim == 3 else np.uint32
    array = array.astype(dtype)
    if path.lower().endswith((".tif", ".tiff")):
        _save_geotiff(path, array)
        return
    if path.lower().endswith(".hdr"):
        path = os.path.splitext(path)[0] + ".img"
    target = _lazy_files.envi_target(path, array.shape, dtype)
    da.store(array, target, lock=False)


def _save_geotiff(path, array):
    from osgeo import gdal
    gdal.UseExceptions()
    rows, columns = array.shape[:2]
    bands = array.shape[2] if array.ndim == 3 else 1
    kind = gdal.GDT_Float64 if array.ndim == 3 else gdal.GDT_UInt32
    dataset = gdal.GetDriverByName("GTiff").Create(
        path, columns, rows, bands, kind, ["COMPRESS=DEFLATE", "TILED=YES", "BIGTIFF=IF_SAFER"])
    # One row block at a time, in order: GDAL writes from one process.
    step = array.chunks[0]
    first = 0
    for count in step:
        block = np.asarray(array[first:first + count].compute())
        if block.ndim == 2:
            block = block[:, :, None]
        for b in range(bands):
            dataset.GetRasterBand(b + 1).WriteArray(block[:, :, b], 0, first)
        first += count
    dataset.FlushCache()
    dataset = None


def denoise(cube, stages=None, threshold=None):
    """Wavelet denoising of every band, band chunk by band chunk.

    Parameters
    ----------
    cube : dask.array.Array
        ``(rows, columns, bands)``.
    stages, threshold : optional
        As for `quindor.denoise`: the threshold in the cube's units, by
        default the cube's noise estimate.

    Returns
    -------
    dask.array.Array
        The denoised cube in chunks of whole bands; the bits of
        `quindor.denoise` on the whole cube (each band's transform needs only
        its own plane).

    Raises
    ------
    ValueError
        A value does not fit its field.
    """
    cube = da.asarray(cube)
    chain = Chain()
    # In the cube's units, scaled as quindor.denoise scales them.
    scaling = _units.threshold_scaling(threshold, lambda: chain.noise_estimate(cube))
    return chain.denoise(cube, stages, scaling["field"], scale=scaling["scale"])


def profile(cube, components=None, openings=None, radii=None):
    """Principal components and their extended morphological profile.

    The band means and the scatter matrix are reductions over blocks of
    whole pixel chunks, chained in the single-process kernel's order; the
    projection runs per block; each profile plane is one task on one
    worker.

    Parameters
    ----------
    cube : dask.array.Array
        ``(rows, columns, bands)``.
    components, openings, radii : optional
        As for `quindor.profile`.

    Returns
    -------
    dask.array.Array
        The cube shifted to minimum 0 with the profile bands after its own,
        as `quindor.profile` gives it.

    Raises
    ------
    ValueError
        A value does not fit its field.
    RuntimeError
        The decomposition failed.
    """
    return Chain().profile(da.asarray(cube), components, openings, radii)


def watershed(cube):
    """RCMG gradient by row blocks (one-row halo) and the watershed flooding.

    Parameters
    ----------
    cube : dask.array.Array
        ``(rows, columns, bands)``.

    Returns
    -------
    segmentation : dask.array.Array
        uint32 ``(rows, columns)``, root indices as `quindor.watershed`.
    gradient : dask.array.Array
        uint8 ``(rows, columns)``, the flooded relief.
    """
    return Chain().watershed(da.asarray(cube))


def classify(cube, ground_truth, out=None, quiet=False, progress=False, scratch=None,
             block_bytes=16 << 20, **options):
    """The classification workflow of `quindor.classify`, on Dask.

    Takes the same options and gives the same result, bit for bit: every
    map and every accuracy figure.  The cube is read from its file (or, for
    an array, from a copy written block by block into `scratch`) in the
    blocks each step wants; cube-sized results are written to `scratch`
    and read back the same way; the SVM is trained once, on the gathered
    training pixels, and predicts row block by row block.  Runs on the
    current Dask client (``distributed.Client``), else on Dask's local
    scheduler.

    Parameters
    ----------
    cube : str, os.PathLike or array_like
        A file `open` reads, or a ``(rows, columns, bands)`` (dask) array.
    ground_truth : array_like
        ``(rows, columns)`` classes 1..C, 0 for unlabelled (plane-sized, so
        it is read whole).
    out : str or os.PathLike, optional
        Folder for the maps, pictures and accuracy files; by default a
        temporary one.
    quiet : bool, optional
        Drop the run's console lines.
    progress : bool, optional
        Dask's progress bar for each computation (with a distributed client).
    scratch : str or os.PathLike, optional
        Folder for the cube-sized intermediate files; by default a temporary
        one.  On a cluster it must be reachable by every worker.
    block_bytes : int, optional
        About how many bytes of samples one task reads.
    **options
        Every option of ``quindor classify``, as for `quindor.classify`.

    Returns
    -------
    quindor.ClassifyResult
        Maps, accuracy, confusion matrices and parameters by stage name.

    Raises
    ------
    ValueError
        An option the command refuses; wrong dimensions or shapes; a cube
        with NaN or infinite samples.
    RuntimeError
        A stage failed.
    OSError
        A file cannot be read or written.
    """
    return _classify(cube, ground_truth, out, quiet, progress, scratch, block_bytes, **options)


if __name__ == "__main__":
    import sys
    from ._command import main
    sys.exit(main(sys.argv[1:]))
