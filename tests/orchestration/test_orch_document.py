"""The orchestration document: record fields, writer, reader, older documents and the version check."""
import copy
import enum
import json
import uuid

import pydantic
import pytest

from orch_members import AgentCoordinatedPopulation, AgentCoordinatedSet, agent, coordinated, group, orchestrator
from orvia_core.orchestration import orchestration as m
from orvia_core.orchestration.agent.agent import Agent
from orvia_core.orchestration.agent.agent_orchestrator import AgentOrchestrator
from orvia_core.orchestration.perceptor.perceptor import Perceptor
from orvia_core.orchestration.sensors.sensor import Sensor
from orvia_core.utils import debug, v1_compat

DOCUMENT_KEYS = ["id", "agents", "agents_coordinated", "agent_orchestrators", "agent_groups", "sensors",
                 "perceptors", "graph", "version", "environment_name", "agent_to_train", "skills",
                 "skills_coordinated", "skill_selectors", "skill_groups"]
TWINS = {"skills": "agents", "skills_coordinated": "agents_coordinated", "skill_selectors": "agent_orchestrators",
         "skill_groups": "agent_groups"}


@pytest.fixture
def version(monkeypatch):
    """Sets the version the package reports."""
    def set_version(text):
        monkeypatch.setattr(debug, "get_orvia_core_version", lambda: text)
    return set_version


@pytest.fixture
def full():
    """An orchestration with a member of every kind."""
    o = m.Orchestration()
    o.add_agent(agent("solo", checkpoint_uri="s3://ck/solo"))
    o.add_orchestrator_agent(orchestrator("top", teacher=True, fixed_order=True), children=[agent("c1"), agent("c2")])
    o.add_coordinated_agent(coordinated("team", [agent("m1"), agent("m2")]))
    o.add_coordinated_agent(coordinated("herd", [agent("h1")], kind=AgentCoordinatedPopulation))
    o.add_agent_group(group("pair", agent("g1"), agent("g2")))
    o.add_sensors([Sensor("pos", {"shape": [3]}), Sensor("vel")])
    o.add_perceptor(Perceptor("vision", impl="https://plugins/vision.tar.gz", config={"settings": {"k": 1}}))
    o.environment_name = "warehouse"
    o.agent_to_train = "c1"
    return o


def test_record_fields_defaults_and_validator():
    fields = m.OrchestrationSchema.model_fields
    assert list(fields) == DOCUMENT_KEYS
    assert fields["id"].is_required() and fields["version"].is_required()
    a, b = m.OrchestrationSchema(id="x"), m.OrchestrationSchema(id="y")
    assert a.agents == [] and a.agents is not b.agents  # a fresh list per record
    assert a.version == "" and a.graph is None and a.skills is None
    assert "_normalize_v1" in m.OrchestrationSchema.__pydantic_decorators__.model_validators
    assert m.OrchestrationSchema.from_orchestration.__self__ is m.OrchestrationSchema


def test_round_trip_with_every_member_kind(full, version):
    version("2.0.0")
    doc = full.to_json()
    assert list(doc) == DOCUMENT_KEYS
    for old, new in TWINS.items():
        assert doc[old] == doc[new]
    assert [d["name"] for d in doc["agents"]] == ["solo", "c1", "c2"]
    assert sorted(doc["graph"]["nodes"]) == ["c1", "c2", "herd", "solo", "team", "top"]
    assert doc["graph"]["nodes"] == list(full.graph.nodes)
    assert doc["graph"]["edges"] == [["top", "c1"], ["top", "c2"]]
    assert doc["version"] == "2.0.0"
    assert json.loads(json.dumps(doc)) == doc  # JSON-ready

    back = m.Orchestration.from_json(json.loads(json.dumps(doc)), ignore_version=False)
    assert back.id == full.id
    assert [type(a) for a in back.agents.values()] == [Agent, Agent, Agent]
    assert list(back.agent_orchestrators) == ["top"] and type(back.agent_orchestrators["top"]) is AgentOrchestrator
    assert back.agent_orchestrators["top"].get_children() == ["c1", "c2"]
    assert back.agent_orchestrators["top"].is_fixed_order() is True
    assert [(n, type(c)) for n, c in back.agents_coordinated.items()] == [
        ("team", AgentCoordinatedSet), ("herd", AgentCoordinatedPopulation)]
    assert [a.get_name() for a in back.agents_coordinated["team"].get_agents()] == ["m1", "m2"]
    (pair,) = back.agent_groups
    assert pair.get_name() == "pair" and [a.get_name() for a in pair.get_agents()] == ["g1", "g2"]
    assert [(s.name, s.space) for s in back.sensors] == [("pos", {"shape": [3]}), ("vel", None)]
    assert [p.get_name() for p in back.perceptors] == ["vision"]
    assert back.perceptors[0].config.settings == {"k": 1}
    assert back.agents["solo"].get_checkpoint_uri() == "s3://ck/solo"
    assert (back.environment_name, back.agent_to_train) == ("warehouse", "c1")
    assert list(back.graph.edges) == list(full.graph.edges)
    assert back.to_json() == doc
    assert full.to_json() == doc  # unchanged orchestration, equal documents


