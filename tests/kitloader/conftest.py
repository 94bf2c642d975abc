"""Fixtures of the plugin utility tests: a loopback HTTP server and plugin trees."""
import http.server
import sys
import threading

import pytest

from orvia_core.networking import network_util


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        server = self.server
        server.requests.append((self.path, {k.lower(): v for k, v in self.headers.items()}))
        route = server.routes.get(self.path.split("?")[0])
        if route is None:
            status, headers, body = 404, {}, b"not found"
        elif callable(route):
            answer = route(self)
            if answer is None:  # the route wrote its own response
                return
            status, headers, body = answer
        else:
            status, headers, body = route
        self.send_response(status)
        for key, value in headers.items():
            if value != "omit":
                self.send_header(key, value)
        if headers.get("Content-Length") == "omit":  # body runs until the connection closes
            self.close_connection = True
        elif "Content-Length" not in headers:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class LoopbackServer:
    """A threaded HTTP server on a free loopback port. `routes` maps a path (query ignored) to
    (status, headers, body) or to a callable(handler) giving that triple; `requests` records
    (path with query, lower-cased headers) of every request."""

    def __init__(self):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.httpd.daemon_threads = True
        self.httpd.handle_error = lambda request, client: None  # clients that hang up early are expected
        self.httpd.routes = {}
        self.httpd.requests = []
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)

    @property
    def routes(self):
        return self.httpd.routes

    @property
    def requests(self):
        return self.httpd.requests

    @property
    def base(self):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}"

    def url(self, path):
        return self.base + path


@pytest.fixture
def make_server():
    """Starts loopback servers on demand; all are stopped after the test."""
    servers = []

    def start():
        server = LoopbackServer()
        server.thread.start()
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.httpd.shutdown()
        server.httpd.server_close()
        server.thread.join(timeout=10)


@pytest.fixture
def http_server(make_server):
    return make_server()


@pytest.fixture(autouse=True)
def restore_import_state():
    """Plugin imports change the search path and the module registry: each test gets them back as they were."""
    path = list(sys.path)
    modules = set(sys.modules)
    yield
    sys.path[:] = path
    for name in set(sys.modules) - modules:
        del sys.modules[name]


MANIFEST = """\
[project]
name = "demo-plugin"
version = "1.2.0"
description = "A demo"
dependencies = {deps}

[orvia]
type = "{type}"
entrypoint = "{entrypoint}"
"""

AGENT_MODULE = """\
import os

RUNS = [0]
RUNS[0] += 1


class Agent:
    pass


CONFIG = {"layers": [64, 64]}


def run():
    return "ran"
"""


@pytest.fixture
def make_plugin(tmp_path):
    """Writes a plugin root: make_plugin(files=..., manifest=..., **manifest_fields) -> its path (text).
    `files` maps relative paths to texts; the default is agent/main.py defining Agent."""
    count = [0]

    def make(files=None, manifest=None, name=None, type="agent-teacher", entrypoint="agent.main:Agent", deps="[]"):
        count[0] += 1
        root = tmp_path / (name or f"plugin{count[0]}")
        root.mkdir()
        if manifest is None:
            manifest = MANIFEST.format(deps=deps, type=type, entrypoint=entrypoint)
        if manifest is not False:
            (root / "pyproject.toml").write_text(manifest)
        for rel, text in (files if files is not None else {"agent/main.py": AGENT_MODULE}).items():
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return str(root)

    return make


@pytest.fixture
def installer(monkeypatch):
    """Records the dependency installs instead of running pip; `fail` makes the next one raise."""
    calls = []

    class Recorder:
        fail = None

        def __call__(self, deps):
            calls.append(deps)
            if self.fail is not None:
                raise self.fail

    recorder = Recorder()
    recorder.calls = calls
    monkeypatch.setattr(network_util, "install_dependencies", recorder)
    return recorder


@pytest.fixture
def offline_pip(tmp_path, monkeypatch):
    """pip reads only a local wheel folder and installs into a folder of its own, put on the search path."""
    wheels = tmp_path / "wheels"
    wheels.mkdir()
    target = tmp_path / "site"
    monkeypatch.setenv("PIP_NO_INDEX", "1")
    monkeypatch.setenv("PIP_FIND_LINKS", str(wheels))
    monkeypatch.setenv("PIP_TARGET", str(target))
    monkeypatch.setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1")
    monkeypatch.setenv("PIP_NO_CACHE_DIR", "1")
    monkeypatch.syspath_prepend(str(target))
    return wheels


@pytest.fixture
def temp_root(tmp_path, monkeypatch):
    """The temporary-directory facility's default location, moved to a folder the test can list."""
    import tempfile

    root = tmp_path / "temp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root
