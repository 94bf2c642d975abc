"""Cost of one step request through the agent node's `process_message`, against
the floor: the component's `compute_step` await plus the uncontended lock and
condition operations a step needs, timed in a plain loop; for both result forms
a component may return (the mapping and the seven-item tuple).  Also steps of
64 unique ids at once, the same with an "update_model" every 1,000 steps (the
cost of the drain), a schema sync pushing into 1,000 live components, and
resident memory over 1,000,000 steps."""
import asyncio
import gc
import logging
import os
import sys
import time

from orvia_core.networking.config.agent_processor_context import AgentProcessorContext
from orvia_core.networking.event_base import EventMessage
from orvia_core.networking.remote_agent.v2.stepgate import Stepgate
from orvia_core import spaces
from orvia_core.orchestration.sensors.sensor import SensorSchema

N = 100_000
CONCURRENT_IDS = 64
CONCURRENT_STEPS = 1_000  # per unique id
MEMORY_STEPS = int(os.environ.get("BENCH_MEMORY_STEPS", 1_000_000))
REPEAT = 7

OUTPUT = {
    "action": [0.5], "top_orchestrator_action": None, "policy_action": [0.5], "sensors_filtered": {"x": 1.0},
    "orvia_obs": [1.0], "teacher_reward": 0.0, "teacher_success": False, "teacher_terminated": False,
    "truncated": False, "policy_observation": [1.0], "_agent_action_space_json": None,
    "_agent_action_space_resolved": None,
}
SENSORS = {"x": [0.1]}
TUPLE_OUTPUT = ([0.5], {"x": 1.0}, [1.0], 0.0, False, False, False)
UPDATE_EVERY = 1_000  # steps (all unique ids together)
LIVE_COMPONENTS = 1_000


class Component:
    """Answers every step with a prepared mapping, without suspending."""

    policy = "loaded"

    def __init__(self, context, observation_schema_bundle=None):
        self.context = context

    async def init(self):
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


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class Orchestration:
    def __init__(self):
        self.sensors = [SensorSchema(f"s{i}") for i in range(8)]
        self.perceptors = []


async def make_node(component_cls=Component):
    node = Stepgate(AgentProcessorContext(agent=Agent(), orchestration=Orchestration()), component_cls)
    await node.init()
    node._lock_schema({"filtered_brisklet_sensor_space": None, "action_space": None, "curriculum": None})
    return node


def step_message(unique_id="sim-1"):
    data = {"type": "step", "sim_id": "sim-1", "episode_id": "ep", "episode_step": 1,
            "result": {"sim_sensors": SENSORS, "sim_reward": 0.0, "sim_terminated": False, "truncated": False,
                       "info": {}, "action": None}}
    return EventMessage("1-0", 0.0, data, "corr", unique_id)


async def node_steps(node, message, n):
    process = node.process_message
    for _ in range(n):
        await process(message)


def update_message():
    return EventMessage("2-0", 0.0, {"type": "update_model", "model_uri": "http://store/model.pt"}, "corr", "trainer")


async def node_steps_with_updates(node, message, n, counter):
    """Steps of one unique id; every UPDATE_EVERY steps of all ids together,
    the trainer's "update_model" is handled in between."""
    process = node.process_message
    update = update_message()
    for _ in range(n):
        await process(message)
        counter[0] += 1
        if counter[0] % UPDATE_EVERY == 0:
            reply = await process(update)
            assert reply["type"] == "update_model_response", reply


async def floor_steps(n):
    """What a step needs at least: the unique id's lock, entering and leaving
    the gate under its condition, and the component's compute_step."""
    lock, cond = asyncio.Lock(), asyncio.Condition()
    component = Component(None)
    count = 0
    for _ in range(n):
        async with lock:
            async with cond:
                count += 1
            await component.compute_step(sim_sensors=SENSORS, sim_reward=0.0, sim_terminated=False,
                                         truncated=False, info={}, previous_action=None, episode_step=1)
            async with cond:
                count -= 1
                if count == 0:
                    cond.notify_all()


