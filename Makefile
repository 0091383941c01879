# Every target builds what it needs: system packages, a virtual environment, the package.
VENV    ?= .venv
PYTHON  ?= python3
PY      := $(VENV)/bin/python
PIP     := $(PY) -m pip
SOURCES := $(shell find src python -type f) CMakeLists.txt pyproject.toml

.PHONY: demo test test-asan test-ft test-tsan test-mpi bench wheel typecheck docs clean

ASAN_VENV := .venv-asan
ASAN_PY   := $(ASAN_VENV)/bin/python

demo: $(VENV)/.examples
	$(PY) examples/train_digits.py

test: $(VENV)/.installed
	$(PY) -m pytest

bench: $(VENV)/.installed
	$(PIP) install -q $$($(EXTRA) bench)
	$(PY) bench/run.py --json
	$(PY) bench/make_performance_page.py

# The current pip goes into the venv straight from the interpreter's own pip; ensurepip,
# the fallback, first installs an older pip and setuptools (seconds of a fresh `make demo`)
# only for that pip to be replaced.
$(VENV)/.venv:
	bash scripts/system-deps.sh
	$(PYTHON) -m venv --without-pip $(VENV)
	$(PYTHON) -m pip --python $(PY) install -q --upgrade pip 2>/dev/null || \
		{ $(PY) -m ensurepip --default-pip >/dev/null && $(PIP) install -q --upgrade pip; }
	touch $@

# The package's requirements and the extra's, then the package alone: only its own build
# runs without isolation (a requirement that comes as source builds in its own environment).
$(VENV)/.installed: $(VENV)/.build-deps $(SOURCES)
	$(PIP) install -q $$($(DEPS)) $$($(EXTRA) test)
	$(PIP) install -q --no-deps --no-build-isolation .
	# PyTorch is the differential-test reference; its tests skip where it cannot be installed.
	$(PIP) install -q $$($(EXTRA) torch) || echo "PyTorch not installed: its differential tests will be skipped"
	touch $@

# The package builds in the venv itself (--no-build-isolation), against the build
# requirements of pyproject.toml installed there once, instead of in a temporary
# environment that pip fills anew (NumPy included) for every build; its compile flags then
# stay the same from build to build, so a rebuild compiles only what changed. The build
# backend adds what this machine lacks (CMake or Ninja when missing or too old).
BUILD_REQUIRES   = $(PY) -c 'import tomllib; print(" ".join(tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]))'
BACKEND_REQUIRES = $(PY) -c 'import importlib, tomllib; backend = tomllib.load(open("pyproject.toml", "rb"))["build-system"]["build-backend"]; print(" ".join(importlib.import_module(backend).get_requires_for_build_wheel()))'

$(VENV)/.build-deps: $(VENV)/.venv pyproject.toml
	$(PIP) install -q $$($(BUILD_REQUIRES))
	extra="$$($(BACKEND_REQUIRES))" && { [ -z "$$extra" ] || $(PIP) install -q $$extra; }
	touch $@

# The requirements of one extra of pyproject.toml, and the package's own, for installing
# them without building the package.
EXTRA = $(PY) -c 'import sys, tomllib; print(" ".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"][sys.argv[1]]))'
DEPS  = $(PY) -c 'import tomllib; print(" ".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["dependencies"]))'

# The demo installs the package and the example's libraries only: no PyTorch, no test
# tools. The libraries install while the package compiles (disjoint sets of packages:
# NumPy, which the build reads, is already there as a build requirement), without
# byte-compiling their thousands of modules up front, which took cores from the compile:
# Python compiles the few the example imports when it first imports them.
$(VENV)/.examples: $(VENV)/.build-deps $(SOURCES)
	$(PIP) install -q --no-compile $$($(DEPS)) $$($(EXTRA) examples) & libs=$$!; \
	$(PIP) install -q --no-deps --no-build-isolation . || { wait $$libs; exit 1; }; \
	wait $$libs
	touch $@

$(VENV)/.tools-%: $(VENV)/.venv pyproject.toml
	$(PIP) install -q $$($(EXTRA) $*)
	touch $@

