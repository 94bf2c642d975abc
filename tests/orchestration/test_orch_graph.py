"""The dependency graph: building, validation, top member, training order, warm-up, siblings."""
import networkx as nx
import pytest

from orch_members import agent, coordinated, group, orchestrator
from orvia_core.orchestration import orchestration as m


def compose(plain=(), orchestrators=(), coordinated_agents=(), teachers=()):
    """An orchestration from names: `orchestrators` is [(name, [child names])]."""
    o = m.Orchestration()
    for name in plain:
        o.agents[name] = agent(name, teacher=name in teachers)
    for name, children in orchestrators:
        o.agent_orchestrators[name] = orchestrator(name, children, teacher=name in teachers)
    for name in coordinated_agents:
        o.agents_coordinated[name] = coordinated(name, [])
    o.build_graph()
    o._is_initialized = True
    return o


def test_build_graph_node_and_edge_order():
    o = m.Orchestration()
    p1, p2, p3 = agent("p1"), agent("p2"), agent("p3")
    o.agents.update(p1=p1, p2=p2)
    o2 = orchestrator("O2", [p3])
    o1 = orchestrator("O1", [p2, "X", o2])
    o.agent_orchestrators.update(O1=o1, E=orchestrator("E"), O2=o2)
    o.agents_coordinated["c"] = coordinated("c", [agent("cm")])
    old = o.graph
    o.build_graph()
    assert o.graph is not old and isinstance(o.graph, nx.DiGraph)
    assert list(o.graph.nodes) == ["p1", "p2", "O1", "X", "O2", "E", "p3", "c"]
    assert list(o.graph.edges) == [("O1", "p2"), ("O1", "X"), ("O1", "O2"), ("O2", "p3")]
    assert o1.get_children() == ["p2", "X", "O2"]   # children held by name after a build
    assert all(not data for _, data in o.graph.nodes(data=True))


def test_build_graph_failure_leaves_the_partly_filled_new_graph():
    class Broken(m.AgentOrchestrator):
        def get_children(self):
            raise ValueError("broken children")

    o = m.Orchestration()
    o.agents["a"] = agent("a")
    o.agent_orchestrators["ok"] = orchestrator("ok", ["a", "b"])
    o.agent_orchestrators["bad"] = Broken("bad")
    old = o.graph
    with pytest.raises(ValueError, match="broken children"):
        o.build_graph()
    assert o.graph is not old
    assert list(o.graph.nodes) == ["a", "ok", "b", "bad"]


def test_get_top_agent():
    o = m.Orchestration()
    with pytest.raises(Exception) as info:
        o.get_top_agent()
    assert str(info.value) == "Could not find a root node in the graph"
    c = agent("C")
    o.agents["C"] = c
    top = orchestrator("O", ["A", "B"])
    o.agent_orchestrators["O"] = top
    o.agents.update(A=agent("A"), B=agent("B"))
    assert o.get_top_agent() is c            # first root in topological order
    del o.agents["C"]
    assert o.get_top_agent() is top          # rebuilt from the members first


TRAINING_ORDER_CASES = {
    "single teacher": (dict(plain=["A"], teachers={"A"}), [["A"]]),
    "fan-out, orchestrator not trained": (
        dict(plain=["A", "B"], orchestrators=[("O", ["A", "B"])], teachers={"A", "B"}), [["A", "B"]]),
    "fan-out, orchestrator trained": (
        dict(plain=["A", "B"], orchestrators=[("O", ["A", "B"])], teachers={"A", "B", "O"}), [["A", "B"], ["O"]]),
    "chain": (
        dict(plain=["A"], orchestrators=[("O1", ["O2"]), ("O2", ["A"])], teachers={"A", "O1", "O2"}),
        [["A"], ["O2"], ["O1"]]),
    "later batches reversed": (
        dict(plain=["A", "B"], orchestrators=[("O", ["O2", "O3"]), ("O2", ["A"]), ("O3", ["B"])],
             teachers={"A", "B", "O2", "O3"}),
        [["A", "B"], ["O3", "O2"]]),
    "minimum level across roots": (
        dict(plain=["X", "D"],
             orchestrators=[("R1", ["X", "P"]), ("P", ["D"]), ("R2", ["M1"]), ("M1", ["M2"]), ("M2", ["X"])],
             teachers={"X", "D"}),
        [["D"], ["X"]]),
    "members without is_teacher": (
        dict(plain=["A"], orchestrators=[("O", ["A", "C"])], coordinated_agents=["C"], teachers={"A", "O"}),
        [["A"], ["O"]]),
    "no trainable member": (dict(plain=["A"], orchestrators=[("O", ["A"])]), []),
}


