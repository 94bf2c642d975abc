"""Network helpers: download file names, archive downloads, dependency installs."""
import asyncio
import importlib
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
from urllib.parse import unquote, urljoin, urlsplit

import requests
import urllib3
from requests.adapters import HTTPAdapter
from urllib3.connection import HTTPConnection, HTTPSConnection
from urllib3.connectionpool import HTTPConnectionPool, HTTPSConnectionPool
from urllib3.util import parse_url

from orvia_core._runtime import mask_url, mask_url_in_text, temporary_file, temporary_folder, url_error_text
from orvia_core.utils.archive_util import check_links_moved, extract_tar_gz_safely
from orvia_core.utils.logger import get_logger

logger = get_logger(__name__)

# Download limits; module constants so a deployment (or a test) can change them.
DOWNLOAD_TIMEOUT = (10.0, 60.0)  # seconds to connect, seconds of silence while reading
DOWNLOAD_DEADLINE = 1800.0  # seconds for the whole transfer
MAX_DOWNLOAD_BYTES = 4 * 1024**3
MAX_REDIRECTS = 10
_CHUNK = 1 << 20


class DownloadError(Exception):
    """A download that was refused or failed."""


def get_filename_from_url(url: str, extension_dot_count: int = 1):
    """(file name, extension) of a URL's last path segment, percent-decoded; query and fragment are
    ignored. The extension is made of the name's last `extension_dot_count` dot-separated pieces
    (fewer when the name has fewer), without the leading dot: ("a.tar.gz", "tar.gz") for 2."""
    name = os.path.basename(unquote(urlsplit(url).path))
    pieces = name.split(".")[1:]
    count = max(int(extension_dot_count), 0)
    extension = ".".join(pieces[len(pieces) - count:]) if count and pieces else ""
    return name, extension


_DEFAULT_PORTS = {"http": 80, "https": 443}


def _origin(url: str):
    """(scheme, host, port) that the HTTP client connects to for `url`: the URL as requests
    prepares it, read by urllib3's parse_url, as the client's connection pools read it."""
    try:
        parts = parse_url(requests.Request("GET", url).prepare().url)
    except (requests.RequestException, urllib3.exceptions.HTTPError, ValueError) as exc:
        raise DownloadError(f"refusing to download {mask_url(url)}: {url_error_text(exc, url)}") from None
    scheme = (parts.scheme or "").lower()
    return scheme, (parts.host or "").lower().strip("[]"), parts.port or _DEFAULT_PORTS.get(scheme)


def _split(url: str):
    """urlsplit(url); a URL that the standard library's parser cannot read is refused."""
    try:
        return urlsplit(url)
    except ValueError as exc:
        raise DownloadError(f"refusing to download {mask_url(url)}: {url_error_text(exc, url)}") from None


def _text_origin(url: str):
    """(scheme, host, port) of `url` as the standard library's URL parser reads it."""
    parts = _split(url)
    scheme, host = parts.scheme.lower(), (parts.hostname or "")
    if not host.isascii():
        try:
            host = host.encode("idna").decode("ascii")
        except UnicodeError:
            pass
    try:
        port = parts.port
    except ValueError:
        port = None
    return scheme, host.lower(), port or _DEFAULT_PORTS.get(scheme)


def _redirect_origin(current: str, following: str):
    """The origin the client reaches for a redirect's location; a location that the standard
    library's parser reads as another host or port (a backslash in the authority, say) is
    refused, so no reader of the URL can mistake where the request goes."""
    origin = _origin(following)
    if _text_origin(following) != origin:
        scheme, host, port = origin
        shown = f"[{host}]" if ":" in host else host
        raise DownloadError(f"redirect from {mask_url(current)} refused: the HTTP client would connect to "
                            f"{shown}:{port}, not the host its location names to other URL readers")
    return origin


# Sockets of the download running on this thread are registered with its watchdog.
_watched = threading.local()


class _Watchdog:
    """Shuts down the sockets of one download once its deadline passes or it is aborted: a read
    blocked on a slow server (of the headers or the body) ends then, not at its next chunk.

    It holds a duplicate of each socket's descriptor, closed when the download ends: shutting
    one down shuts the connection whatever object the client reads it through (a TLS wrapper
    takes the descriptor over from the socket it wraps), and the descriptor can never be one
    that another download reuses."""

    def __init__(self, deadline: float, abort: threading.Event):
        self.deadline = deadline
        self.abort = abort
        self.reason = None  # "timed out" or "cancelled" once the watchdog has fired
        self._sockets = []
        self._lock = threading.Lock()
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, name="download-watchdog", daemon=True)

    def __enter__(self):
        self._thread.start()
        _watched.current = self
        return self

    def __exit__(self, *exc_info):
        _watched.current = None
        self._done.set()
        self._thread.join()
        for sock in self._sockets:
            sock.close()

    def add(self, sock) -> None:
        watched = sock.dup()
        with self._lock:
            self._sockets.append(watched)
            fired = self.reason is not None
        if fired:
            self._shut(watched)

    def due(self):
        """Why the download must stop now ("cancelled" or "timed out"), or None."""
        if self.reason is not None:
            return self.reason
        if self.abort.is_set():
            return "cancelled"
        if time.monotonic() >= self.deadline:
            return "timed out"
        return None

    def _run(self) -> None:
        while not self._done.is_set():
            reason = self.due()
            if reason is None:
                self._done.wait(min(max(self.deadline - time.monotonic(), 0.0), 0.05))
                continue
            with self._lock:
                self.reason = reason
                sockets = list(self._sockets)
            for sock in sockets:
                self._shut(sock)
            return

    @staticmethod
    def _shut(sock) -> None:
        try:
            sock.shutdown(socket.SHUT_RDWR)  # wakes a read blocked in another thread
        except OSError:
            pass  # closed already


