"""Finding members by name and listing the agent-like members."""
import pytest

from orch_members import agent, coordinated, group, orchestrator


class Renamable:
    """A member whose name can change after it was registered."""

    def __init__(self, name):
        self.name = name

    def get_name(self):
        return self.name


class CountingGroup:
    """A group that hands out a new wrapper on every accessor call."""

    def __init__(self, first, second):
        self.first, self.second, self.calls = first, second, []

    def get_first_agent(self):
        self.calls.append("first")
        return self.first

    def get_second_agent(self):
        self.calls.append("second")
        return Renamable(self.second.get_name()) if len(self.calls) > 2 else self.second


def found_where(o, name):
    obj = o.get_node_by_name(name)
    for label, registry in (("agents", o.agents), ("orchestrators", o.agent_orchestrators),
                            ("coordinated", o.agents_coordinated)):
        if registry.get(name) is obj:
            return label
    return getattr(obj, "origin", "?")


def tagged(member, origin):
    member.origin = origin
    return member


@pytest.mark.parametrize("registered,expected", [
    # A name held in several places resolves by the fixed precedence.
    (("agents", "orchestrators", "coordinated", "member", "group"), "agents"),
    (("orchestrators", "coordinated", "member", "group"), "orchestrators"),
    (("coordinated", "member", "group"), "coordinated"),
    (("member", "group"), "member"),
    (("group",), "group-first"),
])
def test_lookup_precedence(orch, registered, expected):
    name = "x"
    if "agents" in registered:
        orch.agents[name] = agent(name)
    if "orchestrators" in registered:
        orch.agent_orchestrators[name] = orchestrator(name)
    if "coordinated" in registered:
        orch.agents_coordinated[name] = coordinated(name, [])
    if "member" in registered:
        orch.agents_coordinated["c"] = coordinated("c", [tagged(agent(name), "member")])
    if "group" in registered:
        orch.agent_groups.append(group("g", tagged(agent(name), "group-first"), agent("other")))
    assert found_where(orch, name) == expected
    assert orch.has_node_with_name(name) is True


def test_registry_keys_versus_current_names(orch):
    member = Renamable("old")
    orch.agents["old"] = member
    inner = Renamable("inner-old")
    orch.agents_coordinated["c"] = coordinated("c", [inner])
    member.name = "new"
    inner.name = "inner-new"
    assert orch.get_node_by_name("old") is member          # registry key
    assert not orch.has_node_with_name("new")
    assert orch.get_node_by_name("inner-new") is inner     # current name
    assert not orch.has_node_with_name("inner-old")


def test_group_agents_resolve_through_a_second_accessor_call(orch):
    first, second = agent("a"), agent("b")
    g = CountingGroup(first, second)
    orch.agent_groups.append(g)
    result = orch.get_node_by_name("b")
    assert g.calls == ["first", "second", "second"]
    assert result is not second and result.get_name() == "b"   # what the second call returned
    assert orch.get_node_by_name("a") is first


def test_group_and_its_own_name_do_not_resolve(orch):
    orch.agent_groups.append(group("g", agent("a"), agent("b")))
    orch.sensors.append(Renamable("sensor"))
    orch.perceptors.append(Renamable("perceptor"))
    for name in ("g", "sensor", "perceptor"):
        assert orch.has_node_with_name(name) is False


@pytest.mark.parametrize("name,text", [
    ("a", "Could not find node with name 'a'"),
    (None, "Could not find node with name 'None'"),
    (7, "Could not find node with name '7'"),
])
def test_not_found(orch, name, text):
    orch.agents_coordinated["c"] = coordinated("c", [agent("m")])
    with pytest.raises(Exception) as info:
        orch.get_node_by_name(name)
    assert type(info.value) is Exception and str(info.value) == text
    assert orch.has_node_with_name(name) is False


def test_unhashable_name(orch):
    with pytest.raises(TypeError):
        orch.get_node_by_name(["a"])
    assert orch.has_node_with_name(["a"]) is False


