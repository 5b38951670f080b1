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

from . import _blocks, _dask_cluster, _lazy_files
from ._plugins import parameters as _parameters
from ._plugins import run as _run
from ._lazy_files import row_chunk

# A block of at most this many bytes per task; by default the workers'
# memory limits and threads choose it.
BLOCK_BYTES = _dask_cluster.LARGEST_BLOCK


# Tasks run side by side in this process while the cluster starts: each
# reads its block (the system's copy, which needs no lock) and runs short
# kernels.
HERE_THREADS = 4

# Where a scratch folder goes when its files fit in memory (tmpfs).
MEMORY_FOLDER = "/dev/shm"


def _memory_folder(room):
    """MEMORY_FOLDER when `room` bytes fit in it and in the memory
    available twice over, else None (the system's temporary folder)."""
    if room <= 0 or not os.path.isdir(MEMORY_FOLDER) or not os.access(MEMORY_FOLDER, os.W_OK):
        return None
    try:
        found = os.statvfs(MEMORY_FOLDER)
        with open("/proc/meminfo", encoding="ascii") as f:
            available = next(int(line.split()[1]) * 1024 for line in f
                             if line.startswith("MemAvailable:"))
    except (OSError, StopIteration, ValueError):
        return None
    return MEMORY_FOLDER if min(found.f_bavail * found.f_frsize, available) >= 2 * room else None


@contextlib.contextmanager
def scratch_folder(folder=None, room=0):
    """`folder`, or a temporary one removed afterwards: in memory when the
    `room` bytes its files take fit there twice over, since a cube's worth
    of new pages written to disk may take seconds while the system's
    writeback catches up; else in the system's temporary folder."""
    if folder is not None:
        os.makedirs(folder, exist_ok=True)
        try:
            yield folder
        finally:
            _lazy_files.wait_for_reservations()
        return
    made = tempfile.mkdtemp(prefix="quindor-dask-", dir=_memory_folder(room))
    _REMOVABLE[made] = None
    try:
        yield made
    finally:
        _lazy_files.wait_for_reservations()
        removing = _REMOVABLE.pop(made, None)
        if removing is not None:
            removing.join()
        shutil.rmtree(made, ignore_errors=True)


# The scratch folders scratch_folder made, each with the thread removing it
# early (None until then).
_REMOVABLE = {}


def remove_early(folder):
    """Starts removing a scratch folder that scratch_folder made, once no
    task reads it any more, beside the work that follows: handing back a
    cube's worth of pages of a folder in memory takes a few tenths of a
    second.  scratch_folder waits for it at its end."""
    if folder not in _REMOVABLE or _REMOVABLE[folder] is not None:
        return
    _lazy_files.wait_for_reservations()
    import threading
    removing = threading.Thread(target=shutil.rmtree, args=(folder,), kwargs={"ignore_errors": True},
                                name="quindor-scratch-removal")
    removing.start()
    _REMOVABLE[folder] = removing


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


def _fold(total, *partials):
    """The totals with each block's partial sums added, block after block."""
    return _blocks.pca_fold(total, partials[0] if len(partials) == 1 else
                            np.concatenate(partials))


