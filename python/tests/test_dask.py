"""quindor.dask on a LocalCluster whose workers each may hold less than a
third of the cube: every map and accuracy figure equals the single-process
quindor.classify, with a worker killed in the middle of the run;
the lazy readers and block-wise writers give the file's samples."""

import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

import dask
import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import quindor  # noqa: E402
import quindor.dask as qd  # noqa: E402
from conftest import make_scene, same_bits  # noqa: E402

ROWS, COLUMNS, BANDS = 1000, 1000, 100        # 800 MB of doubles
WORKERS, LIMIT = 3, 260 * 10**6               # each below a third of it
OPTIONS = dict(train=12, seed=3, profile=[3, 2])   # every step, three components


def noisy_scene(rows, columns, bands, seed=5):
    return make_scene(rows, columns, bands, seed, noise=60.0)   # so that the maps are not perfect


def write_envi(path, cube, interleave="bsq", byte_order="<", code=5, extra=""):
    order = {"bsq": (2, 0, 1), "bil": (0, 2, 1), "bip": (0, 1, 2)}[interleave]
    cube = cube if cube.ndim == 3 else cube[:, :, None]
    rows, columns, bands = cube.shape
    kind = {5: "f8", 1: "u1"}[code]
    np.ascontiguousarray(cube.transpose(order)).astype(byte_order + kind).tofile(path)
    with open(os.path.splitext(path)[0] + ".hdr", "w") as f:
        f.write(f"ENVI\nsamples = {columns}\nlines = {rows}\nbands = {bands}\n"
                f"header offset = 0\nfile type = ENVI Standard\ndata type = {code}\n"
                f"interleave = {interleave}\nbyte order = {int(byte_order == '>')}\n{extra}")


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    folder = tmp_path_factory.mktemp("scene")
    cube, truth = noisy_scene(ROWS, COLUMNS, BANDS)
    assert cube.nbytes > 3 * LIMIT
    path = str(folder / "cube.img")
    write_envi(path, cube)
    reference = quindor.classify(cube, truth, quiet=True, **OPTIONS)
    del cube
    return path, truth, reference


@pytest.fixture
def client(tmp_path):
    os.chdir(tmp_path)   # the workers' plug-in inspection files land there
    # Root tasks (reading blocks) are handed out only as workers free up,
    # not all at once, so that no worker reads far ahead of its work.
    with dask.config.set({"distributed.scheduler.worker-saturation": 1.0}), \
            distributed.LocalCluster(n_workers=WORKERS, threads_per_worker=1, memory_limit=LIMIT,
                                     dashboard_address=None, processes=True,
                                     env={"OMP_NUM_THREADS": "2"}) as cluster, \
            distributed.Client(cluster) as c:
        yield c


@pytest.mark.large
@pytest.mark.skipif(bool(os.environ.get("QUINDOR_SANITIZED")),
                    reason="sanitized worker processes exceed any memory limit below the cube")
def test_chain_with_a_worker_killed_under_memory_limits_gives_the_single_process_bits(
        scene, client, tmp_path):
    """Every worker may hold less than a third of the cube; once a worker is
    making profile planes (writing them into the scratch file), it is
    killed, so its running task and what it held are lost and Dask must
    compute them again: the planes it may have half written are written
    again whole."""
    path, truth, reference = scene
    pids = client.run(os.getpid)
    killed = []

    def kill_a_worker_making_planes():
        deadline = time.monotonic() + 200
        while time.monotonic() < deadline and not killed:
            held = client.run_on_scheduler(lambda dask_scheduler: [
                ts.processing_on.address for ts in dask_scheduler.tasks.values()
                if str(ts.key).startswith("_profile_to_file")
                and ts.state == "processing" and ts.processing_on is not None])
            if held:
                os.kill(pids[held[0]], signal.SIGKILL)
                killed.append(held[0])
            time.sleep(0.02)

    killer = threading.Thread(target=kill_a_worker_making_planes)
    killer.start()
    try:
        result = qd.classify(path, truth, quiet=True, scratch=str(tmp_path / "scratch"),
                             block_bytes=8 << 20, **OPTIONS)
    finally:
        killed.append(None)   # stops the thread if nothing was killed
        killer.join()
    assert killed[0] is not None, "no worker was killed"
    assert pids[killed[0]] not in client.run(os.getpid).values()
    assert reference.maps.keys() == result.maps.keys()
    for stage, labels in reference.maps.items():
        assert same_bits(labels, result.maps[stage]), stage
    assert same_bits(reference.segmentation, result.segmentation)
    assert reference.accuracy.keys() == result.accuracy.keys()
    for stage, figures in reference.accuracy.items():
        for name, figure in figures.items():
            if name != "seconds":
                assert figure == result.accuracy[stage][name], (stage, name)
    assert result.accuracy["baseline"]["oa"] < 1.0   # the comparison sees errors to match


