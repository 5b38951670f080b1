"""The classification workflow of quindor.dask: the stages of `quindor
classify` run as the chain's Dask computations, numbered, timed and
reported as the single process reports them, and the results written by
the single process's own writer."""

import json
import os
import tempfile
import time

import dask
import dask.array as da
import numpy as np

from . import _blocks, _dask_cluster, _lazy_files, _quindor
from ._plugins import plugin_directory
from ._plugins import run as _run
from ._console import console
from ._classify import ClassifyResult, _arguments
from . import _dask_chain
from ._dask_chain import Chain, scratch_folder

# The stages' cube-sized files in the scratch folder.
DENOISED, PROFILE = "denoised.img", "profile.img"


def _voted(classification, segmentation, truth):
    return _run("shedvote", None, [], classification, segmentation, truth,
                quiet=True)["classification"]


def _smoothed(classification, values, truth):
    return _run("smoothing", None, values, classification, None, truth,
                quiet=True)["classification"]


class _CubeFile:
    """A cube-sized array kept as an ENVI or raw file (or any raster file),
    read by the tasks a block at a time through its reader, band after
    band; `extremes` is its (smallest, largest) sample once a pass has
    found them."""

    def __init__(self, path, chain, reader=None, extremes=None):
        self.path, self.chain = path, chain
        self.reader = reader or _lazy_files.open_file(path)
        self.shape = self.reader.shape
        self.extremes = extremes

    @classmethod
    def written(cls, chain, array, name):
        path = os.path.join(chain.scratch, name + ".img")
        _lazy_files.save(path, array)
        return cls(path, chain)

    def rows(self):
        return _lazy_files.open_cube(self.path, block_bytes=self.chain.block_bytes)

    def source(self):
        return _dask_chain.RowSource(self.reader)


def classify(cube, ground_truth, out=None, quiet=False, progress=False, scratch=None,
             block_bytes=None, _metadata=None, **options):
    """The workflow of `quindor.classify` on a dask cube; see quindor.dask.classify."""
    with tempfile.TemporaryDirectory(prefix="quindor-classify-") as folder_scratch:
        name = os.fspath(cube) if isinstance(cube, (str, os.PathLike)) else "<array>"
        words = [name, "<array>"] + (["--out", os.fspath(out)] if out is not None else []) + \
            _arguments(options, folder_scratch)
        settings = _blocks.parse_options(words)
        settings.files = out is not None
        return classify_words(cube, ground_truth, settings, quiet, progress, scratch, block_bytes,
                              metadata=_metadata)


def predict(cube, model, ground_truth=None, out=None, quiet=False, progress=False, scratch=None,
            block_bytes=None, **options):
    """A model applied to a dask cube or a cube file; see quindor.dask.predict."""
    from ._classify import Model
    if not isinstance(model, Model):
        model = Model.load(model)
    fitted = _blocks.Model(bytes(model))
    name = os.fspath(cube) if isinstance(cube, (str, os.PathLike)) else "<array>"
    words = [name, "--model", "<memory>"] + (["--out", os.fspath(out)] if out is not None else []) \
        + _arguments(options, None)
    if ground_truth is not None:
        words += ["--gt", "<array>"]
    settings = fitted.options(words)
    settings.files = out is not None
    return classify_words(cube, ground_truth, settings, quiet, progress, scratch, block_bytes,
                          model=fitted)


def _write_plane(target, plane, band):
    target[:, :, band:band + 1] = plane


def _fitted_features(chain, denoised, planes, low):
    """The features of a model's fitted profile planes: the planes written
    band after band into a float32 scratch file, read with the denoised
    cube's bands as the cube's own profile is."""
    rows, columns, _ = denoised.shape
    path = os.path.join(chain.scratch, PROFILE)
    target = _lazy_files.envi_target(path, (rows, columns, len(planes)), np.float32)
    chain.compute(*[dask.delayed(_write_plane)(target, plane, t) for t, plane in enumerate(planes)])
    return _dask_chain.RowSource(denoised.reader, low, target)


def _executor():
    """The executor of a run on the current Dask client, or on Dask's own
    scheduler in this process."""
    try:
        from distributed import get_client
        return _dask_cluster.executor(get_client())
    except (ImportError, ValueError):
        return {"dask": "in-process scheduler", "workers": 0}


