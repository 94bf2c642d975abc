"""File names of URLs, archive downloads over loopback HTTP, dependency installs."""
import asyncio
import logging
import os
import stat
import tarfile
import threading
import time

import pytest

from kit_archives import special, tar_bytes
from orvia_core._runtime import mask_url
from orvia_core._testing import _rtprobe as rt
from orvia_core.networking import network_util
from orvia_core.networking.network_util import DownloadError, download_and_extract_archive, get_filename_from_url
from orvia_core.utils.archive_util import UnsafeArchiveError

ARCHIVE = tar_bytes({"plugin/pyproject.toml": b"[project]\n", "plugin/pkg/main.py": b"X = 1\n"})
GZIP = {"Content-Type": "application/gzip"}


@pytest.mark.parametrize("url, count, expected", [
    ("https://host/files/plugin.tar.gz", 2, ("plugin.tar.gz", "tar.gz")),
    ("https://host/files/my.plugin-1.2.tar.gz?sig=a.b.c#frag.x", 2, ("my.plugin-1.2.tar.gz", "tar.gz")),
    ("https://host/files/plugin.tar.gz", 1, ("plugin.tar.gz", "gz")),
    ("https://host/files/plugin.zip", 2, ("plugin.zip", "zip")),
    ("https://host/files/plugin", 2, ("plugin", "")),
    ("https://host/files/My%20Plugin.TAR.GZ", 2, ("My Plugin.TAR.GZ", "TAR.GZ")),
    ("https://host/a%2Fb%2Fplugin.tar.gz", 2, ("plugin.tar.gz", "tar.gz")),
    ("https://host/", 2, ("", "")),
    ("plugin.tar.gz", 0, ("plugin.tar.gz", "")),
])
def test_filename_and_extension(url, count, expected):
    assert get_filename_from_url(url, extension_dot_count=count) == expected


def test_filename_default_is_one_piece():
    assert get_filename_from_url("http://h/x/model.ckpt.tar") == ("model.ckpt.tar", "tar")


@pytest.mark.parametrize("strip, expected", [
    (False, "plugin/pkg/main.py"),
    (True, "pkg/main.py"),
])
async def test_download_and_extract(http_server, tmp_path, strip, expected):
    http_server.routes["/files/p.tar.gz"] = (200, GZIP, ARCHIVE)
    headers = {"Authorization": "Bearer t0k"}
    await download_and_extract_archive(http_server.url("/files/p.tar.gz"), str(tmp_path), headers=headers,
                                       strip_top_level=strip)
    assert (tmp_path / expected).read_bytes() == b"X = 1\n"
    assert [n for n in os.listdir(tmp_path) if n.startswith(".")] == []  # no download or staging leftovers
    assert http_server.requests[0][1]["authorization"] == "Bearer t0k"
    assert headers == {"Authorization": "Bearer t0k"}


@pytest.mark.parametrize("strip", [False, True], ids=["in place", "stripped"])
async def test_a_downloads_temporaries_are_the_runtimes(http_server, tmp_path, monkeypatch, strip):
    # Named as every temporary is, so that recovery knows them; private to their owner while they exist.
    http_server.routes["/p.tar.gz"] = (200, GZIP, ARCHIVE)
    seen = []
    unpack = network_util.extract_tar_gz_safely

    def extract(archive, into):
        seen.append((archive, into, stat.S_IMODE(os.stat(archive).st_mode), stat.S_IMODE(os.stat(into).st_mode)))
        return unpack(archive, into)

    monkeypatch.setattr(network_util, "extract_tar_gz_safely", extract)
    await download_and_extract_archive(http_server.url("/p.tar.gz"), str(tmp_path), strip_top_level=strip)

    [(archive, into, archive_mode, into_mode)] = seen
    assert rt.temporary_target(archive) == str(tmp_path / "download") and archive_mode == 0o600
    if strip:
        assert rt.temporary_target(into) == str(tmp_path / "extract") and into_mode == 0o700
    assert (tmp_path / ("pkg" if strip else "plugin/pkg") / "main.py").read_bytes() == b"X = 1\n"
    assert [n for n in os.listdir(tmp_path) if n.startswith(".")] == []


