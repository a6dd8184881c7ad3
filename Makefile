# Each entry point does its own set-up: system packages when missing, the
# virtual environment, the Python dependencies and the build.

SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
ASAN_VENV := .venv-asan
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
APT_PACKAGES := nlohmann-json3-dev cmake g++
PYTEST_ARGS ?=

FUZZ_SECONDS ?= 300
# clang 16 is the first that captures structured bindings in lambdas (C++20).
FUZZ_CXX ?= clang++-16

ORACLE := tests/oracle

.PHONY: all demo test test-asan test-cpp typecheck stubs fuzz build build-asan system-deps oracle clean

all: build

system-deps:
	@missing=""; \
	[ -f /usr/include/nlohmann/json.hpp ] || missing="$$missing nlohmann-json3-dev"; \
	command -v cmake >/dev/null || missing="$$missing cmake"; \
	command -v g++ >/dev/null || missing="$$missing g++"; \
	[ -f /usr/include/gtest/gtest.h ] || missing="$$missing libgtest-dev"; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get install -y $$missing || { $(SUDO) apt-get update && $(SUDO) apt-get install -y $$missing; }; \
	fi

$(VENV)/.deps: requirements-dev.txt
	$(PYTHON) -m venv $(VENV)
	$(VENV)/bin/pip install -q --upgrade pip
	$(VENV)/bin/pip install -q -r requirements-dev.txt
	touch $@

# The SQL tests compare their documents with an independent evaluation of the
# same command (mingo on Node.js), installed from the lock file.
$(ORACLE)/node_modules/.installed: $(ORACLE)/package.json $(ORACLE)/package-lock.json
	@command -v npm >/dev/null || $(SUDO) apt-get install -y nodejs npm
	cd $(ORACLE) && (npm ci --no-audit --no-fund || npm install --no-audit --no-fund)
	touch $@

oracle: $(ORACLE)/node_modules/.installed

# One build of the core serves the module and the C++ unit tests: the tests
# are built in the module's build tree instead of compiling the core twice.
build: system-deps $(VENV)/.deps
	$(VENV)/bin/pip install -q --no-build-isolation --no-deps -C build-dir=build/release \
	  -C cmake.define.VELMORA_TESTS=ON .

demo: build
	$(VENV)/bin/python examples/demo.py

test: test-cpp oracle typecheck
	$(VENV)/bin/python -m pytest tests -q $(PYTEST_ARGS)

# The package, its runner and explain command, and the examples, against
# the stubs of the compiled module.
typecheck: build
	MYPYPATH=python $(VENV)/bin/python -m mypy --strict python/velmora_py
	MYPYPATH=python $(VENV)/bin/python -m mypy examples

# Regenerates the stubs of the compiled module after its methods change;
# tests/package fails while they disagree.
stubs: build
	$(VENV)/bin/python -m nanobind.stubgen -q -m velmora_py._core -o python/velmora_py/_core.pyi

test-cpp: build
	build/release/core/tests/velmora_core_tests --gtest_brief=1

$(ASAN_VENV)/.deps: requirements-dev.txt
	$(PYTHON) -m venv $(ASAN_VENV)
	$(ASAN_VENV)/bin/pip install -q --upgrade pip
	$(ASAN_VENV)/bin/pip install -q -r requirements-dev.txt
	touch $@

build-asan: system-deps $(ASAN_VENV)/.deps
	$(ASAN_VENV)/bin/pip install -q --no-build-isolation --no-deps -C build-dir=build/asan \
	  -C cmake.build-type=RelWithDebInfo -C cmake.define.VELMORA_SANITIZE=ON \
	  -C cmake.define.VELMORA_PORTABLE_DICT_WALK=ON .

# The interpreter is not built with the sanitizers, so their runtime is
# preloaded; leak checks are off because the interpreter keeps memory at exit.
test-asan: build-asan oracle
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(ASAN_VENV)/bin/python -m pytest tests -q -p no:cacheprovider $(PYTEST_ARGS)

# Each target runs for FUZZ_SECONDS on a working copy of its seed corpus
# (fuzz/corpus/<target>/); crashes land in build/fuzz/artifacts/.
fuzz:
	@command -v $(FUZZ_CXX) >/dev/null || $(SUDO) apt-get install -y clang-16 libclang-rt-16-dev
	CXX=$(FUZZ_CXX) cmake -S . -B build/fuzz -DVELMORA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build/fuzz -j$$(nproc)
	@mkdir -p build/fuzz/artifacts
	@for bin in build/fuzz/fuzz/*_fuzz; do \
	  name=$$(basename $$bin); work=build/fuzz/corpus/$$name; mkdir -p $$work; \
	  [ -d fuzz/corpus/$$name ] && cp -n fuzz/corpus/$$name/* $$work/ 2>/dev/null; \
	  echo "== $$name for $(FUZZ_SECONDS)s"; \
	  $$bin -max_total_time=$(FUZZ_SECONDS) -timeout=10 -artifact_prefix=build/fuzz/artifacts/ $$work || exit 1; \
	done

# Benchmarks print their figures against a reference measured in the same run.
bench: build
	$(VENV)/bin/pip install -q -r requirements-bench.txt
	@for script in bench/*.py; do echo "== $$script"; $(VENV)/bin/python $$script || exit 1; echo; done

clean:
	rm -rf build $(VENV) $(ASAN_VENV) $(ORACLE)/node_modules
