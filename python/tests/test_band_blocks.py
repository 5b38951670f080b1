"""The band-sequential block kernels the Dask workflow calls give the bits
of the pixel-major ones, and the readers' band-after-band blocks hold the
file's samples: on random cubes whose sizes cut the pixel chunks and the
packs unevenly."""

import errno
import os

import numpy as np
import pytest

from quindor import _blocks, _lazy_files
from quindor._plugins import run
from conftest import make_scene, same_bits


def by_bands(block):
    """(rows, columns, bands) as (bands, rows, columns), contiguous."""
    return np.ascontiguousarray(block.transpose(2, 0, 1))


def folded(partials, size):
    total = np.zeros(size)
    for partial in partials:
        total = _blocks.pca_fold(total, partial)
    return total


@pytest.fixture(scope="module")
def cube():
    # 2 chunks of 2048 pixels and a short one; 37 bands cut the tiles.
    rng = np.random.default_rng(11)
    return rng.normal(50.0, 20.0, (61, 83, 37)) + np.linspace(0.0, 30.0, 37)


def test_principal_components_of_band_blocks_are_the_pixel_blocks(cube):
    rows, columns, bands = cube.shape
    pixels, chunk = rows * columns, _blocks.pca_chunk_pixels()
    shift = float(cube.min())
    flat = cube.reshape(pixels, bands)
    # The band sums, a chunk of bands at a time, against whole pixel blocks.
    sums = folded([_blocks.pca_band_sums(flat[p:p + chunk], shift)
                   for p in range(0, pixels, chunk)], bands)
    by_chunks = np.concatenate([_blocks.pca_band_totals(by_bands(cube[:, :, b:b + 5]), shift)
                                for b in range(0, bands, 5)])
    assert same_bits(by_chunks, sums)
    means = _blocks.pca_means(sums, pixels)
    tile = _blocks.pca_tile_size(bands)
    blocks = [(p, min(pixels, p + 2 * chunk)) for p in range(0, pixels, 2 * chunk)]
    plain = folded([_blocks.pca_scatter_sums(flat[p0:p1], shift, means) for p0, p1 in blocks], tile)
    banded = folded([_blocks.pca_scatter_bands(np.ascontiguousarray(flat[p0:p1].T), shift, means)
                     for p0, p1 in blocks], tile)
    assert same_bits(banded, plain)
    axes = _blocks.pca_axes(_blocks.pca_scatter(plain, bands, pixels))
    for p0, p1 in blocks:
        scores = _blocks.pca_scores(flat[p0:p1], shift, means, axes, 4)
        planes = _blocks.pca_score_planes(np.ascontiguousarray(flat[p0:p1].T), shift, means, axes, 4)
        assert same_bits(planes, np.ascontiguousarray(scores.T))


def test_profile_planes_side_by_side_are_the_plane_by_plane_ones():
    rng = np.random.default_rng(3)
    plane = rng.normal(0.0, 5.0, (47, 52)).astype(np.float32)
    elements = [1, 3, 4]
    ts = [6, 0, 3, 2, 5]
    planes = _blocks.profile_planes(plane, elements, ts)
    for k, t in enumerate(ts):
        assert same_bits(planes[k], _blocks.profile_plane(plane, elements, t).astype(np.float32)), t


@pytest.mark.parametrize("first, count", [(0, 9), (1, 7), (2, 1), (1, 8)])
def test_gradient_of_band_rows_is_the_pixel_rows(cube, first, count):
    block = cube[10:19]
    low, high = float(cube.min()), float(cube.max())
    expected = _blocks.rcmg_rows(np.ascontiguousarray(block), low, high, first, count)
    assert same_bits(_blocks.rcmg_band_rows(by_bands(block), low, high, first, count), expected)


def test_noise_levels_and_prediction_of_band_blocks(cube):
    assert same_bits(_blocks.noise_levels_bands(by_bands(cube)), _blocks.noise_levels(cube))
    scene, truth = make_scene(rows=30, columns=34, bands=7, seed=2, noise=30.0)
    options = _blocks.parse_options(["c", "g", "--train", "6", "--seed", "1"])
    pixels = np.flatnonzero(truth.ravel())[::7]
    classifier = _blocks.train_classifier(scene.reshape(-1, 7)[pixels], truth.ravel()[pixels],
                                          options)
    labels = classifier.predict(scene)
    assert len(np.unique(labels)) > 1
    assert same_bits(classifier.predict_bands(by_bands(scene)), labels)


@pytest.mark.parametrize("interleave, byte_order", [("bsq", "<"), ("bil", ">"), ("bip", "<")])
def test_band_blocks_read_and_written_in_every_interleave(tmp_path, interleave, byte_order):
    from test_dask import write_envi
    cube, _ = make_scene(13, 11, 5)
    path = str(tmp_path / "c.img")
    write_envi(path, cube, interleave, byte_order)
    reader = _lazy_files.open_file(path)
    assert same_bits(reader.band_rows(3, 9, 1, 4), by_bands(cube[3:9, :, 1:4]))
    flat = by_bands(cube).reshape(5, -1)
    for p0, p1 in [(0, 143), (7, 30), (22, 23), (40, 121)]:
        assert same_bits(reader.band_pixels(p0, p1, 2, 5), flat[2:5, p0:p1]), (p0, p1)
    target = _lazy_files.envi_target(str(tmp_path / "t.img"), cube.shape, np.float32)
    target.write_band_pixels(0, 0, flat[:, :60])
    target.write_band_pixels(60, 0, flat[:, 60:])
    assert same_bits(target.band_rows(0, 13, 0, 5, np.float32), by_bands(cube).astype(np.float32))


