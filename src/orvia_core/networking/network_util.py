"""Network helpers: file names of download URLs."""
import os
from urllib.parse import unquote, urlparse


def get_filename_from_url(url: str) -> str:
    """The last path segment of a URL, percent-decoded."""
    return os.path.basename(unquote(urlparse(url).path))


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
