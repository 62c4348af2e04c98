"""Malformed operands and attributes for every handler target (run by
test_stress.py in a subprocess). Every probe must end in a result or a clean
error; a crash or a sanitizer report ends the process and fails the test."""
import os
import sys

import jax
import numpy as np

jax.config.update("jax_enable_x64", True)
import korvane  # noqa: E402,F401  (registers the targets)
import korvane_cpp  # noqa: E402

TARGETS = [name[: -len("_capsule")] for name in vars(korvane_cpp) if name.endswith("_capsule")]
# Each target's kind and value type: probes use its own type, so that they
# reach the handler instead of stopping at the operand decoding.
KIND = {row[0]: row[2] for row in korvane_cpp._targets}
DTYPE = {row[0]: np.dtype(row[3]) for row in korvane_cpp._targets}
rng = np.random.default_rng(int(os.environ.get("KORVANE_FUZZ_SEED", "7")))


def pick(options):
    return options[rng.integers(len(options))]


def index_array(n):
    size = int(pick([0, 1, 3, 5, 8]))
    values = pick([np.arange(size) % max(n, 1), rng.integers(-3, 10, size),
                   np.full(size, 2 ** 31 - 1), np.zeros(size)])
    return np.asarray(values, np.int64).astype(np.int32)


def values(shape, dtype=np.float64):
    v = rng.normal(size=shape)
    if np.dtype(dtype).kind == "c":
        v = v + 1j * rng.normal(size=shape)
    if rng.random() < 0.2 and v.size:
        v.flat[0] = pick([np.nan, np.inf, -np.inf, 0.0, -1e308])
    with np.errstate(over="ignore"):  # -1e308 becomes -inf in single precision
        return v.astype(dtype)


def shape_like(nnz, n):
    return tuple(int(pick([0, 1, 2, nnz, n, n + 1])) for _ in range(int(pick([0, 1, 2, 3]))))


def result(shape, dtype=np.float64):
    return jax.ShapeDtypeStruct(shape, dtype)


def attr(kind):
    if kind == "span":
        return np.asarray(rng.integers(-2, 12, int(pick([0, 1, 2, 4]))), np.int64)
    return np.int64(pick([-(2 ** 40), -1, 0, 1, 2, 3, 5, 8, 9, 12, 2 ** 31, 2 ** 40]))


def spqr_probe(target, dt, real, Ai, Aj, Ax, b, n):
    """The sparse QR targets: their operands depend on the source attribute,
    their results end with a status."""
    source = int(pick([0, 0, 0, 1, 2]))
    token = np.asarray(pick([rng.integers(-2, 6, (2,)), rng.integers(0, 6, (2, 2)), rng.integers(0, 3, (3,))]),
                       np.int64)
    operands = [Ai, Aj, Ax] if source == 0 else [token]
    if pick([True, False, False, False, False]):
        operands = operands[: int(pick([0, 1, 2]))]
    # Mostly valid attributes, so that probes reach the shape checks and the engine.
    attrs = dict(m=np.int64(pick([0, 1, n, n, 3, 5, attr("int")])), n=np.int64(pick([0, 1, n, n, 3, 5, -1])),
                 tol=np.float64(pick([-1.0, -1.0, 0.0, 1e-3, np.nan])), layout=np.int64(pick([0, 0, 1, 2, 3])),
                 source=np.int64(source), throw=np.int64(pick([0, 1, 1, 2])))
    status = result(pick([(), (2,), (0,)]), np.int32)
    if KIND[target] == "solve":
        out = result(pick([b.shape, (n,), (2, n), (), shape_like(Ax.shape[0], n)]), dt)
        return jax.ffi.ffi_call(target, (out, status))(*operands, b, op=np.int64(pick([0, 1, 2, 3, -1])), **attrs)
    if KIND[target] == "factor":
        return jax.ffi.ffi_call(target, (result(pick([(2,), (1,), (2, 2)]), np.int64), status))(*operands, **attrs)
    outs = (result(pick([(), (2,)]), np.int64), result(pick([(n,), (0,), (2, n), ()]), real),
            result(pick([(), (2,)]), real), status)
    return jax.ffi.ffi_call(target, outs)(*operands, **attrs)


