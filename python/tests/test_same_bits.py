"""Every function against the quindor program on the same files: the same bits."""

import ctypes
import json

import numpy as np
import pytest

import quindor
from conftest import make_scene, same_bits


def noisy_classes(truth, seed=5):
    """The ground truth's classes with a fifth of the pixels drawn at random."""
    rng = np.random.default_rng(seed)
    classes = np.where(rng.random(truth.shape) < 0.2, rng.integers(1, 5, truth.shape), truth + 0)
    return np.maximum(classes, 1).astype(np.uint32)


def test_cube_functions_match_quindor_run(program, scene):
    cube, _ = scene
    quindor.save(program.folder / "cube.qdr", cube)
    cases = [
        ("pcaprofile", ["3", "2"], lambda c: quindor.profile(c, components=3, openings=2, quiet=True)),
        ("pcaprofile", ["2", "7", "2;5;1"],
         lambda c: quindor.profile(c, components=2, radii=(2, 5, 1), quiet=True)),
    ]
    for plugin, values, call in cases:
        args = ["run", plugin, "--image", "cube.qdr", "--save", "out.qdr"]
        for v in values:
            args += ["-p", v]
        program(*args)
        expected = quindor.load(program.folder / "out.qdr")
        assert same_bits(call(cube), expected), (plugin, values)
        assert same_bits(quindor.run(plugin, cube, values, quiet=True)["cube"], expected)


def test_denoise_in_the_cube_units_is_quindor_run_on_the_scaled_cube(program, scene):
    # The threshold is in the cube's units: the plug-in runs on the cube
    # times the power of ten that makes it four whole digits, as in classify.
    cube, _ = scene
    for stages, threshold, scale, field in [(2, 50.0, 100, "5000"), (3, 7.5, 1000, "7500"),
                                            (2, 0.002621, 1e6, "2621")]:
        quindor.save(program.folder / "scaled.qdr", cube * scale)
        program("run", "denoising", "--image", "scaled.qdr", "--save", "out.qdr",
                "-p", stages, "-p", field)
        expected = quindor.load(program.folder / "out.qdr") / scale
        assert same_bits(quindor.denoise(cube, stages=stages, threshold=threshold, quiet=True),
                         expected), threshold


def test_profile_beside_numpys_threaded_blas_matches_quindor_run(program):
    """numpy has brought its BLAS in, on a fresh machine the threaded build
    under the soname a shared OpenBLAS would be bound to; on many bands its
    decomposition's bits vary with its thread count, and the profile must
    not depend on it."""
    try:
        ctypes.CDLL("libopenblas.so.0").openblas_set_num_threads(8)
    except (OSError, AttributeError):
        pass  # numpy runs on another BLAS here
    cube, _ = make_scene(bands=103)
    quindor.save(program.folder / "cube.qdr", cube)
    program("run", "pcaprofile", "--image", "cube.qdr", "--save", "out.qdr", "-p", "4")
    assert same_bits(quindor.profile(cube, components=4, quiet=True),
                     quindor.load(program.folder / "out.qdr"))


def test_watershed_matches_quindor_run(program, scene):
    cube, _ = scene
    quindor.save(program.folder / "cube.qdr", cube)
    program("run", "watershed", "--image", "cube.qdr", "--save", "scaled.qdr",
            "--out-segmentation", "seg.qdr", "--keep-inspection", "kept")
    segmentation, gradient = quindor.watershed(cube, quiet=True)
    assert not (program.folder / "plugins").exists()  # the plug-in worked elsewhere
    assert same_bits(segmentation, quindor.load_map(program.folder / "seg.qdr"))
    pgm = (program.folder / "kept/plugins/output/watershed.pgm").read_bytes()
    rows, columns = cube.shape[:2]
    assert same_bits(gradient, np.frombuffer(pgm[-rows * columns:], np.uint8).reshape(rows, columns))
    scaled = quindor.run("watershed", cube, quiet=True)["cube"]
    assert same_bits(scaled, quindor.load(program.folder / "scaled.qdr"))


