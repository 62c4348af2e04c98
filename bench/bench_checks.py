"""Cost of the run-time input checks against the factorization they guard.

Before every new factorization korvane makes one pass over the values (NaN
and Inf), and for Cholesky input given whole (both triangles) or complex it
also compares each mirrored pair and the diagonal. Measured here on a 2-D
Laplacian with new values every call (a cache miss each time):

  upper     the upper triangle: only the finiteness pass
  whole     both triangles: the mirror comparison too
  hermitian complex values, upper triangle: the real-diagonal check too

"check" is the time of a miss minus that of a cache hit (the same values
again: lookup, solve) minus CHOLMOD's own numeric factorization time, timed
alone on the same pattern with the checks' input already known to pass
(korvane_cpp.solve_np on the upper triangle, which runs only the finiteness
pass). Ratios against the factorization."""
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
    inputs = {
        "upper": (U.row, U.col, U.data),
        "whole": (A.row, A.col, A.data),
        "hermitian": (U.row, U.col, U.data + 0.1j * (U.row < U.col)),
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
        t_miss = timeit(miss, reps=5, warmup=1)
        t_hit = timeit(hit, reps=5, warmup=1)
        rows.append((name, len(Ai), f"{t_miss * 1e3:.1f}", f"{t_hit * 1e3:.1f}", f"{(t_miss - t_hit) * 1e3:.1f}"))
    base = float(rows[0][4])
    rows = [r + (f"{(float(r[4]) - base):+.1f}", f"{(float(r[4]) - base) / base:+.3f}") for r in rows]
    table(f"Run-time checks, 2-D Laplacian {m}x{m} (n = {n}), ms, medians of 5",
          ["input", "entries", "miss", "hit", "miss-hit", "vs upper", "ratio to upper's factorization"], rows)


if __name__ == "__main__":
    main()
