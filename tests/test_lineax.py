"""korvane.lineax: the sparse operator and solvers inside lx.linear_solve, and
optimistix's Newton on a sparse Jacobian."""
import functools
import pathlib
import sys

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
from jax.test_util import check_grads

lx = pytest.importorskip("lineax")
import korvane  # noqa: E402
import korvane.lineax as klx  # noqa: E402
import korvane_cpp  # noqa: E402
from conftest import laplacian_2d, random_general, random_spd  # noqa: E402
from test_ldl import kkt  # noqa: E402

mumps = pytest.mark.skipif(not korvane_cpp.has_mumps, reason="built without MUMPS")


def _complex_spd(n, seed):
    rng = np.random.default_rng(seed)
    M = sp.random(n, n, 0.3, random_state=rng).toarray() * (1 + 0.5j)
    return M @ M.conj().T + n * np.eye(n)


def _complex_symmetric(n, seed):
    rng = np.random.default_rng(seed)
    M = random_general(n, seed=seed) + 1j * random_general(n, seed=seed + 1)
    return M + M.T + np.diag(rng.uniform(-3, 3, n))


CASES = {  # name: (solver, dense matrix, tags)
    "cholesky": (lambda: klx.Cholesky(), lambda: random_spd(12, seed=1), lx.positive_semidefinite_tag),
    "cholesky negative definite": (lambda: klx.Cholesky(), lambda: -random_spd(12, seed=2),
                                   lx.negative_semidefinite_tag),
    "cholesky complex": (lambda: klx.Cholesky(), lambda: _complex_spd(10, 3), lx.positive_semidefinite_tag),
    "lu umfpack": (lambda: klx.LU(), lambda: random_general(12, seed=4), ()),
    "lu klu complex": (lambda: klx.LU("klu"), lambda: random_general(10, seed=5) + 1j * np.eye(10), ()),
    "lu mumps": (lambda: klx.LU("mumps"), lambda: random_general(12, seed=6), ()),
    "ldl indefinite": (lambda: klx.LDL(), lambda: kkt(16, 4, delta=0.1, seed=3), lx.symmetric_tag),
    "ldl complex symmetric": (lambda: klx.LDL(), lambda: _complex_symmetric(10, 7), lx.symmetric_tag),
}


def _operator(D, Ax=None, tags=()):
    A = sp.coo_matrix(D)
    return klx.SparseOperator(A.row, A.col, A.data if Ax is None else Ax, D.shape, tags=tags)


@pytest.mark.parametrize("name", [pytest.param(k, marks=mumps if "mumps" in k or "ldl" in k else ())
                                  for k in CASES])
def test_solves_derivatives_and_batches_match_dense(name):
    make_solver, make_matrix, tags = CASES[name]
    solver, D = make_solver(), make_matrix()
    A = sp.coo_matrix(D)
    n = D.shape[0]
    rng = np.random.default_rng(0)
    b = jnp.asarray(rng.normal(size=n) + (1j * rng.normal(size=n) if np.iscomplexobj(D) else 0))
    op = _operator(D, tags=tags)
    tol = 1e-10 * np.linalg.cond(D)

    # One factorization in the state serves the solve, the transposed and the conjugated solve.
    korvane.clear_cache()
    before = korvane.factorization_count()
    state = solver.init(op, {})
    x = lx.linear_solve(op, b, solver, state=state).value
    xt = lx.linear_solve(op.T, b, solver, state=solver.transpose(state, {})[0]).value
    xc = lx.linear_solve(lx.conj(op), b, solver, state=solver.conj(state, {})[0]).value
    assert korvane.factorization_count() - before == 1
    np.testing.assert_allclose(x, np.linalg.solve(D, b), rtol=tol, atol=tol)
    np.testing.assert_allclose(xt, np.linalg.solve(D.T, b), rtol=tol, atol=tol)
    np.testing.assert_allclose(xc, np.linalg.solve(D.conj(), b), rtol=tol, atol=tol)

    # Derivatives in the values (kept symmetric where the solver needs it) and in b, under jit.
    sym = (lambda v: v) if not tags else _symmetrizer(A, hermitian=tags != lx.symmetric_tag)

    @jax.jit
    def f(Ax, b):
        return lx.linear_solve(klx.SparseOperator(A.row, A.col, sym(Ax), D.shape, tags=tags), b, solver).value

    # (check_grads compares with finite differences: a looser tolerance)
    check_grads(f, (jnp.asarray(A.data), b), order=1, modes=("fwd", "rev"), atol=1e-7, rtol=1e-7)

    # vmap over the values (the nested-lowering case) and over b.
    V = jnp.stack([jnp.asarray(A.data), 2 * jnp.asarray(A.data)])
    np.testing.assert_allclose(jax.jit(jax.vmap(f, (0, None)))(V, b)[1], np.linalg.solve(2 * D, b), rtol=tol,
                               atol=tol)
    B = jnp.stack([b, 3 * b])
    np.testing.assert_allclose(jax.vmap(f, (None, 0))(jnp.asarray(A.data), B)[1], 3 * np.asarray(x),
                               rtol=tol, atol=tol)


