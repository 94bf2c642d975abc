# The project's commands.  PY selects the interpreter (a virtualenv's python works).
PY ?= python3
PIP = $(PY) -m pip
PIP_FLAGS = --disable-pip-version-check -q

.PHONY: setup build test demo bench sanitize

# Installs whatever a fresh machine lacks; does nothing when all is there.
setup:
	@command -v redis-server >/dev/null 2>&1 || { \
	  echo "installing redis-server"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq redis-server >/dev/null; }
	@$(PY) -c "import scikit_build_core, nanobind; assert nanobind.__version__ == '3.1.0'" 2>/dev/null || \
	  $(PIP) install $(PIP_FLAGS) "scikit-build-core>=0.10" "nanobind==3.1.0"
	@$(PY) -c "import orvia_core, pytest, pytest_asyncio, pytest_timeout, pyarrow, redis, hiredis, networkx, pydantic, toml, requests, matplotlib" 2>/dev/null || \
	  $(PIP) install $(PIP_FLAGS) --no-build-isolation -e ".[test]"

# Rebuilds the extension modules (incrementally) into the editable install.
build: setup
	@$(PIP) install $(PIP_FLAGS) --no-build-isolation --no-deps -e .

test: build
	$(PY) -m pytest -q

demo: build
	$(PY) examples/demo.py

bench: build
	@for b in bench/[!_]*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

# The suite against modules built with AddressSanitizer and UndefinedBehaviorSanitizer,
# in a virtualenv and build directory of their own.  The sanitizer runtime and
# libstdc++ are preloaded into the interpreter; memory-flatness tests are skipped
# (the sanitizer holds freed memory back).
SAN_VENV = .venv-sanitize
sanitize: setup
	@test -x $(SAN_VENV)/bin/python || $(PY) -m venv --system-site-packages $(SAN_VENV)
	@$(SAN_VENV)/bin/python -m pip install $(PIP_FLAGS) --no-build-isolation --no-deps -e . \
	  -Ccmake.define.ORVIA_SANITIZE=ON -Cbuild-dir=build/sanitize
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
	  PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(SAN_VENV)/bin/python -m pytest -q -p no:cacheprovider -m "not memory_flatness"
