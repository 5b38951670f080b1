"""The classification chain as Dask graphs, for quindor.dask.

Each step reads the cube a block at a time and calls the kernels of the
``_blocks`` extension on it.  Where a step needs a figure of the whole cube
first (its smallest and largest sample, the band means, the scatter
matrix, the range of the gradient), the figure is computed, brought to the
client (it is small) and passed into the next graph.  Where such a figure
is a sum, its partial sums are taken over the same fixed pixel chunks as
in the single-process kernel and added chunk after chunk in the same
order, so the figure has the same bits.

Cube-sized intermediate results that later steps read more than once (the
denoised cube) are written to a scratch folder as ENVI files and read back
lazily, so they are neither recomputed for every pass nor held in memory;
plane-sized ones (component planes, profile planes, the gradient) are kept
by the workers.  The workflow over these steps is in _dask_workflow, which
also writes the profile planes to a scratch file for the classifier.
"""

import contextlib
import functools
import os
import shutil
import sys
import tempfile
import warnings

import dask
import dask.array as da
import numpy as np

from . import _blocks, _dask_cluster
from ._plugins import parameters as _parameters
from ._plugins import run as _run
from ._lazy_files import row_chunk

# A block of at most this many bytes per task; by default the workers'
# memory limits and threads choose it.
BLOCK_BYTES = _dask_cluster.LARGEST_BLOCK


@contextlib.contextmanager
def scratch_folder(folder=None):
    if folder is not None:
        os.makedirs(folder, exist_ok=True)
        yield folder
        return
    made = tempfile.mkdtemp(prefix="quindor-dask-")
    try:
        yield made
    finally:
        shutil.rmtree(made, ignore_errors=True)


def _fields(name, given):
    defaults = [default for _, default in _parameters(name)]
    values = list(given) + [None] * (len(defaults) - len(given))
    return [d if v is None else str(v) for v, d in zip(values, defaults)]


# ---- tasks: each gets numpy blocks and gives one back -----------------------

def _call(name, *args):
    return getattr(_blocks, name)(*args)


def _kernel(name):
    """A _blocks function as a task: the extension's own functions cannot be
    pickled for the workers, a module function and its name can."""
    return functools.partial(_call, name)


def _denoise_chunk(chunk, values, scale):
    # The plug-in works on the chunk times `scale`, divided back after, by
    # the host's own scaling, as the single-process run does with the cube.
    chunk = _blocks.scale_chunk(chunk, scale, False)
    denoised = _run("denoising", chunk, values, quiet=True)["cube"]
    return _blocks.scale_chunk(denoised, scale, True)


def _pixels(block):
    """A row block (rows, columns, bands) as pixels x bands."""
    return np.ascontiguousarray(block).reshape(-1, block.shape[-1])


def _fold(total, partials):
    return _blocks.pca_fold(total, partials)


def _profile_plane(scores, rows, columns, component, elements, t, minimum=None):
    plane = np.ascontiguousarray(scores[:, component]).reshape(rows, columns)
    # float32 holds the shifted plane exactly (it is a float difference, widened).
    return _blocks.profile_plane(plane, elements, t, minimum).astype(np.float32)