def _register(sock):
    watchdog = getattr(_watched, "current", None)
    if watchdog is not None:
        try:
            watchdog.add(sock)
        except BaseException:
            sock.close()
            raise
    return sock


class _WatchedHTTPConnection(HTTPConnection):
    def _new_conn(self):
        return _register(super()._new_conn())


class _WatchedHTTPSConnection(HTTPSConnection):
    def _new_conn(self):
        return _register(super()._new_conn())


class _WatchedHTTPPool(HTTPConnectionPool):
    ConnectionCls = _WatchedHTTPConnection


class _WatchedHTTPSPool(HTTPSConnectionPool):
    ConnectionCls = _WatchedHTTPSConnection


_WATCHED_POOLS = {"http": _WatchedHTTPPool, "https": _WatchedHTTPSPool}


class _WatchedAdapter(HTTPAdapter):
    """requests' adapter whose connections register their sockets with the running download's watchdog."""

    def init_poolmanager(self, *args, **kwargs):
        super().init_poolmanager(*args, **kwargs)
        self.poolmanager.pool_classes_by_scheme = _WATCHED_POOLS

    def proxy_manager_for(self, proxy, **proxy_kwargs):
        manager = super().proxy_manager_for(proxy, **proxy_kwargs)
        if isinstance(manager, urllib3.ProxyManager):  # SOCKS proxies keep their own connections
            manager.pool_classes_by_scheme = _WATCHED_POOLS
        return manager


class _Session(requests.Session):
    """A session that leaves redirects to its caller: requests' own reading of a redirect's
    location, made even when redirects are not followed, never runs (it raises the standard
    library's errors for a location that does not parse)."""

    def resolve_redirects(self, *args, **kwargs):
        return iter(())


def _check_scheme(url: str) -> None:
    if _split(url).scheme.lower() not in ("http", "https"):
        raise DownloadError(f"refusing to download {mask_url(url)}: only http and https URLs are allowed")


def _fetch(url: str, headers: dict, target: str, abort: threading.Event) -> None:
    """Streams the resource at `url` into the file `target`, following redirects by hand so that
    each hop is checked and the caller's headers never reach another origin. DOWNLOAD_DEADLINE
    bounds the whole transfer, every read included."""
    deadline = time.monotonic() + DOWNLOAD_DEADLINE
    origin = _origin(url)
    current, sent_headers = url, dict(headers)
    with _Session() as session, _Watchdog(deadline, abort) as watchdog:
        session.mount("http://", _WatchedAdapter())
        session.mount("https://", _WatchedAdapter())

        def stopped():
            reason = watchdog.due()
            return DownloadError(f"download of {mask_url(current)} {reason}") if reason else None

        for _ in range(MAX_REDIRECTS + 1):
            _check_scheme(current)
            left = deadline - time.monotonic()
            if left <= 0:
                raise stopped()
            connect, read = DOWNLOAD_TIMEOUT
            try:
                response = session.get(current, headers=sent_headers, stream=True,
                                       timeout=(min(connect, left), min(read, left)), allow_redirects=False)
            except (requests.RequestException, ValueError) as exc:
                raise stopped() or DownloadError(
                    f"download of {mask_url(current)} failed: {url_error_text(exc, (current, url))}") from None
            with response:
                if response.is_redirect:
                    location = response.headers["location"]
                    try:
                        following = urljoin(current, location)
                    except ValueError as exc:
                        text = url_error_text(exc, (location, current, url))
                        raise DownloadError(f"redirect from {mask_url(current)} refused: {text}") from None
                    if _redirect_origin(current, following) != origin:
                        sent_headers = {}
                    logger.debug("Following redirect from %s to %s", mask_url(current), mask_url(following))
                    current = following
                    continue
                if response.status_code >= 400:
                    raise DownloadError(f"download of {mask_url(current)} failed: HTTP {response.status_code}")
                # a length that is no plain number ("²" passes isdigit) is ignored, as the client ignores it
                declared = response.headers.get("content-length", "")
                if declared.isascii() and declared.isdigit() and int(declared) > MAX_DOWNLOAD_BYTES:
                    raise DownloadError(f"download of {mask_url(current)} refused: {declared} bytes is over the "
                                        f"limit of {MAX_DOWNLOAD_BYTES} bytes")
                size = 0
                try:
                    with open(target, "wb") as out:
                        for chunk in response.iter_content(_CHUNK):
                            size += len(chunk)
                            if size > MAX_DOWNLOAD_BYTES:
                                raise DownloadError(f"download of {mask_url(current)} stopped: over the limit of "
                                                    f"{MAX_DOWNLOAD_BYTES} bytes")
                            error = stopped()
                            if error is not None:
                                raise error
                            out.write(chunk)
                except requests.RequestException as exc:
                    raise stopped() or DownloadError(
                        f"download of {mask_url(current)} failed: {mask_url_in_text(str(exc), (current, url))}") from None
                error = stopped()  # a body cut short by the watchdog can look complete
                if error is not None:
                    raise error
                return
    raise DownloadError(f"download of {mask_url(url)} failed: more than {MAX_REDIRECTS} redirects")


