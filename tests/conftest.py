import os
import pathlib
import re

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp

jax.config.update("jax_enable_x64", True)

import korvane  # noqa: E402,F401  (registers the targets)
from korvane import _ffi  # noqa: E402

MATRICES = pathlib.Path(__file__).resolve().parents[2] / "shared" / "matrices"
MATRICES = pathlib.Path(os.environ.get("KORVANE_MATRICES", MATRICES))


ENGINES = ["cholmod", "klu", "umfpack"]
PREFIX = {"cholmod": "korvane: ", "klu": "korvane(klu): ", "umfpack": "korvane(umfpack): "}
# Each engine's factorization failure, also for a matrix with an empty row or column.
FAILURE = {"cholmod": "korvane: matrix is not positive definite",
           "klu": "korvane(klu): klu_factor failed (status 1; matrix may be singular)",
           "umfpack": "korvane(umfpack): umfpack_di_numeric failed (status 1; matrix may be singular)"}
STALE = ("stale factor token -- more than set_token_cache_size() newer tokens were created since this one "
         "(or clear_cache ran); refactor, or raise the token cache size")


def load_matrix(name):
    """A real matrix from the SuiteSparse collection, or skip when absent."""
    path = MATRICES / f"{name}.mtx"
    if not path.exists():
        pytest.skip(f"{path} not available")
    import scipy.io
    return sp.coo_matrix(scipy.io.mmread(str(path)))


def coo(A, upper=False):
    """(Ai, Aj, Ax) of a dense or sparse matrix; optionally its upper triangle."""
    A = sp.coo_matrix(A)
    if upper:
        A = sp.triu(A).tocoo()
    return A.row.astype(np.int32), A.col.astype(np.int32), A.data.astype(np.float64)


def _own_attrs(engine, kind, like, n):
    """A layout target's own attributes (its table row names them) for an
    n x n matrix: its order (spqr: its shape m = n), op 0 (A itself), the
    engine's default tolerance."""
    value = {"n": n, "m": n, "tol": -1.0}
    return {a: value.get(a, 0) for a in _ffi.layout_target(engine, kind, like)[3][3:]}


def table_factor(engine, Ai, Aj, Ax, n):
    """A factor token of any engine, square or rectangular, by its factor target."""
    return _ffi.layout_call(engine, "factor", Ax, _ffi.COO, _ffi.ONE, True, (Ai, Aj, Ax), (_ffi._TOKEN,),
                            **_own_attrs(engine, "factor", Ax, n))[0]


def table_solve(engine, Ai, Aj, Ax, b, token=None):
    """x = A \\ b (op 0) of any engine by its solve target, from COO or a token."""
    operands, source = ((token, b), _ffi.TOKEN) if token is not None else ((Ai, Aj, Ax, b), _ffi.COO)
    return _ffi.layout_call(engine, "solve", b, source, _ffi.ONE, True, operands, (jax.ShapeDtypeStruct(b.shape, b.dtype),),
                            **_own_attrs(engine, "solve", b, b.shape[0]))[0]


def laplacian_2d(m, shift=0.0):
    """Five-point Laplacian on an m x m grid (SPD), as a scipy COO matrix."""
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m))
    eye = sp.identity(m)
    return (sp.kron(T, eye) + sp.kron(eye, T) + shift * sp.identity(m * m)).tocoo()


def convection_diffusion_2d(m, wind=20.0):
    """Unsymmetric upwind convection-diffusion on an m x m grid (an M-matrix:
    the upwind term sits on the diagonal as well as below it)."""
    h = 1.0 / (m + 1)
    T = sp.diags([-1.0 - wind * h, 2.0 + wind * h, -1.0], [-1, 0, 1], shape=(m, m))
    eye = sp.identity(m)
    return (sp.kron(T, eye) + sp.kron(eye, T)).tocoo()


def matrix_for(engine, n=6, seed=0):
    """A random SPD matrix for CHOLMOD, a general one for the LU engines, with its COO arrays."""
    A = random_spd(n, seed=seed) if engine == "cholmod" else random_general(n, seed=seed)
    return A, coo(A)


def random_spd(n, density=0.3, seed=0):
    rng = np.random.default_rng(seed)
    M = sp.random(n, n, density=density, random_state=rng).toarray()
    return M @ M.T + n * np.eye(n)


def random_general(n, density=0.3, seed=0):
    rng = np.random.default_rng(seed)
    M = sp.random(n, n, density=density, random_state=rng).toarray()
    return M + np.diag(rng.uniform(1.0, 2.0, n) * np.where(rng.random(n) < 0.5, -1, 1) * n * density)


def raises_ffi(fn, code, message):
    """Runs fn; asserts it fails with the XLA error code and exact message."""
    with pytest.raises(Exception) as info:
        jax.block_until_ready(fn())
    text = str(info.value)
    assert f"{code}: {message}" in text, text
    return text


def lowered_calls(text):
    """(engine, operation, attributes) of every korvane custom call in lowered
    text, from the module's table (a fixed-table target has its own kind)."""
    import korvane_cpp
    rows = {row[0]: row for row in korvane_cpp._targets}
    calls = []
    for name, config in re.findall(r"custom_call @(\w+)\(.*?mhlo\.backend_config = \{([^}]*)\}", text):
        if name in rows:
            attrs = {k: int(v) for k, v in re.findall(r"(\w+) = (-?\d+) : i64", config)}
            calls.append((rows[name][1], rows[name][2], attrs))
    return calls


def calls_with(text, kind, engine=None, **attrs):
    """Whether lowered text calls operation kind (of engine) with these attributes."""
    return any(k == kind and engine in (None, e) and all(a.get(key) == v for key, v in attrs.items())
               for e, k, a in lowered_calls(text))


def hermitian_part(Ai, Aj):
    """v -> the values of the nearest symmetric (Hermitian) matrix to the one
    (Ai, Aj, v) gives: each entry averaged with its mirror's conjugate where
    the mirror is given, the diagonal made real. check_grads perturbs every
    value on its own, which Cholesky would refuse as an unsymmetric matrix."""
    Ai, Aj = np.asarray(Ai), np.asarray(Aj)
    at = {(int(i), int(j)): k for k, (i, j) in enumerate(zip(Ai, Aj))}
    mirror = np.array([at.get((int(j), int(i)), k) for k, (i, j) in enumerate(zip(Ai, Aj))])
    paired = (mirror != np.arange(len(Ai))) | (Ai == Aj)
    return lambda v: jnp.where(paired, (v + v[..., mirror].conj()) / 2, v)


def scaled_residual(A, x, b):
    A = sp.csr_matrix(A)
    r = A @ x - b
    return np.linalg.norm(r) / (sp.linalg.norm(A, np.inf) * np.linalg.norm(x, np.inf) * np.sqrt(len(b)) + 1e-300)


@pytest.fixture
def fresh_settings():
    """Restores the default cache settings after a test that changes them."""
    yield
    import korvane_cpp as k
    k.set_lu_cache_size(32)
    k.set_umf_cache_size(32)
    k.set_num_cache_size(8)
    k.set_token_cache_size(64)
    k.set_mumps_cache_size(4)
    k.set_supernodal(1)
    k.set_cache_memory_limit(-1)


@pytest.fixture(params=["simplicial", "supernodal"])
def factor_kind(request, fresh_settings):
    """Runs a test on CHOLMOD's simplicial and on its supernodal factor: the
    selected inversion and its derivative work on each one's own form."""
    import korvane_cpp as k
    k.set_supernodal(0 if request.param == "simplicial" else 2)
    k.clear_cache()
    yield request.param
    k.clear_cache()


ffi = _ffi
