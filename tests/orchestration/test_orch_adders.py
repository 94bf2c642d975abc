"""Registering members through the adders."""
import pytest

from orch_members import LOGGER, AgentCoordinatedPopulation, AgentCoordinatedSet, agent, chain, coordinated, group, orchestrator
from orvia_core.orchestration import orchestration as m

AGENT_WARNING = "Agent '{}' was defined without any scenarios. Defaulting to an empty scenario {{}}"
ORCH_WARNING = "Orchestrator Agent '{}' was defined without any scenarios. Defaulting to an empty scenario {{}}"


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


def snapshot(o):
    return (dict(o.agents), dict(o.agent_orchestrators), dict(o.agents_coordinated), list(o.agent_groups))


@pytest.mark.parametrize("make,registry", [
    (lambda: agent("x"), "agents"),
    (lambda: coordinated("x", [agent("m1"), agent("m2")]), "agents_coordinated"),
    (lambda: coordinated("x", [agent("m1")], kind=AgentCoordinatedPopulation), "agents_coordinated"),
    (lambda: orchestrator("x"), "agent_orchestrators"),
])
def test_add_agent_dispatch(orch, make, registry):
    member = make()
    orch.add_agent(member)
    for name in ("agents", "agent_orchestrators", "agents_coordinated"):
        expected = {"x": member} if name == registry else {}
        assert getattr(orch, name) == expected
    assert orch.agent_groups == []
    assert orch.graph.number_of_nodes() == 0  # the graph is only rebuilt by build_graph


def test_add_agent_group_and_coordinated_members_are_not_entered(orch, warnings_log):
    a, b = agent("a", scenarios=()), agent("b", scenarios=())
    g = group("g", a, b)
    orch.add_agent(g)
    assert orch.agent_groups == [g] and orch.agents == {}
    assert g.get_scenarios() == [] and messages(warnings_log) == []
    m1 = agent("m1", scenarios=())
    orch.add_agent(coordinated("c", [m1]))
    assert list(orch.agents_coordinated) == ["c"] and orch.agents == {}
    assert m1.get_scenarios() == []  # found as a member of c, so never registered


def test_add_agent_text_and_duplicates_change_nothing(orch, warnings_log):
    orch.add_agent("just-a-name")
    assert snapshot(orch) == ({}, {}, {}, [])
    a = agent("a", scenarios=())
    orch.add_agent(a)
    orch.add_agent(a)
    orch.add_agent(agent("a", scenarios=()))
    assert orch.agents == {"a": a}
    assert messages(warnings_log) == [AGENT_WARNING.format("a")]
    assert len(a.get_scenarios()) == 1 and a.get_scenarios()[0].config == {}


def test_default_scenarios_are_fresh_per_member(orch):
    a, b = agent("a", scenarios=()), agent("b", scenarios=())
    orch.add_agent(a)
    orch.add_agent(b)
    sa, sb = a.get_scenarios()[0], b.get_scenarios()[0]
    assert isinstance(sa, m.Scenario) and sa is not sb and sa.config is not sb.config


def test_orchestrator_children_are_registered_depth_first(orch, warnings_log):
    inner = orchestrator("inner", [agent("c1", scenarios=()), "by-name"], scenarios=())
    top = orchestrator("top", [agent("a"), inner, coordinated("co", [agent("cm")]), agent("b")])
    orch.add_agent(top)
    assert list(orch.agent_orchestrators) == ["top", "inner"]
    assert list(orch.agents) == ["a", "c1", "b"]
    assert list(orch.agents_coordinated) == ["co"]
    assert messages(warnings_log) == [AGENT_WARNING.format("inner"), AGENT_WARNING.format("c1")]


