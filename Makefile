# The project's commands.  PY selects the interpreter (a virtualenv's python works).
PY ?= python3
PIP = $(PY) -m pip
PIP_FLAGS = --disable-pip-version-check -q

.PHONY: setup build built test demo bench sanitize

# Installs whatever a fresh machine lacks; does nothing when all is there.
setup:
	@command -v redis-server >/dev/null 2>&1 || { \
	  echo "installing redis-server"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq redis-server >/dev/null; }
	@$(PY) -c "import scikit_build_core, nanobind; assert nanobind.__version__ == '3.1.0'" 2>/dev/null || \
	  $(PIP) install $(PIP_FLAGS) "scikit-build-core>=0.10" "nanobind==3.1.0"
	@$(PY) -c "import importlib.util as u, sys; sys.exit(any(u.find_spec(m) is None for m in sys.argv[1:]))" \
	  orvia_core pytest pytest_asyncio pytest_timeout cryptography pyarrow redis hiredis networkx pydantic toml requests matplotlib || \
	  $(PIP) install $(PIP_FLAGS) --no-build-isolation -e ".[test]"

# Rebuilds the extension modules (incrementally) into the editable install.
build: setup
	@$(PIP) install $(PIP_FLAGS) --no-build-isolation --no-deps -e .

# The same, only when the install is not current (see BUILT_IS_CURRENT): what test, demo and bench need.
built: setup
	@$(PY) -c "$$BUILT_IS_CURRENT" || $(PIP) install $(PIP_FLAGS) --no-build-isolation --no-deps -e .

# Exits 0 when the interpreter holds an editable install of this checkout whose modules are all there and
# were installed after every file that goes into them last changed: the C++ sources (a file added or
# removed too), the build files and the files the install copies (the controller package template).
# Python sources need no install: the editable install reads them where they are.
define BUILT_IS_CURRENT_PY
import json, os, sys, urllib.parse, urllib.request
from importlib import metadata
try:
    dist = metadata.distribution("orvia_core")
    origin = json.loads(dist.read_text("direct_url.json") or "{}")
    record = [f for f in dist.files if f.name == "RECORD"][0]
except (metadata.PackageNotFoundError, ValueError, IndexError, TypeError):
    sys.exit(1)
here = urllib.parse.urljoin("file:", urllib.request.pathname2url(os.path.abspath(".")))
if not origin.get("dir_info", {}).get("editable") or origin.get("url") != here:
    sys.exit(1)
modules = [f.locate() for f in dist.files if f.name.endswith(".so")]
if not modules or not all(os.path.exists(m) for m in modules):
    sys.exit(1)
installed = os.stat(record.locate()).st_mtime
newest = max(os.stat(f).st_mtime for f in ("CMakeLists.txt", "pyproject.toml"))
for top, folders_too in (("cpp", True), ("src/orvia_core/examples", False)):
    for root, dirs, names in os.walk(top):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        times = [os.stat(os.path.join(root, n)).st_mtime for n in names if not n.endswith(".pyc")]
        newest = max([newest] + times + ([os.stat(root).st_mtime] if folders_too else []))
sys.exit(0 if newest < installed else 1)
endef
built: export BUILT_IS_CURRENT = $(BUILT_IS_CURRENT_PY)

test: built
	$(PY) -m pytest -q

demo: built
	$(PY) examples/demo.py

bench: built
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