async def test_strip_keeps_several_top_level_entries(http_server, tmp_path):
    http_server.routes["/a.tar.gz"] = (200, GZIP, tar_bytes({"x/1.txt": b"1", "y.txt": b"2"}))
    await download_and_extract_archive(http_server.url("/a.tar.gz"), str(tmp_path), strip_top_level=True)
    assert sorted(os.listdir(tmp_path)) == ["x", "y.txt"]


@pytest.mark.parametrize("existing, entries, why", [
    # inside the archive's top folder these stay inside; moved up, they lead out of the destination
    ({}, {"top/up": special(tarfile.SYMTYPE, "..")}, "link 'up' points outside the destination"),
    ({}, {"top/peek": special(tarfile.SYMTYPE, "../secret.txt")}, "link 'peek' points outside"),
    ({}, {"top/a/b": special(tarfile.SYMTYPE, "../../secret.txt")}, "link 'a/b' points outside"),
    # several top-level entries are moved as they are: a link already in the destination counts
    ({"old": ".."}, {"x/1.txt": b"1", "peek": special(tarfile.SYMTYPE, "old/secret.txt")},
     "link 'peek' points outside"),
], ids=["up", "peek", "deeper", "through a link already there"])
async def test_stripped_links_are_checked_where_they_will_stand(http_server, tmp_path, existing, entries, why):
    (tmp_path / "secret.txt").write_bytes(b"secret")
    dest = tmp_path / "dest"
    dest.mkdir()
    for name, target in existing.items():
        os.symlink(target, dest / name)
    http_server.routes["/p.tar.gz"] = (200, GZIP, tar_bytes({"top/pyproject.toml": b"[project]\n", **entries}))
    with pytest.raises(UnsafeArchiveError, match=why):
        await download_and_extract_archive(http_server.url("/p.tar.gz"), str(dest), strip_top_level=True)
    assert sorted(os.listdir(dest)) == sorted(existing)


async def test_stripped_links_that_stay_inside_are_kept(http_server, tmp_path):
    (tmp_path / "dest").mkdir()
    http_server.routes["/p.tar.gz"] = (200, GZIP, tar_bytes({
        "top/pkg/main.py": b"X = 1\n",
        "top/alias.py": special(tarfile.SYMTYPE, "pkg/main.py"),
        "top/pkg/here": special(tarfile.SYMTYPE, ".."),
    }))
    await download_and_extract_archive(http_server.url("/p.tar.gz"), str(tmp_path / "dest"), strip_top_level=True)
    dest = tmp_path / "dest"
    assert (dest / "alias.py").read_bytes() == (dest / "pkg" / "here" / "pkg" / "main.py").read_bytes() == b"X = 1\n"
    assert sorted(os.listdir(dest)) == ["alias.py", "pkg"]


async def test_redirect_keeps_headers_on_the_same_origin_only(make_server, tmp_path):
    first, other = make_server(), make_server()
    other.routes["/real.tar.gz"] = (200, GZIP, ARCHIVE)
    first.routes["/hop.tar.gz"] = (302, {"Location": "/hop2.tar.gz"}, b"")
    first.routes["/hop2.tar.gz"] = (307, {"Location": other.url("/real.tar.gz")}, b"")
    await download_and_extract_archive(first.url("/hop.tar.gz"), str(tmp_path),
                                       headers={"X-Api-Key": "secret", "Authorization": "Basic c2VjcmV0"})
    assert (tmp_path / "plugin" / "pyproject.toml").exists()
    assert [r[1].get("x-api-key") for r in first.requests] == ["secret", "secret"]
    assert [(r[1].get("x-api-key"), r[1].get("authorization")) for r in other.requests] == [(None, None)]


@pytest.mark.parametrize("location", ["file:///etc/passwd", "ftp://127.0.0.1/p.tar.gz"])
async def test_redirect_to_another_scheme_is_refused(http_server, tmp_path, location):
    http_server.routes["/p.tar.gz"] = (302, {"Location": location}, b"")
    with pytest.raises(DownloadError, match="only http and https"):
        await download_and_extract_archive(http_server.url("/p.tar.gz"), str(tmp_path))
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("url", ["file:///etc/passwd.tar.gz", "ftp://127.0.0.1/p.tar.gz", "/local/p.tar.gz"])
async def test_other_schemes_are_refused_before_anything(tmp_path, url):
    with pytest.raises(DownloadError, match="only http and https"):
        await download_and_extract_archive(url, str(tmp_path / "dest"))
    assert not (tmp_path / "dest").exists()