@pytest.mark.parametrize("layout,expected", list(TRAINING_ORDER_CASES.values()), ids=list(TRAINING_ORDER_CASES))
def test_training_order(layout, expected):
    o = compose(**layout)
    order = o.get_training_order()
    assert order == expected
    assert o.agent_training_order == []   # nothing is stored


def test_training_order_follows_the_graph_library_order():
    o = compose(plain=["A", "B", "C"], orchestrators=[("O", ["C", "B", "A"])], teachers={"A", "B", "C"})
    top = list(nx.topological_sort(o.graph))
    assert o.get_training_order() == [[n for n in top if n in "ABC"]]


@pytest.mark.parametrize("setup,error,text", [
    (lambda o: None, Exception, "Could not generate a training order for the agents. Have any agents be defined?"),
    (lambda o: o.graph.add_edge("A", "no-member"), Exception, "Could not find node with name 'no-member'"),
    (lambda o: o.graph.add_edge("A", "A"), nx.NetworkXUnfeasible, None),
])
def test_training_order_failures(setup, error, text):
    o = compose()
    if text is None or "no-member" in text:
        o.agents["A"] = agent("A")
        o.build_graph()
    setup(o)
    with pytest.raises(error) as info:
        o.get_training_order()
    if text:
        assert str(info.value) == text


def test_training_order_uses_the_graph_as_last_built():
    o = compose(plain=["A"], teachers={"A"})
    o.agents["B"] = agent("B")
    assert o.get_training_order() == [["A"]]


VALIDATION_CASES = {
    "empty graph": (dict(), [], False),
    "single teacher not in the order": (dict(plain=["A"], teachers={"A"}), [], False),
    "single teacher in the order": (dict(plain=["A"], teachers={"A"}), [["B"], ["A"]], True),
    "single non-teacher": (dict(plain=["A"]), [], True),
    "fan-out covered": (dict(plain=["A", "B"], orchestrators=[("O", ["A", "B"])], teachers={"A", "B"}),
                        [["A", "B"]], True),
    "fan-out partly covered": (dict(plain=["A", "B"], orchestrators=[("O", ["A", "B"])], teachers={"A", "B"}),
                               [["A"]], False),
    "batches as tuples": (dict(plain=["A", "B"], orchestrators=[("O", ["A", "B"])], teachers={"A", "B"}),
                          [("A",), ("B",)], True),
    "orchestrator and unknown nodes are not looked up": (
        dict(plain=["A"], orchestrators=[("O", ["A", "group-name"])], teachers={"A", "O"}), [["A"]], True),
    "one child": (dict(plain=["A"], orchestrators=[("O", ["A"])]), [], False),
    "one child listed twice": (dict(plain=["A"], orchestrators=[("O", ["A", "A"])]), [], False),
    "disconnected": (dict(plain=["A", "B", "C"], orchestrators=[("O", ["A", "B"])]), [], False),
    "two roots": (dict(plain=["A", "B"], orchestrators=[("R1", ["A", "B"]), ("R2", ["A", "B"])]), [], False),
}


@pytest.mark.parametrize("layout,order,expected", list(VALIDATION_CASES.values()), ids=list(VALIDATION_CASES))
def test_validate_graph(layout, order, expected):
    o = compose(**layout)
    o.agent_training_order = order
    assert o.validate_graph() is expected


def test_validate_graph_judges_the_graph_as_last_built():
    o = compose(plain=["A"])
    o.agents["B"] = agent("B")   # not in the graph until the next build
    assert o.validate_graph() is True
    o.build_graph()
    assert o.validate_graph() is False