def test_extremes_and_scaling_where_the_block_lies(cube):
    block = by_bands(cube)
    assert _blocks.block_extremes(block) == (cube.min(), cube.max(), 0)
    spoilt = block.copy()
    spoilt[3, 4, 5], spoilt[0, 0, 0], spoilt[7, 60, 80] = np.nan, np.inf, -np.inf
    low, high, bad = _blocks.block_extremes(spoilt)
    assert bad == 3 and (low, high) == (np.nanmin(np.where(np.isfinite(spoilt), spoilt, np.nan)),
                                        np.nanmax(np.where(np.isfinite(spoilt), spoilt, np.nan)))
    for divide in (False, True):
        scaled = block.copy()
        _blocks.scale_in_place(scaled, 1000.0, divide)
        assert same_bits(scaled, _blocks.scale_chunk(block, 1000.0, divide))
    with pytest.raises(ValueError):
        _blocks.scale_in_place(cube.transpose(2, 0, 1), 10.0, False)   # not C-ordered


def plugin_denoised(chunk, stages, threshold, scale):
    """A band chunk denoised through the plug-in's run, as the Dask tasks
    did before calling the kernel: scaled, run, scaled back."""
    scaled = chunk.copy()
    _blocks.scale_in_place(scaled, scale, False)
    denoised = run("denoising", scaled.transpose(1, 2, 0), [stages, threshold],
                   quiet=True)["cube"]
    back = np.ascontiguousarray(denoised.transpose(2, 0, 1))
    _blocks.scale_in_place(back, scale, True)
    return back


# Sides that are no multiple of 2^stages, one of a single pixel; stage
# counts over the image's limit, none, not a number; thresholds of zero,
# below it and in exponent form; the cube's scaling or none.
@pytest.mark.parametrize("shape, stages, threshold, scale", [
    ((5, 37, 50), "2", "4001", 100.0),
    ((3, 64, 31), "9", "1e2", 1.0),
    ((4, 1, 23), "2", "7.5", 10.0),
    ((2, 19, 16), "0", "0", 1000.0),
    ((3, 22, 17), "abc", "-3", 1.0),
    ((1, 40, 41), "3", "25", 0.01),
])
def test_denoising_kernel_on_band_chunks_gives_the_plugin_bits(shape, stages, threshold, scale):
    rng = np.random.default_rng(sum(shape))
    chunk = rng.normal(40.0, 15.0, shape) * rng.choice([1.0, 30.0], shape)
    expected = plugin_denoised(chunk, stages, threshold, scale)
    denoised = chunk.copy()
    low, high = _blocks.denoise_bands(denoised, stages, threshold, scale)
    assert same_bits(denoised, expected)
    assert (low, high) == _blocks.block_extremes(expected)[:2]


def test_denoising_kernel_takes_only_a_chunk_of_its_own():
    chunk = np.ones((2, 8, 8))
    with pytest.raises(ValueError):
        _blocks.denoise_bands(chunk.transpose(0, 2, 1), "2", "1", 1.0)   # not C-ordered
    chunk.flags.writeable = False
    with pytest.raises(ValueError):
        _blocks.denoise_bands(chunk, "2", "1", 1.0)
    with pytest.raises(ValueError):
        _blocks.denoise_bands(np.ones((8, 8)), "2", "1", 1.0)


def test_scratch_files_taken_ahead(tmp_path, monkeypatch):
    # A file made ready ahead is the one the stage writes, whole; one made
    # for another shape is not used; a file that could not be made ready
    # fails where the stage asks for it, not in the middle of its writes.
    cube, _ = make_scene(13, 11, 5)
    flat = by_bands(cube).reshape(5, -1).astype(np.float32)
    ready, other = str(tmp_path / "ready.img"), str(tmp_path / "other.img")
    _lazy_files.reserve_targets([(ready, cube.shape, np.float32),
                                 (other, (13, 11, 2), np.float32)])
    for path in (ready, other):
        target = _lazy_files.envi_target(path, cube.shape, np.float32)
        target.write_band_pixels(0, 0, flat)
        assert os.path.getsize(path) == flat.nbytes
        assert same_bits(target.band_rows(0, 13, 0, 5, np.float32), flat.reshape(5, 13, 11))
    _lazy_files.wait_for_reservations()

    def no_room(descriptor, size, ahead=False):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
    monkeypatch.setattr(_lazy_files, "_reserve", no_room)
    full = str(tmp_path / "full.img")
    _lazy_files.reserve_targets([(full, cube.shape, np.float64)])
    with pytest.raises(OSError, match="No space"):
        _lazy_files.envi_target(full, cube.shape, np.float64)
    _lazy_files.wait_for_reservations()
