"""Taking a plugin from its archive, by URL over loopback HTTP or from a local file."""
import logging
import os
import tarfile
from urllib.parse import quote

import pytest

from kit_archives import special, tar_bytes
from orvia_core.networking import network_util
from orvia_core.utils import kitloader
from orvia_core.utils.archive_util import UnsafeArchiveError

MANIFEST = ('[project]\nname = "fetched"\nversion = "0.3"\ndependencies = ["kit-a"]\n'
            '[orvia]\ntype = "sim"\nentrypoint = "sim_pkg.main:Sim"\n')
PLUGIN = {
    "plugin/pyproject.toml": MANIFEST.encode(),
    "plugin/sim_pkg/main.py": b"from brisklet import helper\n\nclass Sim:\n    def step(self):\n        return 'ok'\n",
    "plugin/brisklet_free.txt": b"",
}
ERROR_TEXT = "Invalid URL, the file must be a .tar.gz file"


@pytest.fixture(autouse=True)
def rewritten_import_resolves(monkeypatch):
    """The plugin above imports `brisklet.helper`, which the legacy rewrite turns into `orvia_core.helper`."""
    import sys
    import types

    module = types.ModuleType("orvia_core.helper")
    monkeypatch.setitem(sys.modules, "orvia_core.helper", module)
    import orvia_core
    monkeypatch.setattr(orvia_core, "helper", module, raising=False)


def _new_dirs(temp_root):
    return sorted(os.listdir(temp_root))


async def test_load_from_url(http_server, installer, temp_root, caplog):
    http_server.routes["/plugins/p.tar.gz"] = (200, {"Content-Type": "application/gzip"}, tar_bytes(PLUGIN))
    url = http_server.url("/plugins/p.tar.gz") + "?sig=s3cr3t"
    with caplog.at_level(logging.INFO, logger="orvia_core.utils.kitloader"):
        module, cls, deps = await kitloader.load_from_url(url, headers={"X-Token": "t"})
    assert cls().step() == "ok" and deps == ["kit-a"] and installer.calls == [["kit-a"]]
    [directory] = _new_dirs(temp_root)
    root = os.path.join(str(temp_root), directory, "plugin")
    assert module.__file__ == os.path.join(root, "sim_pkg", "main.py")
    assert open(module.__file__).read().startswith("from orvia_core import helper")
    messages = [r.getMessage() for r in caplog.records]
    assert messages == [f"Loading plugin from URL: {http_server.url('/plugins/p.tar.gz')}?***",
                        f"Rewrote legacy package imports in 1 plugin file(s) under {root}"]
    assert http_server.requests[0][1]["x-token"] == "t"


async def test_blob_address_is_tested_decoded_and_downloaded_as_given(http_server, installer, temp_root):
    http_server.routes["/store/blob"] = (200, {}, tar_bytes(PLUGIN))
    real = "https://bucket.example/some/dir/plugin-0.3.tar.gz"
    url = http_server.url("/store/blob?url=" + quote(real, safe=""))
    _, cls, _ = await kitloader.load_from_url(url)
    assert cls.__name__ == "Sim"
    assert http_server.requests[0][0] == "/store/blob?url=" + quote(real, safe="")


@pytest.mark.parametrize("url, found", [
    ("http://127.0.0.1:9/p.zip", "zip"),
    ("http://127.0.0.1:9/p.TAR.GZ", "TAR.GZ"),
    ("http://127.0.0.1:9/plugin", ""),
    ("http://127.0.0.1:9/p.tar.gz.sig", "gz.sig"),
    ("http://127.0.0.1:9/blob?url=https%3A%2F%2Fh%2Fp.zip", "zip"),
    ("http://127.0.0.1:9/p.tar.gz/blob?url=https%3A%2F%2Fh%2Fp.zip", "zip"),
])
async def test_extension_check(url, found, temp_root, caplog, monkeypatch):
    monkeypatch.setattr(network_util, "download_and_extract_archive", lambda *a, **k: pytest.fail("downloaded"))
    with pytest.raises(Exception) as err:
        await kitloader.load_from_url(url)
    assert type(err.value) is Exception and str(err.value) == ERROR_TEXT
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors == [f"Invalid URL {network_util.mask_url(url)}, the file must be a .tar.gz file "
                      f"Invalid URL, the file must be a '.tar.gz' file, got '{found}'"]
    assert _new_dirs(temp_root) == []


SECRET_URL = "http://127.0.0.1:9/p.tar.gz?sig=s3cr3t"


@pytest.mark.parametrize("result", [ValueError(f"cannot parse {SECRET_URL}"), ("only-one",), "tar.gz"])
async def test_extension_check_any_error(result, temp_root, caplog, monkeypatch):
    def name_of(address, extension_dot_count):
        if isinstance(result, Exception):
            raise result
        return result

    monkeypatch.setattr(network_util, "get_filename_from_url", name_of)
    with pytest.raises(Exception, match=f"^{ERROR_TEXT}$"):
        await kitloader.load_from_url(SECRET_URL)
    [line] = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert line.startswith("Invalid URL http://127.0.0.1:9/p.tar.gz?***, the file must be a .tar.gz file ")
    assert "s3cr3t" not in line
    assert _new_dirs(temp_root) == []


