"""Scaling of the orchestration model: adding members, build_graph, validate_graph and
get_training_order at N = 100, 1,000 and 10,000 members, against the graph library's own
topological sort plus one breadth-first search over the same graph, in the same run.

Members: a tree of orchestrators with fan-out 4 and teacher leaves (half of N), free plain
agents (a quarter of N), and coordinated agents of three members each (the last quarter).
Each round adds the members to a new orchestration, runs the three graph operations and
then the reference on the graph just built; times are CPU seconds of the measuring thread
with the cyclic collector paused (as timeit does).  Per size the best round of each step is
reported, and the ratios at the largest size are medians over the rounds, each round's own
work divided by the reference measured right after it.
The orchestration document is measured in the same rounds: `to_json` of the orchestration
just built and `Orchestration.from_json` of that document, each against pydantic's own
`model_validate` plus `model_dump(mode="json", exclude_none=True)` of the same document on
the same record class, measured right after them.
Prints per-step times, growth exponents between sizes and ratios; the last line is
`name: value`.
"""
import gc
import math
import statistics
import time

import networkx as nx

from orvia_core.config import AgentDirector
from orvia_core.orchestration.agent.agent import Agent
from orvia_core.orchestration.agent.agent_coordinated import AgentCoordinatedSet
from orvia_core.orchestration.agent.agent_orchestrator import AgentOrchestrator
from orvia_core.orchestration.orchestration import Orchestration, OrchestrationSchema
from orvia_core.orchestration.scenario.scenario import Scenario

SIZES = (100, 1_000, 10_000)
FAN_OUT = 4
ROUNDS = 11
STEPS = ("add", "build_graph", "validate_graph", "get_training_order")
GRAPH_STEPS = ("build_graph", "validate_graph", "get_training_order")
DOC_STEPS = ("to_json", "from_json")