def best(fn, repeat=REPEAT):
    times = []
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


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
    node = loop.run_until_complete(make_node())
    tuple_node = loop.run_until_complete(make_node(TupleComponent))
    message = step_message()
    for n in (node, tuple_node):
        reply = loop.run_until_complete(n.process_message(message))
        assert reply["type"] == "step", reply

    # Interleaved runs, best of each: all sides see the same machine load.
    t_node = t_tuple = t_floor = float("inf")
    for _ in range(REPEAT):
        t_node = min(t_node, best(lambda: loop.run_until_complete(node_steps(node, message, N)), 1))
        t_floor = min(t_floor, best(lambda: loop.run_until_complete(floor_steps(N)), 1))
        t_tuple = min(t_tuple, best(lambda: loop.run_until_complete(node_steps(tuple_node, message, N)), 1))
    us_node, us_tuple, us_floor = t_node / N * 1e6, t_tuple / N * 1e6, t_floor / N * 1e6
    print(f"process_message step (mapping result): {us_node:.2f} us per step ({N} steps)")
    print(f"process_message step (tuple result):   {us_tuple:.2f} us per step ({N} steps)")
    print(f"floor (compute_step + locks):          {us_floor:.2f} us per step")
    print(f"tuple result form / floor: {t_tuple / t_floor:.2f}")

    async def concurrent():
        msgs = [step_message(f"sim-{i}") for i in range(CONCURRENT_IDS)]
        await asyncio.gather(*(node_steps(node, m, CONCURRENT_STEPS) for m in msgs))

    async def concurrent_with_updates():
        msgs = [step_message(f"sim-{i}") for i in range(CONCURRENT_IDS)]
        counter = [0]
        await asyncio.gather(*(node_steps_with_updates(node, m, CONCURRENT_STEPS, counter) for m in msgs))

    total = CONCURRENT_IDS * CONCURRENT_STEPS
    t_conc = t_upd = float("inf")
    for _ in range(3):
        t_conc = min(t_conc, best(lambda: loop.run_until_complete(concurrent()), 1))
        t_upd = min(t_upd, best(lambda: loop.run_until_complete(concurrent_with_updates()), 1))
    print(f"{CONCURRENT_IDS} unique ids stepping at once: {t_conc / total * 1e6:.2f} us per step "
          f"({total} steps)")
    updates = total // UPDATE_EVERY
    print(f"  with an update_model every {UPDATE_EVERY} steps: {t_upd / total * 1e6:.2f} us per step "
          f"({updates} updates; {(t_upd - t_conc) / updates * 1e6:.0f} us per update and its drain; "
          f"{t_upd / t_conc:.2f}x)")

    # A schema sync with many live components: the pushes run one after another.
    sync_node = loop.run_until_complete(make_node())
    for i in range(LIVE_COMPONENTS):
        loop.run_until_complete(sync_node._get_or_create_agent_processor(f"sim-{i}"))
    components = list(sync_node.agent_processors.values())
    loop.run_until_complete(sync_node._sync_shared_observation_schema_bundle())
    bundle = sync_node._shared_observation_schema_bundle
    t_sync = t_pushes = float("inf")
    for _ in range(REPEAT):
        t_sync = min(t_sync, best(lambda: loop.run_until_complete(
            sync_node._sync_shared_observation_schema_bundle()), 1))
        t_pushes = min(t_pushes, best(lambda: loop.run_until_complete(floor_pushes(components, bundle)), 1))
    print(f"schema sync with {LIVE_COMPONENTS} live components: {t_sync * 1e3:.2f} ms "
          f"({t_sync / LIVE_COMPONENTS * 1e6:.2f} us per component; the pushes alone in a plain loop: "
          f"{t_pushes / LIVE_COMPONENTS * 1e6:.2f} us per component)")

    gc.collect()
    before = rss_bytes()
    loop.run_until_complete(node_steps(node, message, MEMORY_STEPS))
    gc.collect()
    after = rss_bytes()
    print(f"resident memory: {before / 2**20:.1f} MB before, {after / 2**20:.1f} MB after {MEMORY_STEPS} steps "
          f"(growth {(after - before) / 2**20:.2f} MB)")
    loop.close()
    print(f"stepgate_step_ratio: {t_node / t_floor:.2f}")


if __name__ == "__main__":
    sys.exit(main())
