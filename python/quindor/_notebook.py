"""What a notebook shows: a classification result as its report (the
accuracy table, every class map with its legend, the confusion matrices),
and a progress bar over the workflow's stages.

The maps are drawn by the host's own picture writer, so they are the
pictures of ``quindor classify`` (same palette, same legend).  The bar is
tqdm's (``tqdm.auto``: a widget in a notebook, text in a terminal); without
tqdm there is none.
"""

import base64
import contextlib
import html

import numpy as np

from . import _quindor


def _figure(value, percent=True):
    if not isinstance(value, (int, float)) or value != value:
        return "-"
    return f"{100 * value:.2f} %" if percent else f"{value:.4f}"


def _table(header, rows):
    head = "".join(f"<th>{html.escape(str(h))}</th>" for h in header)
    body = "".join("<tr>" + "".join(f"<td>{html.escape(str(c))}</td>" for c in row) + "</tr>"
                   for row in rows)
    return f'<table class="quindor"><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>'


def _png(labels, names):
    data = _quindor.class_map_png(np.asarray(labels, np.uint32), 0, names)
    return "data:image/png;base64," + base64.b64encode(data).decode("ascii")


def result_html(result):
    """The report of a ClassifyResult as one HTML fragment."""
    parts = ["<div><h3>Quindor classification</h3>"]
    stages = [(name, a) for name, a in result.accuracy.items() if "oa" in a]
    if stages:
        parts.append("<h4>Accuracy on the test pixels</h4>")
        parts.append(_table(["stage", "overall", "average", "kappa", "seconds"],
                            [[name, _figure(a.get("oa")), _figure(a.get("aa")),
                              _figure(a.get("kappa"), percent=False),
                              f"{a['seconds']:.3f}" if isinstance(a.get("seconds"), float) else "-"]
                             for name, a in stages]))
    names = dict(getattr(result, "class_names", {}))
    maps = dict(result.maps)
    if maps:
        parts.append("<h4>Class maps</h4><div style=\"display:flex;flex-wrap:wrap;gap:1em\">")
        for name, labels in maps.items():
            values = getattr(labels, "values", labels)
            parts.append(f'<figure style="margin:0"><img src="{_png(values, names)}" '
                         f'alt="{html.escape(name)} class map" style="width:420px;max-width:100%">'
                         f"<figcaption>{html.escape(name)}</figcaption></figure>")
        parts.append("</div>")
    labels = result.report.get("confusion_labels")
    for name, matrix in result.confusion.items():
        matrix = np.asarray(matrix)
        if matrix.ndim != 2:
            continue
        rows = list(labels) if labels is not None and len(labels) == matrix.shape[0] \
            else list(range(1, matrix.shape[0] + 1))
        columns = rows + [0] if matrix.shape[1] == len(rows) + 1 else rows[:matrix.shape[1]]
        parts.append(f"<h4>Confusion: {html.escape(name)} (rows reference, columns predicted)</h4>")
        parts.append(_table([""] + columns,
                            [[f"{r} {names[r]}" if r in names else r] + list(map(int, row))
                             for r, row in zip(rows, matrix)]))
    parts.append("</div>")
    return "".join(parts)


@contextlib.contextmanager
def stage_bar(quiet):
    """A bar over the workflow's stages while the block runs; nothing when
    quiet or when tqdm is missing."""
    if quiet:
        yield
        return
    try:
        from tqdm.auto import tqdm
    except ImportError:
        yield
        return
    bar = None

    def told(number, total, name, finished):
        nonlocal bar
        if bar is None:
            bar = tqdm(total=total, unit="stage", desc="quindor classify", leave=True)
        if finished:
            bar.update(1)
        else:
            bar.set_postfix_str(name)

    _quindor.set_stage_callback(told)
    try:
        yield
    finally:
        _quindor.set_stage_callback(None)
        if bar is not None:
            bar.close()


@contextlib.contextmanager
def task_bar(quiet, description):
    """A bar over the tasks that Dask's local schedulers run while the block
    runs (a distributed client shows its own progress); nothing when quiet
    or when tqdm is missing."""
    if quiet:
        yield
        return
    try:
        from tqdm.auto import tqdm
        from dask.callbacks import Callback
    except ImportError:
        yield
        return

    class Bar(Callback):
        def __init__(self):
            super().__init__()
            self.bar = None

        def _start_state(self, dsk, state):
            # Each computation of the chain is one more stretch of tasks.
            waiting = len(state["ready"]) + len(state["waiting"])
            if self.bar is None:
                self.bar = tqdm(total=waiting, unit="task", desc=description, leave=True)
            else:
                self.bar.total += waiting
                self.bar.refresh()

        def _posttask(self, key, result, dsk, state, worker_id):
            self.bar.update(1)

    bar = Bar()
    with bar:
        yield
    if bar.bar is not None:
        bar.bar.close()
