"""Ctrl-C and SIGTERM in the middle of a call, each in a child process sent
the signal while it works: `quindor.classify` and `quindor.run` must raise
KeyboardInterrupt soon after (not once the whole run is done), with no
temporary file or folder left and no accuracy.json; the --dask command must
end with one line and 128 + the signal."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import quindor
from conftest import make_scene

# A scene whose classifier predicts for a couple of seconds on two threads:
# noisy classes keep thousands of support vectors.
CHILD_SCENE = """
import numpy as np
rng = np.random.default_rng(1)
gt = rng.integers(1, 7, size=(200, 200)).astype(np.uint32)
cube = rng.normal(size=(200, 200, 30)) + gt[:, :, None] * 0.3
"""


def start(script, folder, *args):
    tmp = folder / "tmp"
    tmp.mkdir(exist_ok=True)
    env = dict(os.environ, TMPDIR=str(tmp), OMP_NUM_THREADS="2")
    return subprocess.Popen(list(args) or [sys.executable, "-u", "-c", textwrap.dedent(script)],
                            cwd=folder, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def wait_for_line(child, marker):
    for line in child.stdout:
        if marker in line:
            return True
    return False


def wait_for_entry(folder, start_of_name):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if any(name.startswith(start_of_name) for name in os.listdir(folder)):
            return True
        time.sleep(0.001)
    return False


def leftovers(folder):
    """Temporary files of ours below `folder`, and quindor's temporary folders in its tmp/."""
    found = [os.path.join(base, name) for base, _, names in os.walk(folder)
             for name in names if ".tmp-" in name]
    tmp = folder / "tmp"
    return found + [name for name in os.listdir(tmp) if name.startswith("quindor-")]


def test_ctrl_c_stops_classify_between_prediction_blocks(tmp_path):
    child = start(CHILD_SCENE + """
import time, quindor
try:
    quindor.classify(cube, gt, out="out", steps=["svm"], train=0.1)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
""", tmp_path)
    assert wait_for_line(child, "  predicting: ")  # a quarter of the pixels done
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=120)
    assert "KeyboardInterrupt" in out and "finished" not in out, out + err
    assert time.monotonic() - sent < 10
    assert not (tmp_path / "out" / "accuracy.json").exists()
    assert leftovers(tmp_path) == []


def test_ctrl_c_during_a_plugin_call_drops_its_results_and_folder(tmp_path):
    child = start(CHILD_SCENE + """
import quindor
try:
    quindor.run("pcaprofile", cube, quiet=True)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
""", tmp_path)
    # The plug-in is at work once its temporary folder exists.
    assert wait_for_entry(tmp_path / "tmp", "quindor-")
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=120)
    assert "KeyboardInterrupt" in out and "finished" not in out, out + err
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM])
def test_dask_command_ends_with_one_line_and_the_signal_status(tmp_path, number):
    host = os.environ.get("QUINDOR_HOST")
    if not host:
        pytest.skip("QUINDOR_HOST names the quindor program (CTest sets it)")
    cube, truth = make_scene(rows=120, columns=160, bands=12)
    quindor.save(tmp_path / "cube.qdr", cube)
    quindor.save_map(tmp_path / "gt.qdr", truth)
    child = start(None, tmp_path, host, "classify", "cube.qdr", "gt.qdr", "--dask", "local:1",
                  "--out", "out")
    assert wait_for_line(child, "[2/7] denoising: started")
    child.send_signal(number)
    out, err = child.communicate(timeout=120)
    assert child.returncode == 128 + number, err
    # Dask's own start-up warnings may come first; nothing comes after.
    assert err.splitlines()[-1:] == ["quindor: interrupted; no file of this run is complete"], err
    assert "Traceback" not in err and err.count("interrupted") == 1, err
    assert not (tmp_path / "out" / "accuracy.json").exists()
    assert leftovers(tmp_path) == []
