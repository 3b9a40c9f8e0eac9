# quor developer commands. `make test` and `make demo` work on a fresh
# Debian machine: they install what is missing, build, and run.

SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
DEB_PACKAGES := build-essential cmake ninja-build libgtest-dev libcctz-dev tzdata
# PostgreSQL: the service tests start a private server of their own.
DEB_PACKAGES += postgresql
SAN_PACKAGES := clang-14 libclang-rt-14-dev

.PHONY: all deps build test test-core test-python test-service install demo sanitize asan tsan fuzz \
        fuzz-smoke thread-safety bench clean
.PHONY: bench-apscheduler

all: build

# Install the Debian packages that are missing (apt-get update only when
# something has to be installed).
deps:
	@missing=""; for p in $(DEB_PACKAGES) $(EXTRA_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test-core: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Python 3.12: pyenv's newest 3.12, else python3.12 on PATH.
PY312 ?= $(lastword $(sort $(wildcard $(shell pyenv root 2>/dev/null)/versions/3.12.*/bin/python3.12))) \
         $(shell command -v python3.12 2>/dev/null)
PYTHON312 := $(firstword $(PY312))
VENV := .venv

$(VENV)/bin/python:
	@test -n "$(PYTHON312)" || { echo "Python 3.12 not found (pyenv or python3.12 on PATH)"; exit 1; }
	$(PYTHON312) -m venv $(VENV)
	$(VENV)/bin/pip install -q pytest prometheus_client

# Builds the extension module and installs it into .venv (with the
# service's extra), only when a source of the package changed since the
# last install (the stamp).
PACKAGE_SOURCES := $(shell find src python quorctl quor_service -type f -not -path '*/__pycache__/*' 2>/dev/null) \
                   CMakeLists.txt pyproject.toml README.md
INSTALL_STAMP := $(VENV)/.quor-installed

$(INSTALL_STAMP): $(PACKAGE_SOURCES) | $(VENV)/bin/python
	$(VENV)/bin/pip install -q ".[service]"
	touch $@

install: deps $(INSTALL_STAMP)

test-python: install
	$(VENV)/bin/python -m pytest -q tests/python

# quor-service against SQLite and a PostgreSQL server the tests start.
test-service: install
	$(VENV)/bin/python -m pytest -q tests/service

# Everything CI checks: the tests, the thread-safety build and a short run
# of every fuzz target.
test: test-core test-python test-service thread-safety fuzz-smoke

demo: install
	$(VENV)/bin/python examples/quickstart.py

# Core tests under ASan+UBSan and under TSan, each in its own build tree.
sanitize: asan tsan

asan:
	$(MAKE) test-core BUILD=build-asan CMAKE_FLAGS="-DQUOR_SANITIZE=asan -DQUOR_BUILD_BENCH=OFF"

tsan:
	$(MAKE) test-core BUILD=build-tsan CMAKE_FLAGS="-DQUOR_SANITIZE=tsan -DQUOR_BUILD_BENCH=OFF"

# libFuzzer targets under clang, libraries instrumented too: every
# tests/fuzz/<name>_fuzz.cc, each run for FUZZ_SECONDS on a scratch corpus in
# fuzz-corpus/<name>_fuzz seeded from tests/fuzz/corpus/<name>/ (read only).
# Findings (crashes, and inputs taking over 30 s) are written to fuzz-corpus/.
FUZZ_SECONDS ?= 60
fuzz:
	$(MAKE) build BUILD=build-fuzz EXTRA_PACKAGES="$(SAN_PACKAGES)" \
	  CMAKE_FLAGS="-DCMAKE_CXX_COMPILER=clang++-14 -DQUOR_BUILD_FUZZ=ON -DQUOR_BUILD_TESTS=OFF -DQUOR_BUILD_BENCH=OFF"
	@for src in tests/fuzz/*_fuzz.cc; do \
	  f=$$(basename $$src .cc); seed=tests/fuzz/corpus/$${f%_fuzz}; \
	  mkdir -p fuzz-corpus/$$f; \
	  echo "== $$f ($(FUZZ_SECONDS) s)"; \
	  build-fuzz/$$f -max_total_time=$(FUZZ_SECONDS) -timeout=30 -print_final_stats=1 \
	    -artifact_prefix=fuzz-corpus/$$f- fuzz-corpus/$$f $$( [ -d $$seed ] && echo $$seed ) \
	    > fuzz-corpus/$$f.log 2>&1 || { tail -n 60 fuzz-corpus/$$f.log; exit 1; }; \
	  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' fuzz-corpus/$$f.log | sed 's/^/   /'; \
	done

# The CI run of every fuzz target.
fuzz-smoke:
	$(MAKE) fuzz FUZZ_SECONDS=30

# clang's thread-safety analysis over the core and the extension, warnings
# as errors (the extension needs the Python 3.12 headers of .venv).
thread-safety: $(VENV)/bin/python
	$(MAKE) deps EXTRA_PACKAGES="$(SAN_PACKAGES)"
	test -f build-tsa/build.ninja || cmake -S . -B build-tsa -G Ninja \
	  -DCMAKE_CXX_COMPILER=clang++-14 "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror" \
	  -DQUOR_BUILD_TESTS=OFF -DQUOR_BUILD_BENCH=OFF -DQUOR_BUILD_PYTHON=ON \
	  -DPython_EXECUTABLE=$(CURDIR)/$(VENV)/bin/python
	cmake --build build-tsa -j $(JOBS)

bench: build
	@for b in $(BUILD)/*_bench; do echo "== $$b"; $$b || exit 1; done

# quor side by side with APScheduler 3. APScheduler lives only in its own
# venv, bench/.venv-bench, never in the package's dependencies; that venv
# sees .venv's site-packages through a .pth file, so it runs the quor that
# `make install` built, without a second build. BENCH_ARGS passes options,
# e.g. BENCH_ARGS=--quick.
BENCH_VENV := bench/.venv-bench
BENCH_ARGS ?=
SITE_DIR := import sysconfig; print(sysconfig.get_path("platlib"))
$(BENCH_VENV)/bin/python: | $(VENV)/bin/python
	$(VENV)/bin/python -m venv $(BENCH_VENV)
	$(BENCH_VENV)/bin/pip install -q "apscheduler<4"
	$(VENV)/bin/python -c '$(SITE_DIR)' > "$$($(BENCH_VENV)/bin/python -c '$(SITE_DIR)')/quor-dev.pth"

bench-apscheduler: install $(BENCH_VENV)/bin/python
	$(BENCH_VENV)/bin/python bench/apscheduler_bench.py $(BENCH_ARGS)

clean:
	rm -rf build build-asan build-tsan build-fuzz build-tsa build-wheel
