"""Run in its own process, with JAX's 64-bit mode off (its default): every
public function takes float32 and complex64 input as it is, returns that
type, and matches the float64 result of dense NumPy to single precision."""
import jax
import jax.numpy as jnp
import numpy as np
import scipy.sparse as sp
from jax.test_util import check_grads

import korvane as kv

assert not jax.config.jax_enable_x64


def close(got, want, dtype, tol=1e-5):
    got = np.asarray(got)
    assert got.dtype == dtype, (got.dtype, dtype)
    want = np.asarray(want)
    scale = max(np.abs(want).max(), 1.0)
    assert np.abs(got - want).max() <= tol * scale, (np.abs(got - want).max(), scale)


def laplacian(m, shift):
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m))
    return (sp.kron(T, sp.identity(m)) + sp.kron(sp.identity(m), T) + shift * sp.identity(m * m)).tocoo()


rng = np.random.default_rng(0)
S = laplacian(6, 0.5)
n = S.shape[0]
G = (S + sp.random(n, n, density=0.05, random_state=1)).tocoo()
for dtype in (np.float32, np.complex64):
    kind_c = np.dtype(dtype).kind == "c"
    # symmetric (real) or Hermitian (complex) positive definite, upper triangle
    H = sp.coo_matrix(S.astype(np.complex128) + 0.2j * (sp.triu(S, 1) - sp.tril(S, -1)) if kind_c else S)
    U = sp.triu(H).tocoo()
    Ui, Uj, Ux = U.row.astype(np.int32), U.col.astype(np.int32), U.data.astype(dtype)
    D = H.toarray() if kind_c else H.toarray().real
    Gi, Gj = G.row.astype(np.int32), G.col.astype(np.int32)
    Gx = (G.data * (1 + 0.3j) if kind_c else G.data).astype(dtype)
    GD = sp.coo_matrix((Gx.astype(np.complex128 if kind_c else np.float64), (Gi, Gj)), shape=(n, n)).toarray()
    b = (rng.normal(size=(n, 2)) + (1j * rng.normal(size=(n, 2)) if kind_c else 0)).astype(dtype)
    b64 = b.astype(np.complex128 if kind_c else np.float64)
    D64 = D.astype(np.complex128 if kind_c else np.float64)
    rdt = np.dtype(np.float32)

    close(kv.cho_solve(Ui, Uj, Ux, b), np.linalg.solve(D64, b64), dtype)
    close(jax.jit(lambda v, bb: kv.cho_solve(Ui, Uj, v, bb))(Ux, b), np.linalg.solve(D64, b64), dtype)
    close(kv.cho_logdet(Ui, Uj, Ux, n=n), np.linalg.slogdet(D64)[1], rdt)
    close(kv.cho_selinv(Ui, Uj, Ux, n=n), np.linalg.inv(D64)[Ui, Uj], dtype)
    C = (0.1 * rng.normal(size=(n, 2))).astype(dtype)
    x, ld = kv.cho_updown_solve(Ui, Uj, Ux, C, b)
    M = D64 + C.astype(D64.dtype) @ C.astype(D64.dtype).conj().T
    close(x, np.linalg.solve(M, b64), dtype)
    close(ld, np.linalg.slogdet(M)[1], rdt)
    f = kv.cho_factor(Ui, Uj, Ux, n=n)
    close(f.solve(b), np.linalg.solve(D64, b64), dtype)
    close(f.logdet(), np.linalg.slogdet(D64)[1], rdt)
    for solver in ("klu", "umfpack"):
        close(kv.lu_solve(Gi, Gj, Gx, b, solver=solver), np.linalg.solve(GD, b64), dtype)
        close(kv.lu_solve(Gi, Gj, Gx, b, trans=2, solver=solver), np.linalg.solve(GD.conj().T, b64), dtype)
        close(kv.lu_logdet(Gi, Gj, Gx, n=n, solver=solver), np.linalg.slogdet(GD)[1], rdt)
        sign, logabs = kv.lu_slogdet(Gi, Gj, Gx, n=n, solver=solver)
        close(sign, np.linalg.slogdet(GD)[0], dtype)
        close(logabs, np.linalg.slogdet(GD)[1], rdt)
        f = kv.lu_factor(Gi, Gj, Gx, n=n, solver=solver)
        close(f.solve(b, trans=1), np.linalg.solve(GD.T, b64), dtype)
        close(f.logdet(), np.linalg.slogdet(GD)[1], rdt)
        # d ln|det A| / dA = inv(A)^T at the entries (as jax.grad gives it for complex values too)
        g = jax.grad(lambda v: kv.lu_slogdet(Gi, Gj, v, n=n, solver=solver)[1])(Gx)
        close(g, np.linalg.inv(GD).T[Gi, Gj], dtype, tol=1e-4)
        # its derivative: -(inv(A) dA inv(A))^T at the entries
        t = np.ones_like(Gx)
        dA = sp.coo_matrix((t.astype(GD.dtype), (Gi, Gj)), shape=(n, n)).toarray()
        Z = np.linalg.inv(GD)
        h = jax.jvp(lambda v: jax.grad(lambda w: kv.lu_slogdet(Gi, Gj, w, n=n, solver=solver)[1])(v), (Gx,), (t,))[1]
        close(h, -(Z @ dA @ Z).T[Gi, Gj], dtype, tol=1e-4)
    close(kv.spsolve(sp.csr_matrix(GD.astype(dtype)), b), np.linalg.solve(GD, b64), dtype)
    # vmap and grad in single precision
    xs = jax.vmap(lambda v: kv.lu_solve(Gi, Gj, v, b))(jnp.stack([Gx, Gx * 2]))
    close(xs[1], np.linalg.solve(2 * GD, b64), dtype)
    g = jax.grad(lambda v: kv.cho_logdet(Ui, Uj, v, n=n))(Ux)
    assert g.dtype == dtype, g.dtype
    # the selected inverse's derivative (real or Hermitian)
    t = np.where(Ui == Uj, 1.0, 0.5).astype(dtype)
    dH = sp.coo_matrix((t.astype(D64.dtype), (Ui, Uj)), shape=(n, n)).toarray()
    dH = dH + np.triu(dH, 1).conj().T
    Z = np.linalg.inv(D64)
    close(jax.jvp(lambda v: kv.cho_selinv(Ui, Uj, v, n=n), (Ux,), (t,))[1], -(Z @ dH @ Z)[Ui, Uj], dtype)
    check_grads(lambda v, bb: kv.lu_solve(Gi, Gj, v, bb), (Gx, b), order=1, modes=("fwd", "rev"),
                atol=5e-2, rtol=5e-2)
print("all single-precision checks passed")
