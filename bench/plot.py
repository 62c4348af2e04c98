"""docs/performance.png from docs/performance.json (bench/bench_scaling.py).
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


if __name__ == "__main__":
    main()
