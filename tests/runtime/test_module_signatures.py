"""The C++ modules' public functions and methods read like Python ones to `inspect`."""
import asyncio
import inspect

import pytest

from orvia_core.networking.remote_agent.v2 import stepgate
from orvia_core.orchestration import orchestration as orch
from orvia_core.utils import images, kitloader

Orchestration = orch.Orchestration

STEPGATE_PARAMS = (
    "context: AgentProcessorContext, agent_processor_component_cls: Type, "
    "redis_url: str = 'redis://localhost:6379', input_topic: str = 'orvia.agent.input', "
    "output_topic: str = 'orvia.agent.output', consumer_group: str = 'orvia-agent-consumer-group', "
    "consumer_name: Optional[str] = None, processor_idle_timeout: int = 300, "
    "assigned_sim_id: Optional[str] = None, "
    "context_factory: Optional[Callable[[str], Awaitable[AgentProcessorContext]]] = None"
)


def _text(sig):
    # annotations of host classes print with their module path
    return str(sig).replace(f"{stepgate.AgentProcessorContext.__module__}.", "")


@pytest.mark.parametrize(
    "target, expected, is_async",
    [
        (Orchestration.get_node_by_name, "(self, name)", False),
        (Orchestration.get_training_order, "(self)", False),
        (orch.OrchestrationSchema.__dict__["_normalize_v1"].__func__, "(cls, data)", False),
        (orch.OrchestrationSchema._normalize_v1, "(data)", False),
        (stepgate.Stepgate, f"({STEPGATE_PARAMS})", False),
        (stepgate.Stepgate.__init__, f"(self, {STEPGATE_PARAMS})", False),
        (images.get_tag, "(env=None)", False),
        (images.split_ref, "(ref)", False),
        (images.repo_digest, "(image_attrs, ref)", False),
        (kitloader.get_root_dir, "(path)", False),
        (kitloader.get_name, "(path_to_toml)", False),
        (kitloader.load_cls_from_path, "(path, cls_path)", False),
        (kitloader.validate_plugin_code, "(path, entrypoint, deps)", False),
        (kitloader.load_from_path, "(path)", False),
        (kitloader.package, "(path)", False),
        (kitloader.load_from_url, "(url, headers={})", True),
        (kitloader.load_from_file, "(tar_gz_path)", True),
        (kitloader.get_orvia_version, "(url, headers={})", True),
    ],
)
def test_signature_and_coroutine_marker(target, expected, is_async):
    assert _text(inspect.signature(target)) == expected
    assert asyncio.iscoroutinefunction(target) is is_async


def test_functions_keep_their_module_and_name():
    for module, fn in ((images, images.split_ref), (kitloader, kitloader.get_type), (kitloader, kitloader.load_from_url)):
        assert (fn.__module__, fn.__qualname__) == (module.__name__, fn.__name__)
    assert Orchestration.get_training_order.__qualname__ == "Orchestration.get_training_order"


def test_signature_binds_as_the_call_does():
    sig = inspect.signature(stepgate.Stepgate)
    bound = sig.bind("ctx", "Cls", consumer_name="n")
    assert list(bound.arguments) == ["context", "agent_processor_component_cls", "consumer_name"]
    with pytest.raises(TypeError):
        sig.bind("ctx")
