"""The documentation site: built from the docstrings and rendered in headless
Chromium, its API page lists every public function and its tables and code fit
or scroll at a 1280-px window; every public function's docstring speaks of
each of its arguments; and every Python block of the README and the docs runs
as pasted, a page's blocks in order in one fresh interpreter."""
import inspect
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap

import jax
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


def _render(page, width=None):
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        pytest.skip("no chromium (Debian: apt-get install chromium)")
    size = [f"--window-size={width},900"] if width else []
    run = subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", *size, "--dump-dom", page.as_uri()],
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


# Measured in the page once its styles apply (a script at the end of the body
# runs after the stylesheets in the head), written into the DOM that
# --dump-dom returns.
_PROBE = """<script>
(function () {
  var root = document.documentElement, out = {inner: innerWidth, client: root.clientWidth,
                                              scroll: root.scrollWidth, blocks: []};
  document.querySelectorAll("div.body table, div.body pre").forEach(function (e) {
    var box = e.getBoundingClientRect(), style = getComputedStyle(e);
    out.blocks.push({tag: e.tagName, text: e.textContent.trim().slice(0, 60), right: box.right,
                     scroll: e.scrollWidth, client: e.clientWidth, overflow: style.overflowX});
  });
  document.body.setAttribute("data-probe", JSON.stringify(out));
})();
</script>"""


@pytest.fixture(scope="module")
def probed_site(site, tmp_path_factory):
    """A copy of the site whose pages measure their own layout."""
    copy = tmp_path_factory.mktemp("probed") / "site"
    shutil.copytree(site, copy)
    for page in copy.glob("*.html"):
        page.write_text(page.read_text().replace("</body>", _PROBE + "</body>"))
    return copy


PAGES = ["index", "guide", "api", "ecosystem", "performance", "architecture", "scaling"]


@pytest.mark.parametrize("page", PAGES)
def test_tables_and_code_fit_or_scroll_at_1280_px(probed_site, page):
    dom = _render(probed_site / f"{page}.html", width=1280)
    found = re.search(r'data-probe="([^"]*)"', dom)
    assert found, "the page did not run its probe"
    probe = json.loads(found.group(1).replace("&quot;", '"').replace("&amp;", "&")
                       .replace("&lt;", "<").replace("&gt;", ">"))
    assert probe["inner"] == 1280, probe["inner"]
    # The page itself does not scroll sideways: nothing runs past the window.
    assert probe["scroll"] <= probe["client"], f"{page} is {probe['scroll']} px wide in a {probe['client']} px window"
    for block in probe["blocks"]:
        assert block["right"] <= probe["client"] + 1, f"{block['tag']} runs past the window: {block['text']!r}"
        if block["scroll"] > block["client"] + 1:  # wider than its box: it must scroll, not clip
            assert block["overflow"] in ("auto", "scroll"), \
                f"{block['tag']} is clipped (overflow-x: {block['overflow']}): {block['text']!r}"


# The code blocks of the README and the docs. A fence's language says what it
# is: ```python blocks run; shell commands, output and listings are bash,
# console or text; MyST directives ({include}, ...) are Sphinx's. A Python
# block that cannot run here is marked on the line before its fence with
# <!-- not-run: why -->.
DOCS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
LANGUAGES = {"python", "bash", "console", "text"}
_FENCE = re.compile(r"^(\s*)(`{3,}|~{3,})(.*)$")
_NOT_RUN = re.compile(r"^\s*<!--\s*not-run:\s*\S.*-->\s*$")


def _blocks(path):
    """(line, language, code, not_run) of every fenced block of a Markdown file."""
    lines = path.read_text().splitlines()
    blocks, i = [], 0
    while i < len(lines):
        opening = _FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        indent, fence, info = opening.groups()
        j = i + 1
        while j < len(lines) and not (lines[j].strip().startswith(fence) and not lines[j].strip()[len(fence):].strip()):
            j += 1
        before = next((line for line in reversed(lines[:i]) if line.strip()), "")
        code = textwrap.dedent("\n".join(lines[i + 1:j]))
        blocks.append((i + 1, info.strip(), code, bool(_NOT_RUN.match(before))))
        i = j + 1
    return blocks


def test_every_fence_says_what_it_holds():
    for path in DOCS:
        for line, language, code, _ in _blocks(path):
            where = f"{path.relative_to(ROOT)}:{line}"
            assert language in LANGUAGES or language.startswith("{"), f"{where}: fence language {language!r}"
            if language == "python":
                compile(code, where, "exec")


# A page whose blocks import an optional package that is not installed (the
# adapters' lineax, optimistix, numpyro; mpi4py) is skipped, not failed.
_RUNNER = """
import ast, importlib.util, json, sys, traceback
blocks = json.load(sys.stdin)
for where, code in blocks:
    for node in ast.walk(ast.parse(code)):
        for name in ([a.name for a in node.names] if isinstance(node, ast.Import) else
                     [node.module] if isinstance(node, ast.ImportFrom) and node.module else []):
            if importlib.util.find_spec(name.split(".")[0]) is None:
                print(name, end="")
                sys.exit(77)
namespace = {"__name__": "__main__"}
for where, code in blocks:
    try:
        exec(compile(code, where, "exec"), namespace)
    except BaseException:
        traceback.print_exc()
        sys.exit(f"the block at {where} failed")
"""


