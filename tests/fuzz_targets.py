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
# What a call of each target that reads its layout is built from (None for the fixed table).
FORM = {row[0]: form for row, form in zip(korvane_cpp._targets, korvane_cpp._target_calls)}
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


def token_operand():
    return np.asarray(pick([rng.integers(-2, 6, (2,)), rng.integers(0, 6, (2, 2)), rng.integers(0, 6, (3, 2)),
                            rng.integers(0, 3, (3,)), rng.integers(0, 3, (1,))]), np.int64)


def probe_layout(target):
    """A call built from the table's description, with random source, layout
    and throw, operand shapes and result shapes (the status's as well)."""
    dt = DTYPE[target]
    real = np.finfo(dt).dtype
    operands, results, attributes = FORM[target]
    n = int(pick([0, 1, 3, 5]))
    Ai, Aj = index_array(n), index_array(n)
    nnz = Ai.shape[0]
    source = int(pick([0, 0, 1, 1, 2, -1]))
    lead = int(pick([0, 1, 2, 3]))
    args = []
    for name in operands:
        if name == "matrix":
            if source == 1 or (source not in (0, 1) and rng.random() < 0.5):
                args.append(token_operand())
            else:
                args += [Ai, Aj, values(pick([(nnz,), (Aj.shape[0],), (lead, nnz), (0, nnz), (nnz + 1,)]), dt)]
        elif name.endswith("*"):
            args += [values(pick([(n,), (n, 2), (lead, n), (lead, n, 1), (3,)]), dt) for _ in range(int(pick([0, 1, 2])))]
        else:
            args.append(values(pick([(n,), (n, 2), (lead, n), (lead, n, 1), (nnz,), (lead, nnz), (n, 1),
                                     shape_like(nnz, n)]), dt))
    outs = []
    for name in results:
        if name == "status":
            outs.append(result(pick([(), (lead,), (1,), (2,)]), np.int32))
        elif name in ("token",):
            outs.append(result(pick([(2,), (lead, 2), (1,), (3,)]), np.int64))
        elif name == "rank":
            outs.append(result(pick([(), (lead,), (2,)]), np.int64))
        elif name == "counts":
            outs.append(result(pick([(3,), (lead, 3), (2,)]), np.int64))
        elif name == "trusted":
            outs.append(result(pick([(), (lead,), (2,)]), np.int32))
        elif name.endswith("*"):
            outs += [result(pick([(n,), (n, 2), (lead, n), (1,)]), dt) for _ in range(int(pick([0, 1, 2])))]
        else:
            kind_type = real if name in ("logdet", "logabs", "norm", "logdet?", "r_diagonal", "tol_used") else dt
            outs.append(result(pick([(), (lead,), (nnz,), (lead, nnz), (n,), (lead, n), (2,), (0,)]), kind_type))
    attrs = {}
    for name in attributes:
        if name == "source":
            attrs[name] = np.int64(source)
        elif name == "layout":
            attrs[name] = np.int64(pick([0, 1, 2, 3, -1]))
        elif name == "throw":
            attrs[name] = np.int64(pick([0, 1, 2]))
        elif name in ("mode_chain", "chain_lens"):
            attrs[name] = attr("span")
        elif name in ("m", "n") and "m" in attributes:
            # spqr's shape: mostly near the indices', so that probes reach the engine.
            attrs[name] = np.int64(pick([0, 1, n, n, 3, 5, attr("int")]))
        elif name == "tol":
            attrs[name] = np.float64(pick([-1.0, -1.0, 0.0, 1e-3, np.nan]))
        else:
            attrs[name] = attr("int")
    return jax.ffi.ffi_call(target, tuple(outs))(*args, **attrs)


def probe(target):
    """A call of a fixed-table target (float64) with malformed operands and attributes."""
    if FORM[target] is not None:
        return probe_layout(target)
    dt = DTYPE[target]
    real = np.finfo(dt).dtype
    n = int(pick([0, 1, 3, 5]))
    Ai, Aj = index_array(n), index_array(n)
    nnz = Ai.shape[0]
    Ax = values(pick([(nnz,), (Aj.shape[0],), (2, nnz), (0, nnz), (nnz + 1,)]), dt)
    b = values(pick([(n,), (n, 2), (2, n), (2, n, 1), shape_like(nnz, n)]), dt)
    op = "mode" if not target.startswith(("lu_", "umf_")) else "trans"
    out = result(pick([b.shape, (n,), (1,), (), (2,), shape_like(nnz, n)]), dt)
    if "solve_factor" in target:
        token = np.asarray(pick([rng.integers(-2, 6, (2,)), rng.integers(0, 6, (2, 2)), rng.integers(0, 3, (3,))]),
                           np.int64)
        return jax.ffi.ffi_call(target, out)(token, b, **{op: attr("int")})
    if "logdet_factor" in target:
        token = np.asarray(pick([rng.integers(-2, 6, (2,)), rng.integers(0, 6, (2, 2)), rng.integers(0, 3, (1,))]),
                           np.int64)
        return jax.ffi.ffi_call(target, result(pick([(), (1,), (2,), (0,)]), real))(token)
    if KIND[target] == "factor":
        return jax.ffi.ffi_call(target, result(pick([(2,), (1,), (3,)]), np.int64))(Ai, Aj, Ax, n=attr("int"))
    if "factor_solve" in target:
        k = int(pick([0, 1, 2]))
        rhs = [values(pick([(n,), (n, 2), (2, n), (3,)]), dt) for _ in range(k)]
        outs = [result(pick([r.shape, (1,)]), dt) for r in rhs] + [result(pick([(), (2,)]), real)] * int(pick([0, 1]))
        return jax.ffi.ffi_call(target, outs)(Ai, Aj, Ax, *rhs, mode_chain=attr("span"), chain_lens=attr("span"),
                                              want_logdet=attr("int"), n=attr("int"))
    if "updown" in target:
        C = values(pick([(n, 2), (n, 0), (n + 1, 1), (2,)]), dt)
        return jax.ffi.ffi_call(target, (out, result(pick([(), (2,)]), real)))(Ai, Aj, Ax, C, b, mode=attr("int"),
                                                                           downdate=attr("int"))
    if "solve" in target:
        return jax.ffi.ffi_call(target, out)(Ai, Aj, Ax, b, **{op: attr("int")})
    # log-determinants are real, selected inverses have the values' type
    kind_type = dt if KIND[target] == "selinv" else real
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