@pytest.mark.parametrize("base", [m._SingularAgent, m.AgentOrchestrator, m.AgentGroup, AgentCoordinatedSet])
def test_subclasses_of_member_kinds_are_rejected_after_the_default_scenario(orch, warnings_log, base):
    Derived = type("Derived", (base,), {})
    if base is m.AgentGroup:
        member = Derived("d", agent("a"), agent("b"))
    else:
        member = Derived("d")
    with pytest.raises(Exception) as info:
        orch.add_agent(member)
    assert type(info.value) is Exception
    assert str(info.value) == f"Unknown agent type: '{Derived}'"
    assert snapshot(orch) == ({}, {}, {}, [])
    assert len(member.get_scenarios()) == 1
    assert messages(warnings_log) == [AGENT_WARNING.format("d")]


@pytest.mark.parametrize("fixed_order,needs_warmup,raises", [
    (False, True, True),
    (0, True, False),
    (None, True, False),
    (False, 1, False),
    (True, True, False),
    (False, False, False),
])
def test_flag_guard_uses_identity(orch, fixed_order, needs_warmup, raises):
    o = orchestrator("o")
    if raises:
        with pytest.raises(Exception) as info:
            orch.add_orchestrator_agent(o, [], fixed_order=fixed_order, needs_warmup=needs_warmup)
        assert str(info.value) == "A agent cannot be both fixed_order=False and needs_warm_up=True o"
        assert orch.agent_orchestrators == {}
    else:
        orch.add_orchestrator_agent(o, [], fixed_order=fixed_order, needs_warmup=needs_warmup)
        assert orch.agent_orchestrators == {"o": o}
        assert o.agent_config.learning.needs_warmup is needs_warmup


def test_existing_orchestrator_gets_children_and_warmup_but_not_order_flags(orch, warnings_log):
    a, b = agent("a"), agent("b")
    o = orchestrator("o", [a, b], scenarios=(), fixed_order=False, repeat=False)
    own_children = o.get_children()
    orch.add_orchestrator_agent(o, fixed_order=True, repeat=True, needs_warmup=True)
    assert o.get_children() is own_children          # children fall back to its own list
    assert o.fixed_order is False and o.repeat is False
    assert o.agent_config.learning.needs_warmup is True
    assert orch.agent_orchestrators == {"o": o} and orch.agents == {"a": a, "b": b}
    assert messages(warnings_log) == [ORCH_WARNING.format("o")]


def test_given_children_replace_the_orchestrators_own(orch):
    o = orchestrator("o", ["old"])
    given = ["n1", "n2"]
    orch.add_orchestrator_agent(o, given)
    assert o.get_children() is given


def test_second_orchestrator_of_a_name_replaces_the_first(orch):
    first, second = orchestrator("o"), orchestrator("o")
    orch.add_orchestrator_agent(first)
    orch.add_orchestrator_agent(second)
    assert orch.agent_orchestrators == {"o": second}


def test_plain_agent_is_promoted_to_an_orchestrator(orch, warnings_log):
    plain = agent("p", scenarios=(), checkpoint_uri="s3://bucket/p")
    plain.impl_cls = dict
    c1, c2 = agent("c1"), agent("c2")
    orch.add_agent(plain)  # registered first as a plain agent
    orch.add_orchestrator_agent(plain, [c1, c2], fixed_order=True, repeat=True, needs_warmup=True)

    promoted = orch.agent_orchestrators["p"]
    assert type(promoted) is m.AgentOrchestrator
    assert promoted.get_children() == ["c1", "c2"]
    assert promoted.get_impl_cls() is dict
    assert (promoted.fixed_order, promoted.repeat, promoted.needs_warmup()) == (True, True, True)
    assert promoted.get_checkpoint_uri() == "s3://bucket/p"
    # One default scenario from add_agent; promotion copies the plain agent's list.
    assert promoted.get_scenarios() == plain.agent_config.scenarios and len(plain.get_scenarios()) == 1
    # The superseded plain agent leaves the plain agents; the children, now held
    # by name, are not registered.
    assert orch.agents == {}
    assert orch.get_node_by_name("p") is promoted
    assert messages(warnings_log) == [AGENT_WARNING.format("p")]


