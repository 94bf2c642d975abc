"""Older plugin names: legacy plugin type names and rewriting a plugin tree's legacy `brisklet` imports."""
import os
import re

from orvia_core._runtime import replace_file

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
                # Written as the compiled modules publish a file: all the file carries is kept.
                replace_file(path, new.encode("utf-8"))
                changed += 1
    return changed
