"""Cost of one step request through the agent node's `process_message`.

Step messages are shaped as simulators send them: 64 named sensor values, the
reward, flags, an info mapping and the previous action, encoded as a stream
entry and decoded by the stream processor base's own decoder (a fresh mapping
per message, keys as `json.loads` makes them), a pool of distinct messages
per unique id, cycled.  Every side is awaited once per message by the same
driver loop.

Sides, interleaved in every round, the order rotated from one round to the
next and reversed after each full turn:

- node: `Stepgate.process_message`.
- floor: what any implementation has to do per step, in plain Python: the
  flag checks every step request goes through (initialised, update running,
  schema locked, fatal error, the no-policy notice's policy test), the unique
  id's lock and the processing gate with the uncontended shortcuts the node
  takes (a free lock nobody waits for is taken and released by setting its
  flag; the gate's count is changed directly; nobody is woken when nobody
  waits), the component look-up, the request fields read, `compute_step`
  awaited, the step counter, the 12-key step result and the 9-key reply
  built with the component's `is_done`.
- bare floor: the same without the checks, lock and gate (for reference).
- plain reference: the whole request path of a step written plainly in
  Python, with asyncio's Lock and Condition, every operation called through
  self and the debug lines handed to the logger.

Three forms of the component's answer: the 12-key mapping (the node copies
it when its keys are exactly the result's), the seven-item tuple, and a
mapping of the seven required keys only (read key by key).  Two more runs:
`connection_urls` in every request (merged into the context), and a
`compute_step` that suspends once through the event loop before answering.

Also: 64 unique ids stepping at once, the same with an "update_model" every
1,000 steps, a schema sync into 1,000 live components, and resident memory
over 1,000,000 steps.  Times are CPU seconds of the measuring thread, the
garbage collector on, logging as in production (info and up, to a handler).
Ratios are medians over rounds of each round's own pair; best times are
printed beside them.
"""
import asyncio
import gc
import logging
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from _common import interleaved, median_ratio, rss  # noqa: E402
from orvia_core import spaces  # noqa: E402
from orvia_core.networking.config.agent_processor_context import AgentProcessorContext  # noqa: E402
from orvia_core.networking.event_base import EventMessage, decode_entry, encode_entry  # noqa: E402
from orvia_core.networking.remote_agent.v2.stepgate import Stepgate  # noqa: E402
from orvia_core.orchestration.sensors.sensor import SensorSchema  # noqa: E402

N = int(os.environ.get("BENCH_STEPS", 100_000))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", 7))
POOL = 1_000  # distinct messages per unique id
SENSOR_COUNT = 64
CONCURRENT_IDS = 64
CONCURRENT_STEPS = 1_000  # per unique id
CONCURRENT_POOL = 100  # distinct messages per unique id, cycled
MEMORY_STEPS = int(os.environ.get("BENCH_MEMORY_STEPS", 1_000_000))
UPDATE_EVERY = 1_000  # steps (all unique ids together)
LIVE_COMPONENTS = 1_000

RESULT_KEYS = ("action", "top_orchestrator_action", "policy_action", "sensors_filtered", "orvia_obs",
               "teacher_reward", "teacher_success", "teacher_terminated", "truncated", "policy_observation",
               "_agent_action_space_json", "_agent_action_space_resolved")
RESULT_TEMPLATE = dict.fromkeys(RESULT_KEYS)
FILTERED = {f"sensor_{i}": 0.5 for i in range(8)}
OUTPUT = {
    "action": [0.5], "top_orchestrator_action": None, "policy_action": [0.5], "sensors_filtered": FILTERED,
    "orvia_obs": [1.0] * 8, "teacher_reward": 0.0, "teacher_success": False, "teacher_terminated": False,
    "truncated": False, "policy_observation": [1.0] * 8, "_agent_action_space_json": None,
    "_agent_action_space_resolved": None,
}
REQUIRED_OUTPUT = {k: OUTPUT[k] for k in ("action", "sensors_filtered", "orvia_obs", "teacher_reward",
                                          "teacher_success", "teacher_terminated", "truncated")}
TUPLE_OUTPUT = tuple(REQUIRED_OUTPUT.values())
CONNECTION_URLS = {"perceptor_node": "redis://127.0.0.1:6379/0"}