def _symmetrizer(A, hermitian):
    mirror = {(i, j): k for k, (i, j) in enumerate(zip(A.row, A.col))}
    m = np.array([mirror[(j, i)] for i, j in zip(A.row, A.col)])
    return lambda v: (v + (v[m].conj() if hermitian else v[m])) / 2


def test_operator_speaks_lineax():
    D = random_general(7, seed=8) + 1j * np.triu(random_general(7, seed=9), 2)
    op = _operator(D, tags=())
    dense = lx.MatrixLinearOperator(jnp.asarray(D))
    v = jnp.arange(7.0) + 1j
    np.testing.assert_allclose(op.mv(v), dense.mv(v))
    np.testing.assert_allclose(op.as_matrix(), D)
    np.testing.assert_allclose(op.T.as_matrix(), D.T)
    np.testing.assert_allclose(lx.conj(op).as_matrix(), D.conj())
    np.testing.assert_allclose(lx.diagonal(op), np.diag(D))
    for got, want in zip(lx.tridiagonal(op), (np.diag(D), np.diag(D, -1), np.diag(D, 1))):
        np.testing.assert_allclose(got, want)
    assert lx.linearise(op) is op and lx.materialise(op) is op
    spd = _operator(random_spd(5), tags=lx.positive_semidefinite_tag)
    assert lx.is_positive_semidefinite(spd) and lx.is_symmetric(spd) and not lx.is_symmetric(op)
    assert lx.is_negative_semidefinite(spd.T) is False and lx.is_positive_semidefinite(spd.T)
    rect = klx.SparseOperator([0, 2], [1, 0], [2.0, 3.0], (3, 2))
    np.testing.assert_allclose(rect.mv(jnp.array([1.0, 5.0])), [10.0, 0.0, 3.0])
    assert rect.T.in_size() == 3 and rect.T.out_size() == 2


TRIANGLE_CASES = {  # name: (solvers, dense matrix, tags)
    "symmetric indefinite": ((lambda: klx.LDL(), lambda: klx.LU()), lambda: kkt(16, 4, delta=0.1, seed=3),
                             lx.symmetric_tag),
    "complex symmetric": ((lambda: klx.LDL(), lambda: klx.LU("klu")), lambda: _complex_symmetric(10, 7),
                          lx.symmetric_tag),
    "positive definite": ((lambda: klx.Cholesky(), lambda: klx.LU()), lambda: random_spd(12, seed=1),
                          lx.positive_semidefinite_tag),
    "complex hermitian": ((lambda: klx.Cholesky(), lambda: klx.LU()), lambda: _complex_spd(10, 3),
                          lx.positive_semidefinite_tag),
    "negative definite": ((lambda: klx.Cholesky(),), lambda: -random_spd(12, seed=2), lx.negative_semidefinite_tag),
}


