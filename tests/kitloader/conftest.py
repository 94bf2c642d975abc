"""Fixtures of the plugin utility tests: a loopback HTTP server and plugin trees."""
import http.server
import threading

import pytest


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        server = self.server
        server.requests.append((self.path, {k.lower(): v for k, v in self.headers.items()}))
        route = server.routes.get(self.path.split("?")[0])
        if route is None:
            status, headers, body = 404, {}, b"not found"
        elif callable(route):
            status, headers, body = route(self)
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
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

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
