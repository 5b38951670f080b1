"""Shared fixtures: a small synthetic scene made here, and the quindor
program (QUINDOR_HOST, set by CTest) run on files in a scratch folder."""

import os
import subprocess

import numpy as np
import pytest

import quindor


def make_scene(rows=24, columns=30, bands=6, seed=0, noise=4.0):
    """Four rectangular materials with distinct spectra, plus noise of
    standard deviation `noise`; the ground truth labels them 1..4 with a
    strip left unlabelled."""
    rng = np.random.default_rng(seed)
    labels = np.ones((rows, columns), np.uint32)
    labels[rows // 2:, :] += 1
    labels[:, columns // 2:] += 2
    spectra = rng.uniform(0.0, 100.0, (5, bands))
    cube = spectra[labels] + rng.normal(0.0, noise, (rows, columns, bands))
    truth = labels.copy()
    truth[:, :2] = 0
    return cube, truth


def pytest_configure(config):
    # CTest runs the tests marked `large` on their own, beside the rest.
    config.addinivalue_line("markers", "large: a test on a cube of hundreds of megabytes")


@pytest.fixture(autouse=True)
def own_folder(tmp_path, monkeypatch):
    """Each test in a folder of its own, so that the suites run side by side
    and whatever a call left in its working directory is the test's to see."""
    monkeypatch.chdir(tmp_path)


@pytest.fixture
def scene():
    return make_scene()


@pytest.fixture
def program(tmp_path):
    """Runs `quindor ARGS` in tmp_path; returns that folder."""
    host = os.environ.get("QUINDOR_HOST")
    if not host:
        pytest.skip("QUINDOR_HOST names the quindor program (CTest sets it)")

    def run(*args):
        done = subprocess.run([host, *map(str, args)], cwd=tmp_path, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        return done
    run.folder = tmp_path
    return run


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and \
        np.ascontiguousarray(a).tobytes() == np.ascontiguousarray(b).tobytes()