class Component:
    """Answers every step with a prepared 12-key mapping, without suspending."""

    policy = "loaded"

    def __init__(self, context, observation_schema_bundle=None):
        self.context = context

    async def init(self):
        pass

    async def reset(self):
        pass

    async def compute_step(self, *, sim_sensors, sim_reward, sim_terminated, truncated, info, previous_action,
                           episode_step):
        return OUTPUT

    def is_done(self):
        return False

    async def update_model(self, model_uri):
        self.model_uri = model_uri

    async def set_observation_schema_bundle(self, bundle):
        self.bundle = bundle


class TupleComponent(Component):
    """Answers every step with the seven-item tuple form."""

    async def compute_step(self, *, sim_sensors, sim_reward, sim_terminated, truncated, info, previous_action,
                           episode_step):
        return TUPLE_OUTPUT


class RequiredKeysComponent(Component):
    """Answers every step with a mapping of the seven required keys only."""

    async def compute_step(self, *, sim_sensors, sim_reward, sim_terminated, truncated, info, previous_action,
                           episode_step):
        return REQUIRED_OUTPUT


class SuspendingComponent(Component):
    """Suspends once through the event loop before answering (a policy that
    waits for its inference), with the 12-key mapping."""

    async def compute_step(self, *, sim_sensors, sim_reward, sim_terminated, truncated, info, previous_action,
                           episode_step):
        await asyncio.sleep(0)
        return OUTPUT


class Agent:
    """A served agent with the spaces a schema sync reads."""

    def __init__(self):
        self.action_space = spaces.Discrete(4)
        self.sim_sensor_space = spaces.Dict({f"s{i}": spaces.Box(0, 1, (3,)) for i in range(8)})

    def get_name(self):
        return "bench"

    def get_action_space(self):
        return self.action_space

    def get_sim_sensor_space(self):
        return self.sim_sensor_space

    def is_remote(self):
        return False

    def get_impl_cls_instance(self):
        return None


class Orchestration:
    def __init__(self):
        self.sensors = [SensorSchema(f"s{i}") for i in range(8)]
        self.perceptors = []


def make_context():
    return AgentProcessorContext(agent=Agent(), orchestration=Orchestration())


async def make_node(component_cls=Component):
    node = Stepgate(make_context(), component_cls)
    await node.init()
    node._lock_schema({"filtered_brisklet_sensor_space": None, "action_space": None, "curriculum": None})
    return node


def step_messages(unique_id="sim-1", count=POOL, urls=None):
    """Step messages as the stream processor base hands them over: encoded as
    a stream entry by the simulator's side and decoded again."""
    messages = []
    for i in range(count):
        data = {"type": "step", "sim_id": unique_id, "episode_id": f"ep-{i // 200}", "episode_step": i % 200,
                "result": {"sim_sensors": {f"sensor_{k}": (i * 31 + k) % 997 / 97.0 for k in range(SENSOR_COUNT)},
                           "sim_reward": (i % 13) / 13.0, "sim_terminated": False, "truncated": False,
                           "info": {"scenario": "hills"}, "action": [0.25]}}
        if urls is not None:
            data["connection_urls"] = urls
        fields = {k.encode(): v.encode() for k, v in encode_entry(data, f"corr-{i}", unique_id).items()}
        messages.append(decode_entry(f"{1_700_000_000_000 + i}-0".encode(), fields))
    return messages


