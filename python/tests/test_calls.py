"""How calls behave: threads, inputs left alone, dtypes and memory orders,
the console lines, the documentation."""

import inspect
import json
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import quindor
from conftest import make_scene, same_bits


def test_four_threads_denoising_at_once_give_the_sequential_results():
    cubes = [make_scene(rows=40, columns=48, bands=6, seed=s)[0] for s in range(4)]
    expected = [quindor.denoise(c, threshold=3, quiet=True) for c in cubes]
    results = [None] * 4
    start = threading.Barrier(4)

    def work(i):
        start.wait()
        for _ in range(3):
            results[i] = quindor.denoise(cubes[i], threshold=3, quiet=True)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i in range(4):
        assert same_bits(results[i], expected[i]), i


def test_different_plugins_in_threads_give_their_own_results():
    cube, truth = make_scene(rows=40, columns=48, bands=6, seed=9)
    calls = {
        "denoise": lambda: quindor.denoise(cube, quiet=True),
        "profile": lambda: quindor.profile(cube, components=2, openings=2, quiet=True),
        "watershed": lambda: quindor.watershed(cube, quiet=True)[1],
        "smooth": lambda: quindor.smooth(truth, quiet=True),
    }
    expected = {k: call() for k, call in calls.items()}
    results = {}
    threads = [threading.Thread(target=lambda k=k: results.__setitem__(k, calls[k]()))
               for k in calls]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in calls:
        assert same_bits(results[k], expected[k]), k


def test_the_interpreter_runs_other_threads_while_a_plugin_works():
    # With a switch interval longer than the test, the interpreter hands the
    # GIL to another thread only when the running one lets it go: the main
    # thread sees the worker inside the plug-in call only if the call did.
    cube = make_scene(rows=400, columns=400, bands=30)[0]  # tens of milliseconds
    seen = []
    busy = threading.Event()

    def work():
        busy.set()
        for _ in range(5):  # several chances to be seen on a loaded machine
            quindor.run("denoising", cube, quiet=True)

    worker = threading.Thread(target=work)
    previous = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    try:
        worker.start()
        busy.wait()
        while worker.is_alive():
            frame = sys._current_frames().get(worker.ident)
            if frame is not None and frame.f_code is quindor.run.__code__:
                seen.append(frame.f_lineno)
            time.sleep(0)  # lets the GIL go, as the worker must when it is done
    finally:
        sys.setswitchinterval(previous)
    lines, first = inspect.getsourcelines(quindor.run)
    call_line = first + next(i for i, line in enumerate(lines) if "_quindor.run(" in line)
    assert call_line in seen, "the GIL was held for the whole plug-in call"


def test_inputs_are_left_unchanged():
    cube, truth = make_scene()
    segmentation, _ = quindor.watershed(cube, quiet=True)
    arrays = [cube, truth, segmentation, np.asfortranarray(cube), cube.astype(np.float32)]
    copies = [a.copy() for a in arrays]
    quindor.denoise(cube, quiet=True)
    quindor.denoise(arrays[3], quiet=True)
    quindor.profile(arrays[4], components=2, openings=1, quiet=True)
    quindor.watershed(cube, quiet=True)
    quindor.vote(truth, segmentation, quiet=True)
    quindor.smooth(truth, ground_truth=truth, quiet=True)
    quindor.classify(cube, truth, steps="svm,watershed,vote,smooth", quiet=True)
    for a, c in zip(arrays, copies):
        assert same_bits(a, c)


def test_any_numeric_dtype_and_memory_order_gives_the_same_result():
    cube, truth = make_scene()
    whole = np.round(np.abs(cube)).astype(np.int16)
    reference = quindor.denoise(whole.astype(np.float64), quiet=True)
    for variant in [whole, np.asfortranarray(whole), whole.astype(np.uint16), whole.tolist(),
                    np.ascontiguousarray(whole.transpose(2, 0, 1)).transpose(1, 2, 0),
                    np.pad(whole, 1)[1:-1, 1:-1, 1:-1], whole[::-1][::-1]]:
        assert same_bits(quindor.denoise(variant, quiet=True), reference)
    smoothed = quindor.smooth(truth, quiet=True)
    for variant in [truth.astype(np.int64), truth.astype(np.float32), np.asfortranarray(truth)]:
        assert same_bits(quindor.smooth(variant, quiet=True), smoothed)