@pytest.mark.parametrize("triangle", ["upper", "lower", "whole"])
@pytest.mark.parametrize("name", [pytest.param(k, marks=mumps if "symmetric" in k else ()) for k in TRIANGLE_CASES])
def test_triangle_operator_multiplies_by_the_matrix_it_solves(name, triangle):
    # One triangle tagged symmetric stands for the whole matrix: mv, as_matrix,
    # the transpose and the solvers read the same one, with traced indices too.
    solvers, make, tags = TRIANGLE_CASES[name]
    D = make()
    T = {"upper": np.triu(D), "lower": np.tril(D), "whole": D}[triangle]
    op = _operator(T, tags=tags)
    rng = np.random.default_rng(0)
    v = jnp.asarray(rng.normal(size=len(D)) + (1j * rng.normal(size=len(D)) if np.iscomplexobj(D) else 0))
    tol = 1e-12 * np.abs(D).sum(axis=1).max()
    for got, want in [(op.mv(v), D @ v), (jax.jit(lambda o, x: o.mv(x))(op, v), D @ v), (op.as_matrix(), D),
                      (op.T.mv(v), D.T @ v), (lx.conj(op).mv(v), D.conj() @ v),
                      (lx.tridiagonal(op)[1], np.diag(D, -1))]:
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=tol)
    b = jnp.asarray(D @ np.asarray(v))
    for make_solver in solvers:
        x = lx.linear_solve(op, b, make_solver()).value
        np.testing.assert_allclose(op.mv(x), b, rtol=1e-9, atol=1e-9 * np.abs(b).max())
        np.testing.assert_allclose(x, v, rtol=1e-8 * np.linalg.cond(D), atol=1e-8 * np.linalg.cond(D))


def _bratu(N, lam=6.0):
    h = 1.0 / (N + 1)

    def F(u, lam):
        p = jnp.pad(u, 1)
        return 4 * u - p[:-2, 1:-1] - p[2:, 1:-1] - p[1:-1, :-2] - p[1:-1, 2:] - h * h * lam * jnp.exp(u)

    A = laplacian_2d(N)  # the stencil's pattern, numbered like u.ravel()
    return F, (A.row, A.col)


@pytest.mark.parametrize("solver_name", ["LU", "Cholesky"])
def test_optimistix_newton_on_a_sparse_jacobian_matches_dense(solver_name):
    optx = pytest.importorskip("optimistix")
    F, pattern = _bratu(9)
    # The Bratu Jacobian is symmetric positive definite on the stable branch.
    solver = klx.LU(pattern=pattern) if solver_name == "LU" else klx.Cholesky(pattern=pattern)
    tags = frozenset() if solver_name == "LU" else frozenset([lx.positive_semidefinite_tag])

    def run(linear_solver, lam):
        newton = optx.Newton(rtol=1e-11, atol=1e-11, linear_solver=linear_solver)
        return optx.root_find(F, newton, jnp.zeros((9, 9)), lam, tags=tags).value

    u = jax.jit(run, static_argnums=0)(solver, 6.0)
    np.testing.assert_allclose(u, run(lx.LU(), 6.0), atol=1e-10)
    assert float(jnp.abs(F(u, 6.0)).max()) < 1e-12
    # The root's derivative in lam (optimistix's implicit adjoint solves with the transpose).
    du = jax.jacfwd(lambda lam: run(solver, lam))(6.0)
    np.testing.assert_allclose(du, jax.jacfwd(lambda lam: run(lx.LU(), lam))(6.0), rtol=1e-8, atol=1e-10)


def test_pattern_reads_operators_and_refuses_entries_outside_it():
    F, (Ai, Aj) = _bratu(6)
    u = jnp.linspace(0, 1, 36).reshape(6, 6)
    jac = lx.JacobianLinearOperator(lambda u, _: F(u, 6.0), u)
    op = klx.SparseOperator.from_operator(jac, Ai, Aj)
    np.testing.assert_allclose(op.as_matrix(), jac.as_matrix(), atol=1e-15)
    # Pattern missing the diagonal: refused at run time, under jit too.
    off = Ai != Aj
    with pytest.raises(Exception, match="outside the given pattern"):
        jax.block_until_ready(jax.jit(lambda u: klx.SparseOperator.from_operator(
            lx.JacobianLinearOperator(lambda u, _: F(u, 6.0), u), Ai[off], Aj[off]).Ax)(u))