@pytest.mark.parametrize("interleave, byte_order", [("bsq", "<"), ("bil", ">"), ("bip", "<")])
def test_envi_read_lazily_in_every_interleave(tmp_path, interleave, byte_order):
    cube, _ = make_scene(13, 11, 5)
    path = str(tmp_path / "c.img")
    write_envi(path, cube, interleave, byte_order)
    lazy = qd.open(path, chunks=(4, 11, 5))
    assert lazy.shape == cube.shape and lazy.numblocks[0] == 4
    assert same_bits(lazy.compute(), cube)
    assert same_bits(qd.open(path[:-4] + ".hdr").compute(), cube)


def test_saved_blocks_read_back_by_the_plugins(tmp_path):
    cube, truth = make_scene(17, 9, 4)
    lazy = qd.open(_npy(tmp_path, cube), chunks=(5, 9, 4))
    qd.save(str(tmp_path / "out.img"), lazy)
    assert same_bits(quindor.load(str(tmp_path / "out.img")), cube)
    qd.save(str(tmp_path / "gt.hdr"), truth)
    assert same_bits(qd.open_map(str(tmp_path / "gt.img")).compute(), truth)
    pytest.importorskip("osgeo.gdal")
    qd.save(str(tmp_path / "out.tif"), lazy)
    assert same_bits(qd.open(str(tmp_path / "out.tif")).compute(), cube)
    assert same_bits(quindor.load(str(tmp_path / "out.tif")), cube)


def _npy(folder, array):
    path = str(folder / "a.npy")
    np.save(path, array)
    return path


@pytest.mark.parametrize("header, error", [
    ("ENVI\nsamples = 4\nlines = 4\nbands = 2\ndata type = 5\n", OSError),    # file too short
    ("ENVI\nsamples = 2\nlines = 1\nbands = 1\ndata type = 99\n", OSError),   # unknown type
    ("ENVI\nsamples = 2\nbands = 1\ndata type = 5\n", OSError),               # no lines
])
def test_bad_envi_headers_are_refused(tmp_path, header, error):
    (tmp_path / "b.img").write_bytes(bytes(16))
    (tmp_path / "b.hdr").write_text(header)
    with pytest.raises(error):
        qd.open(str(tmp_path / "b.img"))


def test_labels_that_are_no_labels_are_refused(tmp_path):
    np.save(tmp_path / "m.npy", np.array([[1.0, 2.5]]))
    with pytest.raises(ValueError):
        qd.open_map(str(tmp_path / "m.npy")).compute()


# A cube with georeferencing and a ground truth with class names, as a
# survey delivers them: the maps carry both, and the pictures are the same.
MAP_INFO = ("map info = {UTM, 1, 1, 500000, 4100000, 30, 30, 33, North, WGS-84}\n"
            'coordinate system string = {PROJCS["WGS_1984_UTM_Zone_33N",GEOGCS["GCS_WGS_1984",'
            'DATUM["D_WGS_1984",SPHEROID["WGS_1984",6378137,298.257223563]],PRIMEM["Greenwich",0],'
            'UNIT["Degree",0.017453292519943295]],PROJECTION["Transverse_Mercator"],'
            'PARAMETER["latitude_of_origin",0],PARAMETER["central_meridian",15],'
            'PARAMETER["scale_factor",0.9996],PARAMETER["false_easting",500000],'
            'PARAMETER["false_northing",0],UNIT["Meter",1]]}\n')
CLASS_NAMES = ("file type = ENVI Classification\nclasses = 5\n"
               "class names = {Unclassified, soil, water, grass, road}\n")


