"""`classify`: the workflow of ``quindor classify`` on arrays in memory.

The keyword arguments become the command's own options (``train=0.05`` is
``--train 0.05``, ``svm_grid=True`` is ``--svm-grid``) and go to the same
option parser, so every option the command has is here, with its refusals.
The cube, the ground truth and a training map given as an array stay in
memory; the run hands back its maps and accuracy.json's text, taking
whatever fields the report holds, and writes its files only into `out`,
when given.
"""

import json
import os
import tempfile

import numpy as np

from . import _quindor
from ._console import console


def _option_text(value):
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    if isinstance(value, (list, tuple)):
        return ",".join(_option_text(v) for v in value)
    return str(value)


def _names_file(names, folder):
    """`class_names` given as a dict of label to name, as the file
    ``--class-names`` reads (one ``label,name`` a line) in `folder`."""
    path = os.path.join(folder, "class_names.csv")
    with open(path, "w", encoding="utf-8") as f:
        for label, name in names.items():
            if isinstance(label, bool) or not isinstance(label, (int, np.integer)):
                raise ValueError(f"class_names: the label {label!r} is not a whole number")
            name = str(name)
            if "\n" in name or "\r" in name:
                raise ValueError(f"class_names: the name of label {label} holds a line break")
            f.write(f"{int(label)},{name}\n")
    return path


def _arguments(options, folder):
    """The command's words for the keyword arguments.  An array given for an
    option that takes a file, or a dict of class names, is written into
    `folder` first."""
    words = []
    for key, value in options.items():
        if value is None or value is False:
            continue
        flag = "--" + key.replace("_", "-")
        if value is True:
            words.append(flag)
            continue
        if key == "class_names" and isinstance(value, dict):
            value = _names_file(value, folder)
        if isinstance(value, np.ndarray):
            path = os.path.join(folder, key + ".qdr")
            if value.ndim == 2:
                _quindor.save_map(path, value)
            else:
                _quindor.save(path, value, False)
            value = path
        words += [flag, _option_text(value)]
    return words


def _words(options, folder):
    """The command's words for the keyword arguments that are no arrays (a
    dict of class names is written into `folder`)."""
    return _arguments({k: v for k, v in options.items() if not isinstance(v, np.ndarray)}, folder)


def _arrays(value):
    """Lists of lists (matrices) as numpy arrays, inside dicts too."""
    if isinstance(value, dict):
        return {k: _arrays(v) for k, v in value.items()}
    if isinstance(value, list) and value and all(isinstance(row, list) for row in value):
        return np.array(value)
    return value


class Model:
    """What a classification run fitted, to apply to other scenes with `predict`.

    The bytes are those of the model file ``quindor classify --save-model``
    writes and ``quindor predict --model`` reads.

    Attributes
    ----------
    steps : list of str
        The stages it runs, as ``--steps`` names them.
    bands : int
        The number of bands a cube must have.
    wavelengths : list of float
        The cube's wavelengths, where it had them.
    classes : list of int
        The class labels it gives.
    """

    def __init__(self, data):
        data = bytes(data)
        summary = _quindor.model_summary(data)   # ValueError for bytes that are no model
        self._bytes = data
        self.steps = summary["steps"]
        self.bands = summary["bands"]
        self.wavelengths = summary["wavelengths"]
        self.classes = summary["classes"]

    @classmethod
    def load(cls, path):
        """The model in the file `path` (written by ``--save-model`` or `save`)."""
        with open(path, "rb") as f:
            return cls(f.read())

    def save(self, path):
        """Writes the model file, as ``quindor classify --save-model`` does."""
        tmp = os.fspath(path) + ".part"
        with open(tmp, "wb") as f:
            f.write(self._bytes)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)

    def __bytes__(self):
        return self._bytes

    def __eq__(self, other):
        return isinstance(other, Model) and other._bytes == self._bytes

    def __repr__(self):
        return (f"<Model {','.join(self.steps)}: {self.bands} bands, "
                f"{len(self.classes)} classes>")


