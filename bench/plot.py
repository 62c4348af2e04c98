"""docs/performance.png from docs/performance.json (bench/bench_scaling.py),
and docs/growth.png from docs/growth.json (bench/bench_growth.py: growth()).
matplotlib is an optional bench dependency."""
import json
import pathlib

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]


def main():
    data = json.loads((ROOT / "docs" / "performance.json").read_text())["spd"]
    fig, axes = plt.subplots(1, 2, figsize=(12, 4.8), sharey=True)
    series = [("korvane_warm", "korvane warm", "C0", "-"), ("korvane_cold", "korvane cold", "C0", "--"),
              ("splu_warm", "splu.solve", "C1", "-"), ("spsolve", "scipy spsolve", "C1", "--"),
              ("sksparse_warm", "scikit-sparse warm", "C2", "-"), ("sksparse_cold", "scikit-sparse cold", "C2", "--"),
              ("dense", "dense jnp.linalg.solve", "C3", ":")]
    for ax, dim in zip(axes, (2, 3)):
        rows = [r for r in data if r["dim"] == dim]
        for key, label, color, style in series:
            pts = [(r["n"], r[key] * 1e3) for r in rows if r.get(key) is not None]
            if pts:
                ax.loglog(*zip(*pts), style, color=color, marker="o", ms=3, label=label)
        ax.set_title(f"{dim}-D Laplacian")
        ax.set_xlabel("unknowns n")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("time per solve [ms]")
    axes[0].legend(fontsize=8)
    fig.suptitle("SPD solve, one right-hand side: cold (factorize) and warm (cached factor)")
    fig.tight_layout()
    fig.savefig(ROOT / "docs" / "performance.png", dpi=110)


def growth():
    """Cold and refactor times of korvane and PARDISO's cold time against n,
    log-log, one panel per dimension, each line labelled with its fitted
    exponent (least squares of log t over log n)."""
    import math

    data = json.loads((ROOT / "docs" / "growth.json").read_text())
    fig, axes = plt.subplots(1, 2, figsize=(12, 4.8))
    series = [("korvane", "cold", "korvane cold", "C0", "-"), ("korvane", "refactor", "korvane refactor", "C0", "--"),
              ("PARDISO", "cold", "PARDISO cold", "C1", "-"), ("PARDISO", "refactor", "PARDISO refactor", "C1", "--")]
    for ax, dim in zip(axes, (2, 3)):
        for side, key, label, color, style in series:
            pts = sorted((r["n"], r[key]) for r in data["rows"] if r["side"] == side and r["dim"] == dim)
            if len(pts) < 2:
                continue
            xs, ys = [math.log(n) for n, _ in pts], [math.log(t) for _, t in pts]
            mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
            slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
            ax.loglog(*zip(*pts), style, color=color, marker="o", ms=3, label=f"{label} (n^{slope:.2f})")
        ax.set_title(f"{dim}-D Laplacian")
        ax.set_xlabel("unknowns n")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    axes[0].set_ylabel("seconds")
    fig.suptitle(f"Cholesky solve, cold (new pattern) and refactor, {data['threads']} threads")
    fig.tight_layout()
    fig.savefig(ROOT / "docs" / "growth.png", dpi=110)


if __name__ == "__main__":
    import sys

    growth() if sys.argv[1:] == ["growth"] else main()