def test_member_failures_propagate_from_lookup_but_not_from_has_node(orch):
    class Broken:
        def get_name(self):
            raise ValueError("no name")

    orch.agents["a"] = agent("a")
    orch.agents_coordinated["c"] = coordinated("c", [Broken()])
    assert orch.get_node_by_name("a").get_name() == "a"   # found before the broken member
    with pytest.raises(ValueError, match="no name"):
        orch.get_node_by_name("b")
    assert orch.has_node_with_name("b") is False


def test_has_node_lets_interrupts_through(orch):
    class Interrupting:
        def get_name(self):
            raise KeyboardInterrupt

    orch.agents_coordinated["c"] = coordinated("c", [Interrupting()])
    with pytest.raises(KeyboardInterrupt):
        orch.has_node_with_name("b")


def test_walk_fails_when_a_member_changes_the_coordinated_registry(orch):
    class Adder:
        def get_name(self):
            orch.agents_coordinated["late"] = coordinated("late", [])
            return "adder"

    orch.agents_coordinated["c"] = coordinated("c", [Adder()])
    with pytest.raises(RuntimeError):
        orch.get_node_by_name("zzz")


def test_overridden_lookup_is_honoured(orch):
    class Custom(type(orch)):
        def get_node_by_name(self, name):
            if name == "virtual":
                return "found"
            raise LookupError(name)

    c = Custom()
    assert c.has_node_with_name("virtual") is True
    assert c.has_node_with_name("other") is False
    orch.get_node_by_name = lambda name: "instance"
    assert orch.has_node_with_name("anything") is True


def test_listing_order_and_contents(orch):
    p, o = agent("p"), orchestrator("o", ["p"])
    m1, m2 = agent("m1"), agent("m2")
    c = coordinated("c", [m1, m2])
    orch.agents["p"] = p
    orch.agent_orchestrators["o"] = o
    orch.agents_coordinated["c"] = c
    orch.agent_groups.append(group("g", agent("ga"), agent("gb")))
    assert orch.get_all_agents() == [p, o, c]
    assert orch.get_all_agents_names() == ["p", "o", "c"]
    assert orch.get_node_by_name("m2") is m2
    # Names are the members' current answers, not the registry keys.
    p.name = "renamed"
    assert orch.get_all_agents_names() == ["renamed", "o", "c"]


def test_empty_listing(orch):
    assert orch.get_all_agents() == [] and orch.get_all_agents_names() == []


def test_names_listing_goes_through_get_all_agents(orch):
    class Custom(type(orch)):
        def get_all_agents(self):
            return [agent("z")]

    assert Custom().get_all_agents_names() == ["z"]


def renamed_on_instance(member):
    member.get_name = lambda: "wanted"


def renamed_in_subclass(member):
    member.__class__ = type("Renamed", (type(member),), {"get_name": lambda self: "wanted"})


def renamed_through_a_property(member):
    member.__class__ = type("Renamed", (type(member),), {"name": property(lambda self: "wanted")})


@pytest.mark.parametrize("rename", [renamed_on_instance, renamed_in_subclass, renamed_through_a_property,
                                    lambda member: setattr(member, "name", "wanted")])
def test_walk_asks_each_member_for_its_name_as_it_stands(orch, rename):
    member = agent("original")
    orch.agents_coordinated["c"] = coordinated("c", [agent("other"), member])
    assert orch.get_node_by_name("original") is member
    rename(member)
    assert orch.get_node_by_name("wanted") is member
    assert not orch.has_node_with_name("original")


def test_a_tracer_sees_every_member_call(orch):
    import sys

    orch.agents_coordinated["c"] = coordinated("c", [agent("a")])
    seen = []

    def tracer(frame, event, arg):
        if event == "call":
            seen.append(frame.f_code.co_name)

    sys.setprofile(tracer)
    try:
        orch.has_node_with_name("zzz")
    finally:
        sys.setprofile(None)
    assert "get_agents" in seen and "get_name" in seen
