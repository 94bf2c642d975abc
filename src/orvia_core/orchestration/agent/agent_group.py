"""`AgentGroup`: an ordered pair of agents acting together."""
from orvia_core.orchestration.agent.agent_base import MemberId


def member_from_json(data):
    """Rebuilds an agent-like member of the kind its document names."""
    from orvia_core.orchestration.agent import agent, agent_coordinated, agent_orchestrator

    kind = data.get("kind")
    if kind == agent_orchestrator.AgentOrchestrator.KIND:
        return agent_orchestrator.AgentOrchestrator.from_json(data)
    if kind in (agent_coordinated.AgentCoordinatedSet.KIND, agent_coordinated.AgentCoordinatedPopulation.KIND):
        return agent_coordinated.from_json(data)
    return agent.Agent.from_json(data)


class AgentGroup(MemberId):
    def __init__(self, name, first_agent, second_agent, scenarios=None):
        self.name = name
        self.first_agent = first_agent
        self.second_agent = second_agent
        self.scenarios = list(scenarios or [])

    def get_name(self):
        return self.name

    def get_agents(self):
        return [self.first_agent, self.second_agent]

    def get_first_agent(self):
        return self.first_agent

    def get_second_agent(self):
        return self.second_agent

    def set_first_agent(self, agent):
        self.first_agent = agent

    def get_scenarios(self):
        return self.scenarios

    def add_scenario(self, scenario):
        self.scenarios.append(scenario)

    def to_json(self) -> list:
        """The group's document: its member documents in order, each marked with the group's name."""
        return [dict(a.to_json(), group=self.name) for a in self.get_agents()]

    @classmethod
    def from_json(cls, data):
        first, second = (member_from_json(d) for d in data)
        return cls(data[0].get("group"), first, second)

    def __repr__(self):
        return f"AgentGroup({self.name!r})"
