# The project's commands.  PY selects the interpreter (a virtualenv's python works).
PY ?= python3
PIP = $(PY) -m pip
PIP_FLAGS = --disable-pip-version-check -q

.PHONY: setup build test demo bench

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
