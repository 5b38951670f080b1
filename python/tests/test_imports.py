"""The package's modules import one another without a cycle, each imports
alone in a fresh interpreter, and the quindor program's hand-off
(python3 -m quindor.dask) runs the Dask module once, never a second copy
beside __main__."""

import ast
import os
import subprocess
import sys

import pytest

import quindor

PACKAGE = quindor.__path__[0]
MODULES = sorted(name[:-3] for name in os.listdir(PACKAGE)
                 if name.endswith(".py") and name != "__init__.py")


def _submodule(package, name):
    """The package module `name` names (a .py file or an extension), or None."""
    return name if any(f == name + ".py" or (f.startswith(name + ".") and f.endswith(".so"))
                       for f in os.listdir(package)) else None


def import_graph(package=PACKAGE):
    """module -> the package's modules it imports, at any depth of its code
    (an import inside a function closes a cycle as surely as one at the top).
    `from . import name` of a name that is no module is an import of the
    package itself ("quindor"), whose __init__ runs first."""
    graph = {}
    for file in os.listdir(package):
        if not file.endswith(".py"):
            continue
        module = "quindor" if file == "__init__.py" else file[:-3]
        with open(os.path.join(package, file), encoding="utf-8") as f:
            tree = ast.parse(f.read(), file)
        edges = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and node.level == 1:
                if node.module:
                    edges.add(node.module.split(".")[0])
                else:
                    edges.update(_submodule(package, a.name) or "quindor" for a in node.names)
            elif isinstance(node, ast.ImportFrom) and node.module and \
                    node.module.startswith("quindor"):
                parts = node.module.split(".")
                edges.add(parts[1] if len(parts) > 1 else "quindor")
            elif isinstance(node, ast.Import):
                for a in node.names:
                    parts = a.name.split(".")
                    if parts[0] == "quindor":
                        edges.add(parts[1] if len(parts) > 1 else "quindor")
        edges.discard(module)
        graph[module] = edges
    return graph


def find_cycle(graph):
    """A list of modules that import one another in a ring, or None."""
    state, path = {}, []

    def visit(node):
        state[node] = "open"
        path.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        state[node] = "done"
        path.pop()
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def test_cycle_finder_sees_a_ring_through_a_lazy_import(tmp_path):
    (tmp_path / "__init__.py").write_text("from ._a import f\n")
    (tmp_path / "_a.py").write_text("from ._b import g\ndef f(): pass\n")
    (tmp_path / "_b.py").write_text("def g():\n    from . import _a\n")
    assert find_cycle(import_graph(str(tmp_path))) == ["_a", "_b", "_a"]
    (tmp_path / "_b.py").write_text("def g():\n    from . import f\n")    # the package's name
    assert find_cycle(import_graph(str(tmp_path))) == ["_a", "_b", "quindor", "_a"]
    (tmp_path / "_b.py").write_text("import os\n")
    assert find_cycle(import_graph(str(tmp_path))) is None


def test_the_package_has_no_import_cycle():
    graph = import_graph()
    assert {"dask", "_dask_chain", "_dask_workflow", "_lazy_files", "_command"} <= graph.keys()
    assert find_cycle(graph) is None, " -> ".join(find_cycle(graph))
    # The façade is imported by nothing of the package.
    assert not [m for m, edges in graph.items() if "dask" in edges]


# Every module object of the package, by its file: two objects of one file
# are a module run twice.
CHECK = """
import os, sys
files = {}
for name, module in list(sys.modules.items()):
    file = getattr(module, "__file__", None)
    if file and os.path.realpath(file).startswith(os.path.realpath(%r)):
        files.setdefault(os.path.realpath(file), []).append(name)
twice = {f: n for f, n in files.items() if len(n) > 1}
assert not twice, twice
"""


def _python(code):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(PACKAGE))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                          timeout=120)


@pytest.mark.parametrize("module", MODULES)
def test_each_module_imports_alone_once(module):
    done = _python(f"import quindor.{module}\n" + CHECK % PACKAGE)
    assert done.returncode == 0, done.stderr


def test_the_hand_off_runs_the_dask_module_once(tmp_path):
    """The program hands `quindor classify ... --dask local:1` to
    `python3 -m quindor.dask`: the run completes with the module run as
    __main__ alone, no second copy imported by the modules it uses."""
    pytest.importorskip("distributed")
    from conftest import make_scene
    cube, truth = make_scene(12, 10, 3)
    np = pytest.importorskip("numpy")
    np.save(tmp_path / "cube.npy", cube)
    quindor.save_map(str(tmp_path / "gt.qdr"), truth)
    (tmp_path / "sitecustomize.py").write_text(
        "import atexit, sys\n"
        "def check():\n"
        "    if 'quindor.dask' in sys.modules: sys.stderr.write('loaded again')\n"
        "atexit.register(check)\n")
    env = dict(os.environ, PYTHONPATH=f"{tmp_path}:{os.path.dirname(PACKAGE)}")
    done = subprocess.run([sys.executable, "-m", "quindor.dask", "cube.npy", "gt.qdr", "--dask",
                           "local:1", "--steps", "svm", "--out", "out"], cwd=tmp_path,
                          capture_output=True, text=True, env=env, timeout=200)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "out" / "accuracy.json").is_file()
    assert "loaded again" not in done.stderr
