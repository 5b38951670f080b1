"""quindor.classify's training draws: train_min, repeat (every draw's
figures and their spread) and the training pixels as a mask that a
training map takes back."""

import numpy as np
import pytest

import quindor
from conftest import make_scene

CHAIN = dict(steps="svm,watershed,vote,smooth", quiet=True)


def test_train_min_sets_the_smallest_share_of_every_class(scene):
    cube, truth = scene
    # 168 pixels a class: 1 % is two of them, so the minimum decides.
    counts = {m: [c["train"] for c in quindor.classify(cube, truth, train=0.01, steps="svm",
                                                        quiet=True, **kw).classes]
              for m, kw in ((3, {}), (1, dict(train_min=1)), (5, dict(train_min=5)))}
    assert counts == {3: [3] * 4, 1: [2] * 4, 5: [5] * 4}
    res = quindor.classify(cube, truth, train=0.01, train_min=5, steps="svm", quiet=True)
    assert res.parameters["training"]["minimum_per_class"] == 5
    with pytest.raises(ValueError, match="a smaller --train-min"):
        quindor.classify(cube, truth, train=0.01, train_min=168, steps="svm", quiet=True)


def test_repeat_gives_every_draw_and_its_spread(scene):
    cube, truth = scene
    res = quindor.classify(cube, truth, train=0.02, seed=4, repeat=3, **CHAIN)
    assert set(res.spread) == {"svm", "shedvote", "smoothing"}
    for stage, spread in res.spread.items():
        draws = res.accuracy[stage]["draws"]
        assert [d["seed"] for d in draws] == [4, 5, 6]
        assert draws[0]["oa"] == res.accuracy[stage]["oa"]
        oa = [d["oa"] for d in draws]
        assert spread["draws"] == 3
        assert spread["oa"]["mean"] == pytest.approx(np.mean(oa), abs=1e-6)
        assert spread["oa"]["sd"] == pytest.approx(np.std(oa, ddof=1), abs=1e-6)
        assert set(spread["per_class"]) == {"1", "2", "3", "4"}
    second = quindor.classify(cube, truth, train=0.02, seed=5, **CHAIN)
    assert second.spread == {}
    for stage in res.spread:
        assert res.accuracy[stage]["draws"][1]["oa"] == second.accuracy[stage]["oa"], stage


def test_train_mask_is_the_split_a_training_map_takes_back(scene):
    cube, truth = scene
    res = quindor.classify(cube, truth, train=0.05, seed=2, **CHAIN)
    mask = res.train_mask
    assert mask.dtype == np.bool_ and mask.shape == truth.shape
    assert mask.sum() == res.training_pixels
    assert (truth[mask] != 0).all()
    again = quindor.classify(cube, np.where(mask, 0, truth).astype(np.uint32), seed=2,
                             train_map=np.where(mask, truth, 0).astype(np.uint32), **CHAIN)
    assert (again.train_mask == mask).all()
    for stage in ("svm", "shedvote", "smoothing"):
        assert again.accuracy[stage]["oa"] == res.accuracy[stage]["oa"], stage
        assert (again.confusion[stage] == res.confusion[stage]).all(), stage
        assert (again.maps[stage] == res.maps[stage]).all(), stage


def test_split_maps_are_written_beside_the_class_maps(tmp_path):
    cube, truth = make_scene(16, 20, 4)
    res = quindor.classify(cube, truth, out=tmp_path / "out", steps="svm", quiet=True)
    train = quindor.load_map(str(tmp_path / "out" / "train.qdr"))
    test = quindor.load_map(str(tmp_path / "out" / "test.qdr"))
    assert ((train != 0) == res.train_mask).all()
    assert (train + test == truth).all()
