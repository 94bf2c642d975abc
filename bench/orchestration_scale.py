"""Scaling of the orchestration model at N = 100, 1,000 and 10,000 members, each step against a
reference measured in the same run, rounds interleaved, garbage collector on for both sides.

Members: a tree of orchestrators with fan-out 4 and teacher leaves (half of N), free plain agents
(a quarter of N), coordinated sets of three members (N/16) and groups of two agents (N/16).

- add: registering them through the adders (the tree's top member, the free agents, the
  coordinated sets, then the groups through `add_agent`), against the same adders written plainly
  in Python (a subclass whose adders and look-up follow the same rules), on fresh members.  Every
  look-up miss walks the coordinated members and the groups registered so far, so this step grows
  quadratically at 10,000 as well.
- add, coordinated sets first: the coordinated sets are registered before everything else, so the
  adders' duplicate check walks their members on every add (the look-up's order): that growth is
  quadratic by design and reported on its own, with the same plain-Python reference.
- build_graph (the first one after the adds; it reads the members and adds every node and edge
  through networkx's own `add_node`/`add_edge`): against networkx adding the same nodes and edges
  to a new graph (`add_nodes_from`, `add_edges_from`, from lists made beforehand).
- get_training_order and validate_graph of the built graph: against networkx's own topological
  sort plus one breadth-first search over the same graph.
- to_json and from_json: against pydantic's own `model_validate` plus
  `model_dump(mode="json", exclude_none=True)` of the same document on the same record class;
  the three run in an order that changes from round to round (rotated, reversed after each
  full turn), on a document written beforehand; at the largest size the three again with the
  cyclic collector paused (where a full collection falls depends on everything allocated before).
- create_from_tree of a tree of N members and init of the result (members' `init` is the host's
  `async def`): growth between sizes, and init against `asyncio.gather` of the same members' inits.

Every pair, like the three above, runs in the order `round_order` gives each round.  Times are CPU
seconds of the measuring thread; per size the best round of each step is reported, ratios at the
largest size are medians over rounds of each round's own pair.  The last line is the larger of the
two graph ratios (construction, analysis).
"""
import asyncio
import gc
import logging
import math
import os
import sys

import networkx as nx

sys.path.insert(0, os.path.dirname(__file__))
from _common import in_turn, median_ratio, round_order, timed  # noqa: E402
from orvia_core.config import AgentDirector  # noqa: E402
from orvia_core.orchestration.agent.agent import Agent  # noqa: E402
from orvia_core.orchestration.agent.agent_coordinated import AgentCoordinatedPopulation, AgentCoordinatedSet  # noqa: E402
from orvia_core.orchestration.agent.agent_group import AgentGroup  # noqa: E402
from orvia_core.orchestration.agent.agent_orchestrator import AgentOrchestrator  # noqa: E402
from orvia_core.orchestration.orchestration import Orchestration, OrchestrationSchema  # noqa: E402
from orvia_core.orchestration.scenario.scenario import Scenario  # noqa: E402

SIZES = (100, 1_000, 10_000)
FAN_OUT = 4
ROUNDS = 5
FIRST_ROUNDS = 3  # coordinated sets first: quadratic, fewer rounds
ANALYSIS_STEPS = ("validate_graph", "get_training_order")
log = logging.getLogger("orvia_core.orchestration.orchestration")


class PlainAdders(Orchestration):
    """The adders and the look-up they rely on, written plainly in Python."""

    def get_node_by_name(self, name):
        for registry in (self.agents, self.agent_orchestrators, self.agents_coordinated):
            if name in registry:
                return registry[name]
        for coordinated in self.agents_coordinated.values():
            for member in coordinated.get_agents():
                if member.get_name() == name:
                    return member
        for group in self.agent_groups:
            if group.get_first_agent().get_name() == name:
                return group.get_first_agent()
            if group.get_second_agent().get_name() == name:
                return group.get_second_agent()
        raise Exception(f"Could not find node with name '{name}'")

    def has_node_with_name(self, name):
        try:
            self.get_node_by_name(name)
            return True
        except Exception:
            return False

    def add_agent(self, agent):
        if isinstance(agent, str) or self.has_node_with_name(agent.get_name()):
            return
        kind = type(agent)
        if kind is not AgentGroup and len(agent.get_scenarios()) == 0:
            log.warning("Agent '%s' was defined without any scenarios. Defaulting to an empty scenario {}",
                        str(agent.get_name()))
            agent.add_scenario(Scenario({}))
        if kind is Agent:
            self.agents[agent.get_name()] = agent
        elif kind is AgentCoordinatedSet or kind is AgentCoordinatedPopulation:
            self.agents_coordinated[agent.get_name()] = agent
            for member in agent.get_agents():
                self.add_agent(member)
        elif kind is AgentOrchestrator:
            self.agent_orchestrators[agent.get_name()] = agent
            for child in agent.get_children():
                self.add_agent(child)
        elif kind is AgentGroup:
            if any(group is agent for group in self.agent_groups):
                return
            self.agent_groups.append(agent)
            for member in agent.get_agents():
                self.add_agent(member)
        else:
            raise Exception(f"Unknown agent type: '{kind}'")

    def add_coordinated_agent(self, coordinated_agent):
        self.agents_coordinated[coordinated_agent.get_name()] = coordinated_agent


