"""No secret of a URL reaches a log line or a raised error's text, through any path that downloads or posts."""
import http.server
import logging
import socket
import threading
import traceback

import pytest

from orvia_core.config import AgentDirector
from orvia_core.networking.remote_historian.v2 import rowkeeper as rk
from orvia_core.orchestration.agent.agent import Agent
from orvia_core.orchestration.orchestration import Orchestration
from orvia_core.orchestration.scenario.scenario import Scenario
from orvia_core.utils import kitloader

# URLs that showed their secret before; {h} is host:port. Each secret holds "SECRET".
LEAKS = {
    "an address, then a token": "http://{h}/p.tar.gz?mail=a@b.c&tok=SECRET&next=/x?y=1",
    "an address in an object-store query": "s3://b/k?owner=a@b.c&token=SECRET",
    "a [ in the password": "http://user:pa[SECRET@{h}/p.tar.gz",
    "a tab in the password": "http://user:pa\tSECRET@{h}/p.tar.gz",
    "a / in the password": "http://user:pa/SECRET@{h}/p.tar.gz",
    "a full-width at-sign only": "http://user:SECRET\uff20{h}/p.tar.gz",
    "no host: the client quotes the URL's repr": "http://user:pa\tSECRET@/p.tar.gz",
    "a query the client re-encodes": "http://{h}/p.tar.gz?tok=SECRET|x y",
    "a Unicode space first": "\u3000http://{h}?@evil.example/p.tar.gz?tok=SECRET",
    "a bytes URL": b"http://user:SECRET@{h}/p.tar.gz",
    # a "//" after the query, no scheme: the query is still a query
    "a // after the query": "{h}/p.tar.gz?tok=SECRET&next=a//b",
    "a fragment's token": "http://{h}/p.tar.gz#access_token=SECRET",
    # URL parsers' errors that quote a piece of the password
    "a [ in the password before a bracketed host": "http://user:pa[SECRET@[::1]/p.tar.gz",
    "a tab then a full-width number sign": "http://user:pa\t\uff03SECRET@{h}/p.tar.gz",
    "a port that is no number": "http://user:SECRET/x@{h}/p.tar.gz",
}


def _closed_port():
    with socket.socket() as s:  # a port nothing listens on
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class _NotFound(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_error(404)

    do_POST = do_GET

    def log_message(self, *args):
        pass


@pytest.fixture(params=["refused", "not found"])
def host(request):
    """host:port of a loopback port that refuses connections, or of a server answering 404."""
    if request.param == "refused":
        yield f"127.0.0.1:{_closed_port()}"
        return
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _NotFound)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    yield f"127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()
    thread.join(timeout=10)


async def _load_from_url(url, tmp_path):
    await kitloader.load_from_url(url)


async def _export_local(url, tmp_path):
    orch = Orchestration()
    orch.add_agent(Agent("a", type=AgentDirector.TEACHER, scenarios=[Scenario({"id": "s"})], checkpoint_uri=url))
    await orch.export_local(str(tmp_path / "bundle"))


async def _historian_callback(url, tmp_path):
    keeper = rk.Rowkeeper(output_path=str(tmp_path / "out"), callback_url=url, job_id="j")
    keeper.CALLBACK_ATTEMPTS = 1
    assert await keeper._fire_skill_start_callback("drive", 1) is False


PATHS = {"load_from_url": _load_from_url, "export_local": _export_local, "historian callback": _historian_callback}


# every leak through every path (a member's location is a text: no bytes URL for export_local)
@pytest.mark.parametrize("path, template", [
    pytest.param(path, template, id=f"{leak}-{name}")
    for leak, template in LEAKS.items() for name, path in PATHS.items()
    if not (isinstance(template, bytes) and path is _export_local)])
async def test_no_secret_in_any_log_line_or_error(path, template, host, tmp_path, caplog, monkeypatch):
    import tempfile
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    monkeypatch.setenv("no_proxy", "proxy.example")  # the client then reads each URL's port
    url = template.replace(b"{h}", host.encode()) if isinstance(template, bytes) else template.format(h=host)
    caplog.set_level(logging.DEBUG)
    texts = []
    try:
        await path(url, tmp_path)
    except AssertionError:
        raise
    except Exception as exc:
        texts += traceback.format_exception(exc)  # the caught error and what its traceback prints of its causes
    texts += [r.getMessage() for r in caplog.records if r.name.startswith("orvia_core")]
    assert texts, "the path neither logged nor raised"
    leaks = [t for t in texts if "SECR" in t or "CRET" in t]
    assert leaks == []