# Wheels that carry BLIS and SLEEF, one for each CPython 3.11+ found here (WHEEL_PYTHONS; those
# that do not run are passed over, one wheel per ABI): the GIL build and the free-threaded one
# (FT_PYTHON, below) need wheels of their own. pip builds each with that interpreter (which
# needs no pip of its own), in build folders of their own (WHEEL_BUILD), apart from the venv's.
# auditwheel then copies the libraries the extension links into each wheel (zavra.libs/),
# points the extension at them and names the platform tag met; the libraries' licence texts
# are in the wheel already (CMakeLists.txt). The wheels land in WHEEL_DIR.
WHEEL_PYTHONS ?= $(PYTHON) python3.11 python3.12 python3.13 python3.14 python3.14t $(FT_PYTHON)
WHEEL_BUILD   ?= build/wheel
WHEEL_DIR     ?= dist
WHEEL_ABI      = -c 'import sys, sysconfig; assert sys.version_info >= (3, 11); print(sysconfig.get_config_var("SOABI"), sys.executable)'

wheel: $(VENV)/.tools-wheel
	rm -rf $(WHEEL_BUILD)/raw $(WHEEL_BUILD)/repaired
	@built=""; for py in $(WHEEL_PYTHONS); do \
	  found=$$($$py $(WHEEL_ABI) 2>/dev/null) || continue; \
	  abi=$${found%% *}; py=$${found#* }; \
	  case " $$built " in *" $$abi "*) continue;; esac; \
	  built="$$built $$abi"; \
	  echo "wheel for $$py ($$abi)"; \
	  $(PIP) --python "$$py" wheel -q --no-deps -C build-dir=$(WHEEL_BUILD)/{wheel_tag} -w $(WHEEL_BUILD)/raw . \
	    || exit 1; \
	done; \
	[ -n "$$built" ] || { echo "no CPython 3.11 or newer among: $(WHEEL_PYTHONS)" >&2; exit 1; }
	PATH="$(abspath $(VENV))/bin:$$PATH" $(VENV)/bin/auditwheel repair -w $(WHEEL_BUILD)/repaired $(WHEEL_BUILD)/raw/zavra-*.whl
	for w in $(WHEEL_BUILD)/repaired/zavra-*.whl; do $(VENV)/bin/auditwheel show $$w || exit 1; done
	mkdir -p $(WHEEL_DIR) && cp $(WHEEL_BUILD)/repaired/zavra-*.whl $(WHEEL_DIR)/

# The type stubs against the built module.
typecheck: $(VENV)/.installed $(VENV)/.tools-typecheck
	$(PY) -m mypy.stubtest zavra_core

# The API reference from the docstrings of the built package, into build/docs; a warning
# (a docstring Sphinx cannot read, a broken reference) fails the build.
docs: $(VENV)/.installed $(VENV)/.tools-docs
	$(PY) -m sphinx -W --keep-going -q -b html -d build/docs-doctrees docs/api build/docs

# One extra of pyproject.toml, read by the interpreter of a venv other than $(VENV) (which may
# not exist): $$(<python> $(EXTRA_OF) <extra>).
EXTRA_OF = -c 'import sys, tomllib; print(" ".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"][sys.argv[1]]))'

# The whole suite against an AddressSanitizer + UndefinedBehaviorSanitizer build, compiled
# without the precompiled header so that a file missing one of its includes fails here. The
# interpreter is not instrumented, so the sanitizer runtimes are preloaded into it and
# leak detection (which would report the interpreter's own allocations) is off.
test-asan: $(ASAN_VENV)/.installed
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:halt_on_error=1:allocator_may_return_null=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	ZAVRA_UNDER_SANITIZER=1 \
	$(ASAN_PY) -m pytest -p no:cacheprovider -rs

# PyTorch as `make test` installs it (this machine's local file for 3.11), so that the
# comparison tests run under the sanitizers too; where it cannot be had, -rs above lists the
# tests that skipped for want of it.
$(ASAN_VENV)/.installed: $(SOURCES)
	bash scripts/system-deps.sh
	$(PYTHON) -m venv $(ASAN_VENV)
	$(ASAN_PY) -m pip install -q --upgrade pip
	$(ASAN_PY) -m pip install -q -C cmake.define.ZAVRA_SANITIZE=ON -C cmake.build-type=RelWithDebInfo \
		-C cmake.define.CMAKE_DISABLE_PRECOMPILE_HEADERS=ON -C cmake.define.ZAVRA_UNITY_BUILD=OFF \
		-C build-dir=build/asan ".[test]"
	$(ASAN_PY) -m pip install -q $$($(ASAN_PY) $(EXTRA_OF) torch) || echo "PyTorch not installed: its comparison tests will be skipped"
	touch $@

