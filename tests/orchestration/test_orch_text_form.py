"""The text form of an orchestration, its graph listing, and the drawing."""
import matplotlib
import networkx as nx
import pytest

from orch_members import agent, coordinated, group, orchestrator
from orvia_core.orchestration import orchestration as m

RULE = "=" * 80
BRANCH = "\u251c\u2500\u2500 "


def counts(sensors=0, perceptors=0, agents=0, groups=0, orchestrators=0, coordinated_agents=0):
    return (f"# Sensors: {sensors}\n# Perceptors: {perceptors}\n# Agents: {agents}\n# AgentGroups: {groups}\n"
            f"# Orchestrators: {orchestrators}\n# Coordinated Agents: {coordinated_agents}\n")


def test_empty_orchestration():
    o = m.Orchestration()
    o.id = "0" * 36
    title = "=" * 13 + " Orchestration '" + "0" * 36 + "' " + "=" * 13
    assert str(o) == f"{RULE}\n{title}\n{RULE}\n{counts()}{'=' * 36} GRAPH: {'=' * 36}\n{RULE}\n"
    assert len(str(o).splitlines()) == 11 and o.draw_text() == ""


@pytest.mark.parametrize("length,left,right", [(36, 13, 13), (37, 12, 13), (61, 0, 1), (62, 0, 0), (70, 0, 0)])
def test_title_centring_by_id_length(length, left, right):
    o = m.Orchestration()
    o.id = "é" * length   # characters, not bytes
    title = str(o).splitlines()[1]
    assert title == "=" * left + " Orchestration '" + "é" * length + "' " + "=" * right
    assert len(title) == max(80, length + 18)


def test_small_tree():
    o = m.Orchestration()
    b, a = agent("b"), agent("a")
    for member, ident in ((b, "id-b"), (a, "id-a")):
        member.id = ident
    g = group("G", agent("g1"), agent("g2"))
    g.id = "id-G"
    top = orchestrator("O", [b, a, g])
    top.id = "id-O"
    c = coordinated("C", [agent("c1")])
    c.id = 7                                      # not text: written as the host renders it
    o.create_from_tree(top)
    o.add_coordinated_agent(c)
    o.build_graph()
    o.add_sensor(object())
    listing = o.draw_text()
    lines = listing.splitlines()
    at = lines.index("O (id: id-O)")
    # Successors right below their node in edge order; the group child resolves to the group.
    assert lines[at:at + 4] == ["O (id: id-O)", BRANCH + "b (id: id-b)", BRANCH + "a (id: id-a)",
                                BRANCH + "G (id: id-G)"]
    assert sorted(lines[:at] + lines[at + 4:]) == sorted(
        ["b (id: id-b)", "a (id: id-a)", "G (id: id-G)", f"g1 (id: {o.agents['g1'].id})",
         f"g2 (id: {o.agents['g2'].id})", "C (id: 7)"])
    assert lines.index("O (id: id-O)") < lines.index("b (id: id-b)")
    text = str(o)
    assert counts(sensors=1, agents=4, groups=1, orchestrators=1, coordinated_agents=1) in text
    assert text.endswith(f"{'=' * 36} GRAPH: {'=' * 36}\n{listing}{RULE}\n")


def test_shared_child_and_graph_as_last_built():
    o = m.Orchestration()
    shared = agent("s")
    shared.id = "id-s"
    o.create_from_tree(orchestrator("top", [orchestrator("p1", [shared, agent("x")]),
                                            orchestrator("p2", [shared, agent("y")])]))
    lines = o.draw_text().splitlines()
    assert lines.count(BRANCH + "s (id: id-s)") == 2 and lines.count("s (id: id-s)") == 1
    o.add_agent(agent("late"))                    # counted at once, listed after the next build
    assert "# Agents: 4\n" in str(o) and "late" not in o.draw_text()


@pytest.mark.parametrize("setup,error", [
    (lambda o: o.graph.add_node("ghost"), "Could not find node with name 'ghost'"),
    (lambda o: o.graph.add_edges_from([("a", "b"), ("b", "a")]), nx.NetworkXUnfeasible),
])
def test_listing_failures_reach_the_caller(setup, error):
    o = m.Orchestration()
    o.agents.update(a=agent("a"), b=agent("b"))
    o.build_graph()
    setup(o)
    for render in (o.draw_text, o.__str__):
        if isinstance(error, str):
            with pytest.raises(Exception, match=error):
                render()
        else:
            with pytest.raises(error):
                render()


def test_draw_shows_the_labelled_graph(monkeypatch):
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    calls = []
    real_draw = nx.draw
    monkeypatch.setattr(nx, "draw", lambda *a, **k: (calls.append(("draw", a, k)), real_draw(*a, **k))[1])
    monkeypatch.setattr(plt, "show", lambda *a, **k: calls.append(("show", a, k)))
    o = m.Orchestration()
    o.create_from_tree(orchestrator("O", [agent("a"), agent("b")]))
    plt.figure()
    try:
        assert o.draw() is None
        assert calls == [("draw", (o.graph,), {"with_labels": True, "font_weight": "bold"}), ("show", (), {})]
        labels = {t.get_text(): t.get_fontweight() for t in plt.gca().texts}
        assert labels == {"O": "bold", "a": "bold", "b": "bold"}
    finally:
        plt.close("all")


def test_listing_with_a_replaced_lookup():
    # A derived class's own look-up answers first; a group name it cannot resolve is the group,
    # any other failure of it reaches the caller unchanged.
    class Custom(m.Orchestration):
        def get_node_by_name(self, name):
            if name == "boom":
                raise LookupError("custom failure")
            return super().get_node_by_name(name)

    o = Custom()
    g = group("G", agent("a"), agent("b"))
    g.id = "id-G"
    o.create_from_tree(orchestrator("O", [g, agent("c")]))
    assert BRANCH + "G (id: id-G)" in o.draw_text().splitlines()
    o.graph.add_edge("O", "boom")
    with pytest.raises(LookupError, match="custom failure"):
        o.draw_text()
