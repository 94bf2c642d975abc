"""Building an orchestration from one top member."""
import pytest

from orch_members import agent, group, orchestrator
from orvia_core.orchestration import orchestration as m


class Recording(m.Orchestration):
    """Records the adders' calls, then registers as usual."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def add_agent(self, agent):
        self.calls.append(("add_agent", agent if isinstance(agent, str) else agent.get_name()))
        super().add_agent(agent)

    def add_agent_group(self, agent_group):
        self.calls.append(("add_agent_group", agent_group.get_name()))
        super().add_agent_group(agent_group)

    def add_orchestrator_agent(self, orchestrator_agent, children=[], fixed_order=False, repeat=False,
                               needs_warmup=False):
        self.calls.append(("add_orchestrator_agent", orchestrator_agent.get_name(), fixed_order, needs_warmup))
        super().add_orchestrator_agent(orchestrator_agent, children, fixed_order=fixed_order,
                                       needs_warmup=needs_warmup)


def test_tree_registers_plain_agents_then_groups_then_orchestrators(warnings_log):
    a, b, c, d = agent("A"), agent("B", scenarios=()), agent("C"), agent("D")
    g = group("G", c, d)
    top = orchestrator("O", [a, b, g], fixed_order=True, needs_warmup=True)
    o = Recording()
    assert o.create_from_tree(top) is None
    assert o.calls[:5] == [("add_agent", "A"), ("add_agent", "B"), ("add_agent", "C"), ("add_agent", "D"),
                           ("add_agent_group", "G")]
    assert o.calls[5] == ("add_orchestrator_agent", "O", True, True)
    assert list(o.agents) == ["A", "B", "C", "D"] and o.agent_orchestrators == {"O": top}
    # The group meets add_agent again under its orchestrator and stays entered once.
    assert o.agent_groups == [g]
    assert top.agent_config.learning.needs_warmup is True
    assert list(o.graph.nodes) == ["A", "B", "C", "D", "O", "G"]
    assert list(o.graph.edges) == [("O", "A"), ("O", "B"), ("O", "G")]
    assert [r.getMessage() for r in warnings_log.records] == [
        "Agent 'B' was defined without any scenarios. Defaulting to an empty scenario {}"]


def test_shared_agent_is_registered_and_warned_about_once(warnings_log):
    shared = agent("S", scenarios=())
    inner = orchestrator("I", [shared, agent("x")])
    top = orchestrator("O", [shared, inner])
    o = m.Orchestration()
    o.agents["kept"] = agent("kept")
    o.create_from_tree(top)
    assert list(o.agents) == ["kept", "S", "x"] and list(o.agent_orchestrators) == ["O", "I"]
    assert len(shared.get_scenarios()) == 1
    assert [r.getMessage() for r in warnings_log.records] == [
        "Agent 'S' was defined without any scenarios. Defaulting to an empty scenario {}"]


def test_single_plain_agent_tree():
    o = m.Orchestration()
    o.create_from_tree(tree=agent("solo"))
    assert list(o.agents) == ["solo"] and list(o.graph.nodes) == ["solo"]


def looped_through_a_group():
    o = orchestrator("loop", [])
    o.children.append(group("g", agent("a"), o))
    return o


def looped_deeper():
    x = orchestrator("x", [])
    y = orchestrator("y", [agent("a"), x])
    x.children.append(y)
    return orchestrator("top", [x])


def child_named_by_text():
    return orchestrator("O", [agent("A"), "B"])


@pytest.mark.parametrize("make,text", [
    (child_named_by_text, "Unknown node type: '<class 'str'>'"),
    (looped_through_a_group, "Member 'loop' is its own descendant in the tree"),
    (looped_deeper, "Member 'x' is its own descendant in the tree"),
])
def test_refused_trees_register_nothing(make, text):
    o = m.Orchestration()
    o.agents["kept"] = agent("kept")
    o.build_graph()
    old = o.graph
    with pytest.raises(Exception) as info:
        o.create_from_tree(make())
    assert type(info.value) is Exception and str(info.value) == text
    assert list(o.agents) == ["kept"] and o.agent_orchestrators == {} and o.agent_groups == []
    assert o.graph is not old and o.graph.number_of_nodes() == 0


def test_flag_conflict_stops_at_that_orchestrators_turn():
    bad = orchestrator("bad", [agent("b1"), agent("b2")], fixed_order=False, needs_warmup=True)
    later = orchestrator("later", [agent("l1"), agent("l2")])
    top = orchestrator("top", [agent("A"), bad, group("G", agent("C"), agent("D")), later])
    o = Recording()
    with pytest.raises(Exception, match="A agent cannot be both fixed_order=False and needs_warm_up=True bad"):
        o.create_from_tree(top)
    assert [c[1] for c in o.calls if c[0] == "add_orchestrator_agent"] == ["top", "bad"]
    assert list(o.agents) == ["A", "b1", "b2", "C", "D", "l1", "l2"]  # breadth first
    assert [g.get_name() for g in o.agent_groups] == ["G"]
    # "bad" and "later" were entered through add_agent under top's turn; bad's own turn failed.
    assert list(o.agent_orchestrators) == ["top", "bad", "later"]
    assert o.graph.number_of_nodes() == 0
