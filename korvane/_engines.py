"""What each engine is, written once: the family modules, the checks, spsolve,
the adapters and the raw calls read these facts instead of naming engines.

An engine added to korvane_cpp gets one row here; everything that chooses,
checks, orients, caches or differentiates by engine follows from it.
"""
import dataclasses

# The value types a token's kind names, in the order of their codes (as the
# C++ token registry numbers them).
TOKEN_VALUE_TYPES = ("float64", "complex128", "float32", "complex64")


@dataclasses.dataclass(frozen=True)
class Engine:
    """One engine's facts.

    name: its name in the target table and in token kinds.
    family: "cholesky" (symmetric positive definite), "lu" (general square),
        "ldl" (symmetric, possibly indefinite) or "qr" (m x n, least
        squares): the module whose functions and factor class serve it.
    solver: the solver= name users pass for it within its family.
    op_attr: the solve target's attribute choosing the system: "mode"
        (CHOLMOD's partial systems), "trans" (A, A^T, A^H) or "op"
        (SuiteSparseQR's products: A^+, (A^+)^H, the Gram matrix's inverse).
    triangle: True when it reads one triangle (the upper one, as the family
        modules orient the input) and checks the other against it; False
        when it reads the whole matrix.
    transpose, conjugate: whether its op attribute solves with A^T and A^H
        from the same factorization.
    symmetry: what serves the transposed solve of its derivatives when it
        has no transpose of its own: "hermitian" (A^H = A), "symmetric"
        (A^T = A), or None (a general matrix: its own transpose serves).
    inverting: the engine whose factors the selected inversion of the
        derivatives reads (inv(A) at the entries: gradients of the
        log-determinants); one that hands out no factors has another's.
    block_inverting: the engine for the block matrix of order 2n whose
        selected inverse holds the second derivatives.
    cache_setter: the korvane_cpp function bounding its numeric cache.
    token_code: its engine code in token kinds.
    null_pivots: True when the factorization of a singular matrix succeeds,
        its null pivots kept (its inertia counts them), and only the solves
        and determinants that need a nonsingular matrix fail.
    requires: the build feature it needs (korvane_cpp.has_<requires>), or None.
    rectangular: True when its matrix is m x n: its targets read m and n
        (not one order n), and only its own family's functions serve it.
    """

    name: str
    family: str
    solver: str
    op_attr: str
    triangle: bool
    transpose: bool
    conjugate: bool
    symmetry: object
    inverting: str
    block_inverting: str
    cache_setter: str
    token_code: int
    null_pivots: bool = False
    requires: object = None
    rectangular: bool = False

    def token_kind(self, dtype):
        """The kind in the low byte of word 1 of this engine's tokens holding
        values of dtype: 1 + engine code * value types + value type code."""
        import numpy as np
        return 1 + self.token_code * len(TOKEN_VALUE_TYPES) + TOKEN_VALUE_TYPES.index(np.dtype(dtype).name)

    @property
    def built(self):
        """Whether this build of korvane_cpp has the engine (its own rows say,
        where it exports them)."""
        import korvane_cpp
        # Both must hold: the module's has_<feature> flag is what a caller
        # (or a test standing in for a build without it) reads.
        featured = self.requires is None or bool(getattr(korvane_cpp, f"has_{self.requires}", False))
        for row in getattr(korvane_cpp, "_engines", ()):
            if row[0] == self.name:
                return featured and bool(row[4])
        return featured


_ROWS = (
    Engine("cholmod", "cholesky", "cholmod", "mode", triangle=True, transpose=False, conjugate=False,
           symmetry="hermitian", inverting="cholmod", block_inverting="cholmod", cache_setter="set_num_cache_size",
           token_code=0),
    Engine("klu", "lu", "klu", "trans", triangle=False, transpose=True, conjugate=True, symmetry=None,
           # KLU's block triangular form matches structure alone, so on the block matrix it may take the
           # explicit zeros (placed there to be read) as pivots and stop at a singular diagonal block;
           # UMFPACK pivots on the values.
           inverting="klu", block_inverting="umfpack", cache_setter="set_lu_cache_size", token_code=1),
    Engine("umfpack", "lu", "umfpack", "trans", triangle=False, transpose=True, conjugate=True, symmetry=None,
           inverting="umfpack", block_inverting="umfpack", cache_setter="set_umf_cache_size", token_code=2),
    # MUMPS hands out no factors: its selected inversions are UMFPACK's, of a factorization of their own.
    Engine("mumps", "ldl", "mumps", "trans", triangle=True, transpose=False, conjugate=False, symmetry="symmetric",
           inverting="umfpack", block_inverting="umfpack", cache_setter="set_mumps_cache_size", token_code=3,
           null_pivots=True, requires="mumps"),
    Engine("mumps_lu", "lu", "mumps", "trans", triangle=False, transpose=True, conjugate=True, symmetry=None,
           inverting="umfpack", block_inverting="umfpack", cache_setter="set_mumps_cache_size", token_code=4,
           null_pivots=True, requires="mumps"),
    # SuiteSparseQR: A^+ and (A^+)^H (op 0, 1) where the square engines have A, A^T, A^H; its derivatives
    # take its own Gram-inverse product (op 2), never another engine's inverse.
    Engine("spqr", "qr", "spqr", "op", triangle=False, transpose=False, conjugate=False, symmetry=None,
           inverting="spqr", block_inverting="spqr", cache_setter="set_spqr_cache_size", token_code=5,
           rectangular=True),
)

ENGINES = {e.name: e for e in _ROWS}
# What to install for an engine's build feature.
INSTALL = {"mumps": "Install MUMPS's sequential build (Debian/Ubuntu: apt-get install libmumps-seq-dev) and "
                    "reinstall korvane"}
FAMILIES = ("cholesky", "lu", "ldl", "qr")

# The engine of each family that its functions use by default: UMFPACK
# (supernodal, BLAS-3) for LU stays fast on matrices with fill, where KLU
# slows by an order of magnitude (a 90,000-unknown Helmholtz matrix: 0.71 s
# against 1.93 s) and is more accurate on KKT matrices; KLU wins by small
# factors on circuit matrices (solver="klu").
DEFAULT = {"cholesky": "cholmod", "lu": "umfpack", "ldl": "mumps", "qr": "spqr"}


def of_family(family):
    """The engines of a family, in table order."""
    return tuple(e for e in _ROWS if e.family == family)


def solvers(family=None):
    """The solver= names of a family's engines (without one: of every square
    engine, those spsolve takes), in table order."""
    names = [e.solver for e in _ROWS if e.family == family or (family is None and not e.rectangular)]
    return tuple(dict.fromkeys(names))


def by_solver(family, solver):
    """The engine a family's functions use for solver=name, or None."""
    for e in of_family(family):
        if e.solver == solver:
            return e
    return None


def family_engine(family):
    """The engine a family uses by default."""
    return ENGINES[DEFAULT[family]]


def op_attrs():
    """{engine name: its solve attribute}."""
    return {e.name: e.op_attr for e in _ROWS}
