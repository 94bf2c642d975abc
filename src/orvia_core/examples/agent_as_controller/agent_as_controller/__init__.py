"""The packaged member: its orchestration and the name of the member it runs."""
import json
import os

_HERE = os.path.dirname(os.path.abspath(__file__))


def load():
    """The packaged orchestration and the member this package runs, as (orchestration, member)."""
    from orvia_core.orchestration.orchestration import Orchestration

    with open(os.path.join(_HERE, "orchestration.json"), encoding="utf-8") as f:
        orchestration = Orchestration.from_json(json.load(f))
    with open(os.path.join(_HERE, "agent.txt"), encoding="utf-8") as f:
        name = f.read()
    return orchestration, orchestration.get_node_by_name(name)
