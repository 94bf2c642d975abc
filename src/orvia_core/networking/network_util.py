"""Network helpers: file names of download URLs."""
import os
from urllib.parse import unquote, urlparse


def get_filename_from_url(url: str) -> str:
    """The last path segment of a URL, percent-decoded."""
    return os.path.basename(unquote(urlparse(url).path))