# Blocks of partial sums a fold task adds (see profile_file).
FOLD_BLOCKS = 4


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

    def __init__(self, progress=False, scratch=None, block_bytes=None, say=None, starting=None):
        self.progress, self.scratch = progress, scratch
        # A cluster still starting (_dask_cluster.Starting) is waited for by
        # the first computation that needs it; the block size is the
        # workers', so it is known once they are up.
        self.starting = starting
        self._block_bytes = block_bytes
        self.say = say or (lambda text: None)
        self.counted = [0, 0]     # computations and tasks since the last progress line
        # (smallest, largest) sample of arrays already passed over, by
        # their Dask name: a pass over the cube is saved where it is known.
        self.ranges = {}
        self._plugin_threads = None

    @property
    def block_bytes(self):
        if self._block_bytes is None:
            self.ready()
            self._block_bytes = _dask_cluster.block_bytes()
        return self._block_bytes

    def ready(self):
        """Waits for a cluster still starting."""
        if self.starting is not None:
            self.starting.ready()

    def starting_still(self):
        """Whether the cluster is still starting."""
        return self.starting is not None and not self.starting.done()

    def compute_here(self, *collections):
        """The collections computed in this process, HERE_THREADS tasks at
        a time, while the cluster is still starting; on the cluster once it
        is up."""
        if not self.starting_still():
            return self.compute(*collections)
        from dask.callbacks import Callback
        starting = self.starting

        class GiveBackHandlers(Callback):
            # Called on this thread as each task ends.
            def _posttask(self, key, result, dsk, state, worker_id):
                starting.give_back_handlers()

        with GiveBackHandlers():
            return dask.compute(*collections, scheduler="threads", num_workers=HERE_THREADS)

    def compute(self, *collections):
        self.ready()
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

    def plugin_threads(self):
        """The fewest threads a worker gives each plug-in call (1 without a client)."""
        if self._plugin_threads is None:
            try:
                from distributed import get_client
                found = get_client().run(_dask_cluster._plugin_threads)
            except (ImportError, ValueError):
                found = {}
            self._plugin_threads = max(1, min(found.values())) if found else 1
        return self._plugin_threads

    def progress_line(self):
        """One line for the computations since the last one (in a log), or None."""
        computations, tasks = self.counted
        self.counted = [0, 0]
        if not computations:
            return None
        return (f"  Dask: {computations} computation{'s' if computations > 1 else ''}, "
                f"{tasks} tasks, 100% completed")

    def rows_per_block(self, array):
        """Rows of doubles per block of an array or reader (rows, columns, bands)."""
        row_bytes = int(np.prod(array.shape[1:])) * 8
        return row_chunk(row_bytes, array.shape[0], self.block_bytes)

    def bands_per_block(self, shape, block_bytes=None):
        """Whole bands of doubles per block of a cube of `shape` (blocks of
        `block_bytes`, by default the chain's)."""
        return max(1, (block_bytes or self.block_bytes) // max(1, shape[0] * shape[1] * 8))

    def pixels_per_block(self, bands):
        """Pixels per block of pixels x `bands` doubles: whole pixel chunks of
        the principal components' kernel."""
        chunk = _blocks.pca_chunk_pixels()
        return max(1, self.block_bytes // (chunk * bands * 8)) * chunk

    def by_rows(self, cube):
        return cube.rechunk({0: self.rows_per_block(cube), 1: -1, 2: -1})

    # ---- denoising ----------------------------------------------------------

    def noise_estimate(self, cube):
        chunks = cube.rechunk({0: -1, 1: -1, 2: self.bands_per_block(cube.shape)})
        levels = chunks.map_blocks(_kernel("noise_levels"), drop_axis=(0, 1), dtype=np.float64,
                                   chunks=(chunks.chunks[2],))
        (levels,) = self.compute(levels)
        return _blocks.median_noise_level(list(levels))

    def denoise(self, cube, stages=None, threshold=None, scale=1.0):
        """Band chunks denoised; the plug-in is given `threshold` (a text)
        on the cube multiplied by `scale`."""
        values = checked_fields("denoising", [stages, threshold])
        chunks = cube.rechunk({0: -1, 1: -1, 2: self.bands_per_block(cube.shape)})
        return chunks.map_blocks(_denoise_chunk, values, float(scale), dtype=np.float64)

    # ---- principal components and profile -----------------------------------

    def pixel_blocks(self, cube):
        """pixels x bands, in blocks of whole pixel chunks of the kernel."""
        rows, columns, bands = cube.shape
        flat = self.by_rows(cube).reshape(rows * columns, bands)
        return flat.rechunk({0: self.pixels_per_block(bands), 1: -1})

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


# ---- the workflow's steps on files ------------------------------------------
#
# The classification workflow reads its cubes from files (the cube, the
# denoised cube, the score and profile planes), each task reading its own
# block band after band, as a band-sequential file holds it: a row block or
# a pixel range is then one run per band, never transposed, and the kernels
# take such blocks as they are.  Each step is one computation whose tasks
# read from and write to the files themselves, so nothing cube-sized moves
# between workers and no task waits for another's block.

def _spans(count, step):
    return [(first, min(count, first + step)) for first in range(0, count, step)]


def _survey_bands(reader, b0, b1, noise, shown):
    """One band chunk's extremes, its non-finite samples, its bands' noise
    levels (when `noise`) and the planes of the `shown` bands it holds."""
    rows, columns, _ = reader.shape
    chunk = reader.band_rows(0, rows, b0, b1)
    low, high, bad = _blocks.block_extremes(chunk)
    found = {"low": low, "high": high, "bad": bad, "bad_pixels": None,
             "levels": None, "planes": {b: chunk[b - b0].copy() for b in shown if b0 <= b < b1}}
    if bad:
        found["bad_pixels"] = (~np.isfinite(chunk)).any(axis=0)
    elif noise:
        found["levels"] = _blocks.noise_levels_bands(chunk)
    return found


def _denoise_bands(reader, b0, b1, values, scale, target):
    """Bands b0..b1 denoised into the same bands of `target`; their extremes."""
    rows = reader.shape[0]
    # The chunk read is the task's own: scaled, denoised and scaled back
    # where it lies by the plug-in's kernel, band after band on the
    # worker's threads, and written out; no other copy is made.
    chunk = np.require(reader.band_rows(0, rows, b0, b1), np.float64, ["C", "W"])
    low, high = _blocks.denoise_bands(chunk, values[0], values[1], scale)
    target.write_band_pixels(0, b0, chunk.reshape(b1 - b0, -1))
    return low, high


def _band_totals(reader, b0, b1, shift):
    rows, columns, _ = reader.shape
    return _blocks.pca_band_totals(reader.band_pixels(0, rows * columns, b0, b1), shift)


def _scatter_pixels(reader, p0, p1, shift, means):
    return _blocks.pca_scatter_bands(reader.band_pixels(p0, p1, 0, reader.shape[2]), shift, means)


def _scores_to_file(reader, p0, p1, shift, means, axes, pcas, target):
    block = reader.band_pixels(p0, p1, 0, reader.shape[2])
    target.write_band_pixels(p0, 0, _blocks.pca_score_planes(block, shift, means, axes, pcas))


def _means(totals, pixels):
    return _blocks.pca_means(np.concatenate(totals), pixels)


def _profile_to_file(scores, component, elements, ts, target, first, written=()):
    """Planes ts of component `component`'s profile into bands first.. of
    `target`, once the score tasks `written` are done."""
    rows, columns = scores.shape[:2]
    plane = scores.band_pixels(0, rows * columns, component, component + 1,
                               np.float32).reshape(rows, columns)
    planes = _blocks.profile_planes(plane, elements, ts)
    target.write_band_pixels(0, first, planes.reshape(len(ts), -1))


class RowSource:
    """Row blocks of a stage's cube as (bands, rows, columns) float64: a cube
    file's bands, or the features (the denoised cube's samples less its
    smallest, then the profile planes, widened from float32)."""

    def __init__(self, reader, shift=None, profile=None):
        self.reader, self.shift, self.profile = reader, shift, profile
        rows, columns, bands = reader.shape
        self.shape = (rows, columns, bands + (profile.shape[2] if profile is not None else 0))

    def block(self, r0, r1):
        bands = self.reader.shape[2]
        cube = self.reader.band_rows(r0, r1, 0, bands)
        if self.shift is None and self.profile is None:
            return cube
        out = np.empty((self.shape[2],) + cube.shape[1:])
        # The plug-in's entry bands: each sample less the smallest, in double.
        np.subtract(cube, self.shift, out=out[:bands])
        del cube
        if self.profile is not None:
            out[bands:] = self.profile.band_rows(r0, r1, 0, self.profile.shape[2], np.float32)
        return out


def _gather_rows(source, rows, columns):
    """The features of pixels (rows[i], columns[i]), one row read at a time."""
    found = np.empty((len(rows), source.shape[2]))
    for row in np.unique(rows):
        at = rows == row
        found[at] = source.block(row, row + 1)[:, 0, columns[at]].T
    return found


def _predict_rows(source, r0, r1, classifier):
    return classifier.predict_bands(source.block(r0, r1))


def _block_range(source, r0, r1):
    return _blocks.block_extremes(source.block(r0, r1))[:2]


def _gradient_rows(source, r0, r1, low, high):
    lo, hi = max(0, r0 - 1), min(source.shape[0], r1 + 1)
    return _blocks.rcmg_band_rows(source.block(lo, hi), low, high, r0 - lo, r1 - r0)


def _flood(parts):
    """The stretched relief of the gradient's row blocks and its watershed."""
    gradient = np.concatenate(parts, axis=0)
    relief = _blocks.stretch_gradient(gradient, [_blocks.gradient_range(gradient)])
    return _blocks.watershed_labels(relief), relief


def survey(chain, reader, noise, shown):
    """The cube's extremes, its non-finite samples (count, pixels, first
    pixel), each band's noise level (when `noise`) and the `shown` bands'
    planes, in one pass over band chunks."""
    bands = reader.shape[2]
    # Every figure is the same for any band chunks, so while the cluster
    # starts this process makes the pass in the largest blocks.
    step = chain.bands_per_block(reader.shape, _dask_cluster.LARGEST_BLOCK
                                 if chain.starting_still() else None)
    found = chain.compute_here(*[dask.delayed(_survey_bands)(reader, b0, b1, noise, list(shown))
                                 for b0, b1 in _spans(bands, step)])
    bad_pixels = [f["bad_pixels"] for f in found if f["bad_pixels"] is not None]
    union = np.logical_or.reduce(bad_pixels) if bad_pixels else None
    planes = {b: p for f in found for b, p in f["planes"].items()}
    return {"low": min(f["low"] for f in found), "high": max(f["high"] for f in found),
            "bad": sum(f["bad"] for f in found),
            "bad_pixels": int(union.sum()) if union is not None else 0,
            "first": int(np.argmax(union.ravel())) if union is not None else 0,
            "levels": (np.concatenate([f["levels"] for f in found]) if noise and union is None
                       else None),
            "planes": [planes[b] for b in shown]}


def denoise_file(chain, reader, values, scale, path):
    """The cube's bands denoised into a BSQ file at `path`: (its reader, its extremes)."""
    from ._lazy_files import envi_target
    target = envi_target(path, reader.shape, np.float64)
    # The plug-in shares a chunk's bands out among its threads: a whole
    # number of bands for each where the blocks allow.
    step, threads = chain.bands_per_block(reader.shape), chain.plugin_threads()
    step = step - step % threads if step >= threads else step
    extremes = chain.compute(*[dask.delayed(_denoise_bands)(reader, b0, b1, values, scale, target)
                               for b0, b1 in _spans(reader.shape[2], step)])
    return target, (min(e[0] for e in extremes), max(e[1] for e in extremes))


def profile_targets(path, shape, values):
    """The files profile_file writes for a cube of `shape` with the
    profile's fields `values`: the scores beside `path`, then the planes at
    `path`, as (path, shape, dtype) each."""
    rows, columns, bands = shape
    pcas, elements = _blocks.profile_settings(values, bands)
    return [(os.path.splitext(path)[0] + "-scores.img", (rows, columns, pcas), np.float32),
            (path, (rows, columns, pcas * (2 * len(elements) + 1)), np.float32)]


def profile_file(chain, reader, low, values, path, plane_tasks=1):
    """The profile planes of a cube file whose smallest sample is `low`,
    written band after band into a float32 BSQ file at `path`; its reader."""
    from ._lazy_files import envi_target
    rows, columns, bands = reader.shape
    pixels = rows * columns
    pcas, elements = _blocks.profile_settings(values, bands)
    band_step = chain.bands_per_block(reader.shape)
    # The means and the scatter matrix's partial sums in one computation:
    # the means are a task of their own, which every block's sums wait for.
    means = dask.delayed(_means)([dask.delayed(_band_totals)(reader, b0, b1, low)
                                  for b0, b1 in _spans(bands, band_step)], pixels)
    blocks = _spans(pixels, chain.pixels_per_block(bands))
    # Added chunk after chunk, block after block, as one process adds them:
    # each block's partial sums folded into the totals so far by a task of
    # its own as soon as both are there, so the folding follows the blocks
    # as the workers make them and only the totals come to the client (the
    # partial sums are a tile per 2048 pixels, 80 MB for a million pixels).
    # A fold takes FOLD_BLOCKS blocks at a time: each fold waits on the
    # scheduler and takes the totals from another worker, a few milliseconds.
    total = np.zeros(_blocks.pca_tile_size(bands))
    partials = [dask.delayed(_scatter_pixels)(reader, p0, p1, low, means) for p0, p1 in blocks]
    for first in range(0, len(partials), FOLD_BLOCKS):
        total = dask.delayed(_fold)(total, *partials[first:first + FOLD_BLOCKS])
    means, total = chain.compute(means, total)
    axes = _blocks.pca_axes(_blocks.pca_scatter(total, bands, pixels))
    scores_file, planes_file = profile_targets(path, reader.shape, values)
    scores = envi_target(*scores_file)
    written = [dask.delayed(_scores_to_file)(reader, p0, p1, low, means, axes, pcas, scores)
               for p0, p1 in blocks]
    per_component = 2 * len(elements) + 1
    target = envi_target(*planes_file)
    # Several planes per task, computed side by side on the worker's threads
    # (their times differ by tens of times, so more planes than threads
    # balance better), as many as two blocks hold, in equal groups; once
    # every score is written (in the same computation).
    most = max(1, plane_tasks, 2 * chain.block_bytes // max(1, rows * columns * 4))
    groups = -(-per_component // most)
    cuts = [per_component * g // groups for g in range(groups + 1)]
    chain.compute(*[dask.delayed(_profile_to_file)(scores, j, list(elements),
                                                   list(range(t0, t1)), target,
                                                   j * per_component + t0, written)
                    for j in range(pcas) for t0, t1 in zip(cuts, cuts[1:])])
    return target


def classes_of(chain, source, classifier):
    """The classifier's map of a RowSource, predicted row block by row block."""
    model = dask.delayed(classifier, pure=True)
    labels = chain.compute(*[dask.delayed(_predict_rows)(source, r0, r1, model)
                             for r0, r1 in _spans(source.shape[0], chain.rows_per_block(source))])
    return np.concatenate(labels, axis=0)


def gather(chain, source, ys, xs):
    """The features of the pixels (ys[i], xs[i]), in that order."""
    step = chain.rows_per_block(source)
    found = np.empty((len(ys), source.shape[2]))
    spans = [(r0, r1, np.flatnonzero((ys >= r0) & (ys < r1)))
             for r0, r1 in _spans(source.shape[0], step)]
    spans = [s for s in spans if len(s[2])]
    parts = chain.compute(*[dask.delayed(_gather_rows)(source, ys[at], xs[at]) for _, _, at in spans])
    for (_, _, at), part in zip(spans, parts):
        found[at] = part
    return found


def value_range(chain, source):
    ranges = chain.compute(*[dask.delayed(_block_range)(source, r0, r1)
                             for r0, r1 in _spans(source.shape[0], chain.rows_per_block(source))])
    return min(r[0] for r in ranges), max(r[1] for r in ranges)


def segment(chain, source, low, high):
    """(watershed labels, stretched gradient) of a RowSource whose extremes are low, high."""
    step = chain.rows_per_block(source)
    parts = [dask.delayed(_gradient_rows)(source, r0, r1, low, high)
             for r0, r1 in _spans(source.shape[0], step)]
    (found,) = chain.compute(dask.delayed(_flood)(parts))
    return found


def checked_fields(name, given):
    """The plug-in's field texts, the defaults for those not given; a text
    longer than its field is refused."""
    values = _fields(name, given)
    for text, (width, _) in zip(values, _parameters(name)):
        if len(text.encode()) > width:
            raise ValueError(f'"{text}" does not fit the {width}-byte field')
    return values


def profile_values(fields):
    return _fields("pcaprofile", list(fields))
