"""run.json from the module's executors: quindor.classify(out=...) and the
Dask writer list the files they wrote, and a Dask run into the folder of a
single-process run removes that run's files before writing its own."""

import json

import numpy as np
import pytest

import quindor
from conftest import make_scene

qd = pytest.importorskip("quindor.dask")


def _files_below(folder):
    return {str(p.relative_to(folder)) for p in folder.rglob("*") if not p.is_dir()}


def _manifest(folder, foreign=()):
    """run.json, which lists every file in `folder` but itself and the `foreign` ones."""
    manifest = json.loads((folder / "run.json").read_text())
    assert manifest["finished"] is not None
    assert set(manifest["files"]) == _files_below(folder) - {"run.json", *foreign}
    return manifest


def test_both_executors_list_their_files_and_a_rerun_clears_the_earlier_ones(tmp_path):
    cube, truth = make_scene()
    out = tmp_path / "out"
    single = quindor.classify(cube, truth, out=out, quiet=True, steps="svm,watershed,vote",
                              seed=2)
    manifest = _manifest(out)
    assert {"svm.qdr", "shedvote.qdr", "segmentation.qdr", "accuracy.json",
            "plugins/output/watershed.pgm"} <= set(manifest["files"])
    assert manifest["parameters"] == single.parameters
    (out / "notes.txt").write_text("mine")

    np.save(tmp_path / "cube.npy", cube)
    spread = qd.classify(qd.open(str(tmp_path / "cube.npy")), truth, out=out, quiet=True,
                         steps="svm", seed=2, map_format="tif", scratch=str(tmp_path / "scratch"))
    manifest = _manifest(out, foreign={"notes.txt"})
    assert manifest["parameters"] == spread.parameters
    assert manifest["parameters"]["executor"]["dask"] == "in-process scheduler"
    assert "svm.tif" in manifest["files"]
    # The single process's maps and the plug-ins' pictures went; what is not a run's stays.
    assert not any(name.endswith(".qdr") or name.startswith("plugins/")
                   for name in _files_below(out))
    assert (out / "notes.txt").read_text() == "mine"
