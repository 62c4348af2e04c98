# make demo / make test: set up everything a fresh Debian 12 machine needs
# (SuiteSparse, OpenBLAS and a C++ compiler from apt, a .venv with the package built in),
# then run. Idempotent: each step is skipped when nothing changed.
PY      := .venv/bin/python
STAMP   := .venv/.korvane-installed
DEPS    := .venv/.deps-installed
SOURCES := $(shell find src korvane -type f -name '*.*' 2>/dev/null) CMakeLists.txt pyproject.toml
APT_PKGS := libsuitesparse-dev libopenblas0-pthread g++
SUDO    := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: demo test bench system clean

demo: $(STAMP)
	$(PY) examples/poisson_demo.py

test: $(STAMP)
	$(PY) -m pytest -q tests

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
	rm -rf build .venv
