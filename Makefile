# make demo / make test: set up everything a fresh Debian 12 machine needs
# (SuiteSparse, OpenBLAS and a C++ compiler from apt, a .venv with the package built in),
# then run. Idempotent: each step is skipped when nothing changed.
PY      := .venv/bin/python
STAMP   := .venv/.korvane-installed
DEPS    := .venv/.deps-installed
SOURCES := $(shell find src korvane -type f -name '*.*' 2>/dev/null) CMakeLists.txt pyproject.toml
APT_PKGS := libsuitesparse-dev libopenblas0-pthread g++ libmumps-seq-dev chromium \
            libmumps-ptscotch-dev libopenmpi-dev openmpi-bin
COMMA   := ,
# The suites run on two workers (pytest-xdist): most tests spend their time in
# single-threaded tracing and compiling.
XDIST   := -n 2
SUDO    := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: demo test docs bench bench-peers sanitize tsan test-jax-min test-pip system clean

demo: $(STAMP)
	$(PY) examples/poisson_demo.py

# The suites share JAX's persistent compilation cache, in this checkout: most
# of a test's time is XLA compiling its small programs, the same in every
# stage (and in both workers). Keys hold the JAX version and the program; the
# custom calls are looked up by name in whichever build is loaded.
JAX_CACHE := JAX_COMPILATION_CACHE_DIR=$(CURDIR)/build/jax-cache JAX_PERSISTENT_CACHE_MIN_COMPILE_TIME_SECS=0 \
	     JAX_PERSISTENT_CACHE_MIN_ENTRY_SIZE_BYTES=0

# The documentation site (warnings are errors), then the suite, whose docs
# test opens the built pages in headless Chromium.
test: docs
	KORVANE_DOCS=build/docs $(JAX_CACHE) $(PY) -m pytest -q $(XDIST) tests

docs: $(STAMP)
	$(PY) -m sphinx -W --keep-going -q -b html docs build/docs

# Sanitizer builds go to their own folders (the .venv keeps the plain build)
# and run with the runtime preloaded, since CPython itself is not instrumented.
# ThreadSanitizer watches only instrumented code (korvane): jaxlib's own
# synchronisation is invisible to it and would report false races.
# (The MPI module is left out of them: its stage runs against the plain build.)
# -g1 (line tables) gives full stacks. AddressSanitizer's build is -O0: a
# third of -O1's compile time (the stage's longest step), and its suite took
# no longer, its time being JAX's; ThreadSanitizer's time-bounded stress runs
# want -O1's speed.
SAN_BUILD = $(PY) -m pip install -q --no-build-isolation --no-deps --upgrade --target build/$(1)/site \
	  -C build-dir=build/$(1)/cmake -C cmake.build-type=RelWithDebInfo -C cmake.define.KORVANE_SANITIZE=$(2) \
	  -C "cmake.define.CMAKE_CXX_FLAGS_RELWITHDEBINFO=$(3) -g1" -C cmake.define.KORVANE_MPI=OFF .

# The adapters (lineax, numpyro), the docs and the MPI stage are Python over
# paths the rest of the suite already drives through the extension.
# So are the second-order checks of lu_slogdet (compositions of the targets
# its first-order tests drive) and JAX's device and process runtimes.
SAN_SKIP = --ignore=tests/test_lineax.py --ignore=tests/test_numpyro.py --ignore=tests/test_docs.py \
	   --ignore=tests/test_mpi_stage.py --ignore=tests/mpi \
	   -k "not hessian_of_lu_slogdet and not sharded_jit_and_shard_map and not jax_distributed"

sanitize: $(DEPS)
	$(call SAN_BUILD,asan,address$(COMMA)undefined,-O0)
	PYTHONPATH=build/asan/site KORVANE_SANITIZE=address,undefined $(JAX_CACHE) \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  KORVANE_STRESS_SECONDS=10 KORVANE_FUZZ_PROBES=1500 $(PY) -m pytest -q -p no:cacheprovider $(XDIST) tests \
	  $(SAN_SKIP)

