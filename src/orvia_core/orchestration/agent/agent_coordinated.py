"""Coordinated agents: a set of distinct agents, or a population of like agents, trained together."""
from orvia_core.orchestration.agent.agent_base import AgentBase


class AgentCoordinated(AgentBase):
    """Agents acting as one member; offers no `is_teacher` of its own."""

    def __init__(self, name, agents=None, **kwargs):
        super().__init__(name, **kwargs)
        self.agents = list(agents or [])

    def get_agents(self):
        return self.agents


class AgentCoordinatedSet(AgentCoordinated):
    pass


class AgentCoordinatedPopulation(AgentCoordinated):
    pass
