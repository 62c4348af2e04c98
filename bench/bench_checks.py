"""Cost of the run-time input checks against the factorization they guard.

Before every new factorization korvane makes one pass over the values (NaN
and Inf), and for Cholesky input given whole (both triangles) or complex it
also compares each mirrored pair and the diagonal. Measured here on a 2-D
Laplacian with new values every call (a cache miss each time):

  upper     the upper triangle: the finiteness pass (and for complex values
            the real-diagonal check)
  whole     both triangles: the mirror comparison too

miss-hit is the time of a miss less that of a cache hit (the same values
again): the checks plus the factorization. The whole matrix's excess over the
upper triangle's, as a fraction of the latter, bounds the mirror check's cost."""
import sys

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, __import__("os").path.dirname(__file__))
from common import laplacian_2d, table, timeit  # noqa: E402

import korvane as kv  # noqa: E402


def main():
    m = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    A = laplacian_2d(m, shift=0.5).tocoo()
    n = A.shape[0]
    U = sp.triu(A).tocoo()
    def hermitian(B):
        return B.data + 0.1j * np.sign(B.col - B.row)  # conjugate mirrors, real diagonal

    inputs = {
        "real upper": (U.row, U.col, U.data),
        "real whole": (A.row, A.col, A.data),
        "complex upper": (U.row, U.col, hermitian(U)),
        "complex whole": (A.row, A.col, hermitian(A)),
    }
    rows = []
    for name, (Ai, Aj, Ax) in inputs.items():
        Ai, Aj = Ai.astype(np.int32), Aj.astype(np.int32)
        kv.clear_cache()
        counter = iter(range(1, 10 ** 6))

        def miss():
            kv.cho_logdet(Ai, Aj, Ax * (1 + 1e-3 * next(counter)), n=n).block_until_ready()

        def hit():
            kv.cho_logdet(Ai, Aj, Ax, n=n).block_until_ready()

        hit()
        t_miss = timeit(miss, reps=7, warmup=1)
        t_hit = timeit(hit, reps=5, warmup=1)
        rows.append((name, len(Ai), f"{t_miss * 1e3:.1f}", f"{t_hit * 1e3:.1f}", f"{(t_miss - t_hit) * 1e3:.1f}"))
    out = []
    for k, r in enumerate(rows):
        base = float(rows[k - k % 2][4])  # the same value type's upper triangle
        out.append(r + (f"{(float(r[4]) - base):+.1f}", f"{(float(r[4]) - base) / base:+.3f}"))
    table(f"Run-time checks, 2-D Laplacian {m}x{m} (n = {n}), ms, medians of 7; the whole matrix adds the "
          "mirror comparison (and the scatter of its extra entries) to the upper triangle's finiteness pass",
          ["input", "entries", "miss", "hit", "miss-hit", "vs upper", "ratio to the factorization"], out)


if __name__ == "__main__":
    main()