tsan: $(DEPS)
	$(call SAN_BUILD,tsan,thread,-O1)
	PYTHONPATH=build/tsan/site KORVANE_SANITIZE=thread $(JAX_CACHE) LD_PRELOAD="$$(g++ -print-file-name=libtsan.so)" \
	  TSAN_OPTIONS="halt_on_error=1 ignore_noninstrumented_modules=1" KORVANE_STRESS_SECONDS=20 \
	  $(PY) -m pytest -q -p no:cacheprovider tests/test_stress.py tests/test_caches.py tests/test_tokens.py \
	  tests/test_sparse_machinery.py tests/test_scaling.py tests/test_memory.py \
	  -k "thread or stress or concurrent or sparse_machinery or workers"

# The lowest JAX the package supports (pyproject.toml's lower bound), in its
# own virtual environment, the extension built against its FFI headers, at
# -O0: this stage checks the JAX side, and -O0 compiles in two thirds of
# -O3's time (the suite's time is JAX's either way).
JAX_MIN  := 0.5.0
MIN_VENV := .venv-jax-min
test-jax-min: | system
	@[ -x $(MIN_VENV)/bin/python ] || python3 -m venv $(MIN_VENV)
	$(MIN_VENV)/bin/python -m pip install -q "jax==$(JAX_MIN)" "jaxlib==$(JAX_MIN)" scipy pytest pytest-xdist flatbuffers absl-py \
	  "nanobind>=2.4" "scikit-build-core>=0.10" cmake ninja
	$(MIN_VENV)/bin/python -m pip install -q --no-binary mpi4py "mpi4py>=3.1"  # the MPI stage too
	$(MIN_VENV)/bin/python -m pip install -q --no-build-isolation --no-deps -C build-dir=build/jax-min \
	  -C cmake.build-type=RelWithDebInfo -C cmake.define.CMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 .
	$(MIN_VENV)/bin/python -c "import jax; assert jax.__version__ == '$(JAX_MIN)', jax.__version__"
	$(JAX_CACHE) $(MIN_VENV)/bin/python -m pytest -q -p no:cacheprovider $(XDIST) tests

# What a user without this Makefile does: plain `pip install .` (isolated
# build, dependencies from PyPI) into a fresh virtual environment, then a solve.
test-pip: | system
	rm -rf build/pip-venv build/pip-build && python3 -m venv build/pip-venv
	build/pip-venv/bin/python -m pip install -q -C build-dir=build/pip-build .
	cd build && pip-venv/bin/python ../tests/smoke_install.py

# Peers for the benchmarks only, in their own environment: scikit-sparse 0.4
# builds against Debian's SuiteSparse and wants NumPy 1 and Cython 0.29;
# pypardiso brings MKL PARDISO; cholespy its own bundled CHOLMOD.
bench-peers: | system
	@[ -x .venv-peers/bin/python ] || python3 -m venv .venv-peers
	.venv-peers/bin/python -m pip install -q "numpy<2" scipy "cython<3" setuptools wheel pypardiso cholespy
	.venv-peers/bin/python -m pip install -q --no-build-isolation "scikit-sparse<0.5"

bench: $(STAMP)
	$(PY) bench/run_all.py

system:
	@dpkg -s $(APT_PKGS) >/dev/null 2>&1 || { \
	  echo "installing $(APT_PKGS)"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $(APT_PKGS); }

$(DEPS): requirements-dev.txt | system
	@[ -x $(PY) ] || python3 -m venv .venv
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	@touch $@

$(STAMP): $(DEPS) $(SOURCES) | system
	$(PY) -m pip install -q --no-build-isolation --no-deps .
	@touch $@

clean:
	rm -rf build .venv .venv-jax-min .venv-peers
