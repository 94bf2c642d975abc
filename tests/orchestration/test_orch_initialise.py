"""Initialising an orchestration's members together, and handing out the spaces."""
import asyncio
import logging

import pytest

from orvia_core.orchestration import orchestration as m

LOGGER = "orvia_core.orchestration.orchestration"
LOG_LINES = ["- Initializing Perceptors", "- Initializing Agents", "- Initializing Agents - Orchestrators",
             "- Initializing Agents - Coordinated"]


class Member:
    """A member of any kind that records what is done to it in a shared journal."""

    def __init__(self, name, journal, agents=(), body=None):
        self.name, self.journal, self.agents, self.body = name, journal, list(agents), body
        self.children = []
        self.spaces = []

    def get_name(self):
        return self.name

    def get_agents(self):
        return self.agents

    def get_children(self):
        return self.children

    def make_children_by_reference(self):
        pass

    def init(self):
        self.journal.append(("obtained", self.name))
        return self._init()

    async def _init(self):
        self.journal.append(("started", self.name))
        if self.body:
            await self.body(self)
        self.journal.append(("finished", self.name))

    def set_action_space(self, space):
        self.spaces.append(("action", space))

    def set_sim_sensor_space(self, space):
        self.spaces.append(("sim_sensor", space))


def populated(journal, body=None):
    """Every kind once, the plain agent "a" also in the group."""
    o = m.Orchestration()
    make = lambda name: Member(name, journal, body=body)  # noqa: E731
    a = make("a")
    o.sensors.append(make("sensor"))
    o.perceptors.append(make("p"))
    o.agents["a"] = a
    o.agent_orchestrators["o"] = make("o")
    o.agents_coordinated["c"] = Member("c", journal, agents=[make("c-member")], body=body)
    o.agent_groups.append(Member("g", journal, agents=[make("g1"), a]))
    return o


async def test_init_gathers_every_member_in_order(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    journal = []
    o = populated(journal)
    coro = o.init()
    assert asyncio.iscoroutine(coro)
    assert journal == [] and not caplog.records  # nothing runs before it is awaited
    assert await coro is None
    order = ["p", "a", "o", "c", "g1", "a"]   # "a" twice: registered and grouped
    assert [n for e, n in journal if e == "obtained"] == order
    assert [n for e, n in journal if e == "started"] == order
    assert journal.index(("obtained", "a", )) < journal.index(("started", "p"))
    assert [r.getMessage() for r in caplog.records] == LOG_LINES
    assert o._is_initialized is True and o.is_initialized is False
    assert list(o.graph.nodes) == ["a", "o", "c"]


async def test_init_of_an_empty_orchestration(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    o = m.Orchestration()
    o.sensors.append(object())   # sensors are never touched
    await o.init()
    assert [r.getMessage() for r in caplog.records] == LOG_LINES and o._is_initialized is True


async def test_a_failing_member_fails_init_while_the_others_finish():
    journal = []
    others_done = asyncio.Event()

    async def body(member):
        if member.name == "o":
            raise RuntimeError("o broke")
        await asyncio.sleep(0)
        await asyncio.sleep(0)
        if member.name == "c":
            others_done.set()

    o = populated(journal, body)
    with pytest.raises(RuntimeError, match="o broke"):
        await o.init()
    assert not hasattr(o, "_is_initialized")
    assert o.graph.number_of_nodes() == 3       # rebuilt before the members ran
    await asyncio.wait_for(others_done.wait(), 5)
    assert ("finished", "c") in journal


async def test_a_failing_init_keeps_an_earlier_success():
    o = populated([])
    await o.init()
    o.agents["a"].init = lambda: (_ for _ in ()).throw(ValueError("no awaitable"))
    # The perceptor's initialisation obtained before the failure is dropped unawaited.
    with pytest.raises(ValueError, match="no awaitable"), pytest.warns(RuntimeWarning, match="never awaited"):
        await o.init()
    assert o._is_initialized is True


async def test_cancelling_init_cancels_the_pending_members():
    journal = []
    release = asyncio.Event()
    cancelled = []

    async def body(member):
        try:
            await release.wait()
        except asyncio.CancelledError:
            cancelled.append(member.name)
            raise

    o = populated(journal, body)
    task = asyncio.ensure_future(o.init())
    for _ in range(20):
        await asyncio.sleep(0)
        if sum(e == "started" for e, _ in journal) == 6:
            break
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 5)
    assert sorted(cancelled) == ["a", "a", "c", "g1", "o", "p"]
    assert not hasattr(o, "_is_initialized")


@pytest.mark.parametrize("operation,space_kind,receivers", [
    ("set_action_space", "action", ["a", "g1", "a"]),
    ("set_sim_sensor_space", "sim_sensor", ["a", "o", "c", "g1", "a"]),
])
def test_space_hand_out(operation, space_kind, receivers):
    o = populated([])
    space = object()
    given = []
    members = [o.agents["a"], o.agent_orchestrators["o"], o.agents_coordinated["c"], o.perceptors[0], o.sensors[0],
               *o.agents_coordinated["c"].agents, *o.agent_groups[0].agents]
    for member in members:
        member.set_action_space = lambda s, n=member.name: given.append(("action", n, s))
        member.set_sim_sensor_space = lambda s, n=member.name: given.append(("sim_sensor", n, s))
    assert getattr(o, operation)(space) is None
    assert given == [(space_kind, name, space) for name in receivers]
    getattr(o, operation)(**{operation[4:]: space})   # by keyword
    assert len(given) == 2 * len(receivers)


def test_space_hand_out_stops_at_a_failing_member():
    o = populated([])
    o.agent_orchestrators["o"].set_sim_sensor_space = lambda s: 1 / 0
    with pytest.raises(ZeroDivisionError):
        o.set_sim_sensor_space("space")
    assert o.agents["a"].spaces == [("sim_sensor", "space")]
    assert o.agents_coordinated["c"].spaces == [] and o.agent_groups[0].agents[0].spaces == []