def test_command_line_dask_run_writes_the_single_process_files(program, tmp_path):
    """The cube named by its header, as the README's example names it: the
    maps keep its georeferencing; the program's --threads and the memory
    limit of local:N:MEMORY reach the workers and are recorded; the log
    (not a terminal) has one Dask line per stage and no redrawn bar."""
    cube, truth = noisy_scene(40, 36, 12)
    write_envi(str(tmp_path / "cube.img"), cube, extra=MAP_INFO)
    write_envi(str(tmp_path / "gt.img"), truth, code=1, extra=CLASS_NAMES)
    words = ["classify", "cube.hdr", "gt.img", "--train", "8", "--profile", "3,2",
             "--map-format", "tif"]
    program(*words, "--out", "single")
    # Sanitized workers hold far more than their work: a limit that fits
    # them, so that none is restarted over and over.
    limit, limit_bytes = (("6GB", 6 * 10**9) if os.environ.get("QUINDOR_SANITIZED")
                          else ("300MB", 300 * 10**6))
    where = f"local:2:{limit}"
    done = program("--threads", "3", *words, "--out", "spread", "--dask", where)
    assert "Dask dashboard: http" in done.stdout and "\r" not in done.stdout
    single = json.loads((tmp_path / "single" / "accuracy.json").read_text())
    spread = json.loads((tmp_path / "spread" / "accuracy.json").read_text())
    drop = lambda stages: [{k: v for k, v in s.items() if k != "seconds"} for s in stages]
    assert drop(single["stages"]) == drop(spread["stages"])
    # One progress line for each stage run on the workers: the vote and the
    # smoothing (plane-sized, on maps the run holds) run in the command.
    started = [part for part in done.stdout.split("\n[")[1:] if ": started\n" in part]
    counted = {part.split("] ")[1].split(":")[0] for part in started if "\n  Dask: " in part}
    assert len(spread["stages"]) == 7
    assert counted == {"baseline", "denoising", "pcaprofile", "svm", "watershed"}
    assert spread["parameters"]["executor"] == {
        "dask": where, "workers": 2, "threads_per_worker": 1, "plugin_threads": 1,
        "memory_limit": limit_bytes}
    assert "executor" not in single["parameters"]
    assert f"&quot;executor&quot;: {{&quot;dask&quot;: &quot;{where}&quot;" in \
        (tmp_path / "spread" / "report.html").read_text()
    # The single process also keeps the plug-ins' inspection images in plugins/.
    files = sorted(p.name for p in (tmp_path / "single").iterdir() if p.name != "plugins")
    assert files == sorted(p.name for p in (tmp_path / "spread").iterdir())
    assert "cube_false_colour.png" in files
    compared = [f for f in files if f.endswith((".tif", ".xml", ".png")) or f.startswith("confusion")]
    assert len(compared) > 8, files
    for name in compared:
        assert (tmp_path / "single" / name).read_bytes() == \
            (tmp_path / "spread" / name).read_bytes(), name
    from osgeo import gdal
    svm = gdal.Open(str(tmp_path / "spread" / "svm.tif"))
    assert svm.GetGeoTransform() == (500000.0, 30.0, 0.0, 4100000.0, 0.0, -30.0)
    assert "UTM" in svm.GetProjection() or "Transverse_Mercator" in svm.GetProjection()
    assert svm.GetRasterBand(1).GetCategoryNames()[:5] == \
        ["Unclassified", "soil", "water", "grass", "road"]


def test_georeferencing_by_header_or_data_file_and_its_failure_is_an_error(tmp_path):
    pytest.importorskip("osgeo.gdal")
    from quindor import _lazy_files
    cube, _ = make_scene(6, 5, 2)
    write_envi(str(tmp_path / "g.img"), cube, extra=MAP_INFO)
    by_header = _lazy_files.georeferencing(str(tmp_path / "g.hdr"))
    assert by_header == _lazy_files.georeferencing(str(tmp_path / "g.img"))
    assert by_header[0] == [500000.0, 30.0, 0.0, 4100000.0, 0.0, -30.0]
    write_envi(str(tmp_path / "plain.img"), cube)     # nothing to copy
    assert _lazy_files.georeferencing(str(tmp_path / "plain.hdr")) == (None, "")
    (tmp_path / "broken.tif").write_bytes(b"II*\0" + bytes(60))
    with pytest.raises(OSError, match="broken.tif"):
        _lazy_files.georeferencing(str(tmp_path / "broken.tif"))


@pytest.mark.parametrize("where, expected", [
    ("local:3", (3, None)), ("local:2:500MB", (2, 500 * 10**6)), ("local:1:2GiB", (1, 2 << 30)),
    ("local:0", "workers"), ("local:x", "workers"), ("local:2:", "memory"),
    ("local:2:lots", "memory")])
def test_local_workers_and_memory_limit_read_from_the_words(where, expected):
    from quindor import _dask_cluster
    if isinstance(expected, str):
        with pytest.raises(ValueError, match="number of workers" if expected == "workers"
                           else "memory limit"):
            _dask_cluster.parse_local(where)
    else:
        assert _dask_cluster.parse_local(where) == expected


class _Workers:
    """What a client's scheduler says of its workers: (limit, threads, held)."""

    def __init__(self, *workers):
        self.workers = {f"tcp://w{i}": {"memory_limit": limit, "nthreads": threads,
                                        "metrics": {"memory": held}}
                        for i, (limit, threads, held) in enumerate(workers)}

    def scheduler_info(self):
        return {"workers": self.workers}