def test_map_functions_match_quindor_run(program, scene):
    cube, truth = scene
    classes = noisy_classes(truth)
    segmentation, _ = quindor.watershed(cube, quiet=True)
    # An RQS segmentation is column-major: the root of every 3 x 3 block.  In
    # a file as in an array, a map is an image: each pixel holds its root's
    # column-major position, and the host lays it out column-major for the plug-in.
    rows, columns = truth.shape
    r, c = np.meshgrid(np.arange(rows), np.arange(columns), indexing="ij")
    roots = (c // 3 * 3) * rows + (r // 3 * 3)
    for name, labels in [("cls", classes), ("gt", truth), ("seg", segmentation),
                         ("rqs", roots.astype(np.uint32))]:
        quindor.save_map(program.folder / f"{name}.qdr", labels)
    quindor.save(program.folder / "cube.qdr", cube)

    def from_program(plugin, *extra):
        program("run", plugin, "--image", "cube.qdr", "--classification", "cls.qdr",
                "--out-classification", "out.qdr", *extra)
        return quindor.load_map(program.folder / "out.qdr")

    assert same_bits(quindor.smooth(classes, quiet=True), from_program("smoothing"))
    generic = quindor.run("smoothing", None, [8, 50], classes, quiet=True)
    assert sorted(generic) == ["classification", "inspection", "seconds"]  # no placeholder cube
    assert same_bits(generic["classification"], from_program("smoothing"))
    assert same_bits(quindor.smooth(classes, neighbours=4, majority=75, ground_truth=truth, quiet=True),
                     from_program("smoothing", "--gt", "gt.qdr", "-p", "4", "-p", "75"))
    assert same_bits(quindor.vote(classes, segmentation, quiet=True),
                     from_program("shedvote", "--segmentation", "seg.qdr"))
    assert same_bits(quindor.vote(classes, roots, rule="rqs", ground_truth=truth, quiet=True),
                     from_program("rqsvote", "--segmentation", "rqs.qdr", "--gt", "gt.qdr"))


def test_votes_read_region_labels_as_quindor_run_does(program, scene, capsys):
    cube, truth = scene
    classes = noisy_classes(truth)
    rows, columns = truth.shape
    r, c = np.meshgrid(np.arange(rows), np.arange(columns), indexing="ij")
    top, left = r // 4 * 4, c // 5 * 5
    # Blocks of 4 x 5 pixels named by scattered values, 0 among them.
    block = (r // 4) * (columns // 5 + 1) + c // 5
    labels = (np.random.default_rng(1).permutation(block.max() + 1)[block] * 7919).astype(np.uint32)
    assert (labels == 0).any()
    # The same regions as root maps: each block's first pixel, in either order.
    roots = {"watershed": top * columns + left, "rqs": left * rows + top}
    quindor.save(program.folder / "cube.qdr", cube)
    quindor.save_map(program.folder / "cls.qdr", classes)
    quindor.save_map(program.folder / "labels.qdr", labels)
    for rule, plugin in [("watershed", "shedvote"), ("rqs", "rqsvote")]:
        done = program("run", plugin, "--image", "cube.qdr", "--classification", "cls.qdr",
                       "--segmentation", "labels.qdr", "--out-classification", "out.qdr")
        assert "segmentation: region labels" in done.stdout
        capsys.readouterr()
        voted = quindor.vote(classes, labels, rule=rule)
        assert "segmentation: region labels" in capsys.readouterr().out
        assert same_bits(voted, quindor.load_map(program.folder / "out.qdr")), rule
        assert same_bits(voted, quindor.vote(classes, roots[rule], rule=rule)), rule
        assert "root map, " in capsys.readouterr().out


@pytest.mark.parametrize("scale", [1000, 10**9])  # 10**9: more classes than the plug-ins count
def test_large_label_values_give_quindor_run_bits(program, scene, scale):
    cube, truth = scene
    classes = noisy_classes(truth)
    segmentation, _ = quindor.watershed(cube, quiet=True)
    big_classes, big_truth = classes * np.uint32(scale), truth * np.uint32(scale)
    for name, labels in [("cls", big_classes), ("gt", big_truth), ("seg", segmentation)]:
        quindor.save_map(program.folder / f"{name}.qdr", labels)
    quindor.save(program.folder / "cube.qdr", cube)
    cases = [  # plug-in, its values, the segmentation, with the ground truth
        ("smoothing", [], None, False),
        ("smoothing", ["4", "75"], None, True),
        ("shedvote", [], segmentation, False),
        ("shedvote", [], segmentation, True),
    ]
    for plugin, values, seg, with_truth in cases:
        args = ["run", plugin, "--image", "cube.qdr", "--classification", "cls.qdr",
                "--out-classification", "out.qdr"]
        args += ["--segmentation", "seg.qdr"] if seg is not None else []
        args += ["--gt", "gt.qdr"] if with_truth else []
        for v in values:
            args += ["-p", v]
        program(*args)
        big = quindor.run(plugin, None, values, big_classes, seg,
                          big_truth if with_truth else None, quiet=True)["classification"]
        case = (plugin, values, with_truth)
        assert same_bits(big, quindor.load_map(program.folder / "out.qdr")), case
        small = quindor.run(plugin, None, values, classes, seg, truth if with_truth else None,
                            quiet=True)["classification"]
        assert same_bits(big, small * np.uint32(scale)), case


def test_classify_matches_quindor_classify(program):
    cube, truth = make_scene(rows=30, columns=40, bands=8, seed=2)
    quindor.save(program.folder / "cube.qdr", cube)
    quindor.save_map(program.folder / "gt.qdr", truth)
    program("classify", "cube.qdr", "gt.qdr", "--out", "cli", "--train", "0.1", "--seed", "3",
            "--profile", "3,2")
    before = sorted(p.name for p in program.folder.iterdir())
    res = quindor.classify(cube, truth, train=0.1, seed=3, profile=[3, 2], quiet=True)
    # Without out= the run writes nothing (no classify-output/ where it runs).
    assert sorted(p.name for p in program.folder.iterdir()) == before

    report = json.loads((program.folder / "cli/accuracy.json").read_text())
    stages = [s["name"] for s in report["stages"]]
    assert set(res.accuracy) == set(stages)
    for stage in report["stages"]:
        mine = res.accuracy[stage["name"]]
        assert {k: v for k, v in mine.items() if k != "seconds"} == \
            {k: v for k, v in stage.items() if k not in ("name", "seconds")}, stage["name"]
    assert {"baseline", "svm", "shedvote", "smoothing"} <= set(res.maps)
    for name, labels in res.maps.items():
        assert same_bits(labels, quindor.load_map(program.folder / f"cli/{name}.qdr")), name
    assert same_bits(res.segmentation, quindor.load_map(program.folder / "cli/segmentation.qdr"))
    for key in report:
        if key not in ("cube", "ground_truth", "stages", "parameters"):
            assert json.dumps(getattr(res, key), sort_keys=True, default=list) == \
                json.dumps(report[key], sort_keys=True), key
    # The same settings; only the inputs differ: files there, arrays here.
    inputs = ("cube", "ground_truth")
    assert {k: v for k, v in res.parameters.items() if k not in inputs} == \
        {k: v for k, v in report["parameters"].items() if k not in inputs}
    assert res.parameters["cube"] == {"path": None, "variable": None, "in_memory": True}
    assert report["parameters"]["cube"]["path"].endswith("cube.qdr")
    assert res.accuracy["smoothing"]["oa"] > 0.9

    # The maps in another format are read back from it.
    again = quindor.classify(cube, truth, train=0.1, seed=3, profile=[3, 2], map_format="mat",
                             out=program.folder / "mat", quiet=True)
    assert (program.folder / "mat/smoothing.mat").is_file()
    assert set(again.maps) == set(res.maps)
    for name, labels in res.maps.items():
        assert same_bits(again.maps[name], labels), name
    # A later run into the same folder: only its own maps come back.
    fewer = quindor.classify(cube, truth, steps=["svm"], map_format="mat",
                             out=program.folder / "mat", quiet=True)
    assert list(fewer.maps) == ["svm"] and fewer.segmentation is None


def test_load_and_save_round_trip_through_both_formats(tmp_path, scene):
    cube, truth = scene
    for suffix in ("qdr", "mat"):
        quindor.save(tmp_path / f"cube.{suffix}", cube)
        quindor.save_map(tmp_path / f"gt.{suffix}", truth)
        assert same_bits(quindor.load(tmp_path / f"cube.{suffix}"), cube)
        assert same_bits(quindor.load_map(tmp_path / f"gt.{suffix}"), truth)
