"""Validating a plugin: manifest check, dependency installation, trial import and its undoing."""
import importlib
import json
import subprocess
import sys

import pytest

from kit_archives import build_wheel
from orvia_core.networking import network_util
from orvia_core.utils import kitloader

FORMAT_TEXT = "module_path is invalid, got 'main' but require format 'module_path:class_name'"


def test_valid_plugin_leaves_registry_and_search_path_as_before(make_plugin, installer):
    root = make_plugin(deps='["kit-a==1.0", "kit-b"]')
    path_before = list(sys.path)
    assert kitloader.validate_structure(root) == (True, [], "agent.main:Agent", ["kit-a==1.0", "kit-b"])
    assert installer.calls == [["kit-a==1.0", "kit-b"]]
    assert "agent.main" not in sys.modules
    assert sys.path == path_before


def test_manifest_without_dependencies_still_installs(make_plugin, installer):
    root = make_plugin(manifest='[project]\nname = "p"\nversion = "1"\n[orvia]\ntype = "sim"\n'
                                'entrypoint = "agent.main:Agent"\n')
    assert kitloader.validate_structure(path=root) == (True, [], "agent.main:Agent", [])
    assert installer.calls == [[]]


def test_failing_manifest_installs_and_imports_nothing(make_plugin, installer):
    root = make_plugin(type="robot")
    valid, errors, entrypoint, deps = kitloader.validate_structure(root)
    assert (valid, entrypoint, deps) == (False, None, None)
    assert len(errors) == 1 and errors[0].startswith("Invalid type 'robot', must be one of: perceptor, ")
    assert installer.calls == [] and "agent.main" not in sys.modules


def test_installer_failure_propagates_before_any_import(make_plugin, installer):
    root = make_plugin(deps='["kit-a"]')
    installer.fail = subprocess.CalledProcessError(1, ["pip"])
    path_before = list(sys.path)
    for call in (lambda: kitloader.validate_structure(root),
                 lambda: kitloader.validate_plugin_code(root, "agent.main:Agent", ["kit-a"])):
        with pytest.raises(subprocess.CalledProcessError):
            call()
    assert "agent.main" not in sys.modules and sys.path == path_before


@pytest.mark.parametrize("source, entrypoint, error", [
    ("class Agent: pass\n", "main", FORMAT_TEXT),
    ("class Real: pass\nAgent = Real\n", "agent.main:Agent", ""),
    ("import kit_not_installed_pkg\n", "agent.main:Agent",
     "could not load module_path module 'agent.main' does not exist (e: No module named 'kit_not_installed_pkg')"),
    ("class Agent: pass\n", "agent.main:Other", "module 'agent.main' has no attribute 'Other'"),
    ("raise ValueError('bad plugin')\n", "agent.main:Agent", "bad plugin"),
])
def test_trial_import_failures_are_reported(make_plugin, installer, source, entrypoint, error):
    root = make_plugin(files={"agent/main.py": source}, entrypoint=entrypoint, deps='["kit-a"]')
    path_before = list(sys.path)
    assert kitloader.validate_structure(root) == (False, [error], entrypoint, ["kit-a"])
    assert kitloader.validate_plugin_code(root, entrypoint, ["kit-a"]) == (False, [error])
    assert "agent.main" not in sys.modules and sys.path == path_before


def test_validate_plugin_code(make_plugin, installer):
    root = make_plugin()
    assert kitloader.validate_plugin_code(path=root, entrypoint="agent.main:Agent", deps=["x"]) == (True, [])
    assert installer.calls == [["x"]] and "agent.main" not in sys.modules


def test_unregister_takes_an_earlier_occurrence_when_the_trial_stops_early(make_plugin, installer):
    root = make_plugin(entrypoint="main")
    sys.path.insert(0, root)
    assert kitloader.validate_structure(root)[1] == [FORMAT_TEXT]
    assert root not in sys.path


def test_exit_from_plugin_code_propagates_after_the_clean_up(make_plugin, installer):
    root = make_plugin(files={"agent/main.py": "raise SystemExit(3)\n"})
    path_before = list(sys.path)
    with pytest.raises(SystemExit):
        kitloader.validate_structure(root)
    assert sys.path == path_before and "agent.main" not in sys.modules


def test_host_module_of_the_same_name_stays_registered(make_plugin, installer):
    root = make_plugin(files={"json.py": "class JSONDecoder: pass\n"}, entrypoint="json:JSONDecoder")
    valid, errors, _, _ = kitloader.validate_structure(root)
    assert not valid and errors[0].startswith("module_path module 'json' clashes")
    assert sys.modules["json"] is json


def test_trial_of_an_already_loaded_root_drops_only_its_own_module(make_plugin, installer):
    root = make_plugin()
    module, _, _ = kitloader.load_from_path(root)
    assert kitloader.validate_structure(root)[0] is True
    assert "agent.main" not in sys.modules  # the next load runs the module's file again
    again, _, _ = kitloader.load_from_path(root)
    assert again is not module


@pytest.mark.parametrize("deps, kind", [
    ("kit-a", TypeError),
    ([b"kit-a"], TypeError),
    (["kit-a", 3], TypeError),
    (["-e", "."], ValueError),
    (["kit-a", "--index-url=http://evil"], ValueError),
])
def test_install_dependencies_refuses_before_pip_starts(monkeypatch, deps, kind):
    monkeypatch.setattr(subprocess, "run", lambda *a, **k: pytest.fail("installer started"))
    with pytest.raises(kind):
        network_util.install_dependencies(deps)
    network_util.install_dependencies([])  # nothing to install: pip is not started


def test_plugin_with_a_real_dependency(make_plugin, offline_pip):
    build_wheel(offline_pip, "kit_plugin_dep", "1.0", {"kit_plugin_dep.py": "def answer():\n    return 42\n"})
    root = make_plugin(files={"agent/main.py": "import kit_plugin_dep\n\nclass Agent:\n"
                                               "    ANSWER = kit_plugin_dep.answer()\n"},
                       deps='["kit_plugin_dep==1.0"]')
    module, cls, deps = kitloader.load_from_path(root)
    assert cls.ANSWER == 42 and deps == ["kit_plugin_dep==1.0"]
    assert importlib.import_module("kit_plugin_dep").answer() == 42
    with pytest.raises(subprocess.CalledProcessError):
        network_util.install_dependencies(["kit_absent_dep"])
