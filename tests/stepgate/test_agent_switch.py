"""Following the trainer to another agent: checkpoint URIs, the context
factory, the barrier around the swap and the per-agent state forgotten."""
import asyncio
import logging

import pytest

import stepgate_standins as si
from orvia_core import spaces
from orvia_core.networking.remote_agent.v2.stepgate import Stepgate
from orvia_core.orchestration.sensors.sensor import SensorSchema
from orvia_core.utils import space_utils


class Member:
    def __init__(self, fail=None):
        self.uris = []
        self.fail = fail

    def set_checkpoint_uri(self, uri):
        if self.fail is not None:
            raise self.fail
        self.uris.append(uri)


class NoSetter:
    pass


def started(skill_name=None, checkpoint_uris=None, **extra):
    data = {"type": "skill_training_started", **extra}
    if skill_name is not None:
        data["skill_name"] = skill_name
    if checkpoint_uris is not None:
        data["checkpoint_uris"] = checkpoint_uris
    return data


def context_for(name, nodes=None, **kwargs):
    return si.make_context(si.Agent(name), si.Orchestration(nodes=nodes), **kwargs)


class Factory:
    """A context factory: gives the prepared context (or raises), records its calls."""

    def __init__(self, result=None, fail=None, gate=None):
        self.result, self.fail, self.gate, self.calls = result, fail, gate, []

    async def __call__(self, name):
        self.calls.append(name)
        if self.gate is not None:
            await self.gate.pass_through()
        if self.fail is not None:
            raise self.fail
        return self.result


def forbid_barrier(node):
    async def refuse(*args):
        raise AssertionError("the barrier must not be raised")

    node._raise_update_barrier = refuse


def ack(skill_name, msg):
    return {"type": "skill_training_started_response", "status": "success", "skill_name": skill_name,
            "message_id": msg.message_id, "correlation_id": msg.correlation_id}


async def send(node, data, **kwargs):
    msg = si.message(data, **kwargs)
    return msg, await node.process_message(msg)


async def test_same_agent_records_uris_with_skips_and_keeps_everything(make_node, caplog):
    caplog.set_level(logging.INFO, logger=si.LOGGER)
    a, b, c = Member(), Member(), Member()
    nodes = {"a": a, "b": b, "c": c, "plain": NoSetter(), "nothing": None}
    cls = si.component_class()
    node = await make_node(cls, context=context_for("pilot", nodes))
    await send(node, {"type": "reset"})
    forbid_barrier(node)
    uris = {"a": "s3://a", "unknown": "s3://u", "b": "", "plain": "s3://p", "": "s3://e", "nothing": "x", "c": 7}
    msg, reply = await send(node, started("pilot", uris, correlation_id="c-1"))
    assert reply == ack("pilot", msg)
    assert (a.uris, b.uris, c.uris) == (["s3://a"], [], ["7"])
    assert list(node.agent_processors) == ["u1"] and node._schema_ready.is_set()
    assert si.logged(caplog, logging.INFO)[-1] == (
        "[Stepgate] skill_training_started for 'pilot' (already active); checkpoint_uris applied for: ['a', 'c']")


@pytest.mark.parametrize("agent,uris,shown", [
    (si.Agent("pilot"), None, "pilot"),
    (si.Agent("pilot"), ["a"], "pilot"),  # not a mapping: nothing recorded
    (None, {"a": "s3://a"}, None),
])
async def test_no_skill_name_stays_on_the_served_agent(make_node, caplog, agent, uris, shown):
    caplog.set_level(logging.INFO, logger=si.LOGGER)
    member = Member()
    context = si.make_context(orchestration=si.Orchestration(nodes={"a": member}))
    context.agent = agent
    node = await make_node(context=context, ready=False)
    node._is_initialized = True
    forbid_barrier(node)
    msg, reply = await send(node, started(None, uris))
    assert reply == ack(shown, msg)
    applied = "['a']" if isinstance(uris, dict) else "none"
    assert member.uris == (["s3://a"] if isinstance(uris, dict) else [])
    assert si.logged(caplog, logging.INFO) == [
        f"[Stepgate] skill_training_started for '{shown}' (already active); checkpoint_uris applied for: {applied}"]


async def test_other_agent_without_factory_is_refused(make_node, caplog):
    member = Member()
    node = await make_node(context=context_for("a", {"x": member}))
    forbid_barrier(node)
    msg, reply = await send(node, started("b", {"x": "s3://x"}, correlation_id="c-2"))
    assert reply == {"type": "error", "message_id": msg.message_id,
                     "error": "Cannot switch active agent from 'a' to 'b': no context_factory configured"}
    assert member.uris == [] and node.context.agent.get_name() == "a" and node._schema_ready.is_set()
    assert si.logged(caplog, logging.ERROR) == [
        "[Stepgate] skill_training_started names 'b' but this processor serves 'a' and has no context_factory to "
        "switch with -- every step of the new run will be computed by the wrong agent."]


