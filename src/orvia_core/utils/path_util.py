"""The "$ORVIA_BASE_DIR" placeholder of movable orchestration bundles."""
import os

BASE_DIR_PLACEHOLDER = "$ORVIA_BASE_DIR"


def resolve_base_dir_placeholder(text: str) -> str:
    """`text` with the placeholder replaced by the ORVIA_BASE_DIR environment variable."""
    return text.replace(BASE_DIR_PLACEHOLDER, os.environ.get("ORVIA_BASE_DIR", ""))
