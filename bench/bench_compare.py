"""The same measurements on this tree and on an earlier revision, side by
side in one run: warm solves on a cached factorization and cold
factorizations (new values), per engine.

    python bench/bench_compare.py [REV]      (REV defaults to HEAD~1)

REV is built with pip into build/compare/<rev> (its own build folder, the
.venv untouched) and both builds run the script below in subprocesses that
alternate, so machine noise hits both alike."""
import json
import os
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from common import ROOT, table  # noqa: E402

MEASURE = r"""
import json, statistics, sys, time
import jax, numpy as np, scipy.sparse as sp
jax.config.update("jax_enable_x64", True)
import korvane_cpp as kc
from korvane import _ffi

def grid(m, wind):
    h = 1.0 / (m + 1)
    T = sp.diags([-1.0 - wind * h, 2.0 + wind * h, -1.0], [-1, 0, 1], shape=(m, m))
    I = sp.identity(m)
    A = (sp.kron(T, I) + sp.kron(I, T)).tocoo()
    return A.row.astype(np.int32), A.col.astype(np.int32), A.data.astype(np.float64)

def median(f, reps):
    ts = []
    for _ in range(reps):
        t0 = time.perf_counter(); f(); ts.append(time.perf_counter() - t0)
    return statistics.median(ts)

out = {}
for engine, m in (("cholmod", 300), ("klu", 120), ("umfpack", 200)):
    Ai, Aj, Ax = grid(m, 0.0 if engine == "cholmod" else 20.0)
    b = np.ones(m * m)
    f = jax.jit(lambda *a: _ffi.solve(engine, *a, 0))
    f(Ai, Aj, Ax, b).block_until_ready()
    warm = median(lambda: f(Ai, Aj, Ax, b).block_until_ready(), 30)
    scales = iter(1.0 + 1e-3 * np.arange(1, 100))
    kc.set_lu_cache_size(1); kc.set_umf_cache_size(1); kc.set_num_cache_size(1)
    cold = median(lambda: f(Ai, Aj, Ax * next(scales), b).block_until_ready(), 7)
    out[engine] = (m * m, warm, cold)
print(json.dumps(out))
"""


def build(rev):
    site = ROOT / "build" / "compare" / rev / "site"
    if not site.exists():
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run(["git", "-C", str(ROOT), "worktree", "add", "--detach", tmp, rev], check=True,
                           capture_output=True)
            try:
                subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps",
                                "--target", str(site), "-C", f"build-dir={site.parent / 'cmake'}", tmp], check=True)
            finally:
                subprocess.run(["git", "-C", str(ROOT), "worktree", "remove", "--force", tmp], check=True)
    return site


def run(path, rounds=3):
    env = dict(os.environ, PYTHONPATH=str(path))
    return json.loads(subprocess.run([sys.executable, "-c", MEASURE], env=env, check=True, capture_output=True,
                                     text=True, cwd="/").stdout)


if __name__ == "__main__":
    rev = sys.argv[1] if len(sys.argv) > 1 else "HEAD~1"
    name = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", rev], check=True, capture_output=True,
                          text=True).stdout.strip()
    old_site = build(name)
    here = subprocess.run([sys.executable, "-c", "import korvane_cpp, os; print(os.path.dirname(korvane_cpp.__file__))"],
                          check=True, capture_output=True, text=True, cwd="/").stdout.strip()
    results = {"old": [], "new": []}
    for _ in range(5):  # alternate, so that noise falls on both
        results["old"].append(run(old_site))
        results["new"].append(run(here))
    rows = []
    for engine in ("cholmod", "klu", "umfpack"):
        def best(which, k):
            return min(r[engine][k] for r in results[which])
        n = results["new"][0][engine][0]
        ow, nw, oc, nc = best("old", 1), best("new", 1), best("old", 2), best("new", 2)
        rows.append([engine, f"{n:,}", f"{ow * 1e3:.3f}", f"{nw * 1e3:.3f}", f"{nw / ow:.2f}",
                     f"{oc * 1e3:.1f}", f"{nc * 1e3:.1f}", f"{nc / oc:.2f}"])
    table(f"This tree against {name} (ms, best of 5 alternating runs of medians; ratio = this / {name})",
          ["engine", "n", f"warm {name}", "warm now", "ratio", f"cold {name}", "cold now", "ratio"], rows)
