"""What every agent-like member shares: its name, configuration, scenarios and checkpoint."""
import sys
import uuid
from dataclasses import dataclass, field
from typing import Any, List, Optional

from orvia_core.config import AgentDirector
from orvia_core.orchestration.scenario.scenario import Scenario

_ROLES = {role.value: role for role in AgentDirector}

# Uploads to the platform's storage service, in the order they were asked for:
# (member name, organization_id, project_id).  The platform would send them out.
STORAGE_UPLOADS = []


class MemberId:
    """A member's `id`: a UUID text made when it is first asked for, replaceable."""

    @property
    def id(self):
        value = self.__dict__.get("_id")
        if value is None:
            value = self._id = str(uuid.uuid4())
        return value

    @id.setter
    def id(self, value):
        self._id = value


def impl_reference(impl_cls):
    """The text form of an implementation: "module:QualName" for a class, the text itself otherwise."""
    if impl_cls is None or isinstance(impl_cls, str):
        return impl_cls
    return f"{impl_cls.__module__}:{impl_cls.__qualname__}"


def impl_module(impl_cls):
    """The loaded module of an implementation class, or None (texts, or modules not loaded)."""
    if impl_cls is None or isinstance(impl_cls, str):
        return None
    return sys.modules.get(getattr(impl_cls, "__module__", None))


@dataclass
class LearningConfig:
    needs_warmup: bool = False


@dataclass
class AgentConfig:
    type: Any = AgentDirector.TEACHER
    scenarios: List[Any] = field(default_factory=list)
    learning: LearningConfig = field(default_factory=LearningConfig)
    remote_address: Optional[str] = None


class AgentBase(MemberId):
    """Name, directing role, scenarios, checkpoint and runtime hooks of an agent-like member."""

    def __init__(self, name, impl_cls=None, type=AgentDirector.TEACHER, scenarios=None,
                 checkpoint_uri=None, needs_warmup=False, remote_address=None, deps=None):
        self.name = name
        self.impl_cls = impl_cls
        self.impl_cls_module = impl_module(impl_cls)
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

    async def export(self, organization_id=None, project_id=None):
        """Uploads the member to the storage service (recorded in STORAGE_UPLOADS)."""
        STORAGE_UPLOADS.append((self.name, organization_id, project_id))

    # The member document; kinds extend it with their own keys.
    KIND = "agent"

    def to_json(self) -> dict:
        config = self.config
        return {
            "name": self.name,
            "kind": self.KIND,
            "impl_cls": impl_reference(self.impl_cls),
            "deps": list(self.deps),
            "config": {
                "type": getattr(config.type, "value", config.type),
                "scenarios": [s.to_json() if hasattr(s, "to_json") else s for s in config.scenarios],
                "learning": {"needs_warmup": bool(config.learning.needs_warmup)},
                "remote_address": config.remote_address,
                "model": {"checkpoint_uri": self.checkpoint_uri},
            },
        }

    @classmethod
    def _kwargs_from_json(cls, data) -> dict:
        config = data.get("config") or {}
        role = config.get("type", AgentDirector.TEACHER)
        role = _ROLES.get(role, role) if isinstance(role, str) else role
        return dict(
            impl_cls=data.get("impl_cls"),
            type=role,
            scenarios=[Scenario.from_json(s) for s in config.get("scenarios") or []],
            # Documents keep the model inside the configuration; older ones beside it.
            checkpoint_uri=(config.get("model") or data.get("model") or {}).get("checkpoint_uri"),
            needs_warmup=bool((config.get("learning") or {}).get("needs_warmup", False)),
            remote_address=config.get("remote_address"),
            deps=data.get("deps"),
        )

    @classmethod
    def from_json(cls, data):
        return cls(data.get("name", ""), **cls._kwargs_from_json(data))

    def __repr__(self):
        return f"{type(self).__name__}({self.name!r})"