def probe(target):
    dt = DTYPE[target]
    real = np.finfo(dt).dtype
    n = int(pick([0, 1, 3, 5]))
    Ai, Aj = index_array(n), index_array(n)
    nnz = Ai.shape[0]
    Ax = values(pick([(nnz,), (Aj.shape[0],), (2, nnz), (0, nnz), (nnz + 1,)]), dt)
    b = values(pick([(n,), (n, 2), (2, n), (2, n, 1), shape_like(nnz, n)]), dt)
    if target.startswith("spqr_"):
        return spqr_probe(target, dt, real, Ai, Aj, Ax, b, n)
    op = "mode" if not target.startswith(("lu_", "umf_", "ldl_", "mlu_")) else "trans"
    out = result(pick([b.shape, (n,), (1,), (), (2,), shape_like(nnz, n)]), dt)
    if "solve_factor" in target:
        token = np.asarray(pick([rng.integers(-2, 6, (2,)), rng.integers(0, 6, (2, 2)), rng.integers(0, 3, (3,))]),
                           np.int64)
        return jax.ffi.ffi_call(target, out)(token, b, **{op: attr("int")})
    if "logdet_factor" in target:
        token = np.asarray(pick([rng.integers(-2, 6, (2,)), rng.integers(0, 6, (2, 2)), rng.integers(0, 3, (1,))]),
                           np.int64)
        return jax.ffi.ffi_call(target, result(pick([(), (1,), (2,), (0,)]), real))(token)
    if KIND[target] == "slogdet_factor":
        token = np.asarray(pick([rng.integers(-2, 6, (2,)), rng.integers(0, 3, (1,))]), np.int64)
        return jax.ffi.ffi_call(target, (result(pick([(), (2,)]), dt), result(pick([(), (0,)]), real)))(token)
    if KIND[target] == "slogdet":
        return jax.ffi.ffi_call(target, (result(pick([(), (2,)]), dt), result(pick([(), (0,)]), real)))(
            Ai, Aj, Ax, n=attr("int"))
    if KIND[target] == "factor":
        return jax.ffi.ffi_call(target, result(pick([(2,), (1,), (3,)]), np.int64))(Ai, Aj, Ax, n=attr("int"))
    if "factor_solve" in target:
        k = int(pick([0, 1, 2]))
        rhs = [values(pick([(n,), (n, 2), (2, n), (3,)]), dt) for _ in range(k)]
        outs = [result(pick([r.shape, (1,)]), dt) for r in rhs] + [result(pick([(), (2,)]), real)] * int(pick([0, 1]))
        return jax.ffi.ffi_call(target, outs)(Ai, Aj, Ax, *rhs, mode_chain=attr("span"), chain_lens=attr("span"),
                                              want_logdet=attr("int"), n=attr("int"))
    if KIND[target].startswith("selinv_jvp"):
        dAx = values(pick([Ax.shape, (nnz,), (nnz + 1,)]), dt)
        outs = (result(pick([Ax.shape, (nnz,), (1,)]), dt), result(pick([Ax.shape, (nnz,), (0,)]), dt))
        return jax.ffi.ffi_call(target, outs)(Ai, Aj, Ax, dAx, n=attr("int"), fold=attr("int"))
    if "updown" in target:
        C = values(pick([(n, 2), (n, 0), (n + 1, 1), (2,)]), dt)
        return jax.ffi.ffi_call(target, (out, result(pick([(), (2,)]), real)))(Ai, Aj, Ax, C, b, mode=attr("int"),
                                                                           downdate=attr("int"))
    if "solve" in target:
        return jax.ffi.ffi_call(target, out)(Ai, Aj, Ax, b, **{op: attr("int")})
    # log-determinants are real, selected inverses and gradients have the values' type
    kind_type = dt if KIND[target].startswith(("selinv", "logdet_grad")) else real
    return jax.ffi.ffi_call(target, result(pick([(), (nnz,), Ax.shape, (2,), (0,), shape_like(nnz, n)]), kind_type))(
        Ai, Aj, Ax, n=attr("int"))


def main():
    probes = int(os.environ.get("KORVANE_FUZZ_PROBES", "600"))
    for k in range(probes):
        target = TARGETS[k % len(TARGETS)]
        try:
            jax.block_until_ready(probe(target))
        except Exception:  # clean errors are the expected outcome for most probes
            pass
        if k % 50 == 0:
            korvane_cpp.clear_cache()
    print(f"probes {probes}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
