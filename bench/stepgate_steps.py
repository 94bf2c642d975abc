"""Cost of one step request through the agent node's `process_message`, against
the floor: the component's `compute_step` await plus the uncontended lock and
condition operations a step needs, timed in a plain loop.  Also steps of 64
unique ids at once, and resident memory over 1,000,000 steps."""
import asyncio
import gc
import logging
import os
import sys
import time

from orvia_core.networking.config.agent_processor_context import AgentProcessorContext
from orvia_core.networking.event_base import EventMessage
from orvia_core.networking.remote_agent.v2.stepgate import Stepgate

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


class Agent:
    def get_name(self):
        return "bench"


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


async def make_node():
    node = Stepgate(AgentProcessorContext(agent=Agent()), Component)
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


def main():
    logging.getLogger("orvia_core").setLevel(logging.INFO)  # debug logging off
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    node = loop.run_until_complete(make_node())
    message = step_message()
    reply = loop.run_until_complete(node.process_message(message))
    assert reply["type"] == "step", reply

    # Interleaved runs, best of each: both sides see the same machine load.
    t_node = t_floor = float("inf")
    for _ in range(REPEAT):
        t_node = min(t_node, best(lambda: loop.run_until_complete(node_steps(node, message, N)), 1))
        t_floor = min(t_floor, best(lambda: loop.run_until_complete(floor_steps(N)), 1))
    us_node, us_floor = t_node / N * 1e6, t_floor / N * 1e6
    print(f"process_message step:         {us_node:.2f} us per step ({N} steps)")
    print(f"floor (compute_step + locks): {us_floor:.2f} us per step")

    async def concurrent():
        msgs = [step_message(f"sim-{i}") for i in range(CONCURRENT_IDS)]
        await asyncio.gather(*(node_steps(node, m, CONCURRENT_STEPS) for m in msgs))

    total = CONCURRENT_IDS * CONCURRENT_STEPS
    t_conc = best(lambda: loop.run_until_complete(concurrent()), repeat=3)
    print(f"{CONCURRENT_IDS} unique ids stepping at once: {t_conc / total * 1e6:.2f} us per step "
          f"({total} steps)")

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
