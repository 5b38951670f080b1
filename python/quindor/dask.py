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

This module is the public face only: the files are read and written by
``_lazy_files``, the steps are ``_dask_chain``'s, the workflow is
``_dask_workflow``'s and the command ``_command``'s.  None of them imports
this one, so ``python3 -m quindor.dask`` (the quindor program's hand-off)
runs it once, as ``__main__``, and never loads it a second time.
"""

import dask.array as da

from ._dask_chain import Chain
from ._dask_workflow import classify as _classify
from ._dask_workflow import predict as _predict
from . import _units
from ._lazy_files import open_cube as open, open_map, save

__all__ = ["open", "open_map", "save", "denoise", "profile", "watershed", "classify", "predict"]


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
    # In the cube's units, scaled as quindor.denoise scales them.
    return _units.chain_denoise(Chain(), da.asarray(cube), stages, threshold)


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
             block_bytes=None, **options):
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
        Folder for the maps, pictures and accuracy files, listed in its
        run.json (the files an earlier run's run.json there lists are
        removed first); by default none is written (the result comes back
        from memory).
    quiet : bool, optional
        Drop the run's console lines.
    progress : bool, optional
        With a distributed client: Dask's progress bar for each computation
        on a terminal, else one line for each stage.
    scratch : str or os.PathLike, optional
        Folder for the cube-sized intermediate files; by default a temporary
        one.  On a cluster it must be reachable by every worker.
    block_bytes : int, optional
        About how many bytes of samples one task reads; by default a share
        of the smallest worker's memory limit per thread (at most 24 MiB),
        so that a worker holding a few blocks per thread does not pause.
    **options
        Every option of ``quindor classify``, as for `quindor.classify`.

    Returns
    -------
    quindor.ClassifyResult
        Maps, accuracy, confusion matrices and parameters by stage name;
        ``parameters["executor"]`` records the scheduler, the workers, their
        threads and memory limit.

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


def predict(cube, model, ground_truth=None, out=None, quiet=False, progress=False, scratch=None,
            block_bytes=None, **options):
    """A model fitted by `quindor.classify` applied on Dask, as `quindor.predict`.

    The same plan as `classify` walks, with the model's threshold, profile
    shifts, means and axes and classifiers: a model fitted on one tile in
    memory classifies a whole flight line block by block, and on the
    model's own scene the maps are the single process's, bit for bit.

    Parameters
    ----------
    cube : str, os.PathLike or array_like
        A file `open` reads, or a ``(rows, columns, bands)`` (dask) array,
        with the model's bands.
    model : quindor.Model, str or os.PathLike
        ``res.model`` of ``quindor.classify(..., model=True)``, or a model file.
    ground_truth : array_like, optional
        With it, every labelled pixel is a test pixel and the result has
        the accuracy.
    out, quiet, progress, scratch, block_bytes
        As for `classify`.
    **options
        ``map_format``, ``picture_scale``.

    Returns
    -------
    quindor.ClassifyResult
        The maps by stage name; the accuracy with a ground truth.

    Raises
    ------
    ValueError
        A cube whose bands are not the model's; bytes that are no model;
        wrong dimensions; NaN or infinite samples.
    RuntimeError
        A stage failed, or the ground truth holds a class the model lacks.
    OSError
        A file cannot be read or written.
    """
    return _predict(cube, model, ground_truth, out, quiet, progress, scratch, block_bytes,
                    **options)


if __name__ == "__main__":
    import sys
    from ._command import main
    # Worker processes are started afresh and would import this module
    # again as their main one (its package, the extensions, numpy and Dask's
    # arrays) before they start: they need none of it, and with it the
    # profile's and the gradient's tasks took 1.6 to 1.7 times as long here
    # (measured; the workers' own imports, made when a task needs them, do
    # not slow them).
    __spec__ = None
    del __file__
    sys.exit(main(sys.argv[1:]))