def make_members(n):
    """The top orchestrator of the tree, the free plain agents and the coordinated agents."""
    tree_size = n // 2
    scen = [Scenario({})]
    root = AgentOrchestrator("o0", type=AgentDirector.CONTROLLER, scenarios=list(scen))
    frontier, made = [root], 1
    while made < tree_size:
        parent = frontier.pop(0)
        for _ in range(FAN_OUT):
            if made >= tree_size:
                break
            remaining = tree_size - made
            if remaining > len(frontier) * FAN_OUT + FAN_OUT:
                child = AgentOrchestrator(f"o{made}", type=AgentDirector.CONTROLLER, scenarios=list(scen))
                frontier.append(child)
            else:
                child = Agent(f"t{made}", type=AgentDirector.TEACHER, scenarios=list(scen))
            parent.children.append(child)
            made += 1
    # Orchestrators left without children get teacher leaves, so every branch ends in teachers.
    for node in frontier:
        if not node.children:
            node.children.extend(Agent(f"{node.name}-t{i}", scenarios=list(scen)) for i in range(2))
    free = [Agent(f"free{i}", type=AgentDirector.TEACHER, scenarios=list(scen)) for i in range(n // 4)]
    coordinated = [
        AgentCoordinatedSet(f"co{i}", agents=[Agent(f"co{i}-m{j}", scenarios=list(scen)) for j in range(3)],
                            scenarios=list(scen))
        for i in range(n // 16)
    ]
    return root, free, coordinated


def timed(fn):
    """CPU seconds of this thread for one call of fn, with the cyclic collector paused."""
    gc.collect()
    gc.disable()
    try:
        start = time.thread_time()
        fn()
        return time.thread_time() - start
    finally:
        gc.enable()


def one_round(n):
    root, free, coordinated = make_members(n)
    o = Orchestration()

    def add():
        o.add_agent(root)
        for a in free:
            o.add_agent(a)
        for c in coordinated:
            o.add_coordinated_agent(c)

    t = {"add": timed(add)}
    t["build_graph"] = timed(o.build_graph)
    o._is_initialized = True
    order = []
    t["get_training_order"] = timed(lambda: order.append(o.get_training_order()))
    o.agent_training_order = order[0]
    t["validate_graph"] = timed(o.validate_graph)
    graph = o.graph

    def reference():
        list(nx.topological_sort(graph))
        roots = [node for node, degree in graph.in_degree() if degree == 0]
        for _ in nx.bfs_layers(graph, roots):
            pass

    t["networkx"] = timed(reference)
    t["nodes"] = graph.number_of_nodes()

    docs = []
    t["to_json"] = timed(lambda: docs.append(o.to_json()))
    doc = docs[0]
    t["from_json"] = timed(lambda: Orchestration.from_json(doc))
    t["pydantic"] = timed(lambda: OrchestrationSchema.model_validate(doc).model_dump(mode="json", exclude_none=True))
    return t


def main():
    rounds = {n: [one_round(n) for _ in range(ROUNDS)] for n in SIZES}
    measured = STEPS + ("networkx",) + DOC_STEPS + ("pydantic",)
    best = {n: {k: min(r[k] for r in rs) for k in measured} for n, rs in rounds.items()}
    for n in SIZES:
        best[n]["graph_total"] = sum(best[n][s] for s in GRAPH_STEPS)
        best[n]["total"] = best[n]["graph_total"] + best[n]["add"]

    print(f"{'N':>7} {'nodes':>7} " + " ".join(f"{s:>19}" for s in STEPS) + f" {'networkx ref':>13}  (ms)")
    for n in SIZES:
        t = best[n]
        print(f"{n:>7} {rounds[n][0]['nodes']:>7} " + " ".join(f"{t[s] * 1e3:>19.3f}" for s in STEPS)
              + f" {t['networkx'] * 1e3:>13.3f}")

    def exponent(step, a, b):
        return math.log(best[b][step] / best[a][step]) / math.log(b / a)

    worst = 0.0
    for step in STEPS + ("graph_total", "total", "networkx"):
        lo, hi = exponent(step, SIZES[0], SIZES[1]), exponent(step, SIZES[1], SIZES[2])
        if step != "networkx":
            worst = max(worst, hi)
        print(f"growth exponent {step:>19}: {lo:5.2f} (100->1,000)  {hi:5.2f} (1,000->10,000)")

    big = rounds[SIZES[-1]]

    def ratio(steps):
        return statistics.median(sum(r[s] for s in steps) / r["networkx"] for r in big)

    print("ratio at N=10,000 vs networkx topological_sort + one BFS (median over rounds):")
    for label, steps in [(s, (s,)) for s in STEPS] + [("graph operations", GRAPH_STEPS), ("all steps", STEPS)]:
        print(f"  {label:>19}: {ratio(steps):5.2f}")
    print(f"worst growth exponent (1,000->10,000): {worst:.2f}")

    print(f"\ndocument {'N':>7} {'to_json':>11} {'from_json':>11} {'pydantic ref':>13}  (ms; ref = model_validate"
          " + model_dump of the same document)")
    for n in SIZES:
        t = best[n]
        print(f"         {n:>7} {t['to_json'] * 1e3:>11.3f} {t['from_json'] * 1e3:>11.3f} {t['pydantic'] * 1e3:>13.3f}")
    for step in DOC_STEPS + ("pydantic",):
        lo, hi = exponent(step, SIZES[0], SIZES[1]), exponent(step, SIZES[1], SIZES[2])
        print(f"growth exponent {step:>19}: {lo:5.2f} (100->1,000)  {hi:5.2f} (1,000->10,000)")
    print("ratio at N=10,000 vs pydantic model_validate + model_dump (median over rounds):")
    for step in DOC_STEPS:
        print(f"  {step:>19}: {statistics.median(r[step] / r['pydantic'] for r in big):5.2f}")
    print(f"orchestration_graph_ratio_vs_networkx: {ratio(GRAPH_STEPS):.2f}")


if __name__ == "__main__":
    main()
