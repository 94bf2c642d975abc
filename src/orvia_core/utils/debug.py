"""Diagnostics: the installed package version."""
import functools
from importlib import metadata


@functools.lru_cache(maxsize=None)
def _installed_version() -> str:
    try:
        return metadata.version("orvia_core")
    except metadata.PackageNotFoundError:
        return "0.0.0"


def get_orvia_core_version() -> str:
    """The version text of the installed orvia_core package."""
    return _installed_version()