class Floor:
    """What any implementation of the step path has to do, in plain Python."""

    def __init__(self, component, context, bare=False):
        self.context = context
        self.agent_processors = {}
        self.component = component
        self.is_initialized = True
        self.is_updating = False
        self.schema_ready = asyncio.Event()
        self.schema_ready.set()
        self.fatal_error = None
        self.locks = {}
        self.cond = asyncio.Condition()
        self.count = 0
        self.counters = {}
        self.process_message = self.bare_step if bare else self.step

    async def step(self, message):
        if not self.is_initialized:
            return None
        data = message.data
        request_type = data.get("type")
        if self.is_updating:
            raise RuntimeError("not measured: an update is never running here")
        if request_type != "step":
            raise RuntimeError("not measured: only steps are sent")
        unique_id = message.unique_id or "default"
        if not self.schema_ready._value:
            return {"type": "error", "error": "not ready", "message_id": message.message_id}
        if self.fatal_error is not None:
            raise RuntimeError("not measured: no fatal error is latched")
        component = self.agent_processors.get(unique_id)
        if component is None or component.policy is None:
            raise RuntimeError("not measured: the component is created before the clock starts")
        urls = data.get("connection_urls")
        if urls:
            self.context.connection_urls.update(urls)
        lock = self.locks.get(unique_id)
        if lock is None:
            lock = self.locks[unique_id] = asyncio.Lock()
        # A free lock that nobody waits for is taken by setting its flag.
        if lock._locked or lock._waiters:
            await lock.acquire()
        else:
            lock._locked = True
        try:
            self.count += 1
            try:
                sim = data["result"]
                sim_sensors = sim.get("sim_sensors")
                if sim_sensors is None:
                    raise ValueError("sim_sensors is required for step request")
                info = sim.get("info", self)
                step_number = data["episode_step"] if "episode_step" in data else data.get("step_number")
                out = await component.compute_step(
                    sim_sensors=sim_sensors, sim_reward=sim.get("sim_reward", 0.0),
                    sim_terminated=sim.get("sim_terminated", False), truncated=sim.get("truncated", False),
                    info={} if info is self else info, previous_action=sim.get("action"),
                    episode_step=step_number)
                # The result built as the node builds it: the tuple's items
                # into a copy of the key template, a mapping holding exactly
                # the result's keys in order copied whole, any other read key
                # by key.
                if type(out) is tuple:
                    action, filtered, obs, reward, success, terminated, truncated = out
                    result = RESULT_TEMPLATE.copy()
                    result["action"] = action
                    result["sensors_filtered"] = filtered
                    result["orvia_obs"] = obs
                    result["teacher_reward"] = reward
                    result["teacher_success"] = success
                    result["teacher_terminated"] = terminated
                    result["truncated"] = truncated
                elif type(out) is dict and len(out) == 12 and tuple(out) == RESULT_KEYS:
                    result = out.copy()
                else:
                    get = out.get
                    result = {"action": out["action"], "top_orchestrator_action": get("top_orchestrator_action"),
                              "policy_action": get("policy_action"), "sensors_filtered": out["sensors_filtered"],
                              "orvia_obs": out["orvia_obs"], "teacher_reward": out["teacher_reward"],
                              "teacher_success": out["teacher_success"],
                              "teacher_terminated": out["teacher_terminated"], "truncated": out["truncated"],
                              "policy_observation": get("policy_observation"),
                              "_agent_action_space_json": get("_agent_action_space_json"),
                              "_agent_action_space_resolved": get("_agent_action_space_resolved")}
                counters = self.counters
                counters[unique_id] = counters.get(unique_id, 0) + 1
                return {"type": "step", "result": result, "sim_id": data.get("sim_id"),
                        "episode_id": data.get("episode_id"), "connection_urls": urls,
                        "message_id": message.message_id, "correlation_id": message.correlation_id,
                        "episode_step": step_number if "episode_step" in data else counters[unique_id],
                        "done": component.is_done()}
            finally:
                # Leaving the gate wakes nobody when nobody waits.
                self.count -= 1
                if self.count == 0 and self.cond._waiters:
                    async with self.cond:
                        self.cond.notify_all()
        finally:
            if lock._waiters:
                lock.release()
            else:
                lock._locked = False

    async def bare_step(self, message):
        data = message.data
        unique_id = message.unique_id or "default"
        component = self.agent_processors[unique_id]
        sim = data["result"]
        step_number = data["episode_step"]
        out = await component.compute_step(
            sim_sensors=sim["sim_sensors"], sim_reward=sim["sim_reward"], sim_terminated=sim["sim_terminated"],
            truncated=sim["truncated"], info=sim["info"], previous_action=sim["action"], episode_step=step_number)
        if len(out) == 12 and tuple(out) == RESULT_KEYS:
            result = out.copy()
        else:
            result = build_result(out)
        counters = self.counters
        counters[unique_id] = counters.get(unique_id, 0) + 1
        return {"type": "step", "result": result, "sim_id": data.get("sim_id"), "episode_id": data.get("episode_id"),
                "connection_urls": data.get("connection_urls"), "message_id": message.message_id,
                "correlation_id": message.correlation_id, "episode_step": step_number, "done": component.is_done()}


