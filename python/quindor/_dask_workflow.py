"""The classification workflow of quindor.dask: the stages of `quindor
classify` run as the chain's Dask computations, numbered, timed and
reported as the single process reports them, and the results written by
the single process's own writer."""

import contextlib
import json
import os
import tempfile
import time

import dask
import dask.array as da
import numpy as np

from . import _blocks, _dask_cluster, _lazy_files
from ._plugins import plugin_directory
from ._plugins import run as _run
from ._console import console
from ._classify import _arguments, _read_results
from ._dask_chain import Chain, scratch_folder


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

    def __init__(self, total, say, progress_line=lambda: None):
        self.total, self.say, self.done = total, say, []
        self.progress_line = progress_line

    @contextlib.contextmanager
    def stage(self, name):
        number = len(self.done) + 1
        self.say(f"[{number}/{self.total}] {name}: started")
        start = time.monotonic()
        record = [name, 0.0, None, None]
        yield record
        record[1] = time.monotonic() - start
        line = self.progress_line()
        if line:
            self.say(line)
        self.say(f"[{number}/{self.total}] {name}: done in {record[1]:.3f} s")
        self.done.append(tuple(record))


class _CubeFile:
    """A cube-sized array kept as an ENVI or raw file, opened anew with the
    blocks each step wants: every task then reads only its own block from
    the file, rather than cutting blocks of another shape out of others."""

    def __init__(self, path, chain):
        self.path, self.chain = path, chain
        self.shape = self.rows().shape

    @classmethod
    def written(cls, chain, array, name):
        path = os.path.join(chain.scratch, name + ".img")
        _lazy_files.save(path, array)
        return cls(path, chain)

    def rows(self):
        return _lazy_files.open_cube(self.path, block_bytes=self.chain.block_bytes)

    def bands(self):
        rows, columns, bands = self.shape
        per_chunk = max(1, self.chain.block_bytes // max(1, rows * columns * 8))
        return _lazy_files.open_cube(self.path, chunks=(rows, columns, min(bands, per_chunk)))


def classify(cube, ground_truth, out=None, quiet=False, progress=False, scratch=None,
             block_bytes=None, **options):
    """The workflow of `quindor.classify` on a dask cube; see quindor.dask.classify."""
    with tempfile.TemporaryDirectory(prefix="quindor-classify-") as folder_scratch:
        folder = os.fspath(out) if out is not None else os.path.join(folder_scratch, "out")
        name = os.fspath(cube) if isinstance(cube, (str, os.PathLike)) else "<array>"
        words = [name, "<array>", "--out", folder] + _arguments(options, folder_scratch)
        return classify_words(cube, ground_truth, words, quiet, progress, scratch, block_bytes)


def _write_plane(target, plane, band):
    target[:, :, band:band + 1] = plane


def _profile_features(chain, spectra, planes, low):
    """The features the SVM reads: the cube's rows shifted by `low`, and the
    profile planes written band after band into a float32 scratch file and
    read back in the same row blocks.  Each plane is computed whole by one
    worker; cut into every row block straight from the workers' memory, the
    planes would cost a task and a transfer per plane and block (tens of
    thousands), and hold every plane in memory until the SVM is done."""
    cube_rows = spectra.rows()
    if not planes:
        return cube_rows - low
    rows, columns, _ = spectra.shape
    path = os.path.join(chain.scratch, "profile.img")
    target = _lazy_files.envi_target(path, (rows, columns, len(planes)), np.float32)
    chain.compute(*[dask.delayed(_write_plane)(target, plane, t) for t, plane in enumerate(planes)])
    profile = _lazy_files.open_cube(path, chunks=(cube_rows.chunks[0], columns, len(planes)))
    return da.concatenate([cube_rows - low, profile], axis=2)


def _executor():
    """The executor of a run on the current Dask client, or on Dask's own
    scheduler in this process."""
    try:
        from distributed import get_client
        return _dask_cluster.executor(get_client())
    except (ImportError, ValueError):
        return {"dask": "in-process scheduler", "workers": 0}


def record_executor(folder, executor):
    """`parameters` of the written accuracy file and report with the
    executor added after the program's version: the results writer is the
    single process's, which knows of no other executor."""
    def escaped(text):
        return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;") \
            .replace('"', "&quot;")
    added = ",\n    \"executor\": " + json.dumps(executor)
    for name, escape in (("accuracy.json", str), ("report.html", escaped)):
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8") as f:
            page = f.read()
        at = page.find(escape('"program": "quindor", "version": '))
        at = page.find(escape(',\n    "cube": '), at) if at >= 0 else -1
        if at < 0:
            raise RuntimeError(f"{path}: no parameters to add the executor to")
        with open(path, "w", encoding="utf-8") as f:
            f.write(page[:at] + escape(added) + page[at:])


def classify_words(cube, ground_truth, words, quiet=False, progress=False, scratch=None,
                   block_bytes=None, executor=None):
    """classify with the options as the command's words (cube and ground
    truth names first); `executor` is what `parameters` records of where
    it ran (by default read from the current client)."""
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
        # The same pass takes the cube's range, which the gradient and the
        # profile of the cube as loaded need.
        samples_in = source.rows()
        bad = ~da.isfinite(samples_in)
        by_pixel = bad.any(axis=2)
        samples, pixels, first, low, high = chain.compute(
            bad.sum(), by_pixel.sum(), da.argmax(by_pixel.ravel()), samples_in.min(),
            samples_in.max())
        if samples:
            raise ValueError(_blocks.non_finite_text(words[0], int(samples), int(pixels),
                                                       int(first), columns))
        chain.ranges[samples_in.name] = (low, high)
        split = _blocks.training_split(plugin_directory, truth, words, bands)
        train = split["train"]
        # The classes numbered 1..K for the work, as the single-process run
        # numbers them; the results are written with the original labels.
        dense = split["truth"]
        say(f"{words[0]}: {columns} x {rows} pixels, {bands} bands; {split['classes']} classes, "
            f"{len(train)} training and {len(split['test'])} test pixels")
        for label in split["untrained"]:
            say(f"class {label}: no training pixel")
        stages = _Stages(len(steps), say, chain.progress_line)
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
                features = _profile_features(chain, spectra, planes, low)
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
        with console(quiet):
            _blocks.write_results(plugin_directory, words, truth, list(stages.done), denoised,
                                  segmentation, relief, geotransform, projection, truth_path,
                                  false_colour)
        record_executor(settings["out"], executor or _executor())
        return _read_results(settings["out"], settings["map_format"])
