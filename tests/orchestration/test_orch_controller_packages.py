"""Controller packages: one archive per graph member, made from the shipped template."""
import json
import os
import tarfile
import tomllib

import pytest

from orch_members import agent, group, orchestrator
from orvia_core.orchestration import orchestration as m


@pytest.fixture
def tmpdirs(tmp_path, monkeypatch):
    """The system's temporary location, redirected to a folder the test can inspect."""
    where = tmp_path / "system-tmp"
    where.mkdir()
    monkeypatch.setattr("tempfile.tempdir", str(where))
    return where


@pytest.fixture
def own_template(tmp_path, monkeypatch):
    """Points the module at a template of the test's making; returns the template folder."""
    module_dir = tmp_path / "pkg" / "orchestration"
    module_dir.mkdir(parents=True)
    monkeypatch.setattr(m, "__file__", str(module_dir / "orchestration.so"))
    template = tmp_path / "pkg" / "examples" / "agent_as_controller"
    (template / "agent_as_controller").mkdir(parents=True)
    return template


def archive(path):
    """{member name without the leading "./": bytes of a file, or None for a directory}."""
    with tarfile.open(path, "r:gz") as tar:
        return {t.name.removeprefix("./"): tar.extractfile(t).read() if t.isfile() else None
                for t in tar.getmembers()}


def test_packages_skip_remote_controllers_and_carry_the_whole_document(orch, tmp_path, tmpdirs):
    orch.add_agent(agent("skill", remote_address="http://peer/skill"))  # remote, not a controller
    orch.add_agent(agent("local_ctl", teacher=False))                    # controller, not remote
    orch.add_agent(agent("remote_ctl", teacher=False, remote_address="http://peer/ctl"))
    orch.add_orchestrator_agent(orchestrator("top", teacher=False), ["skill", "local_ctl"])
    out = tmp_path / "out" / "nested"

    assert orch.export_as_controller(str(out)) is None

    assert sorted(os.listdir(out)) == ["local_ctl.tar.gz", "skill.tar.gz", "top.tar.gz"]
    documents = set()
    for name in ("local_ctl", "skill", "top"):
        files = archive(out / f"{name}.tar.gz")
        assert files["agent_as_controller/agent.txt"] == name.encode()
        manifest = files["pyproject.toml"].decode()
        assert manifest.splitlines()[1] == f'name = "{name}"'
        assert tomllib.loads(manifest)["project"]["name"] == name
        assert "agent_as_controller/__init__.py" in files        # the template's own files come along
        text = files["agent_as_controller/orchestration.json"].decode()
        assert "\n" not in text
        document = json.loads(text)
        assert [a["name"] for a in document["agents"]] == ["skill", "local_ctl", "remote_ctl"]
        documents.add(text)
    assert len(documents) == 1
    assert os.listdir(tmpdirs) == []


@pytest.mark.parametrize("name", ['say "hi"', "back\\slash", "tab\there", "line\nbreak", "bell\x07", "ünï"])
def test_name_line_is_a_valid_toml_string(orch, tmp_path, tmpdirs, name):
    orch.add_agent(agent(name, teacher=False))
    orch.export_as_controller(str(tmp_path), dir_exist_ok=True)
    files = archive(tmp_path / f"{name}.tar.gz")
    assert tomllib.loads(files["pyproject.toml"].decode())["project"]["name"] == name
    assert files["agent_as_controller/agent.txt"].decode() == name


@pytest.mark.parametrize("content,expected", [
    ("", ""),
    ("[project]\n", "[project]\n"),
    ("[project]\n# a comment\nversion = '1'\n", '[project]\nname = "a"\nversion = \'1\'\n'),
    ("[project]\r\n\r\nversion = '1'\r\n", '[project]\r\nname = "a"\nversion = \'1\'\r\n'),
])
def test_template_manifest_second_line_replaced(orch, tmp_path, tmpdirs, own_template, content, expected):
    (own_template / "pyproject.toml").write_bytes(content.encode())
    orch.add_agent(agent("a"))
    orch.export_as_controller(str(tmp_path / "out"))
    assert archive(tmp_path / "out" / "a.tar.gz")["pyproject.toml"].decode() == expected


def test_template_without_package_folder_fails_and_cleans_up(orch, tmp_path, tmpdirs, own_template):
    (own_template / "pyproject.toml").write_text("[project]\nname = 'x'\n")
    (own_template / "agent_as_controller").rmdir()
    orch.add_agent(agent("a"))
    with pytest.raises(FileNotFoundError):
        orch.export_as_controller(str(tmp_path / "out"))
    assert os.listdir(tmpdirs) == []
    assert not (tmp_path / "out").exists()


def test_missing_template_raises(orch, tmp_path, tmpdirs, own_template, monkeypatch):
    monkeypatch.setattr(m, "__file__", str(tmp_path / "elsewhere" / "orchestration" / "orchestration.so"))
    orch.add_agent(agent("a"))
    with pytest.raises(FileNotFoundError):
        orch.export_as_controller(str(tmp_path / "out"))
    assert os.listdir(tmpdirs) == []


@pytest.mark.parametrize("bad", ["x/y", "..", "."])
def test_name_that_is_no_path_component_is_refused_after_earlier_packages(orch, tmp_path, tmpdirs, bad):
    orch.add_agent(agent("first", teacher=False))
    orch.add_agent(agent(bad, teacher=False))
    orch.add_agent(agent("third", teacher=False))
    with pytest.raises(ValueError):
        orch.export_as_controller(str(tmp_path))
    assert sorted(p.name for p in tmp_path.iterdir() if p.is_file()) == ["first.tar.gz"]
    assert os.listdir(tmpdirs) == []


def test_nothing_to_package_writes_nothing(orch, tmp_path, tmpdirs):
    orch.add_agent(agent("remote_ctl", teacher=False, remote_address="http://peer/ctl"))
    out = tmp_path / "missing"
    orch.export_as_controller(str(out) + "/")
    m.Orchestration().export_as_controller(str(out))
    assert not out.exists()


def test_replaces_an_existing_archive(orch, tmp_path, tmpdirs):
    (tmp_path / "a.tar.gz").write_bytes(b"old")
    orch.add_agent(agent("a"))
    orch.export_as_controller(str(tmp_path) + "/")
    assert archive(tmp_path / "a.tar.gz")["agent_as_controller/agent.txt"] == b"a"
    assert sorted(os.listdir(tmp_path)) == ["a.tar.gz", "system-tmp"]


def test_group_named_as_a_child_gets_a_package(orch, tmp_path, tmpdirs):
    orch.add_agent_group(group("g", agent("a"), agent("b")))
    orch.add_orchestrator_agent(orchestrator("top"), ["g"])
    orch.export_as_controller(str(tmp_path / "out"))
    assert sorted(os.listdir(tmp_path / "out")) == ["g.tar.gz", "top.tar.gz"]
    assert archive(tmp_path / "out" / "g.tar.gz")["agent_as_controller/agent.txt"] == b"g"
