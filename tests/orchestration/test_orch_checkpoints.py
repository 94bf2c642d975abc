"""Checkpoint URIs handed to the training members, and restoring from a checkpoint directory."""
import pytest

from orch_members import agent, coordinated, group
from orvia_core.config import AgentDirector as R
from orvia_core.orchestration import orchestration as m
from orvia_core.orchestration.agent.agent_orchestrator import AgentOrchestrator

ROLES = [R.TEACHER, R.TEACHER_GOAL, R.ORCHESTRATOR, R.ORCHESTRATOR_GOAL, R.CONTROLLER]


def place(o, kind, member):
    if kind == "agents":
        o.agents[member.get_name()] = member
    elif kind == "orchestrators":
        o.agent_orchestrators[member.get_name()] = member
    elif kind == "coordinated":
        o.agents_coordinated[member.get_name()] = member
    else:
        o.agent_groups.append(group("g", member, agent("other", teacher=False)))


def make(kind, role):
    if kind == "orchestrators":
        return AgentOrchestrator("n", type=role)
    if kind == "coordinated":
        c = coordinated("n", [])
        c.config.type = role
        return c
    return m._SingularAgent("n", type=role)


# Expected checkpoint URI per member kind and role (None: nothing handed out).
URI = {
    "agents": {R.TEACHER: "/ck/n/", R.TEACHER_GOAL: "/ck/n/"},
    "orchestrators": {R.ORCHESTRATOR: "/ck/n/", R.ORCHESTRATOR_GOAL: "/ck/n/"},
    "coordinated": {role: "/ck/n/" for role in ROLES},
    "grouped": {R.TEACHER: "/ck", R.TEACHER_GOAL: "/ck", R.ORCHESTRATOR: "/ck", R.ORCHESTRATOR_GOAL: "/ck"},
}
RESTORED = {"agents": "/ck/n", "orchestrators": "/ck/n", "coordinated": None, "grouped": None}


@pytest.mark.parametrize("role", ROLES)
@pytest.mark.parametrize("kind", list(URI))
def test_checkpoint_table(kind, role):
    o = m.Orchestration()
    member = make(kind, role)
    place(o, kind, member)
    assert o.set_active_directory("/ck") is None
    assert member.checkpoint_uri == URI[kind].get(role)
    member.checkpoint_uri = None
    assert o.restore_from_checkpoint(checkpoint_dir="/ck") is None
    assert member.checkpoint_uri == RESTORED[kind]


def test_a_member_in_a_map_and_a_group_ends_with_the_bare_directory():
    o = m.Orchestration()
    shared, mate = agent("a"), agent("b")
    o.agents["a"] = shared
    o.agent_groups.append(group("g", shared, mate))
    seen = []
    shared.set_checkpoint_uri = seen.append
    o.set_active_directory("s3://bucket/run/")
    assert seen == ["s3://bucket/run//a/", "s3://bucket/run/"] and mate.checkpoint_uri == "s3://bucket/run/"


@pytest.mark.parametrize("name", ["../up", "a/b", "..", "."])
@pytest.mark.parametrize("operation", ["set_active_directory", "restore_from_checkpoint"])
def test_names_unfit_for_a_path_are_refused_before_anything_is_handed_out(operation, name):
    o = m.Orchestration()
    first, bad = agent("first"), agent(name)
    o.agents.update({"first": first, name: bad})
    with pytest.raises(Exception) as info:
        getattr(o, operation)("/ck")
    assert type(info.value) is Exception and repr(name)[1:-1] in str(info.value)
    assert first.checkpoint_uri is None and bad.checkpoint_uri is None


def test_names_that_only_look_like_paths_are_accepted():
    o = m.Orchestration()
    for name in ["", "...", ".hidden", "a..b", "a\\b"]:
        o.agents[name] = agent(name)
    o.set_active_directory("d")
    assert [a.checkpoint_uri for a in o.agents.values()] == ["d//", "d/.../", "d/.hidden/", "d/a..b/", "d/a\\b/"]


def test_unfit_name_of_a_member_that_gets_nothing_is_not_checked():
    o = m.Orchestration()
    o.agents["x/y"] = agent("x/y", teacher=False)
    o.agent_groups.append(group("g", agent("a/b"), agent("c")))
    o.set_active_directory("/ck")
    assert o.agent_groups[0].get_agents()[0].checkpoint_uri == "/ck"