async def test_error_status_is_raised_and_urls_are_masked(http_server, tmp_path, caplog):
    http_server.routes["/p.tar.gz"] = (403, {}, b"denied")
    port = http_server.httpd.server_address[1]
    url = f"http://user:pa55@127.0.0.1:{port}/p.tar.gz?X-Signature=s3cr3t#part"
    with caplog.at_level(logging.DEBUG, logger="orvia_core.networking.network_util"):
        with pytest.raises(DownloadError) as err:
            await download_and_extract_archive(url, str(tmp_path))
    masked = f"http://***@127.0.0.1:{port}/p.tar.gz?***#part"
    assert str(err.value) == f"download of {masked} failed: HTTP 403"
    assert [r.getMessage() for r in caplog.records] == [f"Downloading {masked} into {tmp_path}"]
    assert os.listdir(tmp_path) == []


def _closed_port():
    import socket
    with socket.socket() as s:  # a port nothing listens on
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# the client's connection error quotes the query as it sends it: re-encoded
@pytest.mark.parametrize("query", ["token=s3cr3t", "token=s3cr3t|a b", "token=s3cr3t%7ca+b"])
async def test_connection_failure_text_is_masked(tmp_path, caplog, query):
    with pytest.raises(DownloadError) as err:
        await download_and_extract_archive(f"http://127.0.0.1:{_closed_port()}/p.tar.gz?{query}", str(tmp_path))
    assert "Max retries exceeded with url: /p.tar.gz?*** " in str(err.value)
    assert all("s3cr3t" not in text for text in [str(err.value)] + [r.getMessage() for r in caplog.records])


# URLs the standard library's parser refuses with a text that quotes the password, or a piece of
# it: characters that normalise to a delimiter (the netloc quoted without its tabs), a "[" in the
# password before a bracketed host (the text from the "[" on quoted)
@pytest.mark.parametrize("template", [
    *[f"http://user:pa{char}hunter2@{{h}}/p.tar.gz" for char in ("\uff03", "\uff0f", "\u2100", "\uff20", "\uff1a")],
    "http://user:pa\t\uff03hunter2@{h}/p.tar.gz",
    "http://user:pa[hunter2@[::1]/p.tar.gz",
])
async def test_unreadable_user_info_is_refused_and_masked(tmp_path, caplog, template):
    url = template.format(h=f"127.0.0.1:{_closed_port()}")
    with pytest.raises(DownloadError) as err:
        await download_and_extract_archive(url, str(tmp_path / "dest"))
    shown = mask_url(url)
    assert shown.startswith("http://***@") and shown.endswith("/p.tar.gz")
    assert str(err.value) == f"refusing to download {shown}: ValueError: {shown} cannot be read as a URL"
    assert all("hunter2" not in text for text in [str(err.value)] + [r.getMessage() for r in caplog.records])


async def test_log_shows_the_host_the_client_reaches(make_server, tmp_path, caplog):
    # the client ends the authority at "?": the request goes to A, with "@..." as its query
    a, b = make_server(), make_server()
    a.routes["/"] = (200, GZIP, ARCHIVE)
    url = f"{a.base}?@{b.base[len('http://'):]}/p.tar.gz"
    with caplog.at_level(logging.INFO, logger="orvia_core.networking.network_util"):
        await download_and_extract_archive(url, str(tmp_path))
    assert [r.getMessage() for r in caplog.records] == [f"Downloading {a.base}?*** into {tmp_path}"]
    assert len(a.requests) == 1 and b.requests == []


# locations whose authority the standard library refuses to read
@pytest.mark.parametrize("location", ["http://[::1/p.tar.gz", "//[p/q.tar.gz", "http://[zz]/p.tar.gz"])
async def test_unreadable_redirect_location_is_a_download_error(http_server, tmp_path, location):
    http_server.routes["/p.tar.gz"] = (302, {"Location": location}, b"")
    with pytest.raises(DownloadError):
        await download_and_extract_archive(http_server.url("/p.tar.gz"), str(tmp_path))
    assert len(http_server.requests) == 1 and os.listdir(tmp_path) == []


