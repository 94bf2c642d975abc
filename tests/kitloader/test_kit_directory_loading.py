"""Loading a plugin root, and the copy hooks of the loaded module."""
import copy
import sys

import pytest

from orvia_core.utils import kitloader


@pytest.fixture
def loaded(make_plugin, installer):
    root = make_plugin(deps='["kit-a"]')
    return (root, *kitloader.load_from_path(root))


def test_load_from_path(loaded, installer):
    root, module, cls, deps = loaded
    assert cls is module.Agent and deps == ["kit-a"]
    assert sys.modules["agent.main"] is module and module.__path__ == [root + "/agent"]
    assert module.RUNS == [1]  # a fresh run of the file, after the trial import was dropped
    assert sys.path.count(root) == 1
    for hook in ("__deepcopy__", "__reduce__", "__setstate__"):
        assert getattr(module, hook).__self__ is module
    assert installer.calls == [["kit-a"]]


@pytest.mark.parametrize("kwargs, text", [
    ({"manifest": False}, "pyproject.toml file is missing"),
    ({"manifest": '[orvia]\ntype = "sim"\nentrypoint = "agent.main:Agent"\n[project]\n'},
     "pyproject.toml is missing required key 'name' under the [project] section, "
     "pyproject.toml is missing required key 'version' under the [project] section"),
    ({"files": {"agent/main.py": "class Real: pass\nAgent = Real\n"}}, ""),
])
def test_invalid_plugins(make_plugin, installer, kwargs, text):
    root = make_plugin(**kwargs)
    with pytest.raises(Exception) as err:
        kitloader.load_from_path(root)
    assert type(err.value) is Exception
    assert str(err.value) == "Invalid plugin structure, could not initialize, errors: " + text
    assert "agent.main" not in sys.modules


def test_deep_copy(loaded):
    _, module, cls, _ = loaded
    copied = copy.deepcopy({"module": module, "again": module})
    twin = copied["module"]
    assert copied["again"] is twin and twin is not module
    assert twin.Agent is cls and twin.CONFIG == module.CONFIG and twin.CONFIG is not module.CONFIG
    assert twin.RUNS == [1] and twin.RUNS is not module.RUNS
    for absent in ("run", "os", "__file__", "__deepcopy__", "__reduce__", "__setstate__"):
        assert absent not in vars(twin)
    assert twin.__path__ is module.__path__
    assert sys.modules["agent.main"] is module


def test_deep_copy_of_a_module_that_refers_to_itself(make_plugin, installer):
    root = make_plugin(files={"agent/main.py": "import sys\nclass Agent: pass\nSELF = sys.modules[__name__]\n"})
    module, _, _ = kitloader.load_from_path(root)
    twin = copy.deepcopy(module)
    assert twin.SELF is twin


def test_deep_copy_of_a_value_that_cannot_be_copied(make_plugin, installer):
    root = make_plugin(files={"agent/main.py": "import threading\nclass Agent: pass\nLOCK = threading.Lock()\n"})
    module, _, _ = kitloader.load_from_path(root)
    with pytest.raises(TypeError):
        copy.deepcopy(module)


def test_reduce_and_recreate(loaded):
    _, module, _, _ = loaded
    recreate, (name, namespace) = module.__reduce__()
    assert name == "agent.main" and namespace is module.__dict__
    assert recreate(name, {"EXTRA": 1}) is module and module.EXTRA == 1
    assert recreate(module_name=name, state=namespace) is module
    with pytest.raises(KeyError):
        recreate("kit_not_registered", {})


def test_set_state_merges(loaded):
    _, module, cls, _ = loaded
    before = dict(vars(module))
    assert module.__setstate__({"ADDED": "x"}) is None
    assert module.ADDED == "x" and module.Agent is cls
    assert {k: v for k, v in vars(module).items() if k != "ADDED"} == before


def test_hooks_are_replaced_on_a_second_call(loaded):
    _, module, _, _ = loaded
    first = module.__reduce__()[0]
    kitloader.fake_deepcopy_module_with_override(module)
    assert module.__reduce__()[0] is not first