def test_promotion_hands_an_all_text_child_list_on_unchanged(orch):
    names = ["x", "y"]
    orch.add_orchestrator_agent(agent("p"), names)
    assert orch.agent_orchestrators["p"].get_children() is names
    orch.add_orchestrator_agent(agent("q"))
    assert orch.agent_orchestrators["q"].get_children() == []


def test_promotion_of_a_plain_agent_without_scenarios_warns_as_orchestrator(orch, warnings_log):
    orch.add_orchestrator_agent(agent("p", scenarios=()))
    assert messages(warnings_log) == [ORCH_WARNING.format("p")]
    assert len(orch.agent_orchestrators["p"].get_scenarios()) == 1


def test_coordinated_adder_replaces_and_does_not_descend(orch, warnings_log):
    c1 = coordinated("c", [agent("m", scenarios=())], scenarios=())
    c2 = coordinated("c", [])
    orch.add_coordinated_agent(c1)
    orch.add_coordinated_agent(c2)
    assert orch.agents_coordinated == {"c": c2} and orch.agents == {}
    assert c1.get_scenarios() == [] and messages(warnings_log) == []


def test_list_adders_append_without_checks(orch):
    s1, s2, p1 = m.Sensor("s1"), m.Sensor("s2"), m.Perceptor("p1")
    orch.add_sensor(s1)
    orch.add_sensors([s2, s1])
    orch.add_perceptors([p1])
    orch.add_perceptor(p1)
    assert orch.sensors == [s1, s2, s1] and orch.perceptors == [p1, p1]


def test_a_registered_group_is_entered_once(orch):
    # The same group object is entered once, whichever adder meets it again;
    # another group that only shares its name is a group of its own.
    g, twin = group("g", agent("a"), agent("b")), group("g", agent("c"), agent("d"))
    orch.add_agent_group(g)
    orch.add_agent_group(g)
    orch.add_agent(g)
    orch.add_agent(orchestrator("o", [agent("x"), g]))
    orch.add_agent_group(twin)
    assert orch.agent_groups == [g, twin] and list(orch.agents) == ["x"]


def test_plural_adders_go_through_the_singular_ones(orch):
    seen = []

    class Custom(type(orch)):
        def add_sensor(self, sensor):
            seen.append(("sensor", sensor))

        def add_perceptor(self, perceptor):
            seen.append(("perceptor", perceptor))

    c = Custom()
    c.add_sensors(["a", "b"])
    c.add_perceptors(["p"])
    assert seen == [("sensor", "a"), ("sensor", "b"), ("perceptor", "p")] and c.sensors == []


def test_update_agent_groups_replaces_first_agents_by_name(orch):
    g1 = group("g1", agent("a"), agent("b"))
    g2 = group("g2", agent("a"), agent("c"))
    g3 = group("g3", agent("b"), agent("a"))
    orch.agent_groups.extend([g1, g2, g3])
    new_a = agent("a")
    orch.update_agent_groups(new_a)
    assert g1.get_first_agent() is new_a and g2.get_first_agent() is new_a
    assert g3.get_first_agent().get_name() == "b" and g3.get_first_agent() is not new_a
    before = [g.get_first_agent() for g in orch.agent_groups]
    orch.update_agent_groups(agent("nobody"))
    assert [g.get_first_agent() for g in orch.agent_groups] == before


def test_failures_keep_earlier_registrations(orch):
    Derived = type("Derived", (m._SingularAgent,), {})
    top = orchestrator("top", [agent("a"), Derived("bad"), agent("b")])
    with pytest.raises(Exception, match="Unknown agent type"):
        orch.add_agent(top)
    assert list(orch.agent_orchestrators) == ["top"] and list(orch.agents) == ["a"]



@pytest.mark.parametrize("build", [
    lambda o, top: o.add_agent(top),
    lambda o, top: o.add_orchestrator_agent(top),
    lambda o, top: o.create_from_tree(top),
])
def test_deep_member_chains_raise_recursion_error(orch, build):
    with pytest.raises(RecursionError):
        build(orch, chain(10_000))
    # The orchestration stays usable.
    orch.add_agent(agent("after"))
    assert "after" in orch.agents