# The suite on a free-threaded interpreter with the GIL off (threads really run in
# parallel there). FT_PYTHON names that interpreter, e.g. a CPython built with
# --disable-gil; its numpy wheels come from PyPI. The example's extras are left
# out, so the example tests skip there.
FT_PYTHON ?= /opt/py314t/bin/python3.14t
FT_VENV   := .venv-ft

test-ft: $(FT_VENV)/.installed
	$(FT_VENV)/bin/python -X gil=0 -m pytest -p no:cacheprovider -rs

# PyTorch from PyPI where it has a wheel for this interpreter (for 3.14t a CUDA build, some GB
# that run on the CPU here), so that the comparison tests run without the GIL too; where it
# has none, -rs above lists the tests that skipped for want of it.
$(FT_VENV)/.installed: $(SOURCES)
	bash scripts/system-deps.sh
	$(FT_PYTHON) -m venv $(FT_VENV)
	$(FT_VENV)/bin/python -m pip install -q --upgrade pip
	$(FT_VENV)/bin/python -m pip install -q -C build-dir=build/ft . pytest pytest-timeout hypothesis
	$(FT_VENV)/bin/python -m pip install -q $$($(FT_VENV)/bin/python $(EXTRA_OF) torch) \
		|| echo "PyTorch not installed: its comparison tests will be skipped"
	touch $@

# The thread tests against a ThreadSanitizer build of the extension on the free-threaded
# interpreter, where kernels, tapes and the buffer cache really run side by side. The
# interpreter is not instrumented: the runtime is preloaded into it, and
# tests/tsan.supp silences what it reports of the interpreter's and NumPy's own code.
TSAN_VENV  := .venv-tsan
TSAN_TESTS := tests/test_threads.py tests/test_tape.py

# Reports go to build/tsan-report.* (pytest captures stderr) and are printed on failure.
test-tsan: $(TSAN_VENV)/.installed
	mkdir -p build && rm -f build/tsan-report.*
	LD_PRELOAD="$$(g++ -print-file-name=libtsan.so)" \
	TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp log_path=$(CURDIR)/build/tsan-report exitcode=66" \
	ZAVRA_UNDER_SANITIZER=1 \
	$(TSAN_VENV)/bin/python -X gil=0 -m pytest -p no:cacheprovider $(TSAN_TESTS) \
		|| { cat build/tsan-report.* 2>/dev/null; exit 1; }

$(TSAN_VENV)/.installed: $(SOURCES)
	bash scripts/system-deps.sh
	$(FT_PYTHON) -m venv $(TSAN_VENV)
	$(TSAN_VENV)/bin/python -m pip install -q --upgrade pip
	$(TSAN_VENV)/bin/python -m pip install -q -C cmake.define.ZAVRA_TSAN=ON -C cmake.build-type=RelWithDebInfo \
		-C build-dir=build/tsan . pytest pytest-timeout hypothesis
	touch $@

# The data-parallel tests: ranks launched with mpirun on this machine (Open MPI from Debian,
# mpi4py from the `mpi` extra). Root is allowed to launch (CI containers run as root), ranks may
# outnumber cores, and each rank keeps one BLAS thread.
MPI_ENV := OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 OMPI_MCA_rmaps_base_oversubscribe=1 \
	OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1

test-mpi: $(VENV)/.mpi
	$(MPI_ENV) $(PY) -m pytest -m mpi tests/test_distributed.py

$(VENV)/.mpi: $(VENV)/.installed
	bash scripts/system-deps.sh mpi
	# The `mpi` extra's one library, without rebuilding the package.
	$(PIP) install -q "mpi4py>=3.1"
	touch $@

clean:
	rm -rf build dist $(VENV) $(ASAN_VENV) $(FT_VENV) $(TSAN_VENV)