def test_none_values_are_left_out_and_empty_lists_kept():
    o = m.Orchestration()
    doc = o.to_json()
    assert list(doc) == [k for k in DOCUMENT_KEYS if k not in ("environment_name", "agent_to_train")]
    assert all(doc[k] == [] for k in list(TWINS) + list(TWINS.values()) + ["sensors", "perceptors"])
    back = m.Orchestration.from_json(doc)
    assert back.environment_name is None and back.agent_to_train is None
    assert back.agents == {} and back.graph.number_of_nodes() == 0


def test_older_document_is_converted_without_touching_the_callers_mapping():
    older = {
        "id": str(uuid.uuid4()),
        "skills": [{"name": "walk", "kind": "skill", "config": {"type": "teacher"}}],
        "skill_selectors": [{"name": "boss", "kind": "skill_selector", "children": ["walk"],
                             "config": {"type": "selector"}}],
        "skills_coordinated": [{"name": "crew", "kind": "coordinated_population",
                                "skills": [{"name": "c1", "kind": "skill"}]}],
        "skill_groups": [[{"name": "l", "group": "legs"}, {"name": "r", "group": "legs"}]],
        "version": "0.9.0",
    }
    before = copy.deepcopy(older)
    assert v1_compat.is_v1(older)
    o = m.Orchestration.from_json(older)
    assert older == before
    assert list(o.agents) == ["walk"]
    boss = o.agent_orchestrators["boss"]
    assert type(boss) is AgentOrchestrator and boss.config.type == "orchestrator" and boss.get_children() == ["walk"]
    assert type(o.agents_coordinated["crew"]) is AgentCoordinatedPopulation
    assert [a.get_name() for a in o.agents_coordinated["crew"].get_agents()] == ["c1"]
    assert o.agent_groups[0].get_name() == "legs"
    assert list(o.graph.edges) == [("boss", "walk")]


def test_current_keys_win_over_their_older_twins():
    mixed = {"agents": [{"name": "new"}], "skills": [{"name": "old"}], "skill_selectors": [{"name": "sel"}]}
    assert v1_compat.normalize_v1_keys(mixed) == {"agents": [{"name": "new"}],
                                                 "agent_orchestrators": [{"name": "sel"}]}
    # The writer's own mapping carries both key sets and is left as written.
    assert not v1_compat.is_v1(m.Orchestration().to_json())


@pytest.mark.parametrize("doc,agents,orchestrators", [
    # An older key without its current twin makes the document older-format.
    ({"agents": [{"name": "new"}], "skills": [{"name": "old"}],
      "skill_selectors": [{"name": "sel", "kind": "orchestrator"}]}, ["new"], ["sel"]),
    ({"agent_orchestrators": [], "skills": [{"name": "old"}]}, ["old"], []),
    # Every older key has its twin: read as written.
    ({"agents": [{"name": "new"}], "skills": [{"name": "old"}]}, ["new"], []),
])
def test_documents_mixing_current_and_older_keys(doc, agents, orchestrators):
    o = m.Orchestration.from_json(dict(doc, id=str(uuid.uuid4())))
    assert list(o.agents) == agents and list(o.agent_orchestrators) == orchestrators