def build_result(out):
    """The step result read key by key from a mapping."""
    get = out.get
    return {"action": out["action"], "top_orchestrator_action": get("top_orchestrator_action"),
            "policy_action": get("policy_action"), "sensors_filtered": out["sensors_filtered"],
            "orvia_obs": out["orvia_obs"], "teacher_reward": out["teacher_reward"],
            "teacher_success": out["teacher_success"], "teacher_terminated": out["teacher_terminated"],
            "truncated": out["truncated"], "policy_observation": get("policy_observation"),
            "_agent_action_space_json": get("_agent_action_space_json"),
            "_agent_action_space_resolved": get("_agent_action_space_resolved")}


ref_logger = logging.getLogger("orvia_core.bench.reference")
DIRECT_TYPES = {
    "skill_training_started": "_handle_skill_training_started_request",
    "update_model": "_handle_update_model_request",
    "set_action_space": "_handle_set_action_space_request",
    "set_sensor_space": "_handle_set_sensor_space_request",
    "set_sensors": "_handle_set_sensors_request",
    "sensor_space_info_response": "_handle_sensor_space_info_response",
    "training_observation_space_info": "_handle_training_observation_space_info_request",
    "training_observation_space_broadcast": "_handle_training_observation_space_broadcast",
}


class PlainReference:
    """The step path of the request dispatch, the gate and the step handler,
    written plainly in Python: asyncio's Lock and Condition,
    every operation called through self, the debug lines through the logger."""

    def __init__(self, component_cls, context):
        self.context = context
        self.agent_processor_component_cls = component_cls
        self.agent_processors = {}
        self._is_initialized = True
        self._is_updating_model = False
        self._schema_ready = asyncio.Event()
        self._schema_ready.set()
        self._fatal_error = None
        self._policy_less_logged_unique_ids = set()
        self._processing_locks = {}
        self._active_processing_cond = asyncio.Condition()
        self._active_processing_count = 0
        self._episode_step_by_unique = {}
        self._awaiting_first_step_after_model_update = False
        self._last_model_update_uri = None

    def _get_processing_lock(self, unique_id):
        lock = self._processing_locks.get(unique_id)
        if lock is None:
            lock = self._processing_locks[unique_id] = asyncio.Lock()
        return lock

    async def _try_begin_processing(self):
        async with self._active_processing_cond:
            if self._is_updating_model:
                return False
            self._active_processing_count += 1
            return True

    async def _end_processing(self):
        async with self._active_processing_cond:
            self._active_processing_count = max(self._active_processing_count - 1, 0)
            if self._active_processing_count == 0:
                self._active_processing_cond.notify_all()

    async def _get_or_create_agent_processor(self, unique_id):
        ref_logger.debug("[Stepgate] _get_or_create_agent_processor called for unique_id=%s", unique_id)
        component = self.agent_processors.get(unique_id)
        if component is not None:
            ref_logger.debug("[Stepgate] Reusing existing agent processor for unique ID: %s", unique_id)
            return component
        component = self.agent_processor_component_cls(self.context, observation_schema_bundle=None)
        await component.init()
        self.agent_processors[unique_id] = component
        return component

    def _note_policy_less_step(self, unique_id):
        component = self.agent_processors.get(unique_id)
        if component is not None and component.policy is not None:
            return
        if unique_id in self._policy_less_logged_unique_ids:
            return
        self._policy_less_logged_unique_ids.add(unique_id)
        ref_logger.info("[Stepgate] No policy loaded yet for unique_id=%s", unique_id)

    async def _handle_step_request(self, request_data, message, agent_processor, unique_id):
        try:
            start = asyncio.get_running_loop().time()
            if self._awaiting_first_step_after_model_update:
                self._awaiting_first_step_after_model_update = False
            sim = request_data["result"]
            sim_sensors = sim.get("sim_sensors")
            sim_reward = sim.get("sim_reward", 0.0)
            sim_terminated = sim.get("sim_terminated", False)
            truncated = sim.get("truncated", False)
            info = sim.get("info", {})
            previous_action = sim.get("action")
            if sim_sensors is None:
                raise ValueError("sim_sensors is required for step request")
            if "episode_step" in request_data:
                step_number = request_data["episode_step"]
            else:
                step_number = request_data.get("step_number")
            out = await agent_processor.compute_step(
                sim_sensors=sim_sensors, sim_reward=sim_reward, sim_terminated=sim_terminated, truncated=truncated,
                info=info, previous_action=previous_action, episode_step=step_number)
            if isinstance(out, tuple):
                (action, sensors_filtered, orvia_obs, teacher_reward, teacher_success, teacher_terminated,
                 truncated_out) = out
                out = {"action": action, "sensors_filtered": sensors_filtered, "orvia_obs": orvia_obs,
                       "teacher_reward": teacher_reward, "teacher_success": teacher_success,
                       "teacher_terminated": teacher_terminated, "truncated": truncated_out}
            self._episode_step_by_unique[unique_id] = self._episode_step_by_unique.get(unique_id, 0) + 1
            ref_logger.debug("[Stepgate] step compute done (unique_id=%s episode_id=%s step=%s elapsed=%.3fs)",
                             unique_id, request_data.get("episode_id"), step_number,
                             asyncio.get_running_loop().time() - start)
            return {
                "action": out["action"], "top_orchestrator_action": out.get("top_orchestrator_action"),
                "policy_action": out.get("policy_action"), "sensors_filtered": out["sensors_filtered"],
                "orvia_obs": out["orvia_obs"], "teacher_reward": out["teacher_reward"],
                "teacher_success": out["teacher_success"], "teacher_terminated": out["teacher_terminated"],
                "truncated": out["truncated"], "policy_observation": out.get("policy_observation"),
                "_agent_action_space_json": out.get("_agent_action_space_json"),
                "_agent_action_space_resolved": out.get("_agent_action_space_resolved"),
            }
        except Exception as e:
            ref_logger.error("Error in step request: %s", e)
            return {"type": "error", "error": str(e), "message_id": message.message_id}

    async def process_message(self, message):
        try:
            ref_logger.debug("[Stepgate] Processing message: id=%s, unique_id=%s", message.message_id,
                             message.unique_id)
            if not self._is_initialized:
                ref_logger.warning("Stepgate not initialized, skipping message")
                return None
            request_data = message.data
            request_type = request_data.get("type")
            if request_type is None:
                return None
            ref_logger.debug("[Stepgate] Message type: %s, unique_id=%s", request_type, message.unique_id)
            for direct_type, handler in DIRECT_TYPES.items():
                if request_type == direct_type:
                    return await getattr(self, handler)(request_data, message)
            if self._is_updating_model:
                raise RuntimeError("not measured: an update is never running here")
            unique_id = message.unique_id or "default"
            if request_type == "step":
                if not self._schema_ready.is_set():
                    return {"type": "error", "error": "Step received before training observation schema was ready",
                            "message_id": message.message_id}
                if self._fatal_error is not None:
                    raise RuntimeError("not measured: no fatal error is latched")
                self._note_policy_less_step(unique_id)
            urls = request_data.get("connection_urls")
            if urls:
                self.context.connection_urls.update(urls)
            async with self._get_processing_lock(unique_id):
                if not await self._try_begin_processing():
                    raise RuntimeError("not measured: the gate never refuses here")
                try:
                    ref_logger.debug("[Stepgate] Using unique_id: %s", unique_id)
                    component = await self._get_or_create_agent_processor(unique_id)
                    if request_type != "step":
                        raise RuntimeError("not measured: only steps are sent")
                    ref_logger.debug("[Stepgate] Handling step request for unique_id=%s", unique_id)
                    result = await self._handle_step_request(request_data, message, component, unique_id)
                    if isinstance(result, dict) and result.get("type") == "error":
                        raise RuntimeError(result.get("error"))
                    ref_logger.debug("[Stepgate] Step request processed for unique_id=%s", unique_id)
                    if "episode_step" in request_data:
                        episode_step = request_data["episode_step"]
                    else:
                        episode_step = self._episode_step_by_unique.get(unique_id, 0)
                    return {"type": "step", "result": result, "sim_id": request_data.get("sim_id"),
                            "episode_id": request_data.get("episode_id"), "connection_urls": urls,
                            "message_id": message.message_id, "correlation_id": message.correlation_id,
                            "episode_step": episode_step, "done": component.is_done()}
                finally:
                    await self._end_processing()
        except Exception as e:
            ref_logger.error("Error processing message %s: %s", message.message_id, e, exc_info=e)
            return {"type": "error", "error": str(e), "fatal": False}


