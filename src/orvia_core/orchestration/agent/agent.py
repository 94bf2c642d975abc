"""`Agent`: a plain agent, a trainable skill or a programmed controller."""
from orvia_core.config import AgentDirector
from orvia_core.orchestration.agent.agent_base import AgentBase


class Agent(AgentBase):
    def is_teacher(self):
        return self.config.type in (AgentDirector.TEACHER, AgentDirector.TEACHER_GOAL)