@pytest.mark.skipif(tuple(int(p) for p in jax.__version__.split(".")[:2]) < (0, 6),
                    reason="the snippets are written for current JAX (jax.P, explicit meshes)")
@pytest.mark.parametrize("path", [p for p in DOCS if any(b[1] == "python" and not b[3] for b in _blocks(p))],
                         ids=lambda p: str(p.relative_to(ROOT)))
def test_python_blocks_run_as_pasted(path):
    """A reader pasting a page's blocks in order into a fresh interpreter."""
    blocks = [(f"{path.relative_to(ROOT)}:{line}", code)
              for line, language, code, not_run in _blocks(path) if language == "python" and not not_run]
    env = {key: value for key, value in os.environ.items() if not key.startswith(("JAX_ENABLE_X64", "XLA_FLAGS"))}
    env["JAX_PLATFORMS"] = "cpu"
    run = subprocess.run([sys.executable, "-c", _RUNNER], input=json.dumps(blocks), capture_output=True,
                         text=True, cwd=ROOT, env=env, timeout=300)
    if run.returncode == 77:
        pytest.skip(f"{run.stdout} is not installed")
    assert run.returncode == 0, (run.stdout[-2000:] + run.stderr[-6000:])


def test_the_readme_table_gives_each_signature_as_the_code_has_it():
    rows = re.findall(r"^\| `kv\.(\w+)\((.*?)\)` \|", (ROOT / "README.md").read_text(), re.M)
    assert len(rows) >= 15
    for name, written in rows:
        actual = str(inspect.signature(getattr(korvane, name)))[1:-1].replace("'", '"')
        assert written == actual, f"README: kv.{name}({written}), the code: ({actual})"


def test_the_guide_starts_with_usage():
    """The README (the Guide's text): installing and using come first; the
    make targets of development (sanitizers, benchmarks) in a later section."""
    text = (ROOT / "README.md").read_text()
    headings = re.findall(r"^## (.+)$", text, re.M)
    assert headings[:4] == ["Installing", "Ten lines", "Factor objects, batches and gradients", "The API"], headings
    developing = text.index("\n## Developing\n")
    for target in ("sanitize", "tsan", "bench", "test-jax-min"):
        first = re.search(rf"^make {target}\b", text, re.M)
        assert first and first.start() > developing, f"make {target} is not listed in the Developing section"


def _source_text():
    parts = []
    for folder, pattern in (("src", "**/*.[ch]*"), ("src", "**/*.def"), ("korvane", "*.py"), ("tests", "**/*.py"), ("bench", "*")):
        parts += [p.read_text(errors="replace") for p in (ROOT / folder).glob(pattern) if p.is_file()]
    return "\n".join(parts + [(ROOT / "CMakeLists.txt").read_text()])


def _cited_names(text):
    """The code-like names a page cites in backticks: paths, dotted Python names, C++ identifiers."""
    for token in sorted(set(re.findall(r"`([^`\n]+)`", text))):
        if " " in token.split("(")[0] or token.startswith(("-", "#", "(", ".")):
            continue
        yield token


def _path_exists(token):
    pattern = re.sub(r"<[^>]*>", "*", token.rstrip("/"))
    return any(list(ROOT.glob(base + pattern)) for base in ("", "src/", "src/*/", "korvane/", "docs/"))


def test_the_architecture_page_cites_only_names_that_exist():
    """Every file, module, attribute and C++ name docs/architecture.md cites in
    backticks exists, so the newcomer's map cannot go stale unnoticed."""
    import importlib
    text = (ROOT / "docs" / "architecture.md").read_text()
    source = _source_text()
    import korvane_cpp
    targets = {row[0] for row in korvane_cpp._targets}
    missing = []
    for token in _cited_names(text):
        head = token.split("(")[0]
        if "/" in head or re.search(r"\.(py|h|cc|def|md|toml)$", head) or head.endswith(".*"):
            if not _path_exists(head):
                missing.append(token)
            continue
        dotted = re.fullmatch(r"(korvane_cpp|korvane|_\w+)((?:\.\w+)+)", head)
        if dotted:
            module, attrs = dotted.group(1), dotted.group(2).strip(".").split(".")
            name = module if module.startswith("korvane") else f"korvane.{module}"
            try:
                obj = importlib.import_module(name)
            except ImportError:
                missing.append(token)
                continue
            for attr in attrs:
                if not hasattr(obj, attr):
                    try:
                        obj = importlib.import_module(f"{obj.__name__}.{attr}")
                        continue
                    except (ImportError, AttributeError):
                        missing.append(token)
                        break
                obj = getattr(obj, attr)
            continue
        core = re.split(r"[<(]", head.split("::")[-1])[0].strip("*")
        core = core.removeprefix("korvane_") if core.startswith("korvane_") and "_cpp" not in core else core
        if core in targets:
            continue
        if re.fullmatch(r"\w{3,}", core) and not re.search(rf"\b{re.escape(core)}", source):
            missing.append(token)
    assert not missing, f"docs/architecture.md cites names that do not exist: {missing}"
