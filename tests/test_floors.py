"""Floors that run one way, read from the source: no import cycle among
korvane's modules (imports inside functions included), JAX's internals
imported only by korvane._compat; and in the C++, base -> sparse -> ffi ->
engine folders -> module (src/mpi its own top floor), engine folders never
including each other."""
import ast
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
PACKAGE = ROOT / "korvane"
SRC = ROOT / "src"


def _modules():
    return {f"korvane.{p.stem}" if p.stem != "__init__" else "korvane": p for p in sorted(PACKAGE.glob("*.py"))}


def _imports(path, known):
    """(imported korvane module, line) for every import in the file, at any depth,
    and every other module name imported (for the internals check)."""
    found, others = [], []
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            names = [(a.name, node.lineno) for a in node.names]
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            # "from korvane import _core" imports the module korvane._core
            names = [(f"{node.module}.{a.name}", node.lineno) for a in node.names]
            names = [(n if n in known else node.module, line) for n, line in names]
        else:
            continue
        for name, line in names:
            (found if name in known else others).append((name, line))
    return found, others


def _graph():
    known = _modules()
    graph = {}
    for name, path in known.items():
        found, _ = _imports(path, known)
        # a submodule importing its package's __init__ through "from korvane import x" is the package's own
        # initialization order, not an edge; importing korvane itself from a submodule would be
        graph[name] = {dep for dep, _ in found if dep != name and not (dep == "korvane" and name != "korvane")}
    return graph


def _cycles(graph):
    """Every strongly connected component of more than one module (Tarjan)."""
    index, low, stack, on, out = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                out.append(sorted(component))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def test_no_import_cycle_among_korvanes_modules():
    graph = _graph()
    assert _cycles({k: v - {"korvane"} for k, v in graph.items()}) == []
    # the package's own __init__ is imported by no module of it
    assert [m for m, deps in graph.items() if "korvane" in deps] == []


def test_jax_internals_are_imported_by_the_compat_module_alone():
    known = _modules()
    offenders = [f"{path.name}:{line} imports {name}" for mod, path in known.items() if mod != "korvane._compat"
                 for name, line in _imports(path, known)[1] if name == "jax._src" or name.startswith("jax._src.")]
    assert offenders == []


# ---- the C++ floors -------------------------------------------------------------------------------------------

ENGINE_FOLDERS = ("cholmod", "klu", "umfpack", "mumps", "spqr")
# Each folder's floor: a folder includes its own and lower floors only; engine
# folders share a floor and include no other engine folder; module and mpi
# are top floors of their own.
FLOOR = {"base": 0, "sparse": 1, "ffi": 2, **{e: 3 for e in ENGINE_FOLDERS}, "module": 4, "mpi": 4}


def _includes():
    pattern = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.M)
    for path in sorted(SRC.rglob("*")):
        if path.suffix in (".h", ".cc", ".def", ".inc") and path.parent.parent == SRC:
            for match in pattern.finditer(path.read_text()):
                yield path.parent.name, match.group(1), f"{path.relative_to(SRC)} includes {match.group(1)}/"


def _allowed(folder, target):
    if folder == target or target not in FLOOR:  # the folder itself, or a library's header (xla/, ...)
        return True
    if folder not in FLOOR:
        return True
    return FLOOR[target] < FLOOR[folder]


def test_cpp_includes_run_down_the_floors():
    assert set(p.name for p in SRC.iterdir() if p.is_dir()) <= set(FLOOR), "a folder of src/ with no floor"
    offenders = [what for folder, target, what in _includes() if not _allowed(folder, target)]
    assert offenders == []


@pytest.mark.parametrize("folder, target, allowed", [
    ("sparse", "ffi", False), ("sparse", "klu", False), ("base", "sparse", False), ("ffi", "module", False),
    ("ffi", "cholmod", False), ("klu", "umfpack", False), ("mumps", "spqr", False), ("module", "mpi", False),
    ("mpi", "module", False), ("klu", "ffi", True), ("module", "klu", True), ("mpi", "sparse", True),
    ("sparse", "xla", True)])
def test_floor_rule(folder, target, allowed):
    assert _allowed(folder, target) == allowed