class Chain:
    """The chain's steps, each one or more Dask computations.

    `progress` shows Dask's progress bar for each computation when a
    distributed client is running and standard output is a terminal; in a
    log (a file, a pipe) the bar's redrawn lines would pile up, so the
    computations are counted instead and `progress_line` gives one line
    for each stage.  `scratch` is the folder for cube-sized intermediate
    files; `block_bytes` the size of a block (by default one that the
    workers' memory limits and threads leave room for).
    """

    def __init__(self, progress=False, scratch=None, block_bytes=None, say=None):
        self.progress, self.scratch = progress, scratch
        self.block_bytes = block_bytes or _dask_cluster.block_bytes()
        self.say = say or (lambda text: None)
        self.counted = [0, 0]     # computations and tasks since the last progress line
        # (smallest, largest) sample of arrays already passed over, by
        # their Dask name: a pass over the cube is saved where it is known.
        self.ranges = {}

    def compute(self, *collections):
        with warnings.catch_warnings():
            # The vote's and smoothing's maps travel inside their tasks on
            # purpose: scattered data would be lost with the worker holding
            # it, whereas a task is computed again.
            warnings.filterwarnings("ignore", "Large object", UserWarning)
            client = None
            if self.progress:
                try:
                    from distributed import get_client
                    client = get_client()
                except (ImportError, ValueError):
                    client = None
            if client is None:
                return dask.compute(*collections)
            from distributed import progress, wait
            futures = client.compute(list(collections))
            if sys.stdout.isatty():
                progress(futures)
                print(flush=True)
            else:
                wait(futures)
                self.counted[0] += 1
                self.counted[1] += len(dask.base.collections_to_dsk(collections))
            return tuple(client.gather(futures))

    def progress_line(self):
        """One line for the computations since the last one (in a log), or None."""
        computations, tasks = self.counted
        self.counted = [0, 0]
        if not computations:
            return None
        return (f"  Dask: {computations} computation{'s' if computations > 1 else ''}, "
                f"{tasks} tasks, 100% completed")

    def rows_per_block(self, array):
        row_bytes = int(np.prod(array.shape[1:])) * 8
        return row_chunk(row_bytes, array.shape[0], self.block_bytes)

    def by_rows(self, cube):
        return cube.rechunk({0: self.rows_per_block(cube), 1: -1, 2: -1})

    # ---- denoising ----------------------------------------------------------

    def noise_estimate(self, cube):
        rows, columns, bands = cube.shape
        per_chunk = max(1, self.block_bytes // max(1, rows * columns * 8))
        chunks = cube.rechunk({0: -1, 1: -1, 2: per_chunk})
        levels = chunks.map_blocks(_kernel("noise_levels"), drop_axis=(0, 1), dtype=np.float64,
                                   chunks=(chunks.chunks[2],))
        (levels,) = self.compute(levels)
        return _blocks.median_noise_level(list(levels))

    def denoise(self, cube, stages=None, threshold=None, scale=1.0):
        """Band chunks denoised; the plug-in is given `threshold` (a text)
        on the cube multiplied by `scale`."""
        values = _fields("denoising", [stages, threshold])
        for text, (width, _) in zip(values, _parameters("denoising")):
            if len(text.encode()) > width:
                raise ValueError(f'"{text}" does not fit the {width}-byte field')
        rows, columns, _ = cube.shape
        per_chunk = max(1, self.block_bytes // max(1, rows * columns * 8))
        chunks = cube.rechunk({0: -1, 1: -1, 2: per_chunk})
        return chunks.map_blocks(_denoise_chunk, values, float(scale), dtype=np.float64)

    # ---- principal components and profile -----------------------------------

    def pixel_blocks(self, cube):
        """pixels x bands, in blocks of whole pixel chunks of the kernel."""
        rows, columns, bands = cube.shape
        chunk = _blocks.pca_chunk_pixels()
        per_block = max(1, self.block_bytes // (chunk * bands * 8)) * chunk
        flat = self.by_rows(cube).reshape(rows * columns, bands)
        return flat.rechunk({0: per_block, 1: -1})

    def components(self, cube, pcas, low):
        """The scores of the leading `pcas` components, pixels x pcas float32."""
        rows, columns, bands = cube.shape
        pixels = rows * columns
        flat = self.pixel_blocks(cube)
        blocks = flat.to_delayed().ravel()

        def chained(partials, size):
            total = dask.delayed(np.zeros)(size, np.float64)
            for part in partials:
                total = dask.delayed(_fold)(total, part)
            return total

        sums = [dask.delayed(_kernel("pca_band_sums"))(b, low) for b in blocks]
        (total,) = self.compute(chained(sums, bands))
        means = _blocks.pca_means(total, pixels)
        products = [dask.delayed(_kernel("pca_scatter_sums"))(b, low, means) for b in blocks]
        (total,) = self.compute(chained(products, _blocks.pca_tile_size(bands)))
        axes = _blocks.pca_axes(_blocks.pca_scatter(total, bands, pixels))
        return flat.map_blocks(_kernel("pca_scores"), low, means, axes, pcas, dtype=np.float32,
                               chunks=(flat.chunks[0], (pcas,)))

    def profile_planes(self, cube, components=None, openings=None, radii=None):
        """The profile planes (float32, shifted to minimum 0) as delayed
        tasks, one per plane, and the cube's smallest sample."""
        if radii is not None and not isinstance(radii, str):
            radii = ";".join(str(int(r)) for r in radii)
        values = _fields("pcaprofile", [components, openings, radii])
        rows, columns, bands = cube.shape
        pcas, elements = _blocks.profile_settings(values, bands)
        low = float(self.ranges[cube.name][0] if cube.name in self.ranges
                    else self.compute(cube.min())[0])
        scores = self.components(cube, pcas, low)
        scores = scores.rechunk({0: -1}).to_delayed().ravel()[0]
        planes = []
        for j in range(pcas):
            for t in range(2 * len(elements) + 1):
                planes.append(dask.delayed(_profile_plane)(scores, rows, columns, j, elements, t))
        return planes, low

    def fitted_profile_planes(self, cube, fit):
        """The profile planes as `profile_planes` gives them, made with a
        model's fitted shift, means, axes and plane shifts (`_blocks.Model.profile`)
        instead of the cube's own; and the fitted shift."""
        rows, columns, _ = cube.shape
        flat = self.pixel_blocks(cube)
        pcas, elements = fit["pcas"], list(fit["elements"])
        scores = flat.map_blocks(_kernel("pca_scores"), fit["shift"], fit["means"], fit["axes"],
                                 pcas, dtype=np.float32, chunks=(flat.chunks[0], (pcas,)))
        scores = scores.rechunk({0: -1}).to_delayed().ravel()[0]
        minimums = fit["plane_minimums"]
        per_component = 2 * len(elements) + 1
        planes = [dask.delayed(_profile_plane)(scores, rows, columns, j, elements, t,
                                               minimums[j * per_component + t])
                  for j in range(pcas) for t in range(per_component)]
        return planes, fit["shift"]

    def profile(self, cube, components=None, openings=None, radii=None):
        planes, low = self.profile_planes(cube, components, openings, radii)
        return self.features(cube, planes, low)

    def features(self, cube, planes, low):
        rows, columns, _ = cube.shape
        stacked = [da.from_delayed(p, (rows, columns), np.float32) for p in planes]
        shifted = cube.map_blocks(_kernel("shift_block"), low, dtype=np.float64)
        if not stacked:
            return shifted
        profile = da.stack(stacked, axis=2).astype(np.float64)
        return da.concatenate([shifted, profile], axis=2)

    # ---- watershed ------------------------------------------------------------

    def gradient(self, cube):
        rows, columns, bands = cube.shape
        low, high = self.ranges.get(cube.name) or self.compute(cube.min(), cube.max())
        low, high = float(low), float(high)
        step = self.rows_per_block(cube)
        parts = []
        for r0 in range(0, rows, step):
            r1 = min(rows, r0 + step)
            lo, hi = max(0, r0 - 1), min(rows, r1 + 1)
            parts.append(dask.delayed(_kernel("rcmg_rows"))(cube[lo:hi], low, high, r0 - lo, r1 - r0))
        ranges = [dask.delayed(_kernel("gradient_range"))(p) for p in parts]
        relief = [dask.delayed(_kernel("stretch_gradient"))(p, ranges) for p in parts]
        pieces = [da.from_delayed(r, (min(rows, r0 + step) - r0, columns), np.uint8)
                  for r, r0 in zip(relief, range(0, rows, step))]
        return da.concatenate(pieces, axis=0)

    def watershed(self, cube):
        relief = self.gradient(cube)
        whole = relief.rechunk(-1).to_delayed().ravel()[0]
        labels = da.from_delayed(dask.delayed(_kernel("watershed_labels"))(whole), relief.shape,
                                 np.uint32)
        return labels, relief