def scenarios():
    return [Scenario({})]


def make_tree(size):
    """The top orchestrator of a tree of about `size` members, fan-out 4, teacher leaves."""
    root = AgentOrchestrator("o0", type=AgentDirector.CONTROLLER, scenarios=scenarios())
    frontier, made = [root], 1
    while made < size:
        parent = frontier.pop(0)
        for _ in range(FAN_OUT):
            if made >= size:
                break
            if size - made > len(frontier) * FAN_OUT + FAN_OUT:
                child = AgentOrchestrator(f"o{made}", type=AgentDirector.CONTROLLER, scenarios=scenarios())
                frontier.append(child)
            else:
                child = Agent(f"t{made}", type=AgentDirector.TEACHER, scenarios=scenarios())
            parent.children.append(child)
            made += 1
    for node in frontier:  # orchestrators left without children get teacher leaves
        if not node.children:
            node.children.extend(Agent(f"{node.name}-t{i}", scenarios=scenarios()) for i in range(2))
    return root


def make_members(n):
    free = [Agent(f"free{i}", type=AgentDirector.TEACHER, scenarios=scenarios()) for i in range(n // 4)]
    coordinated = [AgentCoordinatedSet(f"co{i}", agents=[Agent(f"co{i}-m{j}", scenarios=scenarios())
                                                         for j in range(3)], scenarios=scenarios())
                   for i in range(n // 16)]
    groups = [AgentGroup(f"g{i}", Agent(f"g{i}-a", scenarios=scenarios()), Agent(f"g{i}-b", scenarios=scenarios()))
              for i in range(n // 16)]
    return make_tree(n // 2), free, coordinated, groups


def adding(cls, members, coordinated_first=False):
    root, free, coordinated, groups = members
    o = cls()

    def add():
        if coordinated_first:
            for c in coordinated:
                o.add_coordinated_agent(c)
        o.add_agent(root)
        for a in free:
            o.add_agent(a)
        if not coordinated_first:
            for c in coordinated:
                o.add_coordinated_agent(c)
        for g in groups:
            o.add_agent(g)

    return o, timed(add)


ADDERS = {"add": Orchestration, "add_plain": PlainAdders}
ADDERS_FIRST = {"first": Orchestration, "first_plain": PlainAdders}


def one_round(n, loop, r):
    t, made = {}, {}
    for key in round_order(list(ADDERS), r):
        made[key], t[key] = adding(ADDERS[key], make_members(n))
    o, twin = made["add"], made["add_plain"]

    # Construction: the first build_graph (it also turns the orchestrators'
    # children into names) against networkx adding the same nodes and edges,
    # listed from the twin orchestration of the plain adders, to a new graph.
    twin.build_graph()
    nodes, edges = list(twin.graph.nodes), list(twin.graph.edges)

    def nx_build():
        graph = nx.DiGraph()
        graph.add_nodes_from(nodes)
        graph.add_edges_from(edges)

    t.update(in_turn({"build_graph": o.build_graph, "nx_build": nx_build}, r))

    # Analysis of the built graph: the training order and the validation
    # against networkx's topological sort plus one breadth-first search.
    o._is_initialized = True
    graph = o.graph

    def analysis():
        order = []
        t["get_training_order"] = timed(lambda: order.append(o.get_training_order()))
        o.agent_training_order = order[0]
        t["validate_graph"] = timed(o.validate_graph)

    def reference():
        list(nx.topological_sort(graph))
        roots = [node for node, degree in graph.in_degree() if degree == 0]
        for _ in nx.bfs_layers(graph, roots):
            pass

    for key in round_order(["analysis", "networkx"], r):
        if key == "analysis":
            analysis()
        else:
            t[key] = timed(reference)

    # Serialisation: the three in an order that changes from round to round,
    # on a document written beforehand.
    doc = o.to_json()

    def pydantic_reference():
        OrchestrationSchema.model_validate(doc).model_dump(mode="json", exclude_none=True)

    t.update(in_turn({"to_json": o.to_json, "pydantic": pydantic_reference,
                      "from_json": lambda: Orchestration.from_json(doc)}, r))
    if n == SIZES[-1]:
        # The same three with the cyclic collector paused: each one's cost
        # without the collector's passes.
        gc.disable()
        try:
            paused = in_turn({"to_json_paused": o.to_json, "pydantic_paused": pydantic_reference,
                              "from_json_paused": lambda: Orchestration.from_json(doc)}, r)
        finally:
            gc.enable()
        t.update(paused)

    tree, fresh = make_tree(n), Orchestration()
    t["create_from_tree"] = timed(lambda: fresh.create_from_tree(tree))
    members = ([*fresh.agents.values(), *fresh.agent_orchestrators.values()])

    def gather_reference():
        async def run():
            await asyncio.gather(*(m.init() for m in members))
        loop.run_until_complete(run())

    t.update(in_turn({"init": lambda: loop.run_until_complete(fresh.init()), "gather": gather_reference}, r))
    return t


def first_round(n, r):
    t = {}
    for key in round_order(list(ADDERS_FIRST), r):
        _, t[key] = adding(ADDERS_FIRST[key], make_members(n), coordinated_first=True)
    return t


def per_step(rounds):
    """The rounds' times (a list of step -> seconds) as step -> list of seconds,
    with the graph analysis and both graph anchors added up per round."""
    times = {step: [t[step] for t in rounds] for step in rounds[0]}
    if "networkx" in times:
        times["analysis"] = [sum(t[s] for s in ANALYSIS_STEPS) for t in rounds]
        times["graph"] = [t["build_graph"] + a for t, a in zip(rounds, times["analysis"])]
        times["anchors"] = [t["nx_build"] + t["networkx"] for t in rounds]
    return times


def main():
    loop = asyncio.new_event_loop()
    rounds = {n: per_step([one_round(n, loop, r) for r in range(ROUNDS)]) for n in SIZES}
    firsts = {n: per_step([first_round(n, r) for r in range(FIRST_ROUNDS)]) for n in SIZES}
    loop.close()
    best = {n: {step: min(ts) for step, ts in {**rounds[n], **firsts[n]}.items()} for n in SIZES}
    big, big_first = rounds[SIZES[-1]], firsts[SIZES[-1]]

    def exponent(step, a=SIZES[1], b=SIZES[2]):
        return math.log(best[b][step] / best[a][step]) / math.log(b / a)

    steps = ("add", "add_plain", "first", "first_plain", "build_graph", "nx_build", *ANALYSIS_STEPS, "networkx",
             "to_json", "pydantic", "from_json", "create_from_tree", "init", "gather")
    print(f"best CPU ms per step (rounds: {ROUNDS}, coordinated-first rounds: {FIRST_ROUNDS}; gc on)")
    print(f"{'step':>18} " + " ".join(f"{n:>11,}" for n in SIZES) + "   growth 100->1k  1k->10k")
    for step in steps:
        print(f"{step:>18} " + " ".join(f"{best[n][step] * 1e3:>11.3f}" for n in SIZES)
              + f"   {exponent(step, SIZES[0], SIZES[1]):>14.2f} {exponent(step):>8.2f}")

    print(f"ratios at N={SIZES[-1]:,} (median over rounds):")
    add_ratio = median_ratio(big, "add", "add_plain")
    print(f"  adders vs plain-Python adders:                     {add_ratio:5.2f}")
    print(f"  adders, coordinated sets first, vs plain Python:   {median_ratio(big_first, 'first', 'first_plain'):5.2f}")
    build_ratio = median_ratio(big, "build_graph", "nx_build")
    analysis_ratio = median_ratio(big, "analysis", "networkx")
    total_ratio = median_ratio(big, "graph", "anchors")
    print(f"  build_graph vs networkx adding the same graph:     {build_ratio:5.2f}")
    print(f"  training order + validation vs networkx sort + BFS: {analysis_ratio:4.2f}")
    print(f"  the three graph operations vs both anchors:        {total_ratio:5.2f}")
    print(f"  to_json vs pydantic validate + dump:               {median_ratio(big, 'to_json', 'pydantic'):5.2f}")
    print(f"  to_json vs pydantic, collector paused for both:    "
          f"{median_ratio(big, 'to_json_paused', 'pydantic_paused'):5.2f}")
    print(f"  from_json vs pydantic validate + dump:             {median_ratio(big, 'from_json', 'pydantic'):5.2f}")
    print(f"  from_json vs pydantic, collector paused for both:  "
          f"{median_ratio(big, 'from_json_paused', 'pydantic_paused'):5.2f}")
    print(f"  init vs asyncio.gather of the members' inits:      {median_ratio(big, 'init', 'gather'):5.2f}")
    print(f"growth exponent 1,000->10,000: create_from_tree {exponent('create_from_tree'):.2f}, "
          f"init {exponent('init'):.2f}, coordinated first {exponent('first'):.2f} "
          f"(plain Python {exponent('first_plain'):.2f})")
    graph_ratio = max(build_ratio, analysis_ratio)
    print(f"orchestration_graph_ratio_vs_networkx: {graph_ratio:.2f}")


if __name__ == "__main__":
    main()