def test_a_cube_comes_back_as_it_went_in_whatever_its_order():
    # smoothing leaves the image alone: what comes back is the record as the
    # module filled it, from each memory order and across pixel blocks.
    rng = np.random.default_rng(3)
    for rows, columns, bands in [(1, 1, 1), (3, 700, 2), (37, 29, 11), (5, 4, 300)]:
        cube = rng.normal(size=(rows, columns, bands))
        labels = np.ones((rows, columns), np.uint32)
        for given in [cube, np.asfortranarray(cube), cube.astype(np.float32),
                      np.ascontiguousarray(cube.transpose(2, 0, 1)).transpose(1, 2, 0)]:
            back = quindor.run("smoothing", given, classification=labels, quiet=True)["cube"]
            assert same_bits(back, np.asarray(given, np.float64)), (rows, columns, bands)


def test_results_chain_without_changing_bits():
    cube = make_scene()[0]
    once = quindor.denoise(cube, quiet=True)  # a band-after-band view
    assert same_bits(quindor.denoise(once, quiet=True),
                     quindor.denoise(np.ascontiguousarray(once), quiet=True))


def test_console_lines_go_to_sys_stdout_unless_quiet(capsys):
    cube = make_scene()[0]
    quindor.denoise(cube)
    out = capsys.readouterr().out
    assert "###           DENOISING             ### \n" in out
    assert "(CONFIG)" in out
    quindor.denoise(cube, quiet=True)
    quindor.classify(cube, make_scene()[1], steps="svm", quiet=True)
    assert capsys.readouterr() == ("", "")
    print("after")
    assert capsys.readouterr().out == "after\n"


def test_console_lines_in_order_where_the_streams_are_the_descriptors():
    script = ("import numpy, quindor\n"
              "print('before')\n"
              "quindor.denoise(numpy.ones((4, 4, 2)))\n"
              "print('between')\n"
              "quindor.denoise(numpy.ones((4, 4, 2)), quiet=True)\n"
              "print('after')\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "before" and lines[-2:] == ["between", "after"]
    assert "###           DENOISING             ### " in lines[1:-2]


def test_both_descriptors_are_passed_on_after_overlapping_calls(capsys):
    from quindor._console import console
    outer, inner = console(quiet=True), console()
    with outer:
        os.write(1, b"one ")
        with inner:  # a call from another thread, meanwhile
            os.write(2, b"two")
        os.write(1, b"three")
        assert capsys.readouterr() == ("", "")  # nothing until the last call ends
    assert capsys.readouterr() == ("one three", "two")
    with console(quiet=True):
        os.write(2, b"dropped")
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("folder", ["read-only", "removed"])
def test_watershed_runs_where_nothing_can_be_created(tmp_path, folder):
    """The plug-ins write inspection images under plugins/output of their
    working directory; the module runs them in a folder of their own."""
    if folder == "read-only" and os.geteuid() == 0:
        pytest.skip("root may create files in a read-only folder")
    cube = make_scene()[0]
    np.save(tmp_path / "cube.npy", cube)
    (tmp_path / "here").mkdir()
    script = ("import os, sys, numpy, quindor\n"
              "here, mode = sys.argv[1], sys.argv[2]\n"
              "os.chdir(here)\n"
              "os.chmod(here, 0o555) if mode == 'read-only' else os.rmdir(here)\n"
              "seg, gradient = quindor.watershed(numpy.load(sys.argv[3]), quiet=True)\n"
              "numpy.savez(sys.argv[4], seg=seg, gradient=gradient)\n")
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "here"), folder,
                           str(tmp_path / "cube.npy"), str(tmp_path / "out.npz")],
                          capture_output=True, text=True)
    if folder == "read-only":
        os.chmod(tmp_path / "here", 0o755)
        assert list((tmp_path / "here").iterdir()) == []
    assert done.returncode == 0, done.stderr
    seg, gradient = quindor.watershed(cube, quiet=True)
    assert not (tmp_path / "plugins").exists()
    with np.load(tmp_path / "out.npz") as out:
        assert same_bits(out["seg"], seg) and same_bits(out["gradient"], gradient)


