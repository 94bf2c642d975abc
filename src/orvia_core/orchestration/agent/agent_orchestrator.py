"""`AgentOrchestrator`: an agent that selects among its child agents."""
from orvia_core.config import AgentDirector
from orvia_core.orchestration.agent.agent_base import AgentBase


_TEACHING_ROLES = frozenset((AgentDirector.ORCHESTRATOR, AgentDirector.ORCHESTRATOR_GOAL))


class AgentOrchestrator(AgentBase):
    KIND = "orchestrator"

    def __init__(self, name, impl_cls=None, fixed_order=False, repeat=False, needs_warmup=False,
                 children=None, type=AgentDirector.ORCHESTRATOR, **kwargs):
        super().__init__(name, impl_cls=impl_cls, type=type, needs_warmup=needs_warmup, **kwargs)
        self.fixed_order = fixed_order
        self.repeat = repeat
        self.children = [] if children is None else children

    def get_children(self):
        return self.children

    def set_children(self, children):
        self.children = children

    def make_children_by_reference(self):
        self.children = [c if isinstance(c, str) else c.get_name() for c in self.children]

    def is_fixed_order(self):
        return self.fixed_order

    def is_teacher(self):
        return self.config.type in _TEACHING_ROLES

    def to_json(self) -> dict:
        doc = super().to_json()
        doc.update(fixed_order=bool(self.fixed_order), repeat=bool(self.repeat),
                   children=[c if isinstance(c, str) else c.get_name() for c in self.children])
        return doc

    @classmethod
    def from_json(cls, data):
        return cls(data.get("name", ""), fixed_order=bool(data.get("fixed_order", False)),
                   repeat=bool(data.get("repeat", False)), children=list(data.get("children") or []),
                   **cls._kwargs_from_json(data))
