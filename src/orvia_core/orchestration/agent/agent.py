"""`Agent`: a plain agent, a trainable skill or a programmed controller."""
from orvia_core.config import AgentDirector
from orvia_core.orchestration.agent.agent_base import AgentBase


_TEACHING_ROLES = frozenset((AgentDirector.TEACHER, AgentDirector.TEACHER_GOAL))


class Agent(AgentBase):
    def __init__(self, name, impl_cls=None, children=None, **kwargs):
        super().__init__(name, impl_cls=impl_cls, **kwargs)
        # Children given to a plain agent make it an orchestrator once registered.
        self.children = [] if children is None else children

    def get_children(self):
        return self.children

    def is_teacher(self):
        return self.config.type in _TEACHING_ROLES

    def to_json(self) -> dict:
        doc = super().to_json()
        doc["children"] = [c if isinstance(c, str) else c.get_name() for c in self.children]
        return doc

    @classmethod
    def from_json(cls, data):
        return cls(data.get("name", ""), children=list(data.get("children") or []), **cls._kwargs_from_json(data))