def test_a_gradient_file_that_cannot_be_written_is_left_out_with_a_warning():
    """Under a file-size cap the plug-in cannot write its gradient file: the
    segmentation is the same, the gradient None, and one warning names the
    file (quiet drops the console lines, not the warning)."""
    script = ("import json, resource, signal, warnings, numpy, quindor\n"
              "cube = numpy.random.default_rng(1).uniform(0, 1, (96, 128, 3))\n"
              "seg, gradient = quindor.watershed(cube, quiet=True)\n"
              "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
              "hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]\n"
              "resource.setrlimit(resource.RLIMIT_FSIZE, (8192, hard))\n"
              "with warnings.catch_warnings(record=True) as caught:\n"
              "    warnings.simplefilter('always')\n"
              "    capped, missing = quindor.watershed(cube, quiet=True)\n"
              "print(json.dumps({'same': bool((capped == seg).all()),\n"
              "                  'before': gradient is not None and gradient.shape == (96, 128),\n"
              "                  'after': missing is None,\n"
              "                  'warnings': [(w.category.__name__, str(w.message))\n"
              "                               for w in caught]}))\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result["same"] and result["before"] and result["after"]
    [(category, message)] = result["warnings"]
    assert category == "RuntimeWarning"
    assert message.startswith("quindor: the inspection image /")
    assert message.endswith("/plugins/output/watershed.pgm was not written by this run")


def test_every_function_documents_parameters_returns_and_raises():
    for name in quindor.__all__:
        item = getattr(quindor, name)
        if name == "plugin_directory":
            continue
        doc = inspect.getdoc(item) or ""
        sections = ["Attributes"] if inspect.isclass(item) else ["Returns", "Raises"]
        if not inspect.isclass(item) and inspect.signature(item).parameters:
            sections.append("Parameters")
        for section in sections:
            assert f"{section}\n--" in doc, (name, section)


def test_plugins_and_their_texts():
    assert set(quindor.plugins()) >= {"denoising", "pcaprofile", "watershed", "rqsvote",
                                      "shedvote", "smoothing"}
    assert quindor.help("PCA-EMP") == quindor.help("pcaprofile")
    assert quindor.help("pcaprofile").startswith("This plugin reduce the dimensionality")
    assert quindor.parameters("smoothing") == [(4, "8"), (4, "50")]


def test_mat_files_name_their_variable_after_what_they_hold(tmp_path):
    cube = np.arange(24, dtype=float).reshape(2, 3, 4)
    labels = np.array([[0, 1, 2], [2, 1, 0]], dtype=np.uint32)
    quindor.save(tmp_path / "cube.mat", cube)
    quindor.save_map(tmp_path / "map.mat", labels)
    quindor.save(str(tmp_path / "named.mat") + ":radiance", cube)
    for path, name, value in [("cube.mat", "cube", cube), ("map.mat", "map", labels),
                              ("named.mat", "radiance", cube)]:
        loaded = quindor.load(f"{tmp_path / path}:{name}")
        assert np.array_equal(loaded.reshape(value.shape), value), path
        with pytest.raises(OSError, match="no variable \"Quindor\""):
            quindor.load(f"{tmp_path / path}:Quindor")
    with pytest.raises(OSError, match="is no MAT variable name"):
        quindor.save(str(tmp_path / "bad.mat") + ":2nd", cube)


def test_classify_takes_class_names_as_a_dict_or_a_file(tmp_path):
    cube, truth = make_scene()
    options = dict(train=0.2, seed=2, steps="baseline,svm", quiet=True)
    res = quindor.classify(cube, truth, class_names={1: "water", 3: "Ma\u00efs, grain"},
                           **options)
    assert res.class_names == {1: "water", 3: "Ma\u00efs, grain"}
    assert [c.get("name") for c in res.classes] == ["water", None, "Ma\u00efs, grain", None]
    assert res.parameters["class_names"] == {"1": "water", "3": "Ma\u00efs, grain"}
    # Per class: producer's accuracy (per_class), user's accuracy and F1;
    # McNemar's test between the two class maps.
    svm = res.accuracy["svm"]
    assert svm["users"].keys() == svm["f1"].keys() == svm["per_class"].keys() == {"1", "2", "3", "4"}
    for label, f1 in svm["f1"].items():
        p, u = svm["per_class"][label], svm["users"][label]
        assert f1 == pytest.approx(2 * p * u / (p + u), abs=2e-6)
    (test,) = res.mcnemar
    assert (test["first"], test["second"]) == ("baseline", "svm")
    assert 0 <= test["p"] <= 1
    names = tmp_path / "names.csv"
    names.write_text("2,soil\n", encoding="utf-8")
    assert quindor.classify(cube, truth, class_names=names, **options).class_names == {2: "soil"}
    names.write_text("2,soil\nroad\n", encoding="utf-8")
    with pytest.raises(ValueError, match="line 2: \"road\" is not label,name"):
        quindor.classify(cube, truth, class_names=names, **options)
    with pytest.raises(ValueError, match="the label 'x' is not a whole number"):
        quindor.classify(cube, truth, class_names={"x": "road"}, **options)
