"""The documentation site: built from the docstrings and rendered in headless
Chromium, its API page lists every public function; and every public
function's docstring speaks of each of its arguments."""
import inspect
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import korvane

ROOT = pathlib.Path(__file__).resolve().parents[1]


def _public(module):
    return {f"{module.__name__}.{name}": getattr(module, name) for name in module.__all__
            if callable(getattr(module, name))}


def _everything():
    names = _public(korvane)
    for extra in ("lineax", "numpyro", "mpi"):
        try:
            module = __import__(f"korvane.{extra}", fromlist=["_"])
        except ImportError:
            continue
        names.update(_public(module))
    return names


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """The built site: make test builds it first (KORVANE_DOCS); otherwise it is built here."""
    built = os.environ.get("KORVANE_DOCS")
    if built:
        path = ROOT / built if not os.path.isabs(built) else pathlib.Path(built)
        assert (path / "index.html").exists(), f"{path} holds no built site"
        return path
    pytest.importorskip("sphinx")
    pytest.importorskip("myst_parser")
    out = tmp_path_factory.mktemp("docs")
    subprocess.run([sys.executable, "-m", "sphinx", "-W", "--keep-going", "-q", "-b", "html", str(ROOT / "docs"),
                    str(out)], check=True, timeout=600)
    return out


def _render(page):
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        pytest.skip("no chromium (Debian: apt-get install chromium)")
    run = subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--dump-dom", page.as_uri()],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    return run.stdout


def test_the_site_lists_every_public_function(site):
    index = _render(site / "index.html")
    assert 'href="api.html"' in index and "korvane" in index
    api = _render(site / "api.html")
    ids = set(re.findall(r'id="(korvane\.[^"]+)"', api))
    missing = sorted(name for name in _everything() if name not in ids and name != "korvane.TARGETS")
    assert not missing, f"not on the API page: {missing}"


def test_docstrings_name_every_argument():
    for name, obj in _everything().items():
        doc = inspect.getdoc(obj) or ""
        assert len(doc) > 60, name
        if inspect.isclass(obj) and issubclass(obj, korvane.Factor):
            continue  # made by the *_factor functions, not by their constructor
        try:
            parameters = inspect.signature(obj).parameters
        except (TypeError, ValueError):  # an extension function: its docstring is its signature and text
            continue
        for parameter in parameters:
            if parameter not in ("self", "args", "kwargs", "validate_args"):
                assert re.search(rf"\b{parameter}\b", doc), f"{name}'s docstring does not mention {parameter}"
