"""Docstring passages the public functions share, written once: a function's
docstring names them as <NAME> markers, which `shared` fills in."""

_PASSAGES = {
    "COO": """Ai, Aj: (nnz,) row and column indices, int32 (int64 is converted when
            it fits), each in [0, n).
        Ax: (nnz,) values: float32, float64, complex64 or complex128. Repeated
            (row, column) entries add.""",
    "TRIANGLE": """Only the upper triangle is read (the lower one with lower=True); an
            entry on the other side must mirror one read, or is refused.""",
    "SYMMETRIC": """A is symmetric: read from the upper triangle (the lower one with
            lower=True), the other side mirroring it (complex symmetric: not
            conjugated).""",
    "B": """b: (n,) or (n, k) right-hand side(s), float or complex; b and Ax are
            promoted to one type as jnp.linalg.solve promotes them.""",
    "LU_SOLVER": """solver: "umfpack" (default), "klu" (circuit matrices) or "mumps"
            (MUMPS's multifrontal LU, when built with it), static.""",
    "HERMITIAN": """hermitian: for complex values, True reads a Hermitian indefinite
            matrix (the other triangle the conjugate), solved through its
            real symmetric form [[B, -C], [C, B]] of order 2n; False a
            complex symmetric one (the other triangle the same). Static;
            required for complex values given by one triangle (TypeError
            without it); with both triangles given, None (the default) reads
            which from the values (refused if neither, or if they are traced).
            Real values ignore it.""",
    "THROW": """throw: True (default) raises on a numerical failure; False returns
            it as data, as jnp.linalg.cholesky does: NaN results for a matrix
            that is not positive definite, singular or holds NaN or Inf (for a
            batch under vmap, only its failed elements), derivatives NaN
            there too. Bad arguments raise either way. Static.""",
    "INPUT_ERRORS": """TypeError: indices that are not integers, values that are not float32,
            float64, complex64 or complex128.
        ValueError: shapes that disagree, concrete indices out of range, a bad
            static argument; raised while tracing.""",
    "RUNTIME": """jax.errors.JaxRuntimeError: at run time (ValueError when JAX reruns a
            compiled call):""",
    "LU_FAILURES": """"korvane(<engine>): ... failed (status 1; matrix may
            be singular)" for a singular matrix, NaN or Inf values, an index
            out of range under jit, out of memory.""",
    "LDL_FAILURES": """"korvane(mumps): matrix is singular", a matrix whose
            triangles disagree, NaN or Inf values, out of memory. A build
            without MUMPS raises RuntimeError saying what to install.""",
}


def shared(f):
    """f with the <NAME> markers of its docstring filled in."""
    doc = f.__doc__
    for name, text in _PASSAGES.items():
        doc = doc.replace(f"<{name}>", text)
    f.__doc__ = doc
    return f
