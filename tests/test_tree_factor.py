"""The numeric factorization parallel over the elimination tree against
CHOLMOD's own, on the same analysis: KORVANE_TREE_FACTOR (read at load)
forces one or the other, so each runs in a child process; the answers that
read every entry of the factor (solves, the log-determinant, the selected
inverse on the pattern) agree to rounding."""
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import MATRICES, laplacian_2d

ROOT = pathlib.Path(__file__).resolve().parents[1]


def laplacian_3d(m, shift):
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m))
    eye = sp.identity(m)
    return (sp.kron(sp.kron(T, eye), eye) + sp.kron(sp.kron(eye, T), eye) + sp.kron(sp.kron(eye, eye), T)
            + shift * sp.identity(m ** 3)).tocsr()


def hermitian(A, seed):
    """A complex Hermitian matrix of A's pattern, positive definite where A
    is diagonally dominant enough."""
    U = sp.triu(A, 1).tocoo()
    rng = np.random.default_rng(seed)
    U = sp.coo_matrix((U.data * (1.0 + 0.4j * rng.uniform(-1, 1, U.nnz)), (U.row, U.col)), shape=A.shape)
    return (U + U.conj().T + sp.diags(A.diagonal() + 0.5)).tocsr()


def spd_from_file(name):
    import scipy.io
    path = MATRICES / f"{name}.mtx"
    if not path.exists():
        pytest.skip(f"{path} not available")
    A = sp.csr_matrix(scipy.io.mmread(str(path)))
    if name in ("dwt_992", "bcspwr10"):  # a pattern: its graph Laplacian plus I
        G = ((abs(A) + abs(A).T) > 0).astype(float)
        G.setdiag(0)
        return (sp.diags(np.asarray(G.sum(axis=1)).ravel() + 1.0) - G).tocsr()
    return A + sp.triu(A, 1).T if sp.tril(A, -1).nnz == 0 else A


CASES = {
    "2-D 60^2": lambda: laplacian_2d(60, 0.05).tocsr(),
    "3-D 16^3": lambda: laplacian_3d(16, 0.05),
    "3-D 9^3 (few supernodes)": lambda: laplacian_3d(9, 0.5),
    "complex 2-D 40^2": lambda: hermitian(laplacian_2d(40).tocsr(), 1),
    "complex 3-D 13^3": lambda: hermitian(laplacian_3d(13, 0.0), 2),
    "494_bus": lambda: spd_from_file("494_bus"),
    "bcsstk02 (dense)": lambda: spd_from_file("bcsstk02"),
    "pts5ldd03": lambda: spd_from_file("pts5ldd03"),
    "dwt_992": lambda: spd_from_file("dwt_992"),
    "bcspwr10": lambda: spd_from_file("bcspwr10"),
}

# Runs in a child: every case of the .npz through cho_solve, cho_logdet and
# cho_selinv (or the failure's message), saved to another .npz.
CHILD = r"""
import sys, json, numpy as np, jax
jax.config.update("jax_enable_x64", True)
import korvane as kv
data = np.load(sys.argv[1])
out = {}
for k in json.loads(sys.argv[3]):
    Ai, Aj, Ax, b = data[k + "/i"], data[k + "/j"], data[k + "/x"], data[k + "/b"]
    n = b.shape[0]
    try:
        out[k + "/x"] = np.asarray(kv.cho_solve(Ai, Aj, Ax, b))
        out[k + "/ld"] = np.asarray(kv.cho_logdet(Ai, Aj, Ax, n=n))
        out[k + "/z"] = np.asarray(kv.cho_selinv(Ai, Aj, Ax, n=n))
    except Exception as e:
        out[k + "/error"] = np.array(str(e).splitlines()[0])
np.savez(sys.argv[2], **out)
"""