def _prepare(options, cube, metadata, source, chain):
    """What the single-process run does to the cube before its stages: the
    bands a bad-band list marks dropped, then every no-data pixel given the
    spectrum of its nearest valid pixel, each into a scratch file.  Returns
    the source, the metadata of the kept bands, the record of what was done
    and the no-data mask (None without no-data pixels)."""
    if metadata is None:
        metadata = {}
        if isinstance(cube, (str, os.PathLike)):
            found = _quindor.file_metadata(os.fspath(cube))
            metadata = dict(found[1]) if found else {}
    bands = source.shape[2]
    flags = list(metadata.get("bad_bands") or [])
    dropped = [] if options.keep_bad_bands or len(flags) != bands else \
        [b for b, flag in enumerate(flags) if not flag]
    if len(dropped) == bands:
        raise ValueError(f"{options.cube}: its bad-band list marks every band bad; "
                         "--keep-bad-bands keeps them")
    if dropped:
        kept = [b for b in range(bands) if b not in dropped]
        source = _CubeFile.written(chain, source.rows()[:, :, kept], "kept_bands")
        metadata = dict(metadata)
        for key in ("wavelengths", "fwhm", "bad_bands"):
            if len(metadata.get(key) or []) == bands:
                metadata[key] = [metadata[key][b] for b in kept]
    nodata, where, mask = None, "", None
    if options.nodata_choice == 1:
        nodata, where = options.nodata_value, "--nodata"
    elif options.nodata_choice == 0 and metadata.get("nodata") is not None:
        nodata, where = float(metadata["nodata"]), "the cube's metadata"
    if nodata is not None:
        samples = source.rows()
        marked = da.isnan(samples) if np.isnan(nodata) else samples == nodata
        (mask,) = chain.compute(marked.any(axis=2))
        mask = np.asarray(mask, bool)
        if mask.all():
            raise ValueError(f"{options.cube}: every pixel holds the no-data value {nodata:g}")
        if mask.any():
            source = _filled(chain, source, mask)
        else:
            mask = None
    record = _blocks.CubePreparation(bands, dropped, nodata, where, mask)
    return source, metadata, record, mask


