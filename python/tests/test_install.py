"""The module imports and finds the plug-ins after `cmake --install`, from
a prefix of its own, with nothing pointing it there but PYTHONPATH."""

import os
import subprocess
import sys

import pytest

SCRIPT = """
import numpy as np, quindor
print(quindor.plugin_directory)
print(sorted(quindor.plugins()))
print(quindor.denoise(np.ones((6, 5, 2)), quiet=True).shape)
"""


def test_installed_module_imports_and_runs(tmp_path):
    build = os.environ.get("QUINDOR_BUILD_DIR")
    if not build:
        pytest.skip("QUINDOR_BUILD_DIR names the build tree (CTest sets it)")
    prefix = tmp_path / "prefix"
    done = subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    packages = list(prefix.glob("lib/python3*/dist-packages/quindor/__init__.py"))
    assert len(packages) == 1
    env = {k: v for k, v in os.environ.items() if k not in ("QUINDOR_PLUGIN_PATH", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(packages[0].parent.parent)
    ran = subprocess.run([sys.executable, "-c", SCRIPT], cwd=tmp_path, env=env,
                         capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr
    folder, names, shape = ran.stdout.splitlines()
    assert folder.startswith(str(prefix)) and build not in folder
    assert "'denoising'" in names and "'smoothing'" in names
    assert shape == "(6, 5, 2)"
    extension = next(packages[0].parent.glob("_quindor*.so"))
    rpath = subprocess.run(["readelf", "-d", str(extension)], capture_output=True, text=True).stdout
    assert build not in rpath
