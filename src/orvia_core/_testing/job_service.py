"""A job service stand-in on loopback: a threaded HTTP server with scripted answers that records every request."""
import json
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Answer:
    """One scripted answer: status, body, an optional delay and extra headers."""

    def __init__(self, status=200, body="", delay=0.0, headers=None, hold=None):
        self.status, self.body, self.delay, self.headers, self.hold = status, body, delay, headers or {}, hold


class JobService:
    """Answers POSTs with the scripted answers in turn (the last one repeats) and records every request."""

    def __init__(self, *answers):
        self.answers = list(answers) or [Answer()]
        self.requests = []
        self.lock = threading.Lock()
        service = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                raw = self.rfile.read(length)
                with service.lock:
                    service.requests.append({"path": self.path, "headers": dict(self.headers), "raw": raw})
                    index = min(len(service.requests), len(service.answers)) - 1
                    answer = service.answers[index]
                if answer.hold is not None:
                    answer.hold.wait(10.0)
                if answer.delay:
                    threading.Event().wait(answer.delay)
                body = answer.body.encode()
                try:
                    self.send_response(answer.status)
                    for k, v in answer.headers.items():
                        self.send_header(k, v)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:
                    pass  # the client gave up (time-out)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.block_on_close = False
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)

    def bodies(self):
        return [json.loads(r["raw"]) for r in self.requests]

    def paths(self):
        return [r["path"] for r in self.requests]

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def closed_port_url():
    """A loopback URL on which nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return "http://127.0.0.1:%d" % port