async def test_switch_replaces_the_context_and_forgets_the_previous_agent(make_node, caplog):
    caplog.set_level(logging.INFO, logger=si.LOGGER)
    old_member, new_member = Member(), Member()
    old = context_for("a", {"n": old_member}, connection_urls={"a": 1, "b": 2})
    new = context_for("b", {"n": new_member}, connection_urls={"b": 3})
    factory = Factory(new)
    cls = si.component_class()
    node = await make_node(cls, context=old, context_factory=factory)
    await send(node, {"type": "reset", "episode_id": "e1"})
    await send(node, si.step_data())
    node._fatal_error = "latched"
    node._last_model_update_uri = "s3://model-a"
    node._awaiting_first_step_after_model_update = True
    node._schema_sync_attempts = 4
    node._shared_observation_schema_bundle = {"filter_keys": ["x"]}
    node._discovered_brisklet_sensor_space = object()
    node._discovered_space_is_final = True
    node._received_perceptor_names.add("p")
    node._remote_filter_keys_cache, node._remote_curriculum_cache = ["x"], {"easy": 1}
    node._fail_schema("late failure")
    keep = {name: getattr(node, name) for name in [
        "_current_episode_by_unique", "_episode_step_by_unique", "_processing_locks", "_schema_ready",
        "_schema_settled", "_model_update_lock", "_active_processing_cond", "_background_tasks"]}
    old_table, old_names = node.agent_processors, node._received_perceptor_names

    msg, reply = await send(node, started("b", {"n": "s3://ckpt-b"}, correlation_id="c-3"))
    assert reply == ack("b", msg)
    assert factory.calls == ["b"] and node.context is new
    assert new_member.uris == ["s3://ckpt-b"] and old_member.uris == []
    assert new.connection_urls == {"b": 3, "a": 1}
    assert si.logged(caplog, logging.INFO)[-1] == (
        "[Stepgate] Switched active agent 'a' -> 'b' (checkpoint_uris applied for: ['n']). Awaiting the new run's "
        "schema and model.")

    # Every per-agent field is back to its initial value; the in-place ones are the same objects.
    assert node.agent_processors == {} and node.agent_processors is not old_table
    assert node._received_perceptor_names == set() and node._received_perceptor_names is not old_names
    for name, value in keep.items():
        assert getattr(node, name) is value, name
    assert node._current_episode_by_unique == {} and node._episode_step_by_unique == {}
    assert node._processing_locks == {}
    assert not node._schema_ready.is_set() and not node._schema_settled.is_set()
    for name in ["_fatal_error", "_last_model_update_uri", "_shared_observation_schema_bundle",
                 "_discovered_brisklet_sensor_space", "_remote_filter_keys_cache", "_remote_curriculum_cache",
                 "_schema_error", "_locked_observation_flat_shape", "_locked_training_observation_space",
                 "_locked_action_space"]:
        assert getattr(node, name) is None, name
    assert node._awaiting_first_step_after_model_update is False and node._discovered_space_is_final is False
    assert node._schema_sync_attempts == 0 and node._locked_curriculum == {}
    assert node._policy_less_logged_unique_ids == set()
    assert node._agent_generation == 1
    assert node._is_updating_model is False and node._active_processing_count == 0 and node._is_initialized

    # Steps are refused until the new run's schema locks; a reset builds from the new context.
    _, refused = await send(node, si.step_data())
    assert refused["error"] == "Step received before training observation schema was ready"
    await send(node, {"type": "reset"})
    assert node.agent_processors["u1"].context is new
    node._lock_schema(si.locked_bundle())
    _, answered = await send(node, si.step_data())
    assert answered["type"] == "step" and answered["episode_step"] == 1


@pytest.mark.parametrize("factory,error", [
    (Factory(fail=ValueError("no such agent")), "no such agent"),
    (Factory(None), "context_factory returned no agent context for 'b'"),
    (Factory(si.make_context()), "context_factory resolved 'pilot' for requested agent 'b'"),
    (Factory(context_for("b", {"n": Member(fail=OSError("read-only"))})), "read-only"),
    ("agentless", "context_factory returned no agent context for 'b'"),
    ("no urls", "'AgentProcessorContext' object has no attribute 'connection_urls'"),
])
async def test_failed_switch_keeps_the_old_state_and_lowers_the_barrier(make_node, caplog, factory, error):
    if factory == "agentless":
        context = context_for("b")
        context.agent = None
        factory = Factory(context)
    elif factory == "no urls":
        context = context_for("b")
        del context.connection_urls
        factory = Factory(context)
    old = context_for("a", connection_urls={"peer": "redis://p"})
    cls = si.component_class()
    node = await make_node(cls, context=old, context_factory=factory)
    await send(node, {"type": "reset"})
    component = node.agent_processors["u1"]
    msg, reply = await send(node, started("b", {"n": "s3://b"}))
    assert reply == {"type": "error", "error": error, "message_id": msg.message_id}
    assert node.context is old and node.agent_processors == {"u1": component}
    assert node._schema_ready.is_set() and node._agent_generation == 0
    assert node._is_updating_model is False and not node._model_update_lock.locked()
    (record,) = [r for r in caplog.records if r.name == si.LOGGER and r.levelno == logging.ERROR]
    assert record.getMessage() == f"[Stepgate] Failed to switch active agent to 'b': {error}"
    assert record.exc_info is not None
    _, answered = await send(node, si.step_data())  # the next request proceeds normally
    assert answered["type"] == "step"


