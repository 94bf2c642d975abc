"""Teacher declarations: keys and thresholds read from components, the schema
probe, the caches, and the local teacher's thresholds."""
import asyncio
import logging

import pytest

import stepgate_standins as si
from orvia_core.networking.remote_agent.v2 import stepgate

PROBE = "__schema_probe__"
KEYS_WARNING = ("[Stepgate] Could not reach the remote teacher to read its declared observation keys (probe down) "
                "\u2014 falling back to the full enriched space.")
CURRICULUM_WARNING = ("[Stepgate] Could not reach the remote teacher to read its scenario thresholds (probe down) "
                      "\u2014 keeping the defaults.")


class Named(str):
    pass


@pytest.mark.parametrize("answer,keys", [
    (["speed", "", 3, "heading"], ["speed", "heading"]),
    (("speed", "heading"), ["speed", "heading"]),
    ({"speed"}, ["speed"]),
    (["a", "a", " b "], ["a", "a", " b "]),  # neither trimmed nor deduplicated
    ([Named("speed")], ["speed"]),
    ([], None),
    (["", 4], None),
    ({"speed": 1}, None),
    ("speed", None),
    (frozenset({"speed"}), None),
    (None, None),
])
async def test_declared_keys_are_kept_from_lists_tuples_and_sets_of_texts(make_node, caplog, answer, keys):
    node = await make_node(ready=False)
    component = si.component_class(declared_keys=lambda self: answer)(node.context)
    got = await node._declared_keys_from(component)
    assert got == keys
    if keys:
        assert all(type(k) is str for k in got)
    assert si.logged(caplog) == []


async def test_declared_keys_from_a_failing_or_silent_component(make_node, caplog):
    node = await make_node(ready=False)
    failing = si.component_class(declared_keys=RuntimeError("teacher offline"))(node.context)
    assert await node._declared_keys_from(failing) is None
    assert si.logged(caplog, logging.WARNING) == [
        "[Stepgate] Could not read declared filter keys from a component: teacher offline"]
    assert await node._declared_keys_from(si.component_class()(node.context)) is None


async def test_first_declaring_component_answers_and_is_cached(make_node, caplog):
    caplog.set_level(logging.INFO, logger=si.LOGGER)
    log = []
    silent = si.component_class(declared_keys=lambda self: None, log=log)
    node = await make_node(silent, ready=False)
    await node._get_or_create_agent_processor("u1")
    node.agent_processor_component_cls = si.component_class(declared_keys=["speed", "heading"], log=log)
    await node._get_or_create_agent_processor("u2")
    caplog.clear()
    assert await node._remote_filter_keys() == ["speed", "heading"]
    assert node._remote_filter_keys_cache == ["speed", "heading"]
    assert PROBE not in node.agent_processors
    asked = [c for c in log if c[1] == "declared_filter_keys"]
    assert len(asked) == 2
    assert await node._remote_filter_keys() == ["speed", "heading"]
    assert len([c for c in log if c[1] == "declared_filter_keys"]) == 2  # answered from the cache
    assert si.logged(caplog) == []


async def test_probe_is_created_when_nobody_declares(make_node, caplog):
    caplog.set_level(logging.INFO, logger=si.LOGGER)
    cls = si.component_class(declared_keys=lambda self: [], declared_curriculum=lambda self: None)
    node = await make_node(cls, ready=False)
    assert await node._remote_filter_keys() is None
    probe = node.agent_processors[PROBE]
    assert node._remote_filter_keys_cache == []
    assert await node._remote_filter_keys() is None
    assert [c[1] for c in cls.calls].count("declared_filter_keys") == 1
    # The threshold path finds the probe in the table: no second creation.
    assert await node._remote_curriculum() == {}
    assert node._remote_curriculum_cache == {} and list(node.agent_processors) == [PROBE]
    assert node.agent_processors[PROBE] is probe and len(cls.instances) == 1
    assert si.logged(caplog, logging.INFO) == []


async def test_live_components_that_declare_nothing(make_node):
    cls = si.component_class(declared_keys=lambda self: None, declared_curriculum=lambda self: {})
    node = await make_node(cls, ready=False)
    await node._get_or_create_agent_processor("u1")
    assert await node._remote_curriculum() == {}
    assert PROBE not in node.agent_processors  # thresholds never create the probe beside live components
    assert await node._remote_filter_keys() is None
    assert list(node.agent_processors) == ["u1", PROBE]  # keys still ask the probe
    assert [c[1] for c in cls.calls].count("declared_filter_keys") == 2


