"""`Perceptor`: a named plugin that derives further observations from the sensors."""
import json
from typing import Any, Dict, Optional

from orvia_core.orchestration.agent.agent_base import impl_module, impl_reference
from orvia_core.schemas.base_schema import BaseSchema


class PerceptorConfig(BaseSchema):
    """A perceptor's settings and, for a perceptor served from elsewhere, its address."""

    remote_address: Optional[str] = None
    settings: Dict[str, Any] = {}


class Perceptor:
    def __init__(self, name, impl=None, impl_cls=None, config=None, deps=None):
        self.name = name
        self.impl_cls = impl_cls
        self.impl = impl if impl is not None else impl_reference(impl_cls)
        self.impl_cls_module = impl_module(impl_cls)
        self.json_impl = {"url": self.impl}
        if config is None:
            config = PerceptorConfig()
        elif isinstance(config, str):
            # The standard parser reads as deep as the record library writes (its own JSON parser stops
            # at 200 levels, short of the 255 its dump allows).
            config = PerceptorConfig.model_validate(json.loads(config))
        elif isinstance(config, dict):
            config = PerceptorConfig.model_validate(config)
        self.config = config
        self.deps = list(deps or [])
        self.initialized = False

    def get_name(self):
        return self.name

    def is_remote(self):
        return self.config.remote_address is not None

    def serialize_impl_cls(self):
        """The implementation as text: "module:QualName" for a class, the path or text otherwise."""
        return impl_reference(self.impl_cls)

    async def init(self):
        self.initialized = True

    def to_json(self) -> dict:
        return {"name": self.name, "impl": dict(self.json_impl or {}), "config": self.config.model_dump_json(),
                "deps": list(self.deps)}

    @classmethod
    def from_json(cls, data):
        url = (data.get("impl") or {}).get("url")
        return cls(data["name"], impl=url, impl_cls=url, config=data.get("config"), deps=data.get("deps"))
