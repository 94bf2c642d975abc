"""AgentProcessorContext: what an agent node serves (agent, orchestration, connection URLs)."""


class AgentProcessorContext:
    """The served agent, its orchestration and the peers' connection URLs."""

    def __init__(self, agent=None, orchestration=None, connection_urls=None,
                 perceptors_handled_externally=False):
        self.agent = agent
        self.orchestration = orchestration
        self.connection_urls = {} if connection_urls is None else connection_urls
        self.perceptors_handled_externally = perceptors_handled_externally

    def __repr__(self):
        name = self.agent.get_name() if self.agent is not None else None
        return f"AgentProcessorContext(agent={name!r}, connection_urls={self.connection_urls!r})"
