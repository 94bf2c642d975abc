"""Importing a plugin's entrypoint class, undoing a trial import, installing one package."""
import importlib
import json
import subprocess
import sys

import pytest

from kit_archives import build_wheel
from orvia_core.utils import kitloader


def test_load_class(make_plugin):
    root = make_plugin()
    module, cls = kitloader.load_cls_from_path(root, "agent.main:Agent")
    assert cls is module.Agent and cls.__name__ == "Agent"
    assert sys.path[0] == root
    assert sys.modules["agent.main"] is module
    assert module.__path__ == [root + "/agent"]
    # a second load reuses the registered module and adds one more search-path entry
    again, cls2 = kitloader.load_cls_from_path(path=root, cls_path="agent.main:Agent")
    assert again is module and cls2 is cls and module.RUNS == [1]
    assert sys.path[:2] == [root, root]


def test_top_level_module_path(make_plugin):
    root = make_plugin(files={"solo.py": "class Solo:\n    pass\n"}, entrypoint="solo:Solo")
    module, cls = kitloader.load_cls_from_path(root, "solo:Solo")
    assert module.__path__ == [root + "/"]


@pytest.mark.parametrize("entrypoint, files, kind, text", [
    ("a:b:c", None, Exception, "module_path is invalid, got 'a:b:c' but require format 'module_path:class_name'"),
    ("main", None, Exception, "module_path is invalid, got 'main' but require format 'module_path:class_name'"),
    ("pkg:X", {"pkg/__init__.py": "class X: pass\n"}, Exception, "module_path module 'pkg' does not exist"),
    ("agent.other:Agent", None, Exception, "module_path module 'agent.other' does not exist"),
])
def test_refused_before_the_search_path_changes(make_plugin, entrypoint, files, kind, text):
    root = make_plugin(files=files)
    before = list(sys.path)
    with pytest.raises(kind) as err:
        kitloader.load_cls_from_path(root, entrypoint)
    assert type(err.value) is kind and str(err.value) == text
    assert sys.path == before


def test_missing_root(tmp_path):
    with pytest.raises(Exception, match=f"^path '{tmp_path / 'nope'}' does not exist$"):
        kitloader.load_cls_from_path(str(tmp_path / "nope"), "m:C")


@pytest.mark.parametrize("source, entrypoint, kind, text", [
    ("import kit_not_installed_pkg\nclass Agent: pass\n", "agent.main:Agent", Exception,
     "could not load module_path module 'agent.main' does not exist (e: No module named 'kit_not_installed_pkg')"),
    ("class Agent: pass\n", "agent.main:", AttributeError, None),
    ("class Agent: pass\n", "agent.main:Missing", AttributeError, None),
    ("class Real: pass\nAgent = Real\n", "agent.main:Agent", AssertionError, ""),
    ("def broken(:\n", "agent.main:Agent", SyntaxError, None),
    ("raise RuntimeError('plugin top level')\n", "agent.main:Agent", RuntimeError, "plugin top level"),
])
def test_import_failures(make_plugin, source, entrypoint, kind, text):
    root = make_plugin(files={"agent/main.py": source})
    with pytest.raises(kind) as err:
        kitloader.load_cls_from_path(root, entrypoint)
    assert type(err.value) is kind
    if text is not None:
        assert str(err.value) == text
    assert sys.path[0] == root


def test_host_module_of_the_same_name_is_neither_reused_nor_replaced(make_plugin):
    root = make_plugin(files={"json.py": "class JSONDecoder: pass\n"})
    before = list(sys.path)
    with pytest.raises(Exception) as err:
        kitloader.load_cls_from_path(root, "json:JSONDecoder")
    assert type(err.value) is Exception
    assert str(err.value) == ("module_path module 'json' clashes with a module of that name loaded from outside "
                              "the plugin root")
    assert sys.modules["json"] is json and sys.path == before


def test_other_plugins_module_of_the_same_name_is_refused(make_plugin):
    first = make_plugin(files={"agent/__init__.py": "", "agent/main.py": "class Agent: pass\n"})
    second = make_plugin(files={"agent/__init__.py": "", "agent/main.py": "class Agent: pass\n"})
    module, _ = kitloader.load_cls_from_path(first, "agent.main:Agent")
    with pytest.raises(Exception, match="module_path module 'agent.main' clashes"):
        kitloader.load_cls_from_path(second, "agent.main:Agent")
    assert sys.modules["agent.main"] is module
    # with the module gone but its package still registered, the import would reach the first
    # plugin's file through that package: refused, and nothing of it is left registered
    del sys.modules["agent.main"]
    with pytest.raises(Exception, match="module_path module 'agent.main' clashes"):
        kitloader.load_cls_from_path(second, "agent.main:Agent")
    assert "agent.main" not in sys.modules


def test_unregister_module(monkeypatch):
    monkeypatch.setattr(sys, "path", ["/a", "/b", "/a"])
    monkeypatch.setitem(sys.modules, "kit_pkg", object())
    monkeypatch.setitem(sys.modules, "kit_pkg.sub", object())
    kitloader.unregister_module("/a", "kit_pkg.sub")
    assert sys.path == ["/b", "/a"] and "kit_pkg" in sys.modules and "kit_pkg.sub" not in sys.modules
    kitloader.unregister_module(path="/nowhere", module_path="kit_never_registered")
    assert sys.path == ["/b", "/a"]


@pytest.mark.parametrize("package, kind", [
    (b"numpy", TypeError),
    (["numpy"], TypeError),
    ("-r/etc/requirements.txt", ValueError),
    ("  --index-url=http://evil", ValueError),
])
def test_install_package_refuses_non_text_and_options(package, kind, monkeypatch):
    monkeypatch.setattr(subprocess, "check_call", lambda *a, **k: pytest.fail("installer started"))
    with pytest.raises(kind):
        kitloader.python_install_package(package)


def test_install_package_for_real(offline_pip):
    build_wheel(offline_pip, "kit_demo_dep", "0.1", {"kit_demo_dep.py": "VALUE = 41\n"})
    build_wheel(offline_pip, "kit_demo_dep", "0.2", {"kit_demo_dep.py": "VALUE = 42\n"})
    kitloader.python_install_package("kit_demo_dep==0.1")
    importlib.invalidate_caches()
    assert importlib.import_module("kit_demo_dep").VALUE == 41
    with pytest.raises(subprocess.CalledProcessError) as err:
        kitloader.python_install_package("kit_absent_dep")
    assert err.value.cmd[-2:] == ["--", "kit_absent_dep"]