def test_document_with_graph_and_older_keys_reads_like_one_without(full):
    doc = full.to_json()
    bare = {k: v for k, v in doc.items() if k not in TWINS and k != "graph"}
    a, b = m.Orchestration.from_json(doc), m.Orchestration.from_json(bare)
    assert a.to_json() == b.to_json()


@pytest.mark.parametrize("doc", [{"id": "x"}, {"id": "x", "version": None}])
def test_missing_version_reads_as_empty_text(doc):
    before = dict(doc)
    assert m.OrchestrationSchema.model_validate(doc).version == ""
    assert doc == before


@pytest.mark.parametrize("doc_version,ignore,error", [
    ("1.4.0", True, None),
    ("1.4.0", 1, None),
    ("1.5.0", False, None),
    ("1.4.0", False, "Agent version mismatch. Expected '1.5.0', got '1.4.0'"),
    ("1.4.0", None, "Agent version mismatch. Expected '1.5.0', got '1.4.0'"),
    (None, False, "Agent version mismatch. Expected '1.5.0', got ''"),
    ("1.4.0", 0, "Agent version mismatch. Expected '1.5.0', got '1.4.0'"),
])
def test_version_check(version, doc_version, ignore, error):
    version("1.5.0")
    doc = {"id": str(uuid.uuid4()), "version": doc_version}
    if error is None:
        assert m.Orchestration.from_json(doc, ignore).id == doc["id"]
    else:
        with pytest.raises(ValueError) as info:
            m.Orchestration.from_json(doc, ignore_version=ignore)
        assert str(info.value) == error


def test_default_skips_the_version_check(version):
    version("1.5.0")
    assert isinstance(m.Orchestration.from_json({"id": str(uuid.uuid4()), "version": "0.1"}), m.Orchestration)


@pytest.mark.parametrize("given", [
    "0F1E2D3C-4B5A-4968-8776-655443322110",
    "0f1e2d3c4b5a49688776655443322110",
    "{0f1e2d3c-4b5a-4968-8776-655443322110}",
])
def test_id_forms_read_back_canonical(given):
    o = m.Orchestration.from_json({"id": given, "version": "x"})
    assert o.id == "0f1e2d3c-4b5a-4968-8776-655443322110"


def test_id_that_is_not_a_uuid_is_written_but_not_read():
    o = m.Orchestration()
    o.id = "not-a-uuid"
    doc = o.to_json()
    assert doc["id"] == "not-a-uuid"
    with pytest.raises(ValueError, match="badly formed hexadecimal UUID string"):
        m.Orchestration.from_json(doc)


def test_same_names_and_missing_names_in_member_maps():
    doc = {"id": str(uuid.uuid4()), "agents": [
        {"name": "a", "model": {"checkpoint_uri": "first"}},
        {"name": "b"},
        {"name": "a", "model": {"checkpoint_uri": "second"}},
        {"config": {}},
    ]}
    o = m.Orchestration.from_json(doc)
    assert list(o.agents) == ["a", "b", ""]
    assert o.agents["a"].get_checkpoint_uri() == "second"


@pytest.mark.parametrize("doc", [
    {},                                              # no id
    {"id": "x", "agents": ["not a mapping"]},
    {"id": "x", "agent_groups": [{"name": "g"}]},     # a group entry is a list of mappings
    {"id": "x", "environment_name": 5},
    ["id", "x"],                                     # not a mapping at all
])
def test_invalid_documents_raise_the_validation_error(doc):
    with pytest.raises(pydantic.ValidationError):
        m.Orchestration.from_json(doc)


def test_member_document_of_the_wrong_shape_fails_the_writer(full):
    full.sensors.append(type("Odd", (), {"to_json": lambda self: ["not", "a", "mapping"]})())
    with pytest.raises(pydantic.ValidationError):
        full.to_json()


def test_writer_rebuilds_the_graph_first(orch):
    orch.agents["late"] = agent("late")  # registered behind the adders' back
    assert orch.to_json()["graph"]["nodes"] == ["late"]
    assert list(orch.graph.nodes) == ["late"]


