"""Older plugin names: legacy plugin type names and rewriting a plugin tree's legacy `brisklet` imports."""
import os
import re
import secrets

# Plugin types under their older names ("skill" for agent, "selector" for orchestrator).
LEGACY_PLUGIN_TYPES = {
    "skill-teacher": "agent-teacher",
    "skill-controller": "agent-controller",
    "skill-coach": "agent-coach",
    "selector-controller": "orchestrator-controller",
    "selector-teacher": "orchestrator-teacher",
    "skill-coordinated-set": "agent-coordinated-set",
    "skill-coordinated-population": "agent-coordinated-population",
}

_LEGACY_IMPORT = re.compile(r"^(\s*)(from|import)(\s+)brisklet(?=[\s.,]|$)", re.MULTILINE)


def normalize_legacy_plugin_type(plugin_type):
    """The current name of an older plugin type name; any other value unchanged."""
    if isinstance(plugin_type, str):
        return LEGACY_PLUGIN_TYPES.get(plugin_type, plugin_type)
    return plugin_type


def _write_replacing(path: str, text: str) -> None:
    """Writes `text` to `path` as the compiled modules publish a file: through a hidden temporary
    beside it named ".<name>.<12 hex>.tmp" and created exclusively, fsynced and renamed into place.
    The file keeps its permission bits; a failed write removes the temporary."""
    folder, name = os.path.split(path)
    mode = os.stat(path).st_mode & 0o7777
    while True:
        hidden = os.path.join(folder, f".{name}.{secrets.token_hex(6)}.tmp")
        try:
            fd = os.open(hidden, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
            break
        except FileExistsError:  # another write's: draw again
            continue
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(hidden, mode)
        os.replace(hidden, path)
    except BaseException:
        if os.path.exists(hidden):
            os.unlink(hidden)
        raise


def rewrite_legacy_brisklet_imports_in_tree(root) -> int:
    """Rewrites `import brisklet...` / `from brisklet... import` to the current package name in
    every .py file below `root`. Linked folders are not entered and linked files are left alone,
    so nothing outside the tree is written. Returns the number of files changed."""
    changed = 0
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(".py"):
                continue
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, encoding="utf-8", newline="") as f:
                text = f.read()
            new = _LEGACY_IMPORT.sub(r"\1\2\3orvia_core", text)
            if new != text:
                _write_replacing(path, new)
                changed += 1
    return changed