def _move_up(source: str, directory: str) -> None:
    """Moves every entry of `source` into `directory`, refusing to replace what is there."""
    for name in sorted(os.listdir(source)):
        destination = os.path.join(directory, name)
        if os.path.lexists(destination):
            raise FileExistsError(f"'{destination}' already exists")
        os.replace(os.path.join(source, name), destination)


def _download_and_extract(url: str, directory: str, headers: dict, strip_top_level: bool,
                          abort: threading.Event) -> None:
    os.makedirs(directory, exist_ok=True)
    # The runtime's temporaries, named so that every reader skips them and a recovery knows them.
    fd, archive = temporary_file(os.path.join(directory, "download"))
    os.close(fd)
    staging = None
    try:
        _fetch(url, headers, archive, abort)
        if not strip_top_level:
            extract_tar_gz_safely(archive, directory)
            return
        staging = temporary_folder(os.path.join(directory, "extract"))
        extract_tar_gz_safely(archive, staging)
        entries = os.listdir(staging)
        top = os.path.join(staging, entries[0]) if len(entries) == 1 else None
        moved = top if top is not None and os.path.isdir(top) and not os.path.islink(top) else staging
        # the links were checked where they were unpacked, and are checked again where they will stand
        check_links_moved(moved, directory)
        _move_up(moved, directory)
    finally:
        os.unlink(archive)
        if staging is not None:
            shutil.rmtree(staging, ignore_errors=True)


async def download_and_extract_archive(url, directory, headers=None, strip_top_level=False):
    """Downloads the tar archive at `url` (http or https only, redirects included) and unpacks it
    into `directory` through `extract_tar_gz_safely`. With `strip_top_level`, the contents of an
    archive's single top-level directory land in `directory` itself. `headers` go with the request
    and with redirects to the same origin only. The transfer runs on a worker thread, under
    DOWNLOAD_TIMEOUT, DOWNLOAD_DEADLINE (which bounds every read) and MAX_DOWNLOAD_BYTES; a cancel
    stops it within moments. A redirect whose location the client and the standard library's URL
    parser read as different hosts is refused.
    Raises DownloadError when the download fails or is refused, and archive_util's
    UnsafeArchiveError when what arrived does not unpack safely (an error page, an empty answer and
    a damaged archive included): a caller catches those two."""
    url = str(url)
    directory = os.fspath(directory)
    _check_scheme(url)
    logger.info("Downloading %s into %s", mask_url(url), directory)
    abort = threading.Event()
    try:
        await asyncio.to_thread(_download_and_extract, url, directory, dict(headers or {}),
                                bool(strip_top_level), abort)
    except BaseException:
        abort.set()
        raise


def install_dependencies(dependencies) -> None:
    """Installs the requirement texts with the running interpreter's pip (a child process, no
    shell), then refreshes the import caches. A requirement that is not a text, or that begins
    with '-' (pip would read it as an option), is refused before pip starts; an empty list
    installs nothing. Raises subprocess.CalledProcessError when pip fails."""
    if isinstance(dependencies, (str, bytes)) or not isinstance(dependencies, (list, tuple)):
        raise TypeError(f"dependencies must be a list of requirement texts, got {type(dependencies).__name__}")
    for dependency in dependencies:
        if not isinstance(dependency, str):
            raise TypeError(f"dependency {dependency!r} is not a text")
        if dependency.lstrip().startswith("-"):
            raise ValueError(f"dependency {dependency!r} begins with '-'")
    if not dependencies:
        return
    subprocess.run([sys.executable, "-m", "pip", "install", "--disable-pip-version-check", "--no-input",
                    "--", *dependencies], check=True)
    importlib.invalidate_caches()