@pytest.mark.parametrize("case, error, match", [
    (lambda: lx.linear_solve(_operator(random_spd(4)), jnp.ones(4), klx.Cholesky()), ValueError,
     "positive_semidefinite_tag"),
    (lambda: lx.linear_solve(_operator(random_general(4)), jnp.ones(4), klx.LDL()), ValueError, "symmetric_tag"),
    (lambda: lx.linear_solve(lx.MatrixLinearOperator(jnp.eye(3)), jnp.ones(3), klx.LU()), ValueError,
     r"pattern=\(Ai, Aj\)"),
    (lambda: klx.LU(solver="superlu"), ValueError, "solver must be one of"),
    (lambda: klx.SparseOperator([0, 5], [0, 1], [1.0, 2.0], (3, 3)), ValueError, "out of range|shape is"),
    (lambda: klx.LU(pattern=(jnp.zeros(2, jnp.float32), jnp.zeros(2, jnp.int32))), TypeError, "integers"),
    # the factorization's failure is lineax's RESULTS.singular, raised by lineax (throw=True)
    (lambda: lx.linear_solve(_operator(np.diag([1.0, -1.0]), tags=lx.positive_semidefinite_tag), jnp.ones(2),
                             klx.Cholesky()).value, Exception, "positive definiteness"),
])
def test_errors(case, error, match):
    with pytest.raises(error, match=match):
        jax.block_until_ready(case())


# optimistix's implicit adjoint: jax.grad through optx.root_find solves with
# the adjoint's own linear solver, dense unless it is given korvane's.

def _arrays_of_at_least(jaxpr, size):
    """Shapes of the variables with at least `size` elements in a jaxpr and
    every jaxpr inside it (pjit, while, cond, scan, custom rules)."""
    found = []

    def walk(j):
        for eqn in j.eqns:
            for v in list(eqn.invars) + list(eqn.outvars):
                shape = getattr(getattr(v, "aval", None), "shape", ())
                if np.prod(shape, dtype=np.int64) >= size:
                    found.append(tuple(shape))
            for p in eqn.params.values():
                for q in p if isinstance(p, (tuple, list)) else (p,):
                    if hasattr(q, "eqns"):
                        walk(q)
                    elif hasattr(getattr(q, "jaxpr", None), "eqns"):
                        walk(q.jaxpr)

    walk(jaxpr.jaxpr)
    return found


@pytest.mark.parametrize("solver_name", ["LU", "Cholesky"])
def test_grad_through_optimistix_root_find_stays_sparse(solver_name):
    optx = pytest.importorskip("optimistix")
    m = 30  # 900 unknowns: a dense Jacobian has 810,000 entries, unlike anything sparse here
    F, pattern = _bratu(m)
    solver = klx.LU(pattern=pattern) if solver_name == "LU" else klx.Cholesky(pattern=pattern)
    tags = frozenset() if solver_name == "LU" else frozenset([lx.positive_semidefinite_tag])

    def grad(adjoint):
        newton = optx.Newton(rtol=1e-10, atol=1e-10, linear_solver=solver)
        return jax.grad(lambda lam: optx.root_find(F, newton, jnp.zeros((m, m)), lam, tags=tags,
                                                   adjoint=adjoint).value.sum())

    sparse = grad(optx.ImplicitAdjoint(linear_solver=solver))
    assert _arrays_of_at_least(jax.make_jaxpr(jax.jit(sparse))(6.0), m ** 4) == []
    # optimistix's default adjoint forms the n x n Jacobian: what the check would catch.
    assert (m * m, m * m) in _arrays_of_at_least(jax.make_jaxpr(jax.jit(grad(optx.ImplicitAdjoint())))(6.0), m ** 4)


def test_the_newton_example_differentiates_sparsely():
    pytest.importorskip("optimistix")
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
    import lineax_newton

    m = 30
    root = functools.partial(lineax_newton.root, m, klx.LU(pattern=lineax_newton.stencil_pattern(m)))
    assert _arrays_of_at_least(jax.make_jaxpr(jax.jit(jax.grad(lambda lam: root(lam).sum())))(6.0), m ** 4) == []
    du = jax.jit(jax.grad(lambda lam: root(lam).sum()))(6.0)
    fd = (root(6.0 + 1e-5).sum() - root(6.0 - 1e-5).sum()) / 2e-5
    np.testing.assert_allclose(du, fd, rtol=1e-6)