@pytest.mark.parametrize("url, shown", [
    # the standard library's error quotes the netloc of a user-info whose characters normalise
    # to a delimiter
    *[(f"http://user:pa{char}hunter2@127.0.0.1:9/p.tar.gz", "http://***@127.0.0.1:9/p.tar.gz")
      for char in ("\uff03", "\uff0f", "\u2100", "\uff20", "\uff1a")],
    ("http://127.0.0.1:9/blob?url=" + quote("http://user:pa\u2100hunter2@h/p.tar.gz", safe=""),
     "http://127.0.0.1:9/blob?***"),
    # the client reads host 127.0.0.1 and the query "@hunter2.example/p.tar.gz"
    ("http://127.0.0.1:9?@hunter2.example/p.tar.gz", "http://127.0.0.1:9?***"),
])
async def test_extension_check_logs_no_secret(url, shown, temp_root, caplog, monkeypatch):
    monkeypatch.setattr(network_util, "download_and_extract_archive", lambda *a, **k: pytest.fail("downloaded"))
    with caplog.at_level(logging.INFO, logger="orvia_core.utils.kitloader"):
        with pytest.raises(Exception, match=f"^{ERROR_TEXT}$"):
            await kitloader.load_from_url(url)
    loading, error = [r.getMessage() for r in caplog.records]
    assert loading == f"Loading plugin from URL: {shown}"
    assert error.startswith(f"Invalid URL {shown}, the file must be a .tar.gz file ")
    assert "hunter2" not in error


async def test_calls_without_headers_share_one_empty_mapping(monkeypatch, temp_root):
    seen = []

    async def download(url, directory, headers=None, strip_top_level=None):
        seen.append((headers, strip_top_level))
        raise ConnectionError("offline")

    monkeypatch.setattr(network_util, "download_and_extract_archive", download)
    for call in (kitloader.load_from_url, kitloader.load_from_url, kitloader.get_orvia_version):
        with pytest.raises(ConnectionError):
            await call("http://127.0.0.1:9/p.tar.gz")
    (a, strip), (b, _), (c, _) = seen
    assert a == {} and a is b and c == {} and c is not a and strip is False
    assert len(_new_dirs(temp_root)) == 3  # a failed download leaves its directory


@pytest.mark.parametrize("body, error", [
    (b"<html><body>Access denied</body></html>", UnsafeArchiveError),
    (tar_bytes({"one/pyproject.toml": b"", "two/x": b""}), ValueError),
])
async def test_url_failures_leave_the_directory(http_server, installer, temp_root, body, error):
    http_server.routes["/p.tar.gz"] = (200, {}, body)
    with pytest.raises(error):
        await kitloader.load_from_url(http_server.url("/p.tar.gz"))
    assert len(_new_dirs(temp_root)) == 1


async def test_load_from_file(tmp_path, installer, temp_root):
    archive = tmp_path / "plugin.tar.gz"
    archive.write_bytes(tar_bytes(PLUGIN))
    coro = kitloader.load_from_file(tar_gz_path=str(archive))
    _, cls, deps = await coro
    assert cls().step() == "ok" and deps == ["kit-a"]
    assert len(_new_dirs(temp_root)) == 1


async def test_file_not_found(tmp_path, temp_root):
    for path in (str(tmp_path / "missing.tar.gz"), str(tmp_path)):
        with pytest.raises(Exception) as err:
            await kitloader.load_from_file(path)
        assert type(err.value) is Exception and str(err.value) == f"File not found: '{path}'"
    assert _new_dirs(temp_root) == []


PAGE = ("<!DOCTYPE html><html><head><title>Sign in</title></head><body>" + "é" * 400 + "x" * 4000).encode()


@pytest.mark.parametrize("content, first, preview", [
    (b"", "", ""),
    (b"Not Found", "4e6f7420466f756e64", "Not Found"),
    (PAGE, PAGE[:16].hex(), PAGE[:512].decode("utf-8", "replace")[:256]),
    (b"\xff\xfe\x00bad", "fffe00626164", "\ufffd\ufffd\x00bad"),
])
async def test_not_a_tar_archive(tmp_path, temp_root, caplog, content, first, preview):
    path = tmp_path / "download.tar.gz"
    path.write_bytes(content)
    with pytest.raises(Exception) as err:
        await kitloader.load_from_file(str(path))
    size = len(content)
    assert str(err.value) == (f"Invalid file, it is not a correctly formed .tar.gz file (size={size} bytes, starts "
                              f"with: {first}). The server may have returned an error page instead of the file.")
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == [
        f"Downloaded file is not a valid .tar.gz. Size: {size} bytes, first bytes (hex): {first}, preview: {preview}"]
    assert _new_dirs(temp_root) == []


@pytest.mark.parametrize("entries, error", [
    ({"one/pyproject.toml": b"", "two/x": b""}, ValueError),
    ({"plugin/pyproject.toml": b"", "../escape.txt": b"x"}, UnsafeArchiveError),
    ({"plugin/pyproject.toml": b"", "plugin/link": special(tarfile.SYMTYPE, "/etc")}, UnsafeArchiveError),
    ({"plugin/pyproject.toml": b"[project\n"}, Exception),
])
async def test_file_failures_remove_the_directory(tmp_path, installer, temp_root, entries, error):
    archive = tmp_path / "box" / "p.tar.gz"
    archive.parent.mkdir()
    archive.write_bytes(tar_bytes(entries))
    with pytest.raises(error):
        await kitloader.load_from_file(str(archive))
    assert _new_dirs(temp_root) == []
    assert os.listdir(archive.parent) == ["p.tar.gz"]