def env_for(mode, threads=4):
    """A child's environment: mode "0" CHOLMOD's factorization, "1" the
    tree's, "" korvane's choice."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KORVANE_TREE", "OPENBLAS_", "OMP_"))}
    env.update(KORVANE_NUM_THREADS=str(threads), PYTHONPATH=os.pathsep.join([str(ROOT), *sys.path]))
    if mode:
        env.update(KORVANE_TREE_FACTOR=mode)
    return env


def run_child(tmp_path, arrays, names, mode, threads=4):
    src, dst = tmp_path / "in.npz", tmp_path / f"out{mode}-{threads}.npz"
    np.savez(src, **arrays)
    subprocess.run([sys.executable, "-c", CHILD, str(src), str(dst), json.dumps(names)], env=env_for(mode, threads),
                   check=True, timeout=600)
    return dict(np.load(dst))


def arrays_of(name, A):
    U = sp.triu(A).tocoo()
    rng = np.random.default_rng(0)
    b = rng.normal(size=A.shape[0]) + (1j * rng.normal(size=A.shape[0]) if np.iscomplexobj(U.data) else 0)
    return {f"{name}/i": U.row.astype(np.int32), f"{name}/j": U.col.astype(np.int32), f"{name}/x": U.data,
            f"{name}/b": b}


@pytest.fixture(scope="module")
def both(tmp_path_factory):
    """Every case's answers from CHOLMOD's factorization and from the tree
    factorization on 4 threads and on 1 (matrices absent here skipped)."""
    arrays, names, mats = {}, [], {}
    for name, make in CASES.items():
        try:
            A = make()
        except pytest.skip.Exception:
            continue
        mats[name] = A
        names.append(name)
        arrays.update(arrays_of(name, A))
    tmp = tmp_path_factory.mktemp("tree")
    return mats, {mode: run_child(tmp, arrays, names, *mode) for mode in (("0", 4), ("1", 4), ("1", 1))}


@pytest.mark.parametrize("threads", [4, 1])
@pytest.mark.parametrize("name", list(CASES))
def test_tree_factor_matches_cholmod_entry_by_entry(both, name, threads):
    mats, out = both
    if name not in mats:
        pytest.skip(f"{name} not available")
    A = mats[name]
    ref, new = out[("0", 4)], out[("1", threads)]
    assert f"{name}/error" not in ref and f"{name}/error" not in new
    b = arrays_of(name, A)[f"{name}/b"]
    x0, x1 = ref[f"{name}/x"], new[f"{name}/x"]
    # Both solve A x = b ...
    assert np.linalg.norm(A @ x1 - b) <= 1e-10 * np.linalg.norm(b) * (1 + abs(A).max())
    # ... and agree with each other to rounding (the same factor, summed in
    # another order), as do the log-determinant and inv(A) on the pattern.
    cond = np.linalg.norm(x0) / np.linalg.norm(b) * abs(A).max()
    assert np.abs(x1 - x0).max() <= 1e-13 * cond * np.abs(x0).max()
    assert abs(new[f"{name}/ld"] - ref[f"{name}/ld"]) <= 1e-12 * A.shape[0] * (1 + abs(ref[f"{name}/ld"]))
    z0, z1 = ref[f"{name}/z"], new[f"{name}/z"]
    assert np.abs(z1 - z0).max() <= 1e-13 * cond * np.abs(z0).max()


NOT_PD = {
    # A negative shift: eigenvalues below it fail, deep in the tree.
    "2-D 50^2 shifted": lambda: laplacian_2d(50, -0.05).tocsr(),
    "3-D 14^3 shifted": lambda: laplacian_3d(14, -0.3),
    # Failures in several independent subtrees at once: the first in the
    # factor's order is the one reported.
    "3-D 14^3 negative entries": lambda: laplacian_3d(14, 0.1) - sp.diags(
        np.where(np.arange(14 ** 3) % 97 == 5, 20.0, 0.0)),
    "complex 3-D 12^3 shifted": lambda: hermitian(laplacian_3d(12, -1.0), 3),
}


@pytest.mark.parametrize("threads", ["4", "1"])
def test_not_positive_definite_reports_cholmods_column(tmp_path, threads):
    arrays, names = {}, list(NOT_PD)
    for name, make in NOT_PD.items():
        arrays.update(arrays_of(name, make()))
    ref = run_child(tmp_path, arrays, names, "0")
    new = run_child(tmp_path, arrays, names, "1", int(threads))
    # korvane's message; older JAX may relay it through the result buffer's
    # event ("FAILED_PRECONDITION: Buffer Definition Event: korvane: ...").
    def ours(error):
        text = str(error)
        return text[text.index("korvane:"):] if "korvane:" in text else text

    for name in names:
        message = ours(ref[f"{name}/error"])
        assert message.startswith("korvane: matrix is not positive definite (failure at column "), message
        assert ours(new[f"{name}/error"]) == message, name


CONCURRENT = r"""
import threading, numpy as np, jax, scipy.sparse as sp
jax.config.update("jax_enable_x64", True)
import korvane as kv
m = 14
T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m)); I = sp.identity(m)
A = (sp.kron(sp.kron(T, I), I) + sp.kron(sp.kron(I, T), I) + sp.kron(sp.kron(I, I), T)).tocsr()
U = sp.triu(A).tocoo()
Ai, Aj, n = U.row.astype(np.int32), U.col.astype(np.int32), A.shape[0]
diag = Ai == Aj
def values(k):  # another shift per thread: 8 distinct factorizations of one pattern
    return U.data + np.where(diag, 0.1 * (k + 1), 0.0)
b = np.cos(np.arange(n))
solve = jax.jit(lambda x, b: kv.cho_solve(Ai, Aj, x, b))
batch = jax.jit(jax.vmap(lambda x: kv.cho_solve(Ai, Aj, x, b)))
serial = [np.asarray(solve(values(k), b)) for k in range(8)]
kv.clear_cache()
got, errors = [None] * 8, []
barrier = threading.Barrier(4)
def run(t):
    try:
        barrier.wait()
        for k in (t, t + 4):
            got[k] = np.asarray(solve(values(k), b))
    except Exception as e:
        errors.append(e)
