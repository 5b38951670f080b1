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
by the workers.
"""

import contextlib
import functools
import os
import shutil
import tempfile
import time
import warnings

import dask
import dask.array as da
import numpy as np

from . import _blocks, _lazy_files
from . import parameters as _parameters
from . import run as _run
from . import vote as _vote
from . import smooth as _smooth
from ._classify import _arguments, _read_results

# A block of about this many bytes per task.
BLOCK_BYTES = 64 << 20


def row_chunk(row_bytes, rows, block_bytes=BLOCK_BYTES):
    return int(max(1, min(rows, block_bytes // max(1, row_bytes))))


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


def _profile_plane(scores, rows, columns, component, elements, t):
    plane = np.ascontiguousarray(scores[:, component]).reshape(rows, columns)
    # float32 holds the shifted plane exactly (it is a float difference, widened).
    return _blocks.profile_plane(plane, elements, t).astype(np.float32)


class Chain:
    """The chain's steps, each one or more Dask computations.

    `progress` shows Dask's progress bar for each computation when a
    distributed client is running; `scratch` is the folder for cube-sized
    intermediate files.
    """

    def __init__(self, progress=False, scratch=None, block_bytes=BLOCK_BYTES, say=None):
        self.progress, self.scratch, self.block_bytes = progress, scratch, block_bytes
        self.say = say or (lambda text: None)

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
            from distributed import progress
            futures = client.compute(list(collections))
            progress(futures)
            print(flush=True)
            return tuple(client.gather(futures))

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
        (low,) = self.compute(cube.min())
        low = float(low)
        scores = self.components(cube, pcas, low)
        scores = scores.rechunk({0: -1}).to_delayed().ravel()[0]
        planes = []
        for j in range(pcas):
            for t in range(2 * len(elements) + 1):
                planes.append(dask.delayed(_profile_plane)(scores, rows, columns, j, elements, t))
        return planes, low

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
        low, high = self.compute(cube.min(), cube.max())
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


# ---- the workflow ---------------------------------------------------------------

def _predict(block, classifier):
    return classifier.predict(block)


def _voted(classification, segmentation, truth):
    return _run("shedvote", None, [], classification, segmentation, truth,
                quiet=True)["classification"]


def _smoothed(classification, values, truth):
    return _run("smoothing", None, values, classification, None, truth,
                quiet=True)["classification"]


class _Stages:
    """The stages run so far, numbered and timed as `quindor classify` prints them."""

    def __init__(self, total, say):
        self.total, self.say, self.done = total, say, []

    @contextlib.contextmanager
    def stage(self, name):
        number = len(self.done) + 1
        self.say(f"[{number}/{self.total}] {name}: started")
        start = time.monotonic()
        record = [name, 0.0, None, None]
        yield record
        record[1] = time.monotonic() - start
        self.say(f"[{number}/{self.total}] {name}: done in {record[1]:.3f} s")
        self.done.append(tuple(record))


class _CubeFile:
    """A cube-sized array kept as an ENVI or raw file, opened anew with the
    blocks each step wants: every task then reads only its own block from
    the file, rather than cutting blocks of another shape out of others."""

    def __init__(self, path, chain):
        from .dask import open as open_lazily
        self.path, self.chain, self._open = path, chain, open_lazily
        self.shape = self.rows().shape

    @classmethod
    def written(cls, chain, array, name):
        from .dask import save
        path = os.path.join(chain.scratch, name + ".img")
        save(path, array)
        return cls(path, chain)

    def rows(self):
        return self._open(self.path, block_bytes=self.chain.block_bytes)

    def bands(self):
        rows, columns, bands = self.shape
        per_chunk = max(1, self.chain.block_bytes // max(1, rows * columns * 8))
        return self._open(self.path, chunks=(rows, columns, min(bands, per_chunk)))


def classify(cube, ground_truth, out=None, quiet=False, progress=False, scratch=None,
             block_bytes=BLOCK_BYTES, **options):
    """The workflow of `quindor.classify` on a dask cube; see quindor.dask.classify."""
    with tempfile.TemporaryDirectory(prefix="quindor-classify-") as folder_scratch:
        folder = os.fspath(out) if out is not None else os.path.join(folder_scratch, "out")
        name = os.fspath(cube) if isinstance(cube, (str, os.PathLike)) else "<array>"
        words = [name, "<array>", "--out", folder] + _arguments(options, folder_scratch)
        return classify_words(cube, ground_truth, words, quiet, progress, scratch, block_bytes)


def classify_words(cube, ground_truth, words, quiet=False, progress=False, scratch=None,
                   block_bytes=BLOCK_BYTES):
    """classify with the options as the command's words (cube and ground
    truth names first)."""
    from . import plugin_directory
    say = (lambda text: None) if quiet else (lambda text: print(text, flush=True))
    truth = np.asarray(ground_truth.compute() if hasattr(ground_truth, "compute")
                       else ground_truth)
    with scratch_folder(scratch) as scratch:
        chain = Chain(progress, scratch, block_bytes, say)
        if isinstance(cube, (str, os.PathLike)):
            source = _CubeFile(os.fspath(cube), chain)
        else:
            cube = da.asarray(cube)
            if cube.ndim != 3:
                raise ValueError("the cube must have 3 dimensions (rows, columns, bands), "
                                 f"not {cube.ndim}")
            source = _CubeFile.written(chain, cube, "input")
        rows, columns, bands = source.shape
        if truth.ndim != 2 or truth.shape != (rows, columns):
            raise ValueError(f"the ground truth is {truth.shape}, the cube {(rows, columns)} "
                             "(rows x columns)")
        truth = _lazy_files.label_block(truth, "the ground truth")
        settings = _blocks.classify_settings(words)
        steps = set(settings["steps"])
        if steps & {"vote", "smooth"} and "svm" not in steps:
            raise ValueError("the vote and smooth steps need the svm step")
        if "vote" in steps and "watershed" not in steps:
            raise ValueError("the vote step needs the watershed step")
        # Refused as the single-process run refuses it: a NaN or infinite
        # sample would spread through the whole chain.
        bad = ~da.isfinite(source.rows())
        by_pixel = bad.any(axis=2)
        samples, pixels, first = chain.compute(bad.sum(), by_pixel.sum(),
                                               da.argmax(by_pixel.ravel()))
        if samples:
            raise ValueError(_blocks.non_finite_text(words[0], int(samples), int(pixels),
                                                       int(first), columns))
        split = _blocks.training_split(plugin_directory, truth, words, bands)
        train = split["train"]
        # The classes numbered 1..K for the work, as the single-process run
        # numbers them; the results are written with the original labels.
        dense = split["truth"]
        say(f"{words[0]}: {columns} x {rows} pixels, {bands} bands; {split['classes']} classes, "
            f"{len(train)} training and {len(split['test'])} test pixels")
        for label in split["untrained"]:
            say(f"class {label}: no training pixel")
        stages = _Stages(len(steps), say)
        targets = dense.ravel()[train]
        ys, xs = np.divmod(train, columns)

        def svm_stage(name, features):
            with stages.stage(name) as record:
                (gathered,) = chain.compute(features.vindex[ys, xs])
                classifier = _blocks.train_classifier(gathered, targets, words)
                r = record[3] = classifier.report
                if r["grid_skipped"]:
                    folds = settings["folds"]
                    say(f"  (no grid: {folds} folds need at least {2 * folds} training pixels)")
                cv = r["cv_accuracy"]
                say(f"  SVM: {r['features']} features, C = {r['C']:g}, gamma = {r['gamma']:g}, "
                    f"{r['support_vectors']} support vectors" +
                    (f", cross-validated accuracy {100 * cv:.2f} %" if cv >= 0 else ""))
                model = dask.delayed(classifier, pure=True)
                # Predicted in the row blocks the features already have (the
                # cube file's, which the profile's planes are cut to): a
                # block of another height would split and merge every one.
                labels = features.rechunk({1: -1, 2: -1}).map_blocks(
                    _predict, model, drop_axis=2, meta=np.empty((0, 0), np.uint32), dtype=np.uint32)
                (record[2],) = chain.compute(labels)
            return record[2]

        # The image as each stage leaves it: the cube file, until the
        # profile adds its planes.
        spectra, features = source, source.rows()
        if "baseline" in steps:
            svm_stage("baseline", features)
        watershed_input = None
        if "watershed" in steps and settings["watershed_on"] == "input" and \
                steps & {"denoise", "profile"}:
            watershed_input = source
        denoised = None
        if "denoise" in steps:
            with stages.stage("denoising"):
                values = list(settings["denoise"]) or ["2"]
                sigma, estimated = float("nan"), len(values) < 2
                if estimated:
                    # A fixed threshold suits one value range only; take it from the noise.
                    sigma = chain.noise_estimate(spectra.bands())
                    threshold = settings["denoise_factor"] * sigma
                    say(f"  noise estimate {sigma:.4g}, times {settings['denoise_factor']:g}")
                    values.append("")
                else:
                    threshold = _blocks.threshold_value(values[1])
                denoised = _blocks.denoise_scaling(threshold)
                values[1] = denoised["field"]
                say(f"  threshold {denoised['threshold']:.4g} in the cube's units (the plug-in "
                    f"works on the cube x {denoised['scale']:g}, threshold {values[1]})")
                denoised.update(values=values, estimated=estimated, noise_estimate=sigma)
                spectra = _CubeFile.written(
                    chain, chain.denoise(spectra.bands(), *values, scale=denoised["scale"]),
                    "denoised")
                features = spectra.rows()
        if "watershed" in steps and settings["watershed_on"] == "cube" and "profile" in steps:
            watershed_input = spectra
        if "profile" in steps:
            with stages.stage("pcaprofile"):
                planes, low = chain.profile_planes(spectra.rows(), *settings["profile"])
                planes = dask.persist(*planes)
                features = chain.features(spectra.rows(), planes, low)
        classification = None
        if "svm" in steps:
            classification = svm_stage("svm", features)
        segmentation = relief = None
        if "watershed" in steps:
            with stages.stage("watershed"):
                labels, relief = chain.watershed(watershed_input.rows() if watershed_input
                                                 else features)
                segmentation, relief = chain.compute(labels, relief)
        if "vote" in steps:
            with stages.stage("shedvote") as record:
                (classification,) = chain.compute(
                    dask.delayed(_voted)(classification, segmentation, dense))
                record[2] = classification
        if "smooth" in steps:
            with stages.stage("smoothing") as record:
                (classification,) = chain.compute(
                    dask.delayed(_smoothed)(classification, list(settings["smooth"]), dense))
                record[2] = classification
        # The cube as loaded in false colour, from its three bands' planes.
        shown = _blocks.false_colour_bands(bands)
        planes = chain.compute(*[source.rows()[:, :, b] for b in shown])
        false_colour = (shown, np.stack(planes))
        geotransform, projection = (_lazy_files.georeferencing(cube)
                                    if isinstance(cube, (str, os.PathLike)) else (None, ""))
        truth_path = words[1] if os.path.isfile(words[1]) else ""
        from ._console import console
        with console(quiet):
            _blocks.write_results(plugin_directory, words, truth, list(stages.done), denoised,
                                  segmentation, relief, geotransform, projection, truth_path,
                                  false_colour)
        return _read_results(settings["out"], settings["map_format"])