def test_validate_graph_asks_every_plain_agent_even_when_already_invalid():
    o = compose(plain=["A", "B"])       # two roots: already invalid
    asked = []
    for name, member in o.agents.items():
        member.is_teacher = lambda name=name: asked.append(name) or False
    assert o.validate_graph() is False
    assert asked == ["A", "B"]


@pytest.fixture
def warmup_tree():
    o = compose(plain=["A", "B", "C"], orchestrators=[("O", ["A", "B", "C"])])
    o.agent_orchestrators["O"].config.learning.needs_warmup = True
    return o


@pytest.mark.parametrize("arg,expected", [("A", True), ("O", False)])
def test_agent_needs_warmup(warmup_tree, arg, expected):
    assert warmup_tree.agent_needs_warmup(arg) is expected
    assert warmup_tree.agent_needs_warmup(agent=warmup_tree.get_node_by_name(arg)) is expected


def test_agent_needs_warmup_ignores_the_agents_own_setting(warmup_tree):
    warmup_tree.agent_orchestrators["O"].config.learning.needs_warmup = False
    warmup_tree.agents["A"].config.learning.needs_warmup = True
    assert warmup_tree.agent_needs_warmup("A") is False


def test_agent_needs_warmup_any_parent():
    o = compose(plain=["A", "X", "Y"], orchestrators=[("P1", ["X", "A"]), ("P2", ["Y", "A"])])
    assert o.agent_needs_warmup("A") is False
    o.agent_orchestrators["P2"].config.learning.needs_warmup = True
    assert o.agent_needs_warmup("A") is True


@pytest.mark.parametrize("name,expected", [("C", ["A", "B"]), ("A", []), ("O", [])])
def test_older_siblings_single_parent(warmup_tree, name, expected):
    assert warmup_tree.get_older_sibling_agents(name) == expected


def test_older_siblings_across_parents():
    o = compose(plain=["A", "X", "Y", "Z"], orchestrators=[("P1", ["X", "A"]), ("P2", ["Y", "Z", "A"])])
    assert o.get_older_sibling_agents(o.agents["A"]) == ["X", "Y", "Z"]


def test_siblings_and_warmup_failures(warmup_tree):
    with pytest.raises(Exception, match="Could not find node with name 'nobody'"):
        warmup_tree.get_older_sibling_agents("nobody")
    with pytest.raises(nx.NetworkXError):
        warmup_tree.agent_needs_warmup(agent("not-a-node"))
    warmup_tree.agent_orchestrators["O"].children = ["A", "B"]   # changed after the build
    with pytest.raises(ValueError):
        warmup_tree.get_older_sibling_agents("C")


def test_group_members_are_not_nodes():
    o = compose(plain=["A"])
    o.agent_groups.append(group("g", agent("ga"), agent("gb")))
    o.build_graph()
    assert list(o.graph.nodes) == ["A"]


def test_build_graph_adds_one_member_at_a_time():
    # Unhashable names meet the graph library's own check; a member asked for
    # its name during the build sees the nodes added before it.
    o = m.Orchestration()
    o.agents["a"] = agent("a")
    seen = []

    class Watcher(m._SingularAgent):
        def get_name(self):
            seen.append(list(o.graph.nodes))
            return "w"

    o.agents["w"] = Watcher("w")
    o.build_graph()
    assert seen == [["a"]] and list(o.graph.nodes) == ["a", "w"]

    o.agents["bad"] = agent(["n", {"k": 1}])
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        o.build_graph()
    assert list(o.graph.nodes) == ["a", "w"]


def test_training_order_resolves_a_group_child_to_the_group():
    # A group listed as an orchestrator's child is a node; it is not trained,
    # and the training order of the other members is unchanged.
    o = m.Orchestration()
    g = group("legs", agent("l"), agent("r"))
    o.create_from_tree(orchestrator("O", [agent("A"), g], teacher=True))
    o._is_initialized = True
    assert "legs" in o.graph.nodes
    assert o.get_training_order() == [["A"], ["O", "r", "l"]]
    with pytest.raises(Exception, match="Could not find node with name 'legs'"):
        o.get_node_by_name("legs")
