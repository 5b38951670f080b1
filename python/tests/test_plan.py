"""One stage plan, two executors: every step list (with and without the
denoising, the profile, the vote and the smoothing) with every
--watershed-on, run by the single process and by the Dask chain on a tiny
scene, must give the same maps, segmentation and figures, bit for bit; and
the options the chain is handed travel as bytes unchanged."""

import pickle

import numpy as np
import pytest

pytest.importorskip("dask")

import quindor  # noqa: E402
import quindor.dask as qd  # noqa: E402
from quindor import _blocks  # noqa: E402
from conftest import make_scene, same_bits  # noqa: E402

STEPS = ["svm,watershed,vote",
         "denoise,svm,watershed,vote,smooth",
         "baseline,profile,svm,watershed,vote",
         "denoise,profile,svm,watershed,smooth"]
SETTINGS = dict(train=5, seed=4, denoise=[2, 20], profile=[2, 2])


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    cube, truth = make_scene(20, 24, 6, seed=3, noise=30.0)
    path = tmp_path_factory.mktemp("tiny") / "cube.npy"
    np.save(path, cube)
    return cube, truth, str(path)


@pytest.mark.parametrize("on", ["input", "cube", "features"])
@pytest.mark.parametrize("steps", STEPS)
def test_single_process_and_dask_give_the_same_bits(tiny, tmp_path, steps, on):
    cube, truth, path = tiny
    options = dict(SETTINGS, steps=steps, watershed_on=on)
    single = quindor.classify(cube, truth, quiet=True, **options)
    spread = qd.classify(qd.open(path, chunks=(7, 24, 6)), truth, quiet=True,
                         scratch=str(tmp_path / "scratch"), block_bytes=1 << 12, **options)
    assert list(single.accuracy) == list(spread.accuracy)
    assert single.maps.keys() == spread.maps.keys()
    for stage, labels in single.maps.items():
        assert same_bits(labels, spread.maps[stage]), stage
    assert same_bits(single.segmentation, spread.segmentation)
    for stage, figures in single.accuracy.items():
        assert {k: v for k, v in figures.items() if k != "seconds"} == \
            {k: v for k, v in spread.accuracy[stage].items() if k != "seconds"}, stage
    assert single.parameters["watershed_on"] == on


def test_the_segmented_cube_is_the_one_asked_for(tiny):
    """The table above is not vacuous: on this scene each choice of cube
    gives another segmentation."""
    cube, truth, _ = tiny
    found = [quindor.classify(cube, truth, quiet=True, steps="denoise,profile,watershed",
                              watershed_on=on, **SETTINGS).segmentation
             for on in ("input", "cube", "features")]
    assert not same_bits(found[0], found[1])
    assert not same_bits(found[1], found[2])
    assert not same_bits(found[0], found[2])


def test_options_and_plan_travel_as_bytes():
    options = _blocks.parse_options(["c.img", "g.tif", "--steps", "denoise,svm,watershed",
                                     "--watershed-on", "cube", "--denoise", "3", "--svm-c", "7.25"])
    back = pickle.loads(pickle.dumps(options))
    assert pickle.dumps(back) == pickle.dumps(options)
    assert back.plan() == options.plan()
    assert [(s["name"], s["input"], s["fields"]) for s in options.plan()] == \
        [("denoising", "loaded", ["3"]), ("svm", "denoised", []), ("watershed", "denoised", [])]
    # Both executors take the denoising's stage count from the plan.
    assert _blocks.parse_options(["c", "g"]).plan()[1]["fields"] == ["2"]
    with pytest.raises(ValueError, match="the vote step needs the watershed step"):
        _blocks.parse_options(["c", "g", "--steps", "svm,vote"])


@pytest.mark.parametrize("interleave", ["bsq", "bil", "npy"])
def test_a_cube_file_of_any_layout_gives_the_same_bits(tiny, tmp_path, interleave):
    """Named by its path, the cube is read band after band where it lies
    that way, or first copied so: either way the single process's bits."""
    from test_dask import write_envi
    cube, truth, path = tiny
    if interleave != "npy":
        path = str(tmp_path / "cube.img")
        write_envi(path, cube, interleave)
    options = dict(SETTINGS, steps="baseline,denoise,profile,svm,watershed,vote,smooth")
    single = quindor.classify(cube, truth, quiet=True, **options)
    spread = qd.classify(path, truth, quiet=True, scratch=str(tmp_path / "scratch"),
                         block_bytes=1 << 12, **options)
    for stage, labels in single.maps.items():
        assert same_bits(labels, spread.maps[stage]), stage
    assert same_bits(single.segmentation, spread.segmentation)
