"""Loading an orchestration file and exporting one, with member uploads and telemetry."""
import json
import logging
import os
import uuid

import pydantic
import pytest

from orch_members import LOGGER, agent, coordinated, group, orchestrator
from orvia_core.orchestration import orchestration as m
from orvia_core.orchestration.agent import agent_base
from orvia_core.orchestration.perceptor.perceptor import Perceptor
from orvia_core.orchestration.sensors.sensor import Sensor
from orvia_core.singletons.telemetry_historian import telemetry_historian
from orvia_core.utils.path_util import resolve_base_dir_placeholder


@pytest.fixture
def uploads():
    agent_base.STORAGE_UPLOADS.clear()
    yield agent_base.STORAGE_UPLOADS
    agent_base.STORAGE_UPLOADS.clear()


@pytest.fixture
def telemetry():
    telemetry_historian.records.clear()
    yield telemetry_historian.records
    telemetry_historian.records.clear()


@pytest.fixture
def info_log(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return caplog


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def populated():
    o = m.Orchestration()
    o.add_agent(agent("a1"))
    o.add_agent(agent("a2"))
    o.add_orchestrator_agent(orchestrator("boss"), children=[agent("kid")])
    o.add_coordinated_agent(coordinated("crew", [agent("m1"), agent("m2")]))
    o.add_agent_group(group("pair", agent("g1"), agent("g2")))
    o.add_sensor(Sensor("s"))
    o.add_perceptor(Perceptor("p"))
    return o


# ---- load -------------------------------------------------------------------------------------------

@pytest.mark.parametrize("given,read", [
    ("orch", "orch.json"),
    ("orch.json", "orch.json"),
    ("orch.JSON", "orch.JSON.json"),
    ("orch.json.bak", "orch.json.bak.json"),
    ("", ".json"),
])
def test_load_suffix_rule(tmp_path, monkeypatch, info_log, given, read):
    monkeypatch.chdir(tmp_path)
    o = m.Orchestration()
    o.agents["a"] = agent("a")
    (tmp_path / read).write_text(json.dumps(o.to_json()))
    loaded = m.Orchestration.load(given) if given else m.Orchestration.load()
    assert loaded.id == o.id and list(loaded.agents) == ["a"] and list(loaded.graph.nodes) == ["a"]
    assert messages(info_log) == [f"Loading orchestration from '{given}'"]


def test_load_reads_any_version_and_older_documents(tmp_path):
    path = tmp_path / "old.json"
    path.write_text(json.dumps({"id": str(uuid.uuid4()), "version": "0.0.1", "skills": [{"name": "w"}]}))
    assert list(m.Orchestration.load(str(path)).agents) == ["w"]


def test_load_missing_file(tmp_path):
    name = str(tmp_path / "absent")
    with pytest.raises(FileNotFoundError) as info:
        m.Orchestration.load(name)
    assert str(info.value) == f"Could not load orchestration from '{name}.json': File not found"
    assert info.value.__cause__ is None


@pytest.mark.parametrize("text,kind", [
    ("{not json", json.JSONDecodeError),
    ('{"agents": []}', pydantic.ValidationError),
    ('{"id": "nope"}', ValueError),
])
def test_load_value_errors_pass_unchanged(tmp_path, text, kind):
    path = tmp_path / "bad.json"
    path.write_text(text)
    with pytest.raises(kind) as info:
        m.Orchestration.load(str(path))
    assert "Could not load" not in str(info.value)


def test_load_undecodable_text_is_a_value_error(tmp_path):
    path = tmp_path / "bin.json"
    path.write_bytes(b"\xff\xfe{")
    with pytest.raises(UnicodeDecodeError):
        m.Orchestration.load(str(path))


def test_load_other_failures_become_the_generic_exception(tmp_path):
    (tmp_path / "dir.json").mkdir()
    name = str(tmp_path / "dir")
    with pytest.raises(Exception) as info:
        m.Orchestration.load(name)
    assert type(info.value) is Exception
    assert str(info.value) == (f"Could not load orchestration from '{name}.json': "
                               f"[Errno 21] Is a directory: '{name}.json'")
    with pytest.raises(Exception) as info:
        m.Orchestration.load(5)
    assert type(info.value) is Exception
    assert str(info.value) == "Could not load orchestration from '5': 'int' object has no attribute 'endswith'"


def test_load_lets_interruptions_through(tmp_path, monkeypatch):
    path = tmp_path / "o.json"
    path.write_text(json.dumps(m.Orchestration().to_json()))

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(m.Orchestration, "from_json", staticmethod(interrupted))
    with pytest.raises(KeyboardInterrupt):
        m.Orchestration.load(str(path))


@pytest.mark.parametrize("base_dir", ["/srv/bundle", '/srv/we"ird\\dir', "/srv/ünï/{x}"])
def test_load_resolves_the_base_directory_exactly(tmp_path, monkeypatch, base_dir):
    monkeypatch.setenv("ORVIA_BASE_DIR", base_dir)
    o = m.Orchestration()
    o.agents["a"] = agent("a", checkpoint_uri="$ORVIA_BASE_DIR/agents/a/checkpoint")
    o.add_perceptor(Perceptor("p", impl="$ORVIA_BASE_DIR/perceptors/p/impl"))
    text = json.dumps(o.to_json())
    path = tmp_path / "bundle.json"
    path.write_text(text)

    loaded = m.Orchestration.load(str(path))
    assert loaded.agents["a"].get_checkpoint_uri() == base_dir + "/agents/a/checkpoint"
    assert loaded.perceptors[0].json_impl == {"url": base_dir + "/perceptors/p/impl"}
    assert "$ORVIA_BASE_DIR" not in json.dumps(loaded.to_json())
    if '"' not in base_dir and "\\" not in base_dir:
        # An ordinary directory gives what substituting it into the text gives.
        assert loaded.to_json() == m.Orchestration.from_json(json.loads(resolve_base_dir_placeholder(text))).to_json()


# ---- export -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("given,written", [
    ("out", "out.json"),
    ("out.json", "out.json"),
    ("out.json.bak", "out.json.bak"),
    ("out.JSON", "out.JSON.json"),
])
def test_export_suffix_rule(tmp_path, monkeypatch, telemetry, given, written):
    monkeypatch.chdir(tmp_path)
    assert m.Orchestration().export(given) is None
    assert [p.name for p in tmp_path.iterdir()] == [written]


