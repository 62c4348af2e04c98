"""Nested dissection: CHOLMOD's serial one (CHOLMOD_NESDIS, nd_small 2000, as
the analysis runs it on large patterns) against korvane's on workers
(src/cholmod/dissection.h: the top levels bisected with cholmod_bisect, the
parts ordered by CHOLMOD's nested dissection in parallel), on 3-D and 2-D
Laplacians and the SPD matrices of /work/shared/matrices (their graphs).

Quality: the new ordering's flops and nnz(L) over serial NESDIS's (below 1:
fewer). Time: the ordering and CHOLMOD's symbolic analysis, serial NESDIS
and the new one at 1, 2 and 4 workers, each pinned to as many cores taken
from CORES (default 0-3), best of REPS runs. Programs: bench/bare_dissection.cc
built with korvane's own sources. Usage: bench_dissection.py [quick]
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from common import ROOT, table  # noqa: E402

CORES = os.environ.get("CORES", "0-3")
REPS = int(os.environ.get("REPS", "2"))
MESHES = [(m, 3) for m in (30, 40, 46, 50, 60, 70, 80)] + [(m, 2) for m in (700, 1000, 1400)]
MATRICES = ["494_bus", "bcsstk01", "bcsstk02", "LFAT5", "pts5ldd03", "can___24", "jagmesh7", "bcspwr10",
            "dwt_992"]
SOURCES = ["src/cholmod/dissection.cc", "src/cholmod/metis_threads.cc", "src/sparse/panel.cc",
           "src/sparse/blas_threads.cc", "src/sparse/cpu_count.cc", "src/sparse/openmp.cc"]


def build():
    import jax.ffi

    out = ROOT / "bench" / "bin" / "bare_dissection"
    srcs = [ROOT / "bench" / "bare_dissection.cc", *[ROOT / s for s in SOURCES]]
    deps = [*srcs, ROOT / "src" / "cholmod" / "dissection.h", ROOT / "src" / "cholmod" / "metis_threads.h"]
    if not out.exists() or out.stat().st_mtime < max(f.stat().st_mtime for f in deps):
        out.parent.mkdir(exist_ok=True)
        subprocess.run(["g++", "-O2", "-std=c++17", f"-I{ROOT / 'src'}", f"-I{jax.ffi.include_dir()}",
                        "-I/usr/include/suitesparse", *map(str, srcs), "-o", str(out), "-lcholmod",
                        "-lsuitesparseconfig", "-ldl", "-lpthread"], check=True)
    return out


def cores(k):
    first = int(CORES.split("-")[0].split(",")[0])
    return f"{first}-{first + k - 1}" if k > 1 else str(first)


def run(prog, args, threads):
    env = {**os.environ, "KORVANE_NUM_THREADS": str(threads), "OPENBLAS_NUM_THREADS": "1"}
    best = None
    for _ in range(REPS):
        out = subprocess.run(["taskset", "-c", cores(threads), str(prog), *args], capture_output=True, text=True,
                             env=env, check=True, timeout=600)
        r = json.loads(out.stdout)
        if best is None:
            best = r
        else:
            best["nd_s"] = min(best["nd_s"], r["nd_s"])
            best["pnd_s"] = min(best["pnd_s"], r["pnd_s"])
    return best


def main():
    quick = "quick" in sys.argv
    prog = build()
    cases = [(f"{d}-D {m}^{d}", [str(m), str(d)]) for m, d in (MESHES[:3] if quick else MESHES)]
    matrices = os.environ.get("KORVANE_MATRICES", "/work/shared/matrices")
    cases += [(name, [os.path.join(matrices, f"{name}.mtx")]) for name in MATRICES
              if os.path.exists(os.path.join(matrices, f"{name}.mtx"))]
    rows = []
    for name, args in cases:
        by = {t: run(prog, args, t) for t in (1, 2, 4)}
        r = by[1]
        rows.append([name, r["n"], f"{r['nd_fl']:.3e}", f"{r['pnd_fl'] / r['nd_fl']:.3f}",
                     f"{r['pnd_lnz'] / r['nd_lnz']:.3f}", f"{r['amd_fl'] / r['nd_fl']:.2f}",
                     f"{min(b['nd_s'] for b in by.values()):.3f}",
                     *[f"{by[t]['pnd_s']:.3f}" for t in (1, 2, 4)]])
    load = os.getloadavg()
    table(f"Nested dissection, serial NESDIS against korvane's on workers (cores {CORES}; load average "
          f"{load[0]:.2f} {load[1]:.2f} {load[2]:.2f})",
          ["pattern", "n", "NESDIS flops", "flops ratio", "nnz(L) ratio", "AMD/NESDIS flops", "NESDIS s",
           "new s 1", "new s 2", "new s 4"], rows)


if __name__ == "__main__":
    main()