threads = [threading.Thread(target=run, args=(t,)) for t in range(4)]
for t in threads: t.start()
for t in threads: t.join()
assert not errors, errors
for k in range(8):
    assert np.abs(got[k] - serial[k]).max() <= 1e-12 * np.abs(serial[k]).max(), k
# a batch: its workers share the budget, each factorization on one thread
stacked = np.asarray(batch(np.stack([values(k) for k in range(8)])))
for k in range(8):
    assert np.abs(stacked[k] - serial[k]).max() <= 1e-12 * np.abs(serial[k]).max(), k
print("ok")
"""


@pytest.mark.parametrize("mode", ["1"])
def test_concurrent_tree_factorizations_from_a_barrier(mode):
    # Four threads factorize eight value sets of one pattern at once, each
    # tree factorization on its own pool (forced, and by the default rule,
    # which keeps CHOLMOD's for this small a matrix), then a batch of them.
    out = subprocess.run([sys.executable, "-c", CONCURRENT], env=env_for(mode), capture_output=True, text=True,
                         timeout=600)
    assert out.returncode == 0 and out.stdout.strip().endswith("ok"), out.stderr[-3000:]


@pytest.mark.parametrize("name", list(CASES))
def test_tree_factor_rounds_alike_on_any_number_of_threads(both, name):
    # Fixed blocking everywhere: one thread and four give the same bits.
    mats, out = both
    if name not in mats:
        pytest.skip(f"{name} not available")
    for key in ("x", "ld", "z"):
        np.testing.assert_array_equal(out[("1", 1)][f"{name}/{key}"], out[("1", 4)][f"{name}/{key}"])


BUDGET = r"""
import json, sys, numpy as np, jax, scipy.sparse as sp
jax.config.update("jax_enable_x64", True)
import korvane as kv
m = int(sys.argv[1])
T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m)); I = sp.identity(m)
A = (sp.kron(T, I) + sp.kron(I, T) + 0.1 * sp.identity(m * m)).tocsr()
U = sp.triu(A).tocoo()
Ai, Aj, Ax, n = U.row.astype(np.int32), U.col.astype(np.int32), U.data, A.shape[0]
def held():
    info = kv.cache_info()["cholmod"]
    return info["factorizations"], info["bytes"]
ld = float(kv.cho_logdet(Ai, Aj, Ax, n=n))
out = {"first": held()}
kv.clear_cache()
out["cleared"] = held()
if len(sys.argv) > 2:  # a budget the factor fits but not the factor and the plan
    kv.set_cache_memory_limit(int(sys.argv[2]))
    ld2 = float(kv.cho_logdet(Ai, Aj, Ax, n=n))
    out["budget"] = held()
    out["same"] = ld2 == ld
out["logdet"] = ld
print(json.dumps(out))
"""


def budget_child(mode, *args):
    out = subprocess.run([sys.executable, "-c", BUDGET, *map(str, args)], env=env_for(mode), capture_output=True,
                         text=True, timeout=600)
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_tree_plan_is_charged_to_the_memory_budget():
    # The tree factorization's plan (A's entries by supernode, the update
    # lists) counts with the factor it serves, for as long as the analysis is
    # cached: a budget that holds the factor but not the factor and its plan
    # keeps neither stored (the call still answers), as for a factor alone.
    m = 120
    factor_only = budget_child("0", m)
    with_plan = budget_child("1", m)
    entries = 3 * m * m - 2 * m
    assert factor_only["first"][0] == with_plan["first"][0] == 1
    assert with_plan["first"][1] - factor_only["first"][1] >= 12 * entries
    assert factor_only["cleared"] == with_plan["cleared"] == [0, 0]
    limit = factor_only["first"][1] + 4 * entries  # room for the factor, not for the plan too
    assert budget_child("0", m, limit)["budget"][0] == 1
    tight = budget_child("1", m, limit)
    assert tight["budget"][0] == 0 and tight["same"], tight


@pytest.mark.parametrize("threads", [1, 4])
def test_default_takes_the_tree_factorization_from_its_flops(tmp_path, threads):
    # 2-D 120^2 (about 2e7 flops) is above the bar on any number of CPUs,
    # one included: korvane's choice gives the tree factorization's bits.
    name = "2-D 120^2"
    arrays = arrays_of(name, laplacian_2d(120, 0.05).tocsr())
    chosen = run_child(tmp_path, arrays, [name], "", threads)
    tree = run_child(tmp_path, arrays, [name], "1", threads)
    cholmod = run_child(tmp_path, arrays, [name], "0", threads)
    np.testing.assert_array_equal(chosen[f"{name}/x"], tree[f"{name}/x"])
    np.testing.assert_array_equal(chosen[f"{name}/z"], tree[f"{name}/z"])
    assert not np.array_equal(cholmod[f"{name}/x"], tree[f"{name}/x"])  # the two are told apart
