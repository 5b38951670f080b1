"""`quindor classify CUBE GT --dask SCHEDULER | local:N ...` (and `quindor
predict CUBE --model MODEL --dask ...`, its words led by "predict"): the
quindor program hands such a run to this module (python3 -m quindor.dask)
with the same words.  It connects to the scheduler, or starts N local worker
processes, prints the dashboard's address, and runs quindor.dask's chain
with Dask's progress bar; maps and accuracy files go to --out as the
single-process command writes them.

SIGINT and SIGTERM end such a run with one line and status 128 + the
signal, as they end the single-process command: the run unwinds (its
temporary files and scratch folder go), the cluster it started is closed
with its logging silenced, and the process ends without the interpreter's
shutdown, where the event loop's pending tasks would print tracebacks.  Local
workers are started with both signals ignored, so a Ctrl-C at a terminal,
which reaches the whole process group, stops the run here and not the
workers under it."""

import logging
import os
import signal
import sys
import time

import dask

from ._plugins import load, load_map
from ._blocks import parse_options
from ._dask_cluster import Starting, executor
from ._dask_workflow import classify_words
from ._lazy_files import open_file


def _split(words):
    """(where, the other words): --dask and its value taken out."""
    rest, where = [], None
    i = 0
    while i < len(words):
        if words[i] == "--dask" and i + 1 < len(words):
            where = words[i + 1]
            i += 2
            continue
        rest.append(words[i])
        i += 1
    return where, rest


class _Interrupted(KeyboardInterrupt):
    def __init__(self, number):
        super().__init__(number)
        self.number = number


def _interrupt(number, frame):
    # Silenced before the unwinding starts: leaving the client's block
    # closes it while tasks are still pending, and the event loop logs
    # what it drops then as tracebacks.
    logging.disable(logging.CRITICAL)
    raise _Interrupted(number)


_STOPPING = (signal.SIGINT, signal.SIGTERM)


def main(words):
    where, rest = _split(words)
    if where is None:
        print("quindor: --dask needs a scheduler address or local:N", file=sys.stderr)
        return 2
    for number in _STOPPING:
        signal.signal(number, _interrupt)
    started = []  # the cluster, once there is one
    began = time.time()
    try:
        return _run(where, rest, started)
    except KeyboardInterrupt as e:
        for number in _STOPPING:
            signal.signal(number, signal.SIG_IGN)
        number = e.number if isinstance(e, _Interrupted) else signal.SIGINT
        logging.disable(logging.CRITICAL)
        try:
            for cluster in started:
                cluster.close(timeout=10)
        except BaseException:
            pass
        sys.stdout.flush()
        complete = _written_since(_out_folder(rest), began)
        print("quindor: interrupted; " + (f"complete files of this run: {', '.join(complete)}"
                                          if complete else "no file of this run is complete"),
              file=sys.stderr, flush=True)
        os._exit(128 + number)


def _out_folder(words):
    """--out as the command reads it (an interrupted run got past that)."""
    try:
        if words[:1] == ["predict"]:
            return _Model.words_out(words[1:])
        return parse_options(words).out
    except Exception:
        return "predict-output" if words[:1] == ["predict"] else "classify-output"


class _Model:
    """`quindor predict CUBE --model MODEL ...`: the model file read, and the
    options its words make."""

    @staticmethod
    def read(words):
        from ._blocks import Model
        from ._classify import Model as Saved
        path = None
        for i, word in enumerate(words[:-1]):
            if word == "--model":
                path = words[i + 1]
        if path is None:
            raise ValueError("--model is required")
        try:
            fitted = Model(bytes(Saved.load(path)))
        except ValueError as e:
            # A model that cannot be used fails the run (status 1), as in one process.
            raise RuntimeError(str(e).replace("the model", path, 1)) from None
        return fitted, fitted.options(words)

    @staticmethod
    def words_out(words):
        return _Model.read(words)[1].out


def _written_since(folder, began):
    """The files of `folder` written since `began`: every one is complete,
    since each is renamed into place whole."""
    found = []
    for base, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(base, name)
            try:
                if ".tmp-" not in name and os.stat(path).st_mtime >= began - 0.05:
                    found.append(path)
            except OSError:
                pass
    return sorted(found)


def _run(where, rest, started):
    try:
        fitted = None
        if rest[:1] == ["predict"]:
            fitted, options = _Model.read(rest[1:])   # the command's refusals, the model's checks
        else:
            options = parse_options(rest)            # the command's own refusals first
        if fitted is not None and not options.ground_truth:
            truth = None
        else:
            try:
                truth = open_file(options.ground_truth, plane=True)[:, :]
            except (OSError, ValueError):
                truth = load_map(options.ground_truth)
        try:
            open_file(options.cube)
            cube = options.cube                      # read lazily, block by block
        except (OSError, ValueError):
            cube = load(options.cube)                # QDR, MAT: read whole
        # Root tasks handed out as workers free up, so none reads far ahead
        # (distributed's own settings loaded first, so that they stay).
        import distributed  # noqa: F401
        dask.config.set({"distributed.scheduler.worker-saturation": 1.0})
        def up(client, cluster):
            if cluster is not None:
                started.append(cluster)
            print(f"Dask dashboard: {client.dashboard_link}", flush=True)

        # The workers inherit ignored signals, not handlers.  A local
        # cluster starts beside the run's first pass over the cube.
        starting = Starting(where, _STOPPING, up)
        try:
            classify_words(cube, truth, options, progress=True,
                           executor=lambda client: executor(client, where), model=fitted,
                           starting=starting)
        finally:
            # A run refused during its first pass still waits for the
            # cluster, to close it as the run's end closes it.
            starting.close()
    except ValueError as e:
        print(f"quindor: {e}", file=sys.stderr)
        return 2
    except (RuntimeError, OSError) as e:
        print(f"quindor: {e}", file=sys.stderr)
        return 1
    return 0
