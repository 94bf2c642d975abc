"""Rewriting a plugin tree's legacy `brisklet` imports to the current package name."""
import os
import re

_LEGACY_IMPORT = re.compile(r"^(\s*)(from|import)(\s+)brisklet(?=[\s.,]|$)", re.MULTILINE)


def rewrite_legacy_brisklet_imports_in_tree(root) -> list:
    """Rewrites `import brisklet...` / `from brisklet... import` in every .py file below `root`.

    Returns the paths of the files that changed, in walk order."""
    changed = []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(".py"):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            new = _LEGACY_IMPORT.sub(r"\1\2\3orvia_core", text)
            if new != text:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(new)
                changed.append(path)
    return changed