class ClassifyResult:
    """What a classification run leaves, keyed by the stage names of accuracy.json.

    Attributes
    ----------
    maps : dict of str to numpy.ndarray
        Every stage's class map (uint32 ``(rows, columns)``), e.g.
        ``maps["svm"]``, ``maps["smoothing"]``.
    segmentation : numpy.ndarray or None
        The watershed segmentation.
    train_mask : numpy.ndarray
        bool ``(rows, columns)``: the training pixels (the first draw's
        with ``repeat``); the labelled pixels outside it are the test pixels.
    accuracy : dict of str to dict
        Every stage's entry of accuracy.json without its name (``"oa"``,
        ``"aa"``, ``"kappa"``, ``"per_class"``, ``"seconds"``, ...).
    confusion : dict of str to numpy.ndarray
        Every stage's confusion matrix, as accuracy.json gives it.
    spread : dict of str to dict
        With ``repeat=N`` (N > 1), every class-map stage's figures over the
        N training draws: ``spread["svm"]["oa"]`` is ``{"mean": ..., "sd":
        ...}`` (sample standard deviation), likewise ``"aa"``, ``"kappa"``
        and ``"per_class"`` by label; every draw's own figures are in
        ``accuracy[stage]["draws"]``.  Empty without repeat.
    parameters : dict
        accuracy.json's ``parameters`` object: the settings the run used.
    class_names : dict of int to str
        The classes' names by label (``--class-names``, ``class_names=``
        or the ground truth's own); empty when the classes have none.
    report : dict
        The whole of accuracy.json; its other top-level fields are also
        attributes (``res.training_pixels``).
    model : Model or None
        What the run fitted (with ``model=True`` or ``save_model=``), for `predict`.
    """

    def __init__(self, report, maps, segmentation, train_mask=None, model=None):
        self.report = report
        self.maps = maps
        self.segmentation = segmentation
        self.train_mask = train_mask
        self.model = Model(model) if model is not None else None
        stages = report.get("stages", [])
        self.accuracy = {s["name"]: {k: v for k, v in s.items() if k != "name"}
                         for s in stages if "name" in s}
        confusion = report.get("confusion")
        if not isinstance(confusion, dict):
            confusion = {s["name"]: s["confusion"] for s in stages
                         if "name" in s and "confusion" in s}
        self.confusion = _arrays(confusion)
        self.spread = {name: entry["spread"] for name, entry in self.accuracy.items()
                       if "spread" in entry}
        self.parameters = report.get("parameters", {})
        self.class_names = {int(c["label"]): c["name"] for c in report.get("classes", [])
                            if "name" in c}

    def __getattr__(self, name):
        report = self.__dict__.get("report", {})
        if name in report:
            return report[name]
        raise AttributeError(name)

    def _repr_html_(self):
        # In a notebook: the accuracy table, the maps with their legends and
        # the confusion matrices.
        from ._notebook import result_html
        return result_html(self)

    def __repr__(self):
        figures = ", ".join(f"{k}: OA {v['oa']:.4f}" for k, v in self.accuracy.items()
                            if isinstance(v.get("oa"), float))
        return f"<ClassifyResult {figures}>"


def classify(cube, ground_truth, out=None, quiet=False, model=False, _metadata=None,
             **options):
    """``quindor.classify`` on numpy arrays (its docstring says what the
    arguments, the result and the errors are).  `_metadata` is what a
    DataArray cube carries besides its samples."""
    train_map = options.get("train_map")
    with tempfile.TemporaryDirectory(prefix="quindor-classify-") as folder:
        # The names file is read with the options, before the run starts.
        words = ["<array>", "<array>"] + (["--out", os.fspath(out)] if out is not None else []) + \
            _words(options, folder)
        if isinstance(train_map, np.ndarray):
            words += ["--train-map", "<array>"]
        else:
            train_map = None
        with console(quiet):
            found = _quindor.classify(cube, ground_truth, words, train_map, out is not None,
                                      _metadata, bool(model))
    return ClassifyResult(json.loads(found["report"]), found["maps"], found["segmentation"],
                          found["train_mask"], found["model"])


def predict(cube, model, ground_truth=None, out=None, quiet=False, _metadata=None, **options):
    """``quindor.predict`` on numpy arrays (its docstring says what the
    arguments, the result and the errors are).  `_metadata` as for
    `classify`."""
    if not isinstance(model, Model):
        model = Model.load(model)
    name = "<memory>"
    words = ["<array>", "--model", name] + \
        (["--out", os.fspath(out)] if out is not None else []) + _words(options, None)
    if ground_truth is not None:
        ground_truth = np.asarray(ground_truth)
    with console(quiet):
        found = _quindor.predict(cube, bytes(model), ground_truth, words, out is not None,
                                 _metadata)
    return ClassifyResult(json.loads(found["report"]), found["maps"], found["segmentation"])