def _filled(chain, source, mask):
    """A copy of the cube whose no-data pixels hold the spectrum of their
    nearest valid pixel, as the single-process run fills them: the few
    source spectra gathered, then written into the copy's band planes."""
    rows, columns, bands = source.shape
    sources = _blocks.nearest_sources(mask).ravel()
    holes = np.flatnonzero(mask.ravel())
    origin, which = np.unique(sources[holes], return_inverse=True)
    (spectra,) = chain.compute(source.rows().vindex[origin // columns, origin % columns])
    filled = _CubeFile.written(chain, source.rows(), "filled")
    planes = np.memmap(filled.path, dtype="<f8", mode="r+", shape=(bands, rows, columns))
    step = max(1, (64 << 20) // (8 * max(1, bands)))
    for start in range(0, holes.size, step):
        part = holes[start:start + step]
        planes[:, part // columns, part % columns] = spectra[which[start:start + step]].T
    planes.flush()
    del planes
    return _CubeFile(filled.path, chain)


def _scratch_targets(plan, scratch, shape, model):
    """The cube-sized files the stages of `plan` will write in `scratch`
    for a cube of `shape`: (path, shape, dtype) each, in the order they are
    written.  Fields the profile refuses make no file here: the stage
    refuses them when it comes, after the checks before it."""
    targets = []
    for stage in plan:
        if stage["step"] == "denoise":
            targets.append((os.path.join(scratch, DENOISED), shape, np.float64))
        elif stage["step"] == "profile" and model is None:
            try:
                targets += _dask_chain.profile_targets(
                    os.path.join(scratch, PROFILE), shape,
                    _dask_chain.profile_values(stage["fields"]))
            except (ValueError, RuntimeError):
                pass
    return targets


def classify_words(cube, ground_truth, options, quiet=False, progress=False, scratch=None,
                   block_bytes=None, executor=None, metadata=None, model=None, starting=None):
    """classify with the options as the command's words (cube and ground
    truth names first) or as read from them (`_blocks.parse_options`);
    `executor` is what `parameters` records of where it ran (by default
    read from the current client).  The stages, their order, names, cubes
    and fields are the options' plan, the one the single-process run walks.
    With `model` (a `_blocks.Model`, and `options` from its `options`) the
    stages apply its fitted values instead of fitting; the ground truth may
    then be None.  `starting` is a local cluster still starting
    (`_dask_cluster.Starting`): the first pass over the cube is made in
    this process meanwhile, and `executor` may then be a function of the
    client."""
    if not isinstance(options, _blocks.Options):
        options = _blocks.parse_options(options)
    if options.repeat > 1:
        # The repeated draws keep every draw's class maps beside the cubes;
        # the distributed chain does one draw.
        raise ValueError("--repeat runs in one process only: quindor.dask makes one training "
                         "draw; use quindor.classify on an array in memory, or leave out repeat")
    plan = options.plan()
    say = (lambda text: None) if quiet else (lambda text: print(text, flush=True))
    truth = None if ground_truth is None else \
        np.asarray(ground_truth.compute() if hasattr(ground_truth, "compute") else ground_truth)
    # The scratch files: the denoised cube, the profile planes (at most half
    # the cube's bytes) and a copy of a cube not held band after band.
    shape = (_lazy_files.open_file(os.fspath(cube)).shape
             if isinstance(cube, (str, os.PathLike)) else getattr(cube, "shape", ()))
    room = 3 * int(np.prod(shape)) * 8 if len(shape) == 3 else 0
    with scratch_folder(scratch, room) as scratch:
        chain = Chain(progress, scratch, block_bytes, say, starting)
        if isinstance(cube, (str, os.PathLike)):
            source = _CubeFile(os.fspath(cube), chain)
            if not _lazy_files.band_sequential(source.reader):
                # Every step reads chunks of whole bands or runs of pixels of
                # every band, which a file of another layout (BIL, BIP, a
                # GDAL raster) holds scattered: it is copied band after band
                # once, in row blocks, its own contiguous runs.
                source = _CubeFile.written(chain, source.rows(), "input")
        else:
            cube = da.asarray(cube)
            if cube.ndim != 3:
                raise ValueError("the cube must have 3 dimensions (rows, columns, bands), "
                                 f"not {cube.ndim}")
            source = _CubeFile.written(chain, cube, "input")
        rows, columns, bands = source.shape
        if truth is None and model is not None:
            truth = np.zeros((rows, columns), np.uint32)
            no_truth = True
        else:
            no_truth = False
        if truth.ndim != 2 or truth.shape != (rows, columns):
            raise ValueError(f"the ground truth is {truth.shape}, the cube {(rows, columns)} "
                             "(rows x columns)")
        truth = _lazy_files.label_block(truth, "the ground truth")
        source, metadata, prepared, holes = _prepare(options, cube, metadata, source, chain)
        bands = source.shape[2]
        _lazy_files.reserve_targets(_scratch_targets(plan, chain.scratch, source.shape, model))

        def masked(labels):
            # No-data pixels have no class in any map, as in the single process.
            return labels if holes is None else np.where(holes, 0, labels).astype(np.uint32)
        # Refused as the single-process run refuses it: a NaN or infinite
        # sample would spread through the whole chain.  The same pass over
        # the cube's bands takes its range (which the gradient and the
        # profile of the cube as loaded need), the bands' noise levels when
        # a denoising stage estimates its threshold, and the false-colour
        # bands' planes.
        shown, nanometres = _blocks.false_colour_choice(
            bands, metadata.get("wavelengths", []), metadata.get("wavelength_units", ""))
        estimates = model is None and any(stage["step"] == "denoise" and len(stage["fields"]) < 2
                                          for stage in plan)
        found = _dask_chain.survey(chain, source.reader, estimates, shown)
        if found["bad"]:
            raise ValueError(_blocks.non_finite_text(options.cube, found["bad"],
                                                       found["bad_pixels"], found["first"],
                                                       columns))
        source.extremes = (found["low"], found["high"])
        chain.ready()   # the cluster, for everything after the first pass
        if model is not None:
            split = model.split(None if no_truth else truth, options, columns, rows, bands)
            train = np.zeros(0, np.int64)
            dense = split["plugin_truth"]   # the vote and smoothing read its class count
            say(f"{options.cube}: {rows} × {columns} × {bands} (rows × columns × bands); "
                f"the model: {split['classes']} classes; {len(split['test'])} test pixels")
        else:
            split = _blocks.training_split(plugin_directory, truth, options, bands, prepared)
            train = split["train"]
            # The classes numbered 1..K for the work, as the single-process run
            # numbers them; the results are written with the original labels.
            dense = split["truth"]
            say(f"{options.cube}: {rows} × {columns} × {bands} (rows × columns × bands); "
                f"{split['classes']} classes, {len(train)} training and {len(split['test'])} "
                f"test pixels")
            for label in split["untrained"]:
                say(f"class {label}: no training pixel")
        if prepared.text:
            say(prepared.text.rstrip("\n"))
        computed = _blocks.ComputedRun()
        computed.preparation = prepared
        targets = dense.ravel()[train]
        ys, xs = np.divmod(train, columns)

        def svm_stage(features, name):
            if model is not None:
                classifier = model.classifier(name)
            else:
                gathered = _dask_chain.gather(chain, features, ys, xs)
                classifier = _blocks.train_classifier(gathered, targets, options)
            r = classifier.report
            if r["grid_skipped"]:
                folds = options.folds
                say(f"  (no grid: {folds} folds need at least {2 * folds} training pixels)")
            cv = r["cv_accuracy"]
            say(f"  SVM: {r['features']} features, C = {r['C']:g}, gamma = {r['gamma']:g}, "
                f"{r['support_vectors']} support vectors" +
                (f", cross-validated accuracy {100 * cv:.2f} %" if cv >= 0 else ""))
            return _dask_chain.classes_of(chain, features, classifier), classifier

        def denoise_stage(fields):
            values = list(fields)
            sigma, estimated = float("nan"), len(values) < 2 and model is None
            if model is not None:
                threshold = model.threshold    # fitted on the model's scene
                values = values[:1] + [""]
                say("  the model's threshold")
            elif estimated:
                # A fixed threshold suits one value range only; take it from
                # the noise, whose levels the first pass took.
                sigma = _blocks.median_noise_level(list(found["levels"]))
                threshold = options.denoise_factor * sigma
                say(f"  noise estimate {sigma:.4g}, times {options.denoise_factor:g}")
                values.append("")
            else:
                threshold = _blocks.threshold_value(values[1])
            used = _quindor.denoise_scaling(threshold)   # the one the module's denoise uses
            values[1] = used["field"]
            say(f"  threshold {used['threshold']:.4g} in the cube's units (the plug-in "
                f"works on the cube x {used['scale']:g}, threshold {values[1]})")
            computed.set_denoise(values, used["threshold"], used["scale"], used["field"],
                                 estimated, sigma)
            path = os.path.join(chain.scratch, DENOISED)
            values = _dask_chain.checked_fields("denoising", values)
            reader, extremes = _dask_chain.denoise_file(chain, source.reader, values,
                                                        float(used["scale"]), path)
            return _CubeFile(path, chain, reader, extremes)

        # The cubes the plan names, as the stages make them: the cube file
        # as loaded, the denoised cube's file (the cube as loaded without a
        # denoising stage), and the features (the denoised cube's bands with
        # the profile's planes), each read by the tasks a block at a time.
        files = {"loaded": source, "denoised": source}
        features = source.source()

        def cube_rows(name):
            return features if name == "features" else files[name].source()

        def extremes(name):
            if name != "features":
                return files[name].extremes
            return _dask_chain.value_range(chain, features)

        classification = segmentation = relief = None
        for number, stage in enumerate(plan, 1):
            step, name = stage["step"], stage["name"]
            say(f"[{number}/{len(plan)}] {name}: started")
            start = time.monotonic()
            classifier = None
            if stage["classifier"]:
                classification, classifier = svm_stage(cube_rows(stage["input"]), name)
                classification = masked(classification)
            elif step == "denoise":
                files["denoised"] = denoise_stage(stage["fields"])
                features = files["denoised"].source()
            elif step == "profile" and model is not None:
                planes, low = chain.fitted_profile_planes(files["denoised"].rows(), model.profile)
                features = _fitted_features(chain, files["denoised"], planes, low)
            elif step == "profile":
                denoised = files["denoised"]
                low = denoised.extremes[0]
                values = _dask_chain.profile_values(stage["fields"])
                profile = _dask_chain.profile_file(
                    chain, denoised.reader, low, values,
                    os.path.join(chain.scratch, PROFILE), chain.plugin_threads())
                features = _dask_chain.RowSource(denoised.reader, low, profile)
            elif step == "watershed":
                low, high = extremes(stage["input"])
                segmentation, relief = _dask_chain.segment(chain, cube_rows(stage["input"]),
                                                           low, high)
            elif step == "vote":
                # Plane-sized, and its maps are here: run here, where sending
                # them to a worker and back took longer than the vote.
                classification = masked(_voted(classification, segmentation, dense))
            elif step == "smooth":
                classification = masked(_smoothed(classification, list(stage["fields"]), dense))
            seconds = time.monotonic() - start
            line = chain.progress_line()
            if line:
                say(line)
            say(f"[{number}/{len(plan)}] {name}: done in {seconds:.3f} s")
            computed.add_stage(name, seconds, classification if stage["class_map"] else None,
                               classifier)
        if segmentation is not None:
            computed.set_segmentation(segmentation, relief)
        _dask_cluster.release_memory()   # the last computation is over
        _dask_chain.remove_early(scratch)   # no task reads its files any more
        # The cube as loaded in false colour, from its three bands' planes.
        computed.set_false_colour(shown, np.stack(found["planes"]), nanometres)
        geotransform, projection = (_lazy_files.georeferencing(cube)
                                    if isinstance(cube, (str, os.PathLike)) else (None, ""))
        computed.set_georeferencing(geotransform, projection)
        if os.path.isfile(options.ground_truth):
            computed.set_truth_file(plugin_directory, options.ground_truth)
        if callable(executor):
            executor = executor(chain.starting.client if chain.starting else None)
        computed.set_executor(json.dumps(executor or _executor()))
        if chain.starting is not None:
            chain.starting.close_soon()   # nothing more runs on it
        with console(quiet):
            found = _blocks.write_results(plugin_directory, options, truth, computed)
        return ClassifyResult(json.loads(found["report"]), found["maps"], found["segmentation"],
                              found["train_mask"])
