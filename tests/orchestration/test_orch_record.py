"""The orchestration module's bindings and the Orchestration record."""
import asyncio
import json
import os
import re
import shutil
import tempfile
import typing
import uuid

import matplotlib.pyplot
import networkx
import pydantic
import pytest

from orvia_core.orchestration import orchestration as m
from orvia_core.orchestration.agent import agent as agent_mod

EXPECTED_BINDINGS = [
    "asyncio", "json", "os", "shutil", "tempfile", "uuid", "Dict", "List", "Optional", "Union", "plt", "nx",
    "debug_util", "logger_util", "Perceptor", "Scenario", "Sensor", "Agent", "_SingularAgent",
    "AgentCoordinated", "AgentCoordinatedPopulation", "AgentCoordinatedSet", "AgentGroup", "AgentOrchestrator",
    "AgentDirector", "ensure_is_initialized", "network_util", "SerializerJson", "BaseSchema",
    "telemetry_historian", "async_to_sync", "resolve_base_dir_placeholder", "Field", "model_validator", "is_v1",
    "normalize_v1_keys", "logger", "OrchestrationSchema", "Orchestration", "AgentSchema",
]


def test_module_binds_exactly_its_names_in_order():
    names = [k for k in vars(m) if not (k.startswith("__") and k.endswith("__"))]
    assert names == EXPECTED_BINDINGS


def test_module_bindings_are_the_collaborators():
    from orvia_core.networking import network_util
    from orvia_core.orchestration.agent import agent_coordinated, agent_group, agent_orchestrator
    from orvia_core.utils import debug, logger

    assert (m.asyncio, m.json, m.os, m.shutil, m.tempfile, m.uuid) == (asyncio, json, os, shutil, tempfile, uuid)
    assert (m.Dict, m.List, m.Optional, m.Union) == (typing.Dict, typing.List, typing.Optional, typing.Union)
    assert m.plt is matplotlib.pyplot and m.nx is networkx
    assert m.debug_util is debug and m.logger_util is logger and m.network_util is network_util
    assert m._SingularAgent is agent_mod.Agent
    assert m.AgentCoordinatedSet is agent_coordinated.AgentCoordinatedSet
    assert m.AgentGroup is agent_group.AgentGroup
    assert m.AgentOrchestrator is agent_orchestrator.AgentOrchestrator
    assert m.Field is pydantic.Field and m.model_validator is pydantic.model_validator
    assert m.logger.name == "orvia_core.orchestration.orchestration"
    # The aliases: Agent names the orchestration itself after import.
    assert m.Agent is m.Orchestration
    assert m.AgentSchema is m.OrchestrationSchema
    assert m.__doc__ and "create_from_tree" in m.__doc__


def test_document_record_is_a_validated_record_class():
    from orvia_core.schemas.base_schema import BaseSchema

    assert issubclass(m.OrchestrationSchema, BaseSchema)
    assert m.OrchestrationSchema.__module__ == "orvia_core.orchestration.orchestration"
    assert isinstance(m.OrchestrationSchema.model_validate({"id": "x"}), m.OrchestrationSchema)


def test_orchestration_is_a_plain_class():
    cls = m.Orchestration
    assert cls.__bases__ == (object,) and type(cls) is type
    assert cls.__module__ == "orvia_core.orchestration.orchestration"
    assert cls.is_initialized is False
    assert "__slots__" not in vars(cls)


def test_new_orchestration_state():
    o = m.Orchestration()
    assert list(vars(o)) == ["id", "graph", "agent_training_order", "sensors", "perceptors", "agents",
                             "agent_groups", "agent_orchestrators", "agents_coordinated", "environment_name",
                             "agent_to_train"]
    assert isinstance(o.graph, networkx.DiGraph) and o.graph.number_of_nodes() == 0
    assert o.agents == {} and o.agent_orchestrators == {} and o.agents_coordinated == {}
    assert o.agent_groups == [] and o.perceptors == [] and o.agent_training_order == []
    assert o.get_sensors() == []
    assert o.environment_name is None and o.agent_to_train is None
    assert o.is_initialized is False
    with pytest.raises(AttributeError):
        o._is_initialized


def test_ids_are_fresh_canonical_uuid4_texts():
    a, b = m.Orchestration(), m.Orchestration()
    assert a.id != b.id
    for value in (a.get_id(), b.get_id()):
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", value)
        assert str(uuid.UUID(value)) == value


def test_attributes_are_plain_and_replaceable(orch):
    sensors = orch.get_sensors()
    sensors.append("s1")
    assert orch.sensors == ["s1"] and orch.get_sensors() is sensors
    replacement = ["x"]
    orch.sensors = replacement
    assert orch.get_sensors() is replacement
    marker = object()
    orch.id = marker
    assert orch.get_id() is marker


@pytest.mark.parametrize("call", [
    lambda: m.Orchestration(1),
    lambda: m.Orchestration().get_id(1),
    lambda: m.Orchestration().get_sensors(1),
])
def test_extra_arguments_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_default_children_is_one_shared_list(orch):
    seen = []

    class Recorder(m.AgentOrchestrator):
        def set_children(self, children):
            seen.append(children)
            super().set_children(children)

    for name in ("o1", "o2"):
        orch.add_orchestrator_agent(Recorder(name, scenarios=["s"]))
    assert len(seen) == 2 and seen[0] is seen[1] and seen[0] == []


def test_training_order_is_guarded_until_initialised(orch):
    orch.agents["a"] = m._SingularAgent("a")
    orch.build_graph()
    with pytest.raises(RuntimeError):
        orch.get_training_order()
    orch._is_initialized = True
    assert orch.get_training_order() == [["a"]]


def test_keyword_only_flag_of_the_local_plugin_replacement():
    o = m.Orchestration()
    with pytest.raises(TypeError):  # rewrite_legacy_brisklet_imports is keyword-only
        o.replace_perceptor_from_local_plugin("p", "/tmp", True)