@pytest.mark.parametrize("workers", [
    [(500 * 10**6, 2, 150 * 10**6)],                       # the case that paused at 64 MB
    [(500 * 10**6, 1, 120 * 10**6), (4 * 10**9, 4, 10**8)],  # the smallest room governs
    [(16 * 10**9, 1, 10**8)]])                             # room for more than the largest
def test_blocks_leave_every_worker_below_its_pause_threshold(workers):
    from quindor import _dask_cluster
    size = _dask_cluster.block_bytes(_Workers(*workers))
    assert _dask_cluster.SMALLEST_BLOCK <= size <= _dask_cluster.LARGEST_BLOCK
    for limit, threads, held in workers:
        # Every thread holding its few blocks, the worker stays below the
        # fraction at which Dask pauses it (0.8).
        assert held + threads * _dask_cluster.BLOCKS_PER_THREAD * size < 0.8 * limit
    assert _dask_cluster.block_bytes(_Workers((0, 4, 10**8))) == _dask_cluster.LARGEST_BLOCK


def test_thread_budget_from_threads_option_else_affinity(monkeypatch):
    from quindor import _dask_cluster
    monkeypatch.setenv("QUINDOR_THREADS", "3")
    assert _dask_cluster.thread_budget() == 3
    monkeypatch.delenv("QUINDOR_THREADS")
    assert _dask_cluster.thread_budget() == len(os.sched_getaffinity(0))