async def test_activate_without_factory_raises():
    node = Stepgate(si.make_context(), si.component_class())
    with pytest.raises(RuntimeError, match="^Cannot switch to agent 'b': no context_factory configured$"):
        await node._activate_agent("b", {})


@pytest.mark.parametrize("succeeds", [True, False])
async def test_switch_drains_steps_in_flight_and_holds_back_new_ones(make_node, succeeds):
    step_gate, factory_gate = si.Gate(), si.Gate()
    factory = Factory(context_for("b") if succeeds else None, gate=factory_gate)
    cls = si.component_class(step_gate=step_gate)
    node = await make_node(cls, context=context_for("a"), context_factory=factory)
    in_flight = [asyncio.create_task(node.process_message(si.message(si.step_data(), unique_id=u)))
                 for u in ("u1", "u2")]
    while node._active_processing_count < 2:
        await asyncio.sleep(0.005)
    switch = asyncio.create_task(node.process_message(si.message(started("b"))))
    await asyncio.sleep(0.02)
    assert factory.calls == [] and node._is_updating_model is True  # waiting for the two steps
    late = asyncio.create_task(node.process_message(si.message(si.step_data(), unique_id="u3")))
    step_gate.release.set()
    assert [(await asyncio.wait_for(t, 5))["type"] for t in in_flight] == ["step", "step"]
    await asyncio.wait_for(factory_gate.entered.wait(), 5)
    assert node._active_processing_count == 0 and not late.done()
    factory_gate.release.set()
    reply = await asyncio.wait_for(switch, 5)
    assert reply["type"] == ("skill_training_started_response" if succeeds else "error")
    late_reply = await asyncio.wait_for(late, 5)
    if succeeds:
        assert late_reply["error"] == "Step received before training observation schema was ready"
    else:
        assert late_reply["type"] == "step"


async def test_a_lock_held_across_the_switch_still_serialises_its_unique_id(make_node):
    """A request that holds its unique id's lock while the switch runs keeps it:
    a request of that unique id arriving after the switch waits for it."""
    first_gate, second_gate, factory_gate = si.Gate(), si.Gate(), si.Gate()
    new = context_for("b")
    node = await make_node(si.component_class(reset_gate=first_gate), context=context_for("a"),
                           context_factory=Factory(new, gate=factory_gate))
    busy = asyncio.create_task(node.process_message(si.message({"type": "reset"}, unique_id="u1")))
    await asyncio.wait_for(first_gate.entered.wait(), 5)
    queued = asyncio.create_task(node.process_message(si.message({"type": "reset"}, unique_id="u1")))
    await asyncio.sleep(0.01)
    switch = asyncio.create_task(node.process_message(si.message(started("b"))))
    await asyncio.sleep(0.01)
    # The busy reset leaves; the queued one takes u1's lock and waits at the barrier.
    node.agent_processor_component_cls = si.component_class(reset_gate=second_gate)
    first_gate.release.set()
    await asyncio.wait_for(factory_gate.entered.wait(), 5)
    lock = node._processing_locks["u1"]
    assert lock.locked() and not queued.done()
    node._get_processing_lock("u2")  # a free lock: dropped by the switch
    factory_gate.release.set()
    await asyncio.wait_for(asyncio.gather(busy, switch), 5)
    assert node._processing_locks == {"u1": lock}
    await asyncio.wait_for(second_gate.entered.wait(), 5)
    after = asyncio.create_task(node.process_message(si.message({"type": "reset"}, unique_id="u1")))
    await asyncio.sleep(0.02)
    assert not after.done() and second_gate.entered.is_set()  # queued behind the held lock
    second_gate.release.set()
    await asyncio.wait_for(asyncio.gather(queued, after), 5)
    assert list(node.agent_processors) == ["u1"] and node.agent_processors["u1"].context is new