def test_reader_goes_through_the_class_operation(monkeypatch):
    seen = []
    original = m.OrchestrationSchema.from_json.__func__
    monkeypatch.setattr(m.OrchestrationSchema, "from_json",
                        classmethod(lambda cls, data, iv=True: seen.append(iv) or original(cls, data, iv)))
    m.Orchestration.from_json({"id": str(uuid.uuid4())}, "yes")
    assert seen == ["yes"]


class Tag(str, enum.Enum):
    X = "x"


def test_older_lists_of_the_document_are_their_own(full):
    class Odd(Agent):
        def to_json(self):
            return dict(super().to_json(), extra=(1, Tag.X))

    full.agents["odd"] = Odd("odd")
    doc = full.to_json()
    assert doc == m.OrchestrationSchema.from_orchestration(full).model_dump(mode="json", exclude_none=True)
    assert doc["skills"][-1]["extra"] == [1, "x"]   # converted like the current list
    for older, current in TWINS.items():
        assert doc[older] == doc[current] and doc[older] is not doc[current]
    doc["agents"][0]["config"]["remote_address"] = "/local"
    doc["agent_groups"][0][0]["name"] = "renamed"
    assert doc["skills"][0]["config"]["remote_address"] != "/local"
    assert doc["skill_groups"][0][0]["name"] != "renamed"


SHARED = {"nested": {"deep": [1, 2.5, None]}}  # state a member keeps and hands out in its documents


def _containers(value, seen):
    """Every dict and list inside `value` (by identity)."""
    if isinstance(value, (dict, list)):
        seen.append(value)
        for item in value.values() if isinstance(value, dict) else value:
            _containers(item, seen)
    return seen


@pytest.mark.parametrize("extra", [
    pytest.param(lambda: {"k": [1, {"x": None}]}, id="fresh"),
    pytest.param(lambda: SHARED, id="held-by-the-member"),
    pytest.param(lambda: [SHARED, SHARED, SHARED["nested"]], id="same-object-twice"),
    pytest.param(lambda: {"t": (1, 2), "e": Tag.X, 3: "int key"}, id="converted-by-the-dump"),
    pytest.param(lambda: [float("inf"), float("nan"), True], id="non-finite-floats"),
])
def test_document_is_the_dump_and_shares_nothing(full, extra):
    class Keeping(Agent):
        def to_json(self):
            return dict(super().to_json(), extra=extra())

    full.agents["keeping"] = Keeping("keeping")
    before = copy.deepcopy(SHARED)
    doc = full.to_json()
    assert doc == m.OrchestrationSchema.from_orchestration(full).model_dump(mode="json", exclude_none=True)
    assert list(doc) == DOCUMENT_KEYS
    containers = _containers(doc, [])
    assert len({id(c) for c in containers}) == len(containers)  # no container appears twice
    for c in containers:  # changing the document leaves the members and the next document alone
        c.clear()
    assert SHARED == before
    assert full.to_json() == m.OrchestrationSchema.from_orchestration(full).model_dump(mode="json",
                                                                                        exclude_none=True)


def test_document_of_a_record_held_elsewhere_leaves_the_record_whole(full, monkeypatch):
    kept = []
    original = m.OrchestrationSchema.from_orchestration.__func__

    def keeping(cls, orchestration):
        kept.append(original(cls, orchestration))
        return kept[-1]

    monkeypatch.setattr(m.OrchestrationSchema, "from_orchestration", classmethod(keeping))
    doc = full.to_json()
    assert kept[0].model_dump(mode="json", exclude_none=True) == doc
    assert doc["agents"] is not kept[0].agents


def test_document_of_a_record_with_a_computed_value_keeps_it(full, monkeypatch):
    class Counting(m.OrchestrationSchema):
        @pydantic.computed_field
        @property
        def member_count(self) -> int:
            return len(self.agents)

    monkeypatch.setattr(m, "OrchestrationSchema", Counting)
    doc = full.to_json()
    assert list(doc) == [*DOCUMENT_KEYS, "member_count"] and doc["member_count"] == len(full.agents)