@pytest.mark.parametrize("keys_first", [True, False])
async def test_only_the_probe_creating_ask_logs_the_declaration(make_node, caplog, keys_first):
    caplog.set_level(logging.INFO, logger=si.LOGGER)
    cls = si.component_class(declared_keys=["speed", "heading"], declared_curriculum={"easy": 0.5, "bad": "x"})
    node = await make_node(cls, ready=False)
    if keys_first:
        assert await node._remote_filter_keys() == ["speed", "heading"]
    assert await node._remote_curriculum() == {"easy": 0.5}
    assert await node._remote_filter_keys() == ["speed", "heading"]
    assert len(cls.instances) == 1
    assert si.logged(caplog, logging.INFO) == [
        "[Stepgate] Remote teacher declared 2 observation key(s); the policy will train on those rather than "
        "every key of the enriched space." if keys_first else
        "[Stepgate] Remote teacher declared scenario thresholds {'easy': 0.5}"]


async def test_failing_probe_falls_back_and_the_threshold_path_tries_again(make_node, caplog):
    cls = si.component_class(fail_init=RuntimeError("probe down"))
    node = await make_node(cls, ready=False)
    assert await node._remote_filter_keys() is None
    assert node._remote_filter_keys_cache == [] and node.agent_processors == {}
    assert await node._remote_curriculum() == {}
    assert node._remote_curriculum_cache == {}
    assert len(cls.instances) == 2
    assert si.logged(caplog, logging.WARNING) == [KEYS_WARNING, CURRICULUM_WARNING]
    # Both answers are cached: nobody is asked again.
    assert await node._remote_filter_keys() is None and await node._remote_curriculum() == {}
    assert len(cls.instances) == 2


async def test_curriculum_copies_never_share_the_cache(make_node):
    node = await make_node(si.component_class(declared_curriculum={"easy": 0.25}), ready=False)
    first = await node._remote_curriculum()
    second = await node._remote_curriculum()
    assert first == second == {"easy": 0.25} and first is not second
    first["hard"] = 1.0
    assert second == {"easy": 0.25} and node._remote_curriculum_cache == {"easy": 0.25}


@pytest.fixture
def sanitize_calls(monkeypatch):
    calls = []

    def record(value):
        calls.append(value)
        return {"sanitized": 1.0}

    monkeypatch.setattr(stepgate, "sanitize_curriculum", record)
    return calls


async def test_component_thresholds_pass_through_sanitize_only_as_mappings(make_node, caplog, sanitize_calls):
    node = await make_node(ready=False)
    as_list = si.component_class(declared_curriculum=[("easy", 0.5)])(node.context)
    assert await node._declared_curriculum_from(as_list) == {"sanitized": 1.0}
    as_mapping = si.component_class(declared_curriculum={"easy": 0.5})(node.context)
    await node._declared_curriculum_from(as_mapping)
    assert sanitize_calls == [None, {"easy": 0.5}]
    failing = si.component_class(declared_curriculum=KeyError("gone"))(node.context)
    assert await node._declared_curriculum_from(failing) == {}
    assert await node._declared_curriculum_from(si.component_class()(node.context)) == {}
    assert si.logged(caplog, logging.WARNING) == [
        "[Stepgate] Could not read declared scenario thresholds from a component: 'gone'"]


async def test_local_teacher_thresholds(make_node, sanitize_calls):
    node = await make_node(ready=False)
    assert await node._teacher_curriculum(si.Teacher()) == {}
    assert await node._teacher_curriculum(None) == {}
    assert await node._teacher_curriculum(si.Teacher(curriculum=[("easy", 0.5)])) == {"sanitized": 1.0}
    assert sanitize_calls == [[("easy", 0.5)]]  # whatever the teacher gives, unchanged
    with pytest.raises(ValueError, match="no curriculum"):
        await node._teacher_curriculum(si.Teacher(curriculum=ValueError("no curriculum")))


async def test_probing_for_a_switched_agent_stores_nothing(make_node):
    gate = si.Gate()
    cls = si.component_class(init_gate=gate, declared_keys=["speed"])
    node = await make_node(cls, ready=False)
    task = asyncio.create_task(node._remote_filter_keys())
    await asyncio.wait_for(gate.entered.wait(), 5)
    node._agent_generation = 1  # the agent switches while the probe initialises
    gate.release.set()
    assert await asyncio.wait_for(task, 5) is None
    assert node._remote_filter_keys_cache is None and node.agent_processors == {}
