"""What every agent-like member shares: its name, configuration, scenarios and checkpoint."""
import uuid
from dataclasses import dataclass, field
from typing import Any, List, Optional

from orvia_core.config import AgentDirector


@dataclass
class LearningConfig:
    needs_warmup: bool = False


@dataclass
class AgentConfig:
    type: Any = AgentDirector.TEACHER
    scenarios: List[Any] = field(default_factory=list)
    learning: LearningConfig = field(default_factory=LearningConfig)
    remote_address: Optional[str] = None


class AgentBase:
    """Name, directing role, scenarios, checkpoint and runtime hooks of an agent-like member."""

    def __init__(self, name, impl_cls=None, type=AgentDirector.TEACHER, scenarios=None,
                 checkpoint_uri=None, needs_warmup=False, remote_address=None, deps=None):
        self.id = str(uuid.uuid4())
        self.name = name
        self.impl_cls = impl_cls
        self.impl_cls_module = getattr(impl_cls, "__module__", None)
        self.deps = list(deps or [])
        self.config = AgentConfig(type=type, scenarios=list(scenarios or []),
                                  learning=LearningConfig(needs_warmup=needs_warmup),
                                  remote_address=remote_address)
        self.checkpoint_uri = checkpoint_uri
        self.action_space = None
        self.sim_sensor_space = None
        self.initialized = False

    @property
    def agent_config(self):
        return self.config

    def get_name(self):
        return self.name

    def get_impl_cls(self):
        return self.impl_cls

    def get_scenarios(self):
        return self.config.scenarios

    def add_scenario(self, scenario):
        self.config.scenarios.append(scenario)

    def get_checkpoint_uri(self):
        return self.checkpoint_uri

    def set_checkpoint_uri(self, uri):
        self.checkpoint_uri = uri

    def restore_from_checkpoint(self, checkpoint_dir):
        self.checkpoint_uri = checkpoint_dir

    def needs_warmup(self):
        return bool(self.config.learning.needs_warmup)

    def is_remote(self):
        return self.config.remote_address is not None

    def is_controller(self):
        return self.config.type == AgentDirector.CONTROLLER

    async def init(self):
        self.initialized = True

    def set_action_space(self, action_space):
        self.action_space = action_space

    def set_sim_sensor_space(self, sim_sensor_space):
        self.sim_sensor_space = sim_sensor_space

    def __repr__(self):
        return f"{type(self).__name__}({self.name!r})"
