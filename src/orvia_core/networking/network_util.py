"""Network helpers: download file names, archive downloads, dependency installs."""
import asyncio
import importlib
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from urllib.parse import unquote, urljoin, urlsplit

import requests

from orvia_core.utils.archive_util import extract_tar_gz_safely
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


def mask_url(url: str) -> str:
    """The URL with its user-info and query string masked as "***", for logs.

    Everything between the scheme's "//" and the last "@" is masked (credentials
    may hold "/", "?" or "#" unencoded), and so is a non-empty query string; the
    fragment stays.
    """
    text = str(url)
    slashes = text.find("//")
    start = -1 if slashes < 0 else slashes + 2
    if start >= 0:
        at = text.rfind("@")
        if at >= start:
            text = text[:start] + "***" + text[at:]
    q = text.find("?", max(start, 0))
    if q >= 0:
        frag = text.find("#", q)
        end = len(text) if frag < 0 else frag
        if end > q + 1:
            text = text[: q + 1] + "***" + text[end:]
    return text


def _scrub(text: str, url: str) -> str:
    """`text` with the raw URL, its query string and its user-info masked."""
    parts = urlsplit(url)
    text = text.replace(url, mask_url(url))
    if parts.query:
        text = text.replace("?" + parts.query, "?***")
    userinfo = parts.netloc.rpartition("@")[0]
    if userinfo:
        text = text.replace(userinfo + "@", "***@")
    return text


def _origin(url: str):
    parts = urlsplit(url)
    port = parts.port or {"http": 80, "https": 443}.get(parts.scheme.lower())
    return parts.scheme.lower(), (parts.hostname or "").lower(), port


def _check_scheme(url: str) -> None:
    if urlsplit(url).scheme.lower() not in ("http", "https"):
        raise DownloadError(f"refusing to download {mask_url(url)}: only http and https URLs are allowed")


def _fetch(url: str, headers: dict, target: str, abort: threading.Event) -> None:
    """Streams the resource at `url` into the file `target`, following redirects by hand so that
    each hop is checked and the caller's headers never reach another origin."""
    deadline = time.monotonic() + DOWNLOAD_DEADLINE
    origin = _origin(url)
    current, sent_headers = url, dict(headers)
    with requests.Session() as session:
        for _ in range(MAX_REDIRECTS + 1):
            _check_scheme(current)
            try:
                response = session.get(current, headers=sent_headers, stream=True,
                                       timeout=DOWNLOAD_TIMEOUT, allow_redirects=False)
            except requests.RequestException as exc:
                raise DownloadError(f"download of {mask_url(current)} failed: {_scrub(str(exc), current)}") from None
            with response:
                if response.is_redirect:
                    following = urljoin(current, response.headers["location"])
                    if _origin(following) != origin:
                        sent_headers = {}
                    logger.debug("Following redirect from %s to %s", mask_url(current), mask_url(following))
                    current = following
                    continue
                if response.status_code >= 400:
                    raise DownloadError(f"download of {mask_url(current)} failed: HTTP {response.status_code}")
                declared = response.headers.get("content-length", "")
                if declared.isdigit() and int(declared) > MAX_DOWNLOAD_BYTES:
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
                            if abort.is_set():
                                raise DownloadError(f"download of {mask_url(current)} cancelled")
                            if time.monotonic() > deadline:
                                raise DownloadError(f"download of {mask_url(current)} timed out")
                            out.write(chunk)
                except requests.RequestException as exc:
                    raise DownloadError(
                        f"download of {mask_url(current)} failed: {_scrub(str(exc), current)}") from None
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
    fd, archive = tempfile.mkstemp(prefix=".download-", suffix=".part", dir=directory)
    os.close(fd)
    staging = None
    try:
        _fetch(url, headers, archive, abort)
        if not strip_top_level:
            extract_tar_gz_safely(archive, directory)
            return
        staging = tempfile.mkdtemp(prefix=".extract-", dir=directory)
        extract_tar_gz_safely(archive, staging)
        entries = os.listdir(staging)
        top = os.path.join(staging, entries[0]) if len(entries) == 1 else None
        if top is not None and os.path.isdir(top) and not os.path.islink(top):
            _move_up(top, directory)
        else:
            _move_up(staging, directory)
    finally:
        os.unlink(archive)
        if staging is not None:
            shutil.rmtree(staging, ignore_errors=True)


async def download_and_extract_archive(url, directory, headers=None, strip_top_level=False):
    """Downloads the tar archive at `url` (http or https only, redirects included) and unpacks it
    into `directory` through `extract_tar_gz_safely`. With `strip_top_level`, the contents of an
    archive's single top-level directory land in `directory` itself. `headers` go with the request
    and with redirects to the same origin only. The transfer runs on a worker thread, under
    DOWNLOAD_TIMEOUT, DOWNLOAD_DEADLINE and MAX_DOWNLOAD_BYTES; a cancel stops it at the next chunk.
    Raises DownloadError (or the unpacking's error) on failure."""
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
