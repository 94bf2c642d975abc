"""Diagnostics: the installed package version."""
from importlib import metadata


def get_orvia_core_version() -> str:
    try:
        return metadata.version("orvia_core")
    except metadata.PackageNotFoundError:
        return "0.0.0"