async def test_a_step_queued_on_its_lock_across_a_switch_is_refused(make_node):
    """A step that passed the schema check before a switch and got its lock only
    after it never reaches the new agent's components."""
    reset_gate = si.Gate()
    cls = si.component_class(reset_gate=reset_gate)
    node = await make_node(cls, context=context_for("a"), context_factory=Factory(context_for("b")))
    busy = asyncio.create_task(node.process_message(si.message({"type": "reset"}, unique_id="u1")))
    await asyncio.wait_for(reset_gate.entered.wait(), 5)
    step = asyncio.create_task(node.process_message(si.message(si.step_data(), unique_id="u1")))
    await asyncio.sleep(0.01)
    switch = asyncio.create_task(node.process_message(si.message(started("b"))))
    await asyncio.sleep(0.01)
    reset_gate.release.set()
    await asyncio.wait_for(asyncio.gather(busy, switch), 5)
    reply = await asyncio.wait_for(step, 5)
    assert reply["error"] == "Step received before training observation schema was ready"
    assert node.agent_processors == {}


async def test_two_switches_each_reset_and_count(make_node):
    contexts = {"b": context_for("b"), "c": context_for("c")}

    async def factory(name):
        return contexts[name]

    node = await make_node(context=context_for("a"), context_factory=factory)
    for name, generation in [("b", 1), ("c", 2)]:
        _, reply = await send(node, started(name))
        assert reply["skill_name"] == name and node.context is contexts[name]
        assert node._agent_generation == generation


def pushes():
    return [{"type": "set_action_space", "action_space": {"type": "Discrete", "n": 3}},
            {"type": "set_sensor_space", "sensor_space": {"type": "Dict", "spaces": {"x": {"type": "Box",
                                                                                          "shape": [2]}}}},
            {"type": "set_sensors", "sensors": [{"name": "x"}]}]


async def test_the_new_run_pushes_lock_the_new_agents_schema(make_node):
    new = context_for("b")
    node = await make_node(si.component_class(), context=context_for("a"), context_factory=Factory(new))
    await send(node, started("b"))
    for data in pushes():
        _, ack_reply = await send(node, data, unique_id="trainer")
        assert ack_reply["status"] == "success"
        _, step = await send(node, si.step_data())
        assert step["type"] == ("step" if data["type"] == "set_sensors" else "error")
    assert node._locked_observation_flat_shape == (2,) and new.agent.action_space == spaces.Discrete(3)
    assert node.agent_processors["u1"].context is new


async def test_a_sync_spanning_the_switch_leaves_the_new_agent_alone(make_node):
    """A sync started for the previous agent, still waiting on its teacher when the
    node switches, neither stores its bundle nor locks the new agent's schema."""
    gate = si.Gate()

    class SlowTeacher:
        async def filtered_sensor_space(self):
            await gate.pass_through()
            return ["x"]

    old = context_for("a")
    old.agent.teacher = SlowTeacher()
    old.orchestration.sensors = [SensorSchema("x")]
    node = await make_node(si.component_class(), context=old, context_factory=Factory(context_for("b")),
                           ready=False)
    await node.init()
    push = asyncio.create_task(node.process_message(si.message(pushes()[2], unique_id="trainer")))
    await asyncio.wait_for(gate.entered.wait(), 5)
    _, switched = await send(node, started("b"))
    assert switched["type"] == "skill_training_started_response"
    gate.release.set()
    await asyncio.wait_for(push, 5)
    assert node._shared_observation_schema_bundle is None and not node._schema_ready.is_set()
    assert not node._schema_settled.is_set() and node._locked_observation_flat_shape is None


async def test_a_sync_failing_across_the_switch_is_reported_not_acknowledged(make_node, monkeypatch):
    """The push whose sync fails after the node moved on gets the error reply;
    the new agent's schema neither stores anything nor records the failure."""
    gate = si.Gate()

    async def failing(*args):
        await gate.pass_through()
        raise RuntimeError("space computation failed")

    monkeypatch.setattr(space_utils, "get_orvia_space_info", failing)
    old = context_for("a")
    old.orchestration.sensors = [SensorSchema("x")]
    new = context_for("b")
    node = await make_node(si.component_class(), context=old, context_factory=Factory(new), ready=False)
    await node.init()
    push = asyncio.create_task(node.process_message(si.message(pushes()[2], unique_id="trainer")))
    await asyncio.wait_for(gate.entered.wait(), 5)
    _, switched = await send(node, started("b"))
    assert switched["type"] == "skill_training_started_response"
    assert node._schema_is_complete() and new.agent.get_action_space() is not None  # it could fail
    gate.release.set()
    reply = await asyncio.wait_for(push, 5)
    assert reply["type"] == "error" and reply["error"] == "space computation failed"
    assert reply["request_type"] == "set_sensors" and reply["fatal"] is False
    assert node._schema_error is None and not node._schema_settled.is_set()
    assert node._shared_observation_schema_bundle is None and node._fatal_error is None