@pytest.mark.parametrize("length", ["declared", "omit"])
async def test_size_limit(http_server, tmp_path, monkeypatch, length):
    body = b"x" * 5000
    headers = {"Content-Length": "omit"} if length == "omit" else {}
    http_server.routes["/big.tar.gz"] = (200, headers, body)
    monkeypatch.setattr(network_util, "MAX_DOWNLOAD_BYTES", 4096)
    monkeypatch.setattr(network_util, "_CHUNK", 1024)
    with pytest.raises(DownloadError, match="limit of 4096 bytes"):
        await download_and_extract_archive(http_server.url("/big.tar.gz"), str(tmp_path))
    assert os.listdir(tmp_path) == []


async def test_read_timeout(http_server, tmp_path, monkeypatch):
    def slow(handler):
        time.sleep(2)
        return 200, GZIP, ARCHIVE

    http_server.routes["/slow.tar.gz"] = slow
    monkeypatch.setattr(network_util, "DOWNLOAD_TIMEOUT", (5.0, 0.2))
    with pytest.raises(DownloadError, match="timed out"):
        await download_and_extract_archive(http_server.url("/slow.tar.gz"), str(tmp_path))


# what arrives is no archive: one error type, whatever the tar reader makes of it
@pytest.mark.parametrize("body", [b"<html>sign in</html>", b""], ids=["error page", "nothing"])
async def test_an_answer_that_is_no_archive_is_an_unsafe_archive(http_server, tmp_path, body):
    http_server.routes["/p.tar.gz"] = (200, {"Content-Type": "text/html"}, body)
    with pytest.raises(UnsafeArchiveError, match="archive cannot be read"):
        await download_and_extract_archive(http_server.url("/p.tar.gz"), str(tmp_path))
    assert os.listdir(tmp_path) == []


# a declared length that is no plain number is ignored, as the HTTP client ignores it; the limit still
# bounds what is read
@pytest.mark.parametrize("declared", ["\u00b2", "1\u00b2"])
async def test_a_length_that_is_no_number_is_ignored(http_server, tmp_path, monkeypatch, declared):
    http_server.routes["/p.tar.gz"] = (200, {"Content-Length": declared, "Connection": "close"}, ARCHIVE)
    await download_and_extract_archive(http_server.url("/p.tar.gz"), str(tmp_path / "a"))
    assert (tmp_path / "a" / "plugin" / "pkg" / "main.py").read_bytes() == b"X = 1\n"
    monkeypatch.setattr(network_util, "MAX_DOWNLOAD_BYTES", 100)
    with pytest.raises(DownloadError, match="over the limit of 100 bytes"):
        await download_and_extract_archive(http_server.url("/p.tar.gz"), str(tmp_path / "b"))


async def test_cancel_stops_the_transfer(http_server, tmp_path, monkeypatch):
    import asyncio

    stop = threading.Event()

    def trickle(handler):
        handler.send_response(200)
        handler.send_header("Content-Length", str(10_000_000))
        handler.end_headers()
        while not stop.wait(0.02):
            handler.wfile.write(b"x" * 1024)
            handler.wfile.flush()
        return None

    http_server.routes["/slow.tar.gz"] = trickle
    monkeypatch.setattr(network_util, "_CHUNK", 1024)
    task = asyncio.create_task(download_and_extract_archive(http_server.url("/slow.tar.gz"), str(tmp_path)))
    for _ in range(500):
        if any(n.startswith(".download.") and os.path.getsize(tmp_path / n) for n in os.listdir(tmp_path)):
            break
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    for _ in range(500):  # the worker notices at its next chunk and removes its partial file
        if not os.listdir(tmp_path):
            break
        await asyncio.sleep(0.01)
    stop.set()
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("location, refused", [
    # urllib3 reads the authority up to the backslash (port B); the standard library reads the
    # text after "@" as the host (port A)
    ("http://127.0.0.1:{B}\\@127.0.0.1:{A}/q.tar.gz", True),
    ("http://user@127.0.0.1:{B}/q.tar.gz", False),
    ("//127.0.0.1:{B}/q.tar.gz", False),
])
async def test_redirect_headers_follow_the_host_the_client_reaches(make_server, tmp_path, location, refused):
    first, other = make_server(), make_server()
    a, b = first.httpd.server_address[1], other.httpd.server_address[1]
    for server in (first, other):
        server.routes["/q.tar.gz"] = (200, GZIP, ARCHIVE)
    first.routes["/p.tar.gz"] = (302, {"Location": location.format(A=a, B=b)}, b"")
    headers = {"Authorization": "Bearer s3cr3t", "X-Api-Key": "k3y"}
    if refused:
        with pytest.raises(DownloadError, match=f"would connect to 127.0.0.1:{b},") as err:
            await download_and_extract_archive(first.url("/p.tar.gz"), str(tmp_path), headers=headers)
        assert "s3cr3t" not in str(err.value)
        assert other.requests == [] and len(first.requests) == 1
        assert os.listdir(tmp_path) == []
    else:
        await download_and_extract_archive(first.url("/p.tar.gz"), str(tmp_path), headers=headers)
        assert (tmp_path / "plugin" / "pyproject.toml").exists()
        [(_, sent)] = other.requests
        assert "authorization" not in sent and "x-api-key" not in sent
    assert first.requests[0][1]["authorization"] == "Bearer s3cr3t"


