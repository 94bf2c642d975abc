"""What host code asks of the node in-process: components, accessors, reset
of every component and the completion queries."""
import asyncio

import pytest

import stepgate_standins as si

ACCESSORS = ["get_name", "get_agent_name", "get_action_space", "get_teacher", "get_agent_sensor_space",
             "get_brisklet_sensor_space", "get_agent"]


def answering_class(**kwargs):
    """A component class whose accessors answer with (instance number, accessor)."""
    base = si.component_class(**kwargs)
    for name in ACCESSORS:
        setattr(base, name, lambda self, _name=name: (self.number, _name))
    return base


async def with_components(make_node, cls, *unique_ids):
    node = await make_node(cls)
    for uid in unique_ids:
        await node.process_message(si.message({"type": "reset"}, unique_id=uid))
    return node


async def test_empty_table_answers_from_the_served_agent(make_node):
    node = await make_node()
    agent = node.context.agent
    assert node.get_name() == "pilot" and node.get_agent_name() == "pilot"
    assert node.get_action_space() is agent.action_space and node.get_agent() is agent
    assert (node.get_teacher(), node.get_agent_sensor_space(), node.get_brisklet_sensor_space()) == (None,) * 3
    assert node.is_done() is False and await node.is_compute_done() is False
    assert node.get_all_agent_processors() == {} and node.get_agent_processor_for_unique_id("u1") is None
    node._episode_step_by_unique["u1"] = 3
    node._current_episode_by_unique["u1"] = "ep"
    assert await node.reset() is None
    assert node._episode_step_by_unique == {} and node._current_episode_by_unique == {}


@pytest.mark.parametrize("first", ["u1", "__schema_probe__"])
async def test_accessors_answer_from_the_first_component(make_node, first):
    cls = answering_class()
    node = await make_node(cls)
    node.agent_processors[first] = cls(node.context)
    node.agent_processors["u2"] = cls(node.context)
    for name in ACCESSORS:
        assert getattr(node, name)() == (0, name)
    node.context = None  # the served agent is not asked while a component exists
    assert node.get_name() == (0, "get_name")


async def test_look_ups_never_create_and_copy_the_table(make_node):
    cls = si.component_class()
    node = await with_components(make_node, cls, None, "u2")
    table = node.get_all_agent_processors()
    assert table == node.agent_processors and table is not node.agent_processors
    assert list(table) == ["default", "u2"]
    table.clear()
    assert list(node.agent_processors) == ["default", "u2"]
    assert node.get_agent_processor_for_unique_id("default") is node.agent_processors["default"]
    assert node.get_agent_processor_for_unique_id("u3") is None and "u3" not in node.agent_processors


@pytest.mark.parametrize("done,asked,answer", [
    ((False, True), [0, 1], True),
    ((True, True), [0], True),
    ((False, False), [0, 1], False),
])
async def test_is_done_stops_at_the_first_done_component(make_node, done, asked, answer):
    cls = si.component_class()
    node = await with_components(make_node, cls, "a", "b")
    for component, flag in zip(node.agent_processors.values(), done):
        component.done = flag
    cls.calls.clear()
    assert node.is_done() is answer
    assert [n for n, op, _ in cls.calls if op == "is_done"] == asked
    cls.calls.clear()
    assert await node.is_compute_done() is answer
    assert [n for n, op, _ in cls.calls if op == "is_done"] == asked


async def test_reset_walks_the_components_present_when_it_begins(make_node):
    gate = si.Gate()
    cls = si.component_class()
    node = await with_components(make_node, cls, "a", "b")
    assert list(node._current_episode_by_unique) == ["a", "b"]
    first = node.agent_processors["a"]
    first_reset = first.reset

    async def paused_reset():
        await first_reset()
        await gate.pass_through()

    first.reset = paused_reset
    cls.calls.clear()
    resetting = asyncio.create_task(node.reset())
    await asyncio.wait_for(gate.entered.wait(), 5)
    # Requests go on meanwhile: a new unique id gets a component; the switch-like
    # replacement of the table does not disturb the walk either.
    await node.process_message(si.message({"type": "reset"}, unique_id="c"))
    node.agent_processors = {}
    gate.release.set()
    await asyncio.wait_for(resetting, 5)
    resets = [n for n, op, _ in cls.calls if op == "reset"]
    assert resets == [0, 2, 1]  # a's reset, then c's own reset request, then b's
    assert node._current_episode_by_unique == {} and node._episode_step_by_unique == {}


async def test_a_failing_component_reset_stops_the_walk(make_node):
    cls = si.component_class()
    node = await with_components(make_node, cls, "a", "b")

    async def broken():
        raise OSError("disk gone")

    node.agent_processors["a"].reset = broken
    episodes = dict(node._current_episode_by_unique)
    cls.calls.clear()
    with pytest.raises(OSError, match="disk gone"):
        await node.reset()
    assert [op for _, op, _ in cls.calls] == []  # b was not reset
    assert node._current_episode_by_unique == episodes and list(episodes) == ["a", "b"]


async def test_one_cancel_ends_the_reset_walk_even_when_a_component_swallows_it(make_node):
    cls = si.component_class()
    node = await with_components(make_node, cls, "a", "b")
    entered = asyncio.Event()

    async def swallowing():  # as a timed wait on 3.11 may do
        entered.set()
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            return

    node.agent_processors["a"].reset = swallowing
    cls.calls.clear()
    task = asyncio.create_task(node.reset())
    await asyncio.wait_for(entered.wait(), 5)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 5)
    assert [op for _, op, _ in cls.calls] == [] and list(node._current_episode_by_unique) == ["a", "b"]
