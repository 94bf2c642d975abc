"""`AgentGroup`: an ordered pair of agents acting together."""


class AgentGroup:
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

    def __repr__(self):
        return f"AgentGroup({self.name!r})"