def test_export_writes_the_exact_document_and_hands_it_to_telemetry(tmp_path, populated, telemetry, info_log):
    populated.environment_name = "entrepôt"
    name = str(tmp_path / "out")
    populated.export(name)
    raw = (tmp_path / "out.json").read_bytes()
    expected = populated.to_json()
    assert raw == json.dumps(expected).encode("ascii")
    assert b"entrep\\u00f4t" in raw and b"\n" not in raw
    assert telemetry == [{"category": "orchestration", "data": {"json": expected}}]
    assert messages(info_log) == [f"Exporting orchestration to '{name}'"]


@pytest.mark.parametrize("org,project,uploaded", [
    (None, None, False), ("org", None, False), (None, "proj", False), ("", "", True), ("org", "proj", True),
])
def test_export_uploads_only_with_both_identifiers(tmp_path, populated, uploads, telemetry, info_log,
                                                   org, project, uploaded):
    populated.export(str(tmp_path / "o.json"), org, project)
    if uploaded:
        # Agents, then orchestrators, then coordinated agents as a whole; groups, perceptors and sensors never.
        assert uploads == [(n, org, project) for n in ("a1", "a2", "kid", "boss", "crew")]
        assert "Exporting agents to Orvia Storage" in messages(info_log)
    else:
        assert uploads == []
        assert "Exporting agents to Orvia Storage" not in messages(info_log)
    assert (tmp_path / "o.json").exists()


def test_export_uploads_before_writing_and_a_failed_upload_leaves_no_file(tmp_path, populated, telemetry):
    order = []

    class Recording(type(populated.agents["a1"])):
        async def export(self, organization_id=None, project_id=None):
            order.append(("upload", os.path.exists(tmp_path / "o.json")))
            raise RuntimeError("storage down")

    populated.agents["a1"].__class__ = Recording
    with pytest.raises(RuntimeError, match="storage down"):
        populated.export(str(tmp_path / "o"), organization_id="org", project_id="proj")
    assert order == [("upload", False)]
    assert not (tmp_path / "o.json").exists() and telemetry == []


def test_export_of_an_orchestration_without_agents_with_identifiers(tmp_path, uploads, telemetry, info_log):
    o = m.Orchestration()
    o.add_sensor(Sensor("s"))
    o.export(str(tmp_path / "o"), "org", "proj")
    assert uploads == [] and "Exporting agents to Orvia Storage" in messages(info_log)
    assert json.loads((tmp_path / "o.json").read_text())["sensors"] == [{"name": "s", "space": None}]


def test_export_inside_a_running_loop(tmp_path, populated, uploads, telemetry):
    import asyncio

    async def main():
        populated.export(str(tmp_path / "o"), "org", "proj")

    asyncio.run(main())
    assert len(uploads) == 5


@pytest.mark.parametrize("given,written", [("model", "model.json"), ("model.json", "model.json.json")])
def test_export_inference(tmp_path, monkeypatch, telemetry, info_log, uploads, given, written):
    monkeypatch.chdir(tmp_path)
    o = m.Orchestration()
    o.agents["a"] = agent("a")
    assert o.export_inference(given) is None
    assert [p.name for p in tmp_path.iterdir()] == [written]
    assert messages(info_log) == [f"Exporting orchestration for inference to '{given}'",
                                  f"Exporting orchestration to '{given}.json'"]
    assert uploads == []


async def test_export_agents_awaits_each_upload_in_order_and_stops_at_the_first_failure(populated, uploads):
    await populated._export_agents()
    assert uploads == [(n, "", "") for n in ("a1", "a2", "kid", "boss", "crew")]
    uploads.clear()

    class Failing(type(populated.agents["a2"])):
        async def export(self, organization_id=None, project_id=None):
            raise ValueError("refused")

    populated.agents["a2"].__class__ = Failing
    with pytest.raises(ValueError, match="refused"):
        await populated._export_agents(organization_id="o", project_id="p")
    assert uploads == [("a1", "o", "p")]


def test_exported_file_loads_back(tmp_path, populated, telemetry):
    populated.export(str(tmp_path / "round"))
    loaded = m.Orchestration.load(str(tmp_path / "round"))
    assert loaded.to_json() == populated.to_json()


def test_a_failed_export_leaves_the_earlier_document_whole(tmp_path, populated, telemetry, monkeypatch):
    path = tmp_path / "orch.json"
    populated.export(str(path))
    before = path.read_bytes()

    def broken_disk(fd):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "fsync", broken_disk)
    populated.environment_name = "changed"
    with pytest.raises(OSError):
        populated.export(str(path))
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["orch.json"]