def _drip(part):
    """A route that sends one byte every 0.2 s for at most 30 s, in the status line's headers,
    the body, or a chunk-size line of a chunked body, then hangs up."""

    def route(handler):
        handler.close_connection = True
        out = handler.wfile
        try:
            if part == "headers":
                out.write(b"HTTP/1.1 200 OK\r\nX-Slow: ")
            elif part == "body":
                out.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
            else:
                out.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=")
            out.flush()
            for _ in range(150):
                if handler.server.stop.wait(0.2):
                    break
                out.write(b"a")
                out.flush()
        except OSError:
            pass  # the client hung up
        return None

    return route


@pytest.mark.parametrize("part", ["headers", "body", "chunk size"])
async def test_deadline_bounds_every_read(http_server, tmp_path, monkeypatch, part):
    http_server.httpd.stop = threading.Event()
    http_server.routes["/drip.tar.gz"] = _drip(part)
    monkeypatch.setattr(network_util, "DOWNLOAD_DEADLINE", 1.0)
    started = time.monotonic()
    try:
        with pytest.raises(DownloadError, match=r"drip\.tar\.gz timed out$"):
            await download_and_extract_archive(http_server.url("/drip.tar.gz"), str(tmp_path))
        # the server would hold the transfer for 30 s
        assert time.monotonic() - started < 10
    finally:
        http_server.httpd.stop.set()
    assert os.listdir(tmp_path) == []


def _self_signed(folder):
    """A certificate for 127.0.0.1 and its key, written to `folder`; (certificate path, key path)."""
    import datetime
    import ipaddress

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    cert_path, key_path = folder / "cert.pem", folder / "key.pem"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return cert_path, key_path


async def test_deadline_bounds_a_read_over_tls(make_server, tmp_path, monkeypatch):
    # the client reads through a TLS wrapper that has taken the connection's descriptor over
    import ssl

    keys = tmp_path / "keys"
    keys.mkdir()
    cert, key = _self_signed(keys)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = make_server()
    server.httpd.socket = context.wrap_socket(server.httpd.socket, server_side=True)
    server.httpd.stop = threading.Event()
    hung_up = threading.Event()

    def route(handler):
        # a byte every 0.2 s for at most 30 s; the connection fails once the client hangs up
        handler.close_connection = True
        try:
            handler.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
            for _ in range(150):
                handler.wfile.flush()
                if handler.server.stop.wait(0.2):
                    return None
                handler.wfile.write(b"a")
        except OSError:
            hung_up.set()
        return None

    server.routes["/drip.tar.gz"] = route
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(cert))
    monkeypatch.setattr(network_util, "DOWNLOAD_DEADLINE", 1.0)
    dest = tmp_path / "dest"
    try:
        with pytest.raises(DownloadError, match=r"drip\.tar\.gz timed out$"):
            await download_and_extract_archive(server.url("/drip.tar.gz").replace("http:", "https:"), str(dest))
        # the server goes on for 30 s unless the client hangs up
        assert await asyncio.to_thread(hung_up.wait, 25)
    finally:
        server.httpd.stop.set()
    assert os.listdir(dest) == []