def test_progress_bar_redrawn_only_on_a_terminal(tmp_path):
    """On a terminal each computation draws Dask's bar with carriage
    returns; the log case (a pipe) is the command-line test's."""
    import pty
    import sys
    cube, truth = make_scene(12, 10, 3)
    np.save(tmp_path / "cube.npy", cube)
    quindor.save_map(str(tmp_path / "gt.qdr"), truth)
    leader, follower = pty.openpty()
    env = dict(os.environ, PYTHONPATH=os.path.dirname(quindor.__path__[0]))
    with subprocess.Popen([sys.executable, "-m", "quindor.dask", "cube.npy", "gt.qdr", "--dask",
                           "local:1", "--steps", "svm", "--out", "out"], cwd=tmp_path, env=env,
                          stdout=follower, stderr=subprocess.DEVNULL) as run:
        os.close(follower)
        seen = b""
        while True:
            try:
                data = os.read(leader, 4096)
            except OSError:          # the terminal closed with the process
                break
            if not data:
                break
            seen += data
        assert run.wait(timeout=200) == 0
    os.close(leader)
    assert b"\r" in seen and b"% Completed" in seen
    assert b"  Dask: " not in seen


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def separate_cluster(tmp_path):
    """A scheduler and two worker processes started as the README starts
    them, on free loopback ports; stopped (killed if need be) at the end."""
    if not (shutil.which("dask-scheduler") and shutil.which("dask-worker")):
        pytest.skip("dask-scheduler and dask-worker are not installed")
    address = f"tcp://127.0.0.1:{_free_port()}"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(quindor.__path__[0]),
               QUINDOR_PLUGIN_PATH=quindor.plugin_directory, OMP_NUM_THREADS="2")
    started = []
    try:
        started.append(subprocess.Popen(
            ["dask-scheduler", "--host", "127.0.0.1", "--port", address.rsplit(":", 1)[1],
             "--no-dashboard", "--idle-timeout", "300"], cwd=tmp_path, env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        started.append(subprocess.Popen(
            ["dask-worker", address, "--nworkers", "2", "--nthreads", "1", "--memory-limit",
             "400MB", "--host", "127.0.0.1", "--no-dashboard", "--death-timeout", "60"],
            cwd=tmp_path, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        with distributed.Client(address, timeout=60) as c:
            c.wait_for_workers(2, timeout=60)
        yield address
    finally:
        for process in reversed(started):
            process.terminate()
        for process in reversed(started):
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


@pytest.mark.skipif(bool(os.environ.get("QUINDOR_SANITIZED")),
                    reason="dask-worker processes started apart carry the sanitizers too and "
                           "exceed the workers' memory limit")
def test_command_line_on_separate_scheduler_and_worker_processes(program, tmp_path,
                                                                  separate_cluster):
    cube, truth = noisy_scene(40, 36, 12, seed=4)
    write_envi(str(tmp_path / "cube.img"), cube)
    quindor.save_map(str(tmp_path / "gt.qdr"), truth)
    words = ["classify", "cube.hdr", "gt.qdr", "--train", "8", "--profile", "3,2"]
    program(*words, "--out", "single")
    done = program(*words, "--out", "spread", "--dask", separate_cluster)
    assert "Dask dashboard:" in done.stdout
    single = json.loads((tmp_path / "single" / "accuracy.json").read_text())
    spread = json.loads((tmp_path / "spread" / "accuracy.json").read_text())
    drop = lambda stages: [{k: v for k, v in s.items() if k != "seconds"} for s in stages]
    assert drop(single["stages"]) == drop(spread["stages"])
    for name in ("svm", "smoothing"):
        assert same_bits(quindor.load_map(str(tmp_path / "single" / f"{name}.qdr")),
                         quindor.load_map(str(tmp_path / "spread" / f"{name}.qdr"))), name
    assert spread["parameters"]["executor"] == {
        "dask": separate_cluster, "workers": 2, "threads_per_worker": 1, "plugin_threads": 2,
        "memory_limit": 400 * 10**6}


def _sparse_labels(truth):
    """The classes as scattered original values, 0 kept as unlabelled."""
    return np.array([0, 3, 7, 40, 1000], np.uint32)[truth]


def _reflectance_case():
    cube, truth = noisy_scene(40, 36, 12, seed=8)
    return cube / 1e4, _sparse_labels(truth), dict(train=6, seed=2, profile=[3, 2])


def _training_map_case():
    cube, truth = noisy_scene(40, 36, 12, seed=9)
    train = np.zeros_like(truth)
    train[::5, ::3] = truth[::5, ::3]
    truth[::5, ::3] = 0   # the training pixels are no test pixels
    return cube, truth, dict(train_map=train, profile=[2, 2], denoise=[2, 30])


@pytest.mark.parametrize("case", [_reflectance_case, _training_map_case],
                         ids=["reflectance-sparse-labels", "training-map-given-threshold"])
def test_label_sets_denoising_units_and_report_equal_the_single_process(case, tmp_path):
    """The classes numbered apart from their values, a threshold scaled to
    the cube's units per band chunk, and a training map: the maps, figures,
    confusion tables and recorded parameters are the single process's."""
    cube, truth, options = case()
    reference = quindor.classify(cube, truth, quiet=True, **options)
    result = qd.classify(qd.open(_npy(tmp_path, cube), chunks=(9, 36, 12)), truth, quiet=True,
                         scratch=str(tmp_path / "scratch"), block_bytes=1 << 14, **options)
    assert reference.maps.keys() == result.maps.keys()
    for stage, labels in reference.maps.items():
        assert same_bits(labels, result.maps[stage]), stage
    assert set(np.unique(reference.maps["svm"])) <= set(np.unique(truth))
    assert same_bits(reference.segmentation, result.segmentation)
    assert same_bits(reference.train_mask, result.train_mask)
    for stage, figures in reference.accuracy.items():
        for name, figure in figures.items():
            if name != "seconds":
                assert figure == result.accuracy[stage][name], (stage, name)
    assert reference.confusion.keys() == result.confusion.keys()
    for stage, table in reference.confusion.items():
        assert same_bits(np.asarray(table), np.asarray(result.confusion[stage])), stage
    inputs = {"cube", "ground_truth", "training", "executor"}
    assert {k: v for k, v in reference.parameters.items() if k not in inputs} == \
        {k: v for k, v in result.parameters.items() if k not in inputs}
    assert result.parameters["executor"] == {"dask": "in-process scheduler", "workers": 0}
    assert reference.report.get("denoising") == result.report.get("denoising")


def test_cube_with_a_nan_is_refused_as_by_the_single_process(tmp_path):
    cube, truth = make_scene(12, 10, 3)
    cube[7, 4, 1] = np.nan
    with pytest.raises(ValueError) as single:
        quindor.classify(cube, truth, quiet=True)
    with pytest.raises(ValueError) as spread:
        qd.classify(qd.open(_npy(tmp_path, cube), chunks=(5, 10, 3)), truth, quiet=True)
    assert "1 pixel (the first at x 4, y 7) hold 1 NaN" in str(spread.value)
    assert str(single.value).split(": ", 1)[1] == str(spread.value).split(": ", 1)[1]


def test_repeated_draws_are_refused_with_the_way_to_run_them(tmp_path):
    cube, truth = make_scene(12, 10, 3)
    with pytest.raises(ValueError, match="--repeat runs in one process only"):
        qd.classify(qd.open(_npy(tmp_path, cube), chunks=(5, 10, 3)), truth, repeat=2, quiet=True)