async def drive(process, messages, n):
    """Awaits process(message) n times over the pool (the same driver for every side)."""
    pool = len(messages)
    full, rest = divmod(n, pool)
    for _ in range(full):
        for message in messages:
            await process(message)
    for message in messages[:rest]:
        await process(message)


def check_same_replies(loop, sides, message):
    """Every side answers the same message with the same reply."""
    replies = {}
    for name, process in sides.items():
        reply = loop.run_until_complete(process(message))
        assert reply["type"] == "step", (name, reply)
        assert list(reply) == list(replies.get("node", reply)), (name, list(reply))
        assert list(reply["result"]) == list(RESULT_KEYS), (name, list(reply["result"]))
        replies[name] = reply
    first = next(iter(replies.values()))
    for name, reply in replies.items():
        assert reply == first, (name, reply, first)


def stepping(loop, process, messages, n=N):
    """A side that awaits process(message) n times over the pool, on the loop."""
    return lambda: loop.run_until_complete(drive(process, messages, n))


def us(times, name, n=N):
    return min(times[name]) / n * 1e6


async def floor_pushes(components, bundle):
    """The same pushes awaited in a plain loop."""
    for component in components:
        await component.set_observation_schema_bundle(bundle)


def main():
    # Production logging: info and up, written by a handler (to nowhere here).
    orvia_logger = logging.getLogger("orvia_core")
    orvia_logger.setLevel(logging.INFO)  # debug logging off
    orvia_logger.addHandler(logging.StreamHandler(open(os.devnull, "w")))
    orvia_logger.propagate = False
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    forms = {"mapping": Component, "tuple": TupleComponent, "required": RequiredKeysComponent,
             "suspending": SuspendingComponent}
    messages = step_messages()
    url_messages = step_messages(urls=CONNECTION_URLS)
    sides = {}
    for form, cls in forms.items():
        node = loop.run_until_complete(make_node(cls))
        floor = Floor(cls, make_context())
        reference = PlainReference(cls, make_context())
        floor.agent_processors["sim-1"] = cls(floor.context)
        loop.run_until_complete(reference._get_or_create_agent_processor("sim-1"))
        check_same_replies(loop, {"node": node.process_message, "floor": floor.process_message,
                                  "reference": reference.process_message}, messages[0])
        sides[f"node {form}"], sides[f"floor {form}"] = node.process_message, floor.process_message
        if form == "mapping":
            bare = Floor(cls, make_context(), bare=True)
            bare.agent_processors["sim-1"] = floor.agent_processors["sim-1"]
            sides["bare floor"] = bare.process_message
            sides["reference"] = reference.process_message
            url_node = loop.run_until_complete(make_node(cls))
            url_floor = Floor(cls, make_context())
            url_floor.agent_processors["sim-1"] = cls(url_floor.context)
            check_same_replies(loop, {"node": url_node.process_message, "floor": url_floor.process_message},
                               url_messages[0])
            sides["node urls"], sides["floor urls"] = url_node.process_message, url_floor.process_message
            main_node = node
    times = step_times = interleaved(
        {name: stepping(loop, process, url_messages if name.endswith("urls") else messages)
         for name, process in sides.items()}, rounds=ROUNDS)
    print(f"one unique id, {N:,} steps per side, {ROUNDS} interleaved rounds, {SENSOR_COUNT} sensor values per "
          f"step; best CPU us per step:")
    for name in sides:
        print(f"  {name:17s} {us(times, name):6.2f}")
    print("ratios (median over rounds of each round's pair):")
    headline = median_ratio(times, "node mapping", "floor mapping")
    print(f"  node / floor, 12-key mapping result:        {headline:5.2f}  "
          f"(best/best {min(times['node mapping']) / min(times['floor mapping']):.2f})")
    print(f"  node / floor, seven-item tuple result:      {median_ratio(times, 'node tuple', 'floor tuple'):5.2f}")
    print(f"  node / floor, required keys only:           "
          f"{median_ratio(times, 'node required', 'floor required'):5.2f}")
    print(f"  node / floor, connection_urls every step:   {median_ratio(times, 'node urls', 'floor urls'):5.2f}")
    print(f"  node / floor, compute_step suspends once:   "
          f"{median_ratio(times, 'node suspending', 'floor suspending'):5.2f}")
    print(f"  node / bare floor (no checks, lock, gate):  {median_ratio(times, 'node mapping', 'bare floor'):5.2f}")
    print(f"  node / plain-Python reference of the path:  {median_ratio(times, 'node mapping', 'reference'):5.2f}")
    print(f"  reference / floor:                          {median_ratio(times, 'reference', 'floor mapping'):5.2f}")

    node = main_node

    def concurrent_messages():
        return [step_messages(f"sim-{i}", CONCURRENT_POOL) for i in range(CONCURRENT_IDS)]

    async def concurrent(pools):
        await asyncio.gather(*(drive(node.process_message, pool, CONCURRENT_STEPS) for pool in pools))

    async def steps_with_updates(pool, counter):
        process = node.process_message
        update = EventMessage("2-0", 0.0, {"type": "update_model", "model_uri": "http://store/model.pt"}, "corr",
                              "trainer")
        for i in range(CONCURRENT_STEPS):
            await process(pool[i % len(pool)])
            counter[0] += 1
            if counter[0] % UPDATE_EVERY == 0:
                reply = await process(update)
                assert reply["type"] == "update_model_response", reply

    async def concurrent_with_updates(pools):
        counter = [0]
        await asyncio.gather(*(steps_with_updates(pool, counter) for pool in pools))

    many = concurrent_messages()
    loop.run_until_complete(concurrent(many))
    total = CONCURRENT_IDS * CONCURRENT_STEPS
    conc_times = interleaved({"concurrent": lambda: loop.run_until_complete(concurrent(many)),
                              "updates": lambda: loop.run_until_complete(concurrent_with_updates(many))}, rounds=3)
    conc, upd = min(conc_times["concurrent"]), min(conc_times["updates"])
    updates = total // UPDATE_EVERY
    print(f"{CONCURRENT_IDS} unique ids stepping at once: {conc / total * 1e6:.2f} us per step ({total} steps)")
    print(f"  with an update_model every {UPDATE_EVERY} steps: {upd / total * 1e6:.2f} us per step "
          f"({updates} updates; {(upd - conc) / updates * 1e6:.0f} us per update and its drain; "
          f"{median_ratio(conc_times, 'updates', 'concurrent'):.2f}x)")

    # A schema sync with many live components: the pushes run one after another.
    sync_node = loop.run_until_complete(make_node())
    for i in range(LIVE_COMPONENTS):
        loop.run_until_complete(sync_node._get_or_create_agent_processor(f"sim-{i}"))
    components = list(sync_node.agent_processors.values())
    loop.run_until_complete(sync_node._sync_shared_observation_schema_bundle())
    bundle = sync_node._shared_observation_schema_bundle
    sync_times = interleaved(
        {"sync": lambda: loop.run_until_complete(sync_node._sync_shared_observation_schema_bundle()),
         "pushes": lambda: loop.run_until_complete(floor_pushes(components, bundle))}, rounds=ROUNDS)
    t_sync, t_pushes = sync_times["sync"], sync_times["pushes"]
    print(f"schema sync with {LIVE_COMPONENTS} live components: {min(t_sync) * 1e3:.2f} ms "
          f"({min(t_sync) / LIVE_COMPONENTS * 1e6:.2f} us per component; the pushes alone in a plain loop: "
          f"{min(t_pushes) / LIVE_COMPONENTS * 1e6:.2f} us per component)")

    del many, sides
    gc.collect()
    before = rss()
    loop.run_until_complete(drive(node.process_message, messages, MEMORY_STEPS))
    gc.collect()
    after = rss()
    print(f"resident memory: {before / 2**20:.1f} MB before, {after / 2**20:.1f} MB after {MEMORY_STEPS} steps "
          f"(growth {(after - before) / 2**20:.2f} MB)")
    loop.close()
    pairs = {"mapping": ("node mapping", "floor mapping"), "tuple": ("node tuple", "floor tuple"),
             "required keys": ("node required", "floor required"), "connection_urls": ("node urls", "floor urls"),
             "suspending": ("node suspending", "floor suspending")}
    worst_form, worst = max(((form, median_ratio(step_times, *pair)) for form, pair in pairs.items()),
                            key=lambda item: item[1])
    print(f"largest node / floor ratio: {worst_form} ({headline:.2f} for the mapping result)")
    print(f"stepgate_step_ratio: {worst:.2f}")


if __name__ == "__main__":
    sys.exit(main())
