"""Stand-ins for what an agent node is handed: a configurable agent processor
component class that records every call, a served agent, and a small
orchestration with the attributes the node reads."""
import asyncio

from orvia_core import spaces
from orvia_core._testing.pipeline import ServedAgent
from orvia_core.networking.config.agent_processor_context import AgentProcessorContext
from orvia_core.networking.event_base import EventMessage

LOGGER = "orvia_core.networking.remote_agent.v2.stepgate"


def logged(caplog, level=None):
    """The node logger's messages (optionally of one level), formatted."""
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


STEP_OUTPUT = {
    "action": [0.5],
    "top_orchestrator_action": None,
    "policy_action": [0.25],
    "sensors_filtered": {"x": 1.0},
    "orvia_obs": [1.0],
    "teacher_reward": 1.5,
    "teacher_success": False,
    "teacher_terminated": False,
    "truncated": False,
    "policy_observation": [1.0, 2.0],
    "_agent_action_space_json": {"type": "Box"},
    "_agent_action_space_resolved": True,
}


class Gate:
    """A pause point inside a component operation: `entered` is set when the
    operation reaches it; the operation continues once `release` is set."""

    def __init__(self):
        self.entered = asyncio.Event()
        self.release = asyncio.Event()

    async def pass_through(self):
        self.entered.set()
        await self.release.wait()


def component_class(
    *,
    accepts_bundle=True,
    step_output=None,
    policy="policy",
    done=False,
    init_gate=None,
    step_gate=None,
    reset_gate=None,
    step_sleep=None,
    fail_init=None,
    fail_step=None,
    fail_reset=None,
    fail_update=None,
    optional=(),
    declared_keys=None,
    declared_curriculum=None,
    update_gate=None,
    log=None,
):
    """A component class configured for one test.

    Failures are exceptions (raised by the operation); gates pause the
    operation; `optional` names the optional operations the class offers
    (set_observation_schema_bundle, declared_filter_keys, declared_curriculum).
    `declared_keys` / `declared_curriculum`, when given, make the class declare
    them remotely: the operation answers that value (or raises it when it is an
    exception); a callable is called with the instance.
    Every call is appended to `log` (shared by all instances) as
    (unique instance number, operation, arguments).
    """
    log = [] if log is None else log
    output = STEP_OUTPUT if step_output is None else step_output

    class Component:
        calls = log
        instances = []

        def __init__(self, context, **kwargs):
            if kwargs and not accepts_bundle:
                raise TypeError("unexpected keyword argument 'observation_schema_bundle'")
            self.number = len(Component.instances)
            Component.instances.append(self)
            self.context = context
            self.bundle = kwargs.get("observation_schema_bundle", "not given")
            self.policy = policy
            self.done = done
            self._record("construct", dict(kwargs))

        def _record(self, name, args=None):
            Component.calls.append((self.number, name, args))

        async def init(self):
            self._record("init")
            if init_gate is not None:
                await init_gate.pass_through()
            if fail_init is not None:
                raise fail_init

        async def update_model(self, model_uri):
            self._record("update_model", model_uri)
            if update_gate is not None:
                await update_gate.pass_through()
            if fail_update is not None:
                raise fail_update

        async def reset(self):
            self._record("reset")
            if reset_gate is not None:
                await reset_gate.pass_through()
            if fail_reset is not None:
                raise fail_reset

        async def compute_step(self, **kwargs):
            self._record("compute_step", kwargs)
            if step_gate is not None:
                await step_gate.pass_through()
            if step_sleep is not None:
                await asyncio.sleep(step_sleep)
            self._record("compute_step_done")
            if fail_step is not None:
                raise fail_step
            return output() if callable(output) else output

        def is_done(self):
            self._record("is_done")
            return self.done

    for name in optional:
        async def op(self, *args, _name=name):
            self._record(_name, args)
        setattr(Component, name, op)
    for name, answer in (("declared_filter_keys", declared_keys), ("declared_curriculum", declared_curriculum)):
        if answer is None:
            continue

        async def declare(self, _name=name, _answer=answer):
            self._record(_name)
            value = _answer(self) if callable(_answer) else _answer
            if isinstance(value, BaseException):
                raise value
            return value
        setattr(Component, name, declare)
    return Component


class Teacher:
    """A local teacher: declares observation keys and scenario thresholds
    (either may be an exception to raise, or MISSING for no such operation)."""

    MISSING = object()

    def __init__(self, keys=MISSING, curriculum=MISSING):
        self.calls = []
        if keys is not Teacher.MISSING:
            async def filtered_sensor_space():
                self.calls.append("filtered_sensor_space")
                if isinstance(keys, BaseException):
                    raise keys
                return keys
            self.filtered_sensor_space = filtered_sensor_space
        if curriculum is not Teacher.MISSING:
            async def compute_scenario_advancement():
                self.calls.append("compute_scenario_advancement")
                if isinstance(curriculum, BaseException):
                    raise curriculum
                return curriculum
            self.compute_scenario_advancement = compute_scenario_advancement


class Agent(ServedAgent):
    """A served agent with a name and two spaces (remote, or with a local teacher)."""

    def __init__(self, name="pilot", remote=False, teacher=None):
        super().__init__(name)
        self.remote = remote
        self.teacher = teacher
        self.action_space = spaces.Box(-1, 1, (2,))
        self.sim_sensor_space = spaces.Dict(x=spaces.Box(0, 1, (1,)))

    def is_remote(self):
        return self.remote

    def get_impl_cls_instance(self):
        return self.teacher


class Perceptor:
    """A declared perceptor; `outputs` are the named spaces it adds."""

    def __init__(self, name, outputs=None):
        self.name = name
        self.outputs = dict(outputs or {})

    def get_output_spaces(self):
        return self.outputs


class Orchestration:
    """The orchestration attributes an agent node reads."""

    def __init__(self, sensors=None, perceptors=None, agent_groups=None, nodes=None):
        self.sensors = [] if sensors is None else sensors
        self.perceptors = [] if perceptors is None else perceptors
        self.agent_groups = [] if agent_groups is None else agent_groups
        self.nodes = dict(nodes or {})

    def get_node_by_name(self, name):
        if name in self.nodes:
            return self.nodes[name]
        raise Exception(f"Could not find node with name '{name}'")


def make_context(agent=None, orchestration=None, **kwargs):
    return AgentProcessorContext(agent=agent or Agent(), orchestration=orchestration or Orchestration(), **kwargs)


def locked_bundle():
    """An observation schema bundle as the schema lock reads it."""
    space = spaces.Dict(x=spaces.Box(0, 1, (3,)))
    return {
        "filtered_brisklet_sensor_space": space,
        "action_space": spaces.Box(-1, 1, (2,)),
        "curriculum": {"easy": 0.5},
    }


_ids = iter(range(1, 10**9))


def message(data=None, unique_id="u1", correlation_id=None, message_id=None):
    """An EventMessage as the stream base delivers it."""
    if message_id is None:
        message_id = f"{next(_ids)}-0"
    return EventMessage(message_id, 0.0, {} if data is None else data, correlation_id, unique_id)


def step_data(step=None, **result):
    """The data of a "step" request; `result` fields default to sim_sensors only."""
    result.setdefault("sim_sensors", {"x": [0.1]})
    data = {"type": "step", "result": result, "sim_id": "sim-1", "episode_id": "ep-1"}
    if step is not None:
        data["episode_step"] = step
    return data
