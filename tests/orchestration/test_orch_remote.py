"""Remote members' modules and requirements, and pointing a perceptor at a local plugin."""
import os
import sys

import pytest

from orch_members import AgentCoordinatedSet, agent, coordinated, group, orchestrator
from orvia_core.orchestration import orchestration as m
from orvia_core.orchestration.perceptor.perceptor import Perceptor, PerceptorConfig

THIS_MODULE = sys.modules[__name__]


class Impl:
    """An implementation class defined here, so its module is this test module."""


def remote(make, name, deps=(), impl_cls=Impl, **kw):
    return make(name, impl_cls=impl_cls, remote_address=f"https://remote/{name}", deps=list(deps), **kw)


def test_no_remote_members(orch):
    orch.add_agent(agent("local", impl_cls=Impl, deps=["x"]))
    orch.add_perceptor(Perceptor("p", impl_cls=Impl, deps=["y"]))
    assert orch.get_remote_loaded_modules() == [] and orch.get_remote_dependencies() == []


def test_walk_order_repeats_and_none_modules(orch):
    shared = remote(agent, "shared", deps=["a", "b"])
    orch.add_agent(shared)
    orch.add_agent(remote(agent, "textual", deps=["b", "c"], impl_cls="pkg.mod:Cls"))  # module None
    orch.add_orchestrator_agent(remote(orchestrator, "boss", deps=[]), children=[])
    orch.add_coordinated_agent(coordinated("crew", [remote(agent, "inner", deps=["inner-only"])]))
    orch.add_coordinated_agent(remote(AgentCoordinatedSet, "rc", deps=["e"], agents=[], scenarios=["s"]))
    orch.add_perceptor(Perceptor("eyes", impl_cls=Impl, config=PerceptorConfig(remote_address="https://p"),
                                 deps=["d", "a"]))
    orch.add_agent_group(group("pair", shared, agent("local")))
    # shared (agents), boss, rc, eyes, shared again (group); "textual" has no loaded module
    assert orch.get_remote_loaded_modules() == [THIS_MODULE] * 5
    # coordinated agents are asked as a whole: the members of "crew" are not visited
    assert orch.get_remote_dependencies() == ["a", "b", "c", "e", "d"]


@pytest.mark.parametrize("deps,expected", [
    (["brisklet", "numpy"], ["numpy"]),
    (["my-brisklet-sdk>=1", "torch"], ["torch"]),
    (["Brisklet-tools", "BRISKLET"], ["Brisklet-tools", "BRISKLET"]),
    (["x", "x", "y", "x"], ["x", "y"]),
    ([], []),
])
def test_dependency_filter(orch, deps, expected):
    orch.add_agent(remote(agent, "a", deps=deps))
    assert orch.get_remote_dependencies() == expected


def test_remote_member_without_requirement_list(orch):
    member = remote(agent, "a")
    member.deps = None
    orch.add_agent(member)
    with pytest.raises(TypeError):
        orch.get_remote_dependencies()


@pytest.fixture
def plugin(tmp_path):
    root = tmp_path / "plugin"
    (root / "pkg").mkdir(parents=True)
    (root / "pkg" / "main.py").write_text("from brisklet.perceptor import Base\nimport brisklet\nx = 'brisklet'\n")
    return root


@pytest.mark.parametrize("flag", [False, True])
def test_replace_perceptor_from_local_plugin(orch, plugin, flag):
    old_config = PerceptorConfig(remote_address="https://remote/p", settings={"k": 1})
    first = Perceptor("p", impl="https://remote/p.tar.gz", config=old_config)
    second = Perceptor("p", impl="https://remote/p2.tar.gz")
    orch.add_perceptors([Perceptor("other"), first, second])
    root = str(plugin)

    assert orch.replace_perceptor_from_local_plugin("p", root, rewrite_legacy_brisklet_imports=flag) is None
    assert first.json_impl == {"url": root} and first.impl_cls == root and first.impl == root
    assert first.config.remote_address == root and first.config.settings == {"k": 1}
    assert old_config.remote_address == "https://remote/p"  # the earlier configuration is left as it was
    assert second.json_impl == {"url": "https://remote/p2.tar.gz"}  # only the first match changes
    text = (plugin / "pkg" / "main.py").read_text()
    if flag:
        assert text == "from orvia_core.perceptor import Base\nimport orvia_core\nx = 'brisklet'\n"
    else:
        assert text.startswith("from brisklet.perceptor")


def test_relative_root_and_perceptor_without_impl(orch, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    p = Perceptor("p")
    del p.impl
    orch.add_perceptor(p)
    orch.replace_perceptor_from_local_plugin(perceptor_name="p", plugin_root="plugins/../plugins/p")
    expected = os.path.join(str(tmp_path), "plugins", "p")
    assert (p.json_impl, p.impl_cls, p.config.remote_address) == ({"url": expected}, expected, expected)
    assert not hasattr(p, "impl")


def test_unknown_perceptor(orch):
    p = Perceptor("p", impl="https://remote/p.tar.gz")
    orch.add_perceptor(p)
    before = dict(vars(p))
    with pytest.raises(ValueError) as info:
        orch.replace_perceptor_from_local_plugin("nope", "/tmp/x")
    assert str(info.value) == "No perceptor named 'nope'"
    assert vars(p) == before


def test_rewrite_module_must_be_importable_even_without_the_flag(orch, monkeypatch):
    p = Perceptor("p")
    orch.add_perceptor(p)
    monkeypatch.setitem(sys.modules, "orvia_core.utils.legacy_import_rewrite", None)
    with pytest.raises(ImportError):
        orch.replace_perceptor_from_local_plugin("p", "/tmp/x")
    assert p.config.remote_address is None


def test_failing_rewrite_leaves_the_perceptor_pointed_at_the_root(orch, monkeypatch):
    from orvia_core.utils import legacy_import_rewrite

    def broken(root):
        raise OSError("read-only")

    monkeypatch.setattr(legacy_import_rewrite, "rewrite_legacy_brisklet_imports_in_tree", broken)
    p = Perceptor("p")
    orch.add_perceptor(p)
    with pytest.raises(OSError):
        orch.replace_perceptor_from_local_plugin("p", "/opt/plugin", rewrite_legacy_brisklet_imports=1)
    assert p.config.remote_address == "/opt/plugin"
