"""`quindor classify CUBE GT --dask SCHEDULER | local:N ...`: the quindor
program hands such a run to this module (python3 -m quindor.dask) with the
same words.  It connects to the scheduler, or starts N local worker
processes, prints the dashboard's address, and runs quindor.dask's chain
with Dask's progress bar; maps and accuracy files go to --out as the
single-process command writes them."""

import sys

import dask

from . import load, load_map
from ._blocks import classify_settings
from ._dask_cluster import connect, executor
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


def main(words):
    where, rest = _split(words)
    if where is None:
        print("quindor: --dask needs a scheduler address or local:N", file=sys.stderr)
        return 2
    try:
        classify_settings(rest)                      # the command's own refusals first
        names = _positional(rest)
        try:
            truth = open_file(names[1], plane=True)[:, :]
        except (OSError, ValueError):
            truth = load_map(names[1])
        try:
            open_file(names[0])
            cube = names[0]                          # read lazily, block by block
        except (OSError, ValueError):
            cube = load(names[0])                    # QDR, MAT: read whole
        # Root tasks handed out as workers free up, so none reads far ahead
        # (distributed's own settings loaded first, so that they stay).
        import distributed  # noqa: F401
        dask.config.set({"distributed.scheduler.worker-saturation": 1.0})
        client, cluster = connect(where)
        with client:
            print(f"Dask dashboard: {client.dashboard_link}", flush=True)
            classify_words(cube, truth, rest, progress=True, executor=executor(client, where))
        if cluster is not None:
            cluster.close()
    except ValueError as e:
        print(f"quindor: {e}", file=sys.stderr)
        return 2
    except (RuntimeError, OSError) as e:
        print(f"quindor: {e}", file=sys.stderr)
        return 1
    return 0


def _positional(words):
    """CUBE and GT: the words that are neither options nor their values."""
    names, i = [], 0
    while i < len(words):
        if words[i] == "--svm-grid":
            i += 1
        elif words[i].startswith("--"):
            i += 2
        else:
            names.append(words[i])
            i += 1
    return names
