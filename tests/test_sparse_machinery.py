"""The fingerprint, assembly and panel executor, checked by a small C++ program
built from the same sources as the extension."""
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")
def test_sparse_machinery(tmp_path):
    exe = tmp_path / "sparse_checks"
    # make sanitize / make tsan build this program with the same sanitizers.
    sanitize = os.environ.get("KORVANE_SANITIZE")
    flags = [f"-fsanitize={sanitize}", "-fno-sanitize-recover=all", "-g"] if sanitize else []
    import jax.ffi
    subprocess.run(["g++", "-std=c++17", "-O1", "-pthread", *flags, f"-I{ROOT / 'src'}", f"-I{jax.ffi.include_dir()}",
                    str(ROOT / "tests" / "cpp" / "sparse_checks.cc"), str(ROOT / "src" / "sparse" / "coo.cc"),
                    str(ROOT / "src" / "sparse" / "panel.cc"), str(ROOT / "src" / "sparse" / "blas_threads.cc"),
                    str(ROOT / "src" / "sparse" / "cpu_count.cc"), "-ldl",
                    "-o", str(exe)], check=True)
    for threads in ("1", "2", "3abc", "-2", "0"):
        out = subprocess.run([str(exe)], capture_output=True, text=True, env={"KORVANE_NUM_THREADS": threads})
        assert out.returncode == 0 and out.stdout.strip() == "OK", out.stdout
