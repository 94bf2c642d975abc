"""Coordinated agents: a set of distinct agents, or a population of like agents, trained together."""
from orvia_core.orchestration.agent.agent_base import AgentBase


class AgentCoordinated(AgentBase):
    """Agents acting as one member; offers no `is_teacher` of its own."""

    def __init__(self, name, agents=None, **kwargs):
        super().__init__(name, **kwargs)
        self.agents = list(agents or [])

    def get_agents(self):
        return self.agents

    def to_json(self) -> dict:
        doc = super().to_json()
        doc["agents"] = [a.to_json() for a in self.agents]
        return doc

    @classmethod
    def from_json(cls, data):
        from orvia_core.orchestration.agent.agent_group import member_from_json

        return cls(data.get("name", ""), agents=[member_from_json(d) for d in data.get("agents") or []],
                   **cls._kwargs_from_json(data))


class AgentCoordinatedSet(AgentCoordinated):
    KIND = "coordinated_set"


class AgentCoordinatedPopulation(AgentCoordinated):
    KIND = "coordinated_population"


def from_json(data):
    """Rebuilds a coordinated agent of the kind its document names (a set unless it says population)."""
    kind = AgentCoordinatedPopulation if data.get("kind") == AgentCoordinatedPopulation.KIND else AgentCoordinatedSet
    return kind.from_json(data)
