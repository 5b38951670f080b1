"""A fitted chain applied to scenes from Python: res.model and quindor.predict
give classify's maps on the training scene, the command's model file bytes,
a second scene of the same materials, and refusals with ValueError."""

import numpy as np
import pytest

import quindor
from conftest import make_scene, same_bits


def scenes():
    """Two scenes of the same four materials, the second of other fields and noise."""
    cube, truth = make_scene(rows=30, columns=40, bands=8, seed=2)
    rng = np.random.default_rng(9)
    labels = np.ones((26, 34), np.uint32)
    labels[:, 20:] += 1
    labels[13:, :] += 2
    spectra = np.array([cube[truth == c].mean(axis=0) for c in range(1, 5)])
    second = spectra[labels - 1] + rng.normal(0.0, 4.0, labels.shape + (8,))
    return (cube, truth), (second, labels)


def test_predict_on_the_training_scene_gives_classifys_maps(program):
    (cube, truth), _ = scenes()
    res = quindor.classify(cube, truth, train=0.1, seed=3, profile=[3, 2], model=True, quiet=True)
    assert res.model.bands == 8 and res.model.classes == [1, 2, 3, 4]
    applied = quindor.predict(cube, res.model, quiet=True)
    assert set(applied.maps) == set(res.maps)
    for name, labels in res.maps.items():
        assert same_bits(applied.maps[name], labels), name
    assert same_bits(applied.segmentation, res.segmentation)
    assert "oa" not in applied.accuracy["smoothing"]

    # The command writes the same model from the same scene, and reads this one.
    quindor.save(program.folder / "cube.qdr", cube)
    quindor.save_map(program.folder / "gt.qdr", truth)
    program("classify", "cube.qdr", "gt.qdr", "--out", "cli", "--train", "0.1", "--seed", "3",
            "--profile", "3,2", "--save-model", "cli.model")
    res.model.save(program.folder / "py.model")
    assert (program.folder / "py.model").read_bytes() == (program.folder / "cli.model").read_bytes()
    program("predict", "cube.qdr", "--model", "py.model", "--out", "applied")
    for name, labels in res.maps.items():
        assert same_bits(quindor.load_map(program.folder / f"applied/{name}.qdr"), labels), name
    assert quindor.load_model(program.folder / "cli.model") == res.model


def test_the_command_applies_a_model_on_dask_workers(program):
    pytest.importorskip("distributed")
    (cube, truth), (second, labels) = scenes()
    quindor.save(program.folder / "second.qdr", second)
    res = quindor.classify(cube, truth, train=0.1, seed=3, profile=[3, 2], model=True, quiet=True)
    res.model.save(program.folder / "tile.model")
    alone = quindor.predict(second, res.model, quiet=True)
    program("predict", "second.qdr", "--model", "tile.model", "--out", "spread", "--dask",
            "local:1:500MB")
    for name, labels_of in alone.maps.items():
        assert same_bits(quindor.load_map(program.folder / f"spread/{name}.qdr"), labels_of), name


def test_a_second_scene_and_its_accuracy():
    (cube, truth), (second, labels) = scenes()
    res = quindor.classify(cube, truth, train=0.1, seed=3, profile=[3, 2], model=True, quiet=True)
    applied = quindor.predict(second, res.model, ground_truth=labels, quiet=True)
    assert applied.maps["smoothing"].shape == labels.shape
    assert applied.accuracy["smoothing"]["oa"] > 0.9
    assert applied.test_pixels == labels.size


def test_refusals():
    (cube, truth), _ = scenes()
    res = quindor.classify(cube, truth, steps=["svm"], model=True, quiet=True)
    with pytest.raises(ValueError, match="the cube has 5 bands; the model was fitted on a cube of 8"):
        quindor.predict(cube[:, :, :5], res.model, quiet=True)
    data = bytes(res.model)
    for broken in (data[:len(data) // 2], data[:-1] + bytes([data[-1] ^ 1]), b"", b"QUINDOR"):
        with pytest.raises(ValueError, match="is not a model quindor can use"):
            quindor.Model(broken)
    assert quindor.classify(cube, truth, steps=["svm"], quiet=True).model is None


def test_dask_predict_gives_the_single_process_bits(tmp_path):
    da = pytest.importorskip("dask.array")
    import quindor.dask as qd
    (cube, truth), (second, labels) = scenes()
    res = quindor.classify(cube, truth, train=0.1, seed=3, profile=[3, 2], model=True, quiet=True)
    res.model.save(tmp_path / "tile.model")
    for scene, ground_truth in ((cube, None), (second, labels)):
        alone = quindor.predict(scene, res.model, ground_truth=ground_truth, quiet=True)
        lazy = da.from_array(np.ascontiguousarray(scene), chunks=(9, -1, -1))
        spread = qd.predict(lazy, tmp_path / "tile.model", ground_truth=ground_truth, quiet=True)
        assert set(spread.maps) == set(alone.maps)
        for name, labels_of in alone.maps.items():
            assert same_bits(spread.maps[name], labels_of), name
        assert spread.accuracy.get("smoothing", {}).get("oa") == \
            alone.accuracy.get("smoothing", {}).get("oa")
    with pytest.raises(ValueError, match="the model was fitted on a cube of 8 bands"):
        qd.predict(da.from_array(cube[:, :, :6].copy()), res.model, quiet=True)
