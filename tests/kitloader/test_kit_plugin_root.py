"""The plugin root rule and the legacy rewrite step before a plugin is loaded."""
import logging
import os

import pytest

from orvia_core.utils import kitloader, legacy_import_rewrite


def _make(root, entries):
    """entries: name -> "dir" | "file" | ("link", target)."""
    for name, kind in entries.items():
        path = root / name
        if kind == "dir":
            path.mkdir()
        elif kind == "file":
            path.write_text("x")
        else:
            os.symlink(kind[1], path)


@pytest.mark.parametrize("entries, expected", [
    ({"pyproject.toml": "file", "a": "dir", "b": "dir"}, ""),
    ({"plugin": "dir", "README.md": "file", "setup.cfg": "file"}, "plugin"),
    ({"pyproject.toml": "dir"}, "pyproject.toml"),
    ({".hidden": "dir"}, ".hidden"),
    ({"real": "dir", "pyproject.toml": ("link", "real")}, None),  # two directories: the link and the folder
    ({"manifest.txt": "file", "pyproject.toml": ("link", "manifest.txt"), "a": "dir", "b": "dir"}, ""),
    ({"linked": ("link", "/"), "file": "file"}, "linked"),
    ({"only": "dir", "dangling": ("link", "missing-target")}, "only"),
])
def test_root_rule(tmp_path, entries, expected):
    _make(tmp_path, entries)
    path = str(tmp_path)
    if expected is None:
        with pytest.raises(ValueError):
            kitloader.get_root_dir(path)
        return
    root = kitloader.get_root_dir(path)
    if expected == "":
        assert root is path
    else:
        assert root == os.path.join(path, expected)


@pytest.mark.parametrize("entries, listed", [
    ({}, "[]"),
    ({"a.txt": "file", "b.txt": "file", "dangling": ("link", "nowhere")}, "[]"),
    ({"plugin": "dir", ".git": "dir"}, "['.git', 'plugin']"),
    ({"alpha": "dir", "Zeta": "dir", "_x": "dir"}, "['Zeta', '_x', 'alpha']"),
])
def test_root_rule_refuses_none_or_several(tmp_path, entries, listed):
    _make(tmp_path, entries)
    with pytest.raises(ValueError) as err:
        kitloader.get_root_dir(str(tmp_path))
    assert str(err.value) == "Cannot determine plugin root: expected pyproject.toml or one directory, got " + listed


def test_root_rule_on_a_missing_directory(tmp_path):
    with pytest.raises(FileNotFoundError):
        kitloader.get_root_dir(str(tmp_path / "missing"))


def test_prepare_plugin_root_logs_rewritten_files(tmp_path, caplog):
    (tmp_path / "pkg").mkdir()
    (tmp_path / "main.py").write_text("import brisklet.spaces\n")
    (tmp_path / "pkg" / "util.py").write_text("from brisklet import x\r\nimport os\r\n")
    (tmp_path / "pkg" / "clean.py").write_text("import os\n")
    root = str(tmp_path)
    with caplog.at_level(logging.INFO, logger="orvia_core.utils.kitloader"):
        assert kitloader._prepare_plugin_root(root) is root
    assert [r.getMessage() for r in caplog.records] == [
        f"Rewrote legacy package imports in 2 plugin file(s) under {root}"]
    assert (tmp_path / "main.py").read_text() == "import orvia_core.spaces\n"
    assert (tmp_path / "pkg" / "util.py").read_bytes() == b"from orvia_core import x\r\nimport os\r\n"
    assert sorted(os.listdir(tmp_path / "pkg")) == ["clean.py", "util.py"]

    caplog.clear()
    with caplog.at_level(logging.INFO, logger="orvia_core.utils.kitloader"):
        assert kitloader._prepare_plugin_root(root) is root
    assert caplog.records == []


def test_prepare_plugin_root_propagates_rewrite_errors(tmp_path, monkeypatch, caplog):
    def broken(root):
        raise PermissionError("read-only")

    monkeypatch.setattr(kitloader, "rewrite_legacy_brisklet_imports_in_tree", broken)
    with pytest.raises(PermissionError, match="read-only"):
        kitloader._prepare_plugin_root(str(tmp_path))
    assert caplog.records == []


def test_rewrite_never_writes_through_links(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "victim.py").write_text("import brisklet\n")
    root = tmp_path / "root"
    root.mkdir()
    os.symlink(outside / "victim.py", root / "linked.py")
    os.symlink(outside, root / "linked_dir")
    assert legacy_import_rewrite.rewrite_legacy_brisklet_imports_in_tree(str(root)) == 0
    assert (outside / "victim.py").read_text() == "import brisklet\n"


@pytest.mark.skipif(os.geteuid() != 0, reason="another user's file needs root")
def test_rewrite_replaces_the_trees_file_keeping_its_owner_and_bits(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    main = root / "main.py"
    main.write_text("import brisklet\n")
    os.chown(main, 65534, 65534)
    os.chmod(main, 0o640)
    os.link(main, tmp_path / "outside.py")

    assert legacy_import_rewrite.rewrite_legacy_brisklet_imports_in_tree(str(root)) == 1

    st = os.stat(main)
    assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (65534, 65534, 0o640)
    assert main.read_text() == "import orvia_core\n"
    # Only the tree's name is replaced: a second name of the file, outside it, keeps what it had.
    assert (tmp_path / "outside.py").read_text() == "import brisklet\n"
    assert os.listdir(root) == ["main.py"]


@pytest.mark.parametrize("written, current", [
    ("skill-teacher", "agent-teacher"),
    ("selector-controller", "orchestrator-controller"),
    ("perceptor", "perceptor"),
    ("unknown", "unknown"),
    (3, 3),
])
def test_legacy_type_names(written, current):
    assert legacy_import_rewrite.normalize_legacy_plugin_type(written) == current
