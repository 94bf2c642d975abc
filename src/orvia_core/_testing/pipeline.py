"""A small training pipeline around the agent node and the historian, for the demo and the system tests.

It plays the parts of the platform's other nodes: simulators that send "reset" and "step" requests
to an agent node and publish the joined episode steps, and a trainer that announces skills, pushes
the observation schema, publishes models (files it writes) and training results (the job service that
records the historian's callbacks is `orvia_core._testing.job_service`).
"""
import asyncio
import json
import os
import time

import redis

from orvia_core.networking.config.agent_processor_context import AgentProcessorContext
from orvia_core.networking.event_base import raise_if_cancelling

AGENT_INPUT, AGENT_OUTPUT = "orvia.agent.input", "orvia.agent.output"
EPISODES, TRAINING_RESULTS = "orvia.episodes", "orvia.ppo.training_results"

ACTION_SPACE = {"type": "Box", "low": -1.0, "high": 1.0, "shape": [1]}
SENSOR_SPACE = {"type": "Dict", "spaces": {"position": {"type": "Box", "low": -5.0, "high": 5.0, "shape": [1]},
                                           "target": {"type": "Box", "low": -5.0, "high": 5.0, "shape": [1]}}}
SENSORS = [{"name": "position"}, {"name": "target"}]


class ServedAgent:
    """The agent an agent node serves: its name and the spaces the trainer pushes."""

    def __init__(self, name):
        self.name = name
        self.action_space = None
        self.sim_sensor_space = None
        self.checkpoint_uri = None

    def get_name(self):
        return self.name

    def get_action_space(self):
        return self.action_space

    def set_action_space(self, space):
        self.action_space = space

    def get_sim_sensor_space(self):
        return self.sim_sensor_space

    def set_sim_sensor_space(self, space):
        self.sim_sensor_space = space

    def is_remote(self):
        return False

    def get_impl_cls_instance(self):
        return None

    def set_checkpoint_uri(self, uri):
        self.checkpoint_uri = uri


class NodeOrchestration:
    """What an agent node reads of the orchestration it serves."""

    def __init__(self, agents):
        self.sensors, self.perceptors, self.agent_groups = [], [], []
        self.agents = {agent.get_name(): agent for agent in agents}

    def get_node_by_name(self, name):
        if name in self.agents:
            return self.agents[name]
        raise Exception(f"Could not find node with name '{name}'")


def make_context(agent_name):
    agent = ServedAgent(agent_name)
    return AgentProcessorContext(agent=agent, orchestration=NodeOrchestration([agent]))


async def context_factory(agent_name):
    """The node's context factory: a fresh context for the named agent."""
    return make_context(agent_name)


class LinearPolicy:
    """An agent processor component with a fixed linear policy: action = gain * (target - position).

    A model is a file the trainer writes (`publish_model`); a model update reads the gain from it."""

    def __init__(self, context, observation_schema_bundle=None):
        self.context = context
        self.bundle = observation_schema_bundle
        self.gain = 0.5
        self.policy = "linear"

    async def init(self):
        pass

    async def update_model(self, model_uri):
        try:
            with open(model_uri) as f:
                self.gain = float(json.load(f)["gain"])
        except (OSError, TypeError, ValueError, KeyError) as exc:
            raise ValueError(f"not a model of this policy: {model_uri} ({exc})") from None

    async def reset(self):
        pass

    async def compute_step(self, **kwargs):
        sensors = kwargs["sim_sensors"]
        position, target = float(sensors["position"][0]), float(sensors["target"][0])
        action = [max(-1.0, min(1.0, self.gain * (target - position)))]
        observation = [position, target]
        return {"action": action, "top_orchestrator_action": None, "policy_action": action,
                "sensors_filtered": sensors, "orvia_obs": observation, "teacher_reward": -abs(target - position),
                "teacher_success": abs(target - position) < 0.05, "teacher_terminated": False, "truncated": False,
                "policy_observation": observation, "_agent_action_space_json": None,
                "_agent_action_space_resolved": False}

    def is_done(self):
        return False


class RouterStopped(RuntimeError):
    """A request was still waiting for its reply when the router stopped."""


class ReplyRouter:
    """Reads the agent node's output stream and hands each reply to whoever awaits its correlation id.

    Its awaits end on one cancel (also where 3.11's `wait_for` returns a result although its task was
    cancelled), and `stop` ends the requests still waiting."""

    def __init__(self, client):
        self.client = client
        self.waiting = {}
        self.task = None
        self.stopped = False

    def start(self):
        self.task = asyncio.create_task(self._run())
        return self

    async def _run(self):
        last = "0-0"
        while True:
            try:
                batches = await self.client.xread({AGENT_OUTPUT: last}, count=500, block=200)
            except (ConnectionError, OSError, redis.RedisError):
                # The server went away (or restarted): try again shortly.
                await asyncio.sleep(0.1)
                continue
            finally:
                raise_if_cancelling()
            for _, entries in batches or ():
                for entry_id, fields in entries:
                    last = entry_id
                    future = self.waiting.pop(fields.get(b"correlation_id", b"").decode(), None)
                    if future is not None and not future.done():
                        future.set_result(json.loads(fields[b"data"]))

    async def request(self, data, correlation_id, unique_id, timeout=30.0):
        if self.stopped:
            raise RouterStopped("the reply router is stopped")
        future = asyncio.get_running_loop().create_future()
        self.waiting[correlation_id] = future
        try:
            await self.client.xadd(AGENT_INPUT, {"data": json.dumps(data), "correlation_id": correlation_id,
                                                 "unique_id": unique_id})
            raise_if_cancelling()
            reply = await asyncio.wait_for(future, timeout)
            raise_if_cancelling()
            return reply
        finally:
            self.waiting.pop(correlation_id, None)
            # Left before its reply came (cancelled, or its write failed): a failure that `stop` gave the
            # reply meanwhile is read here, so that nothing reports it as never read.
            if future.done() and not future.cancelled():
                future.exception()

    async def stop(self):
        """Ends the reader and fails the requests still waiting for a reply (and any made later)."""
        self.stopped = True
        for future in list(self.waiting.values()):
            if not future.done():
                future.set_exception(RouterStopped("the reply router stopped before the reply came"))
        self.waiting.clear()
        if self.task is not None:
            self.task.cancel()
            await asyncio.gather(self.task, return_exceptions=True)


async def run_simulator(router, sim_id, episodes, steps, run_id, skill_name, first_episode=0, scenario=None,
                        answered=None):
    """One simulator: episodes of a point moving towards a target in the skill's scenario (`scenario`, by
    default named after the skill); every step is sent to the agent node, and the joined step record, with
    the time of the step, goes to the episodes stream.  Returns the rewards of its episodes; each step the
    node answered is appended to the list `answered` (if given) as (position, target, action)."""
    client = router.client
    scenario = skill_name if scenario is None else scenario
    rewards = []
    for e in range(first_episode, first_episode + episodes):
        episode_id = f"{sim_id}-ep{e}"
        await client.xadd(AGENT_INPUT, {"data": json.dumps({"type": "reset", "sim_id": sim_id,
                                                            "episode_id": episode_id}),
                                        "correlation_id": f"{episode_id}-reset", "unique_id": sim_id})
        raise_if_cancelling()
        position, target = 0.0, ((e % 4) - 1.5) * 0.8
        total = 0.0
        for i in range(1, steps + 1):
            reward = -abs(target - position)
            request = {"type": "step", "sim_id": sim_id, "episode_id": episode_id, "episode_step": i,
                       "result": {"sim_sensors": {"position": [position], "target": [target]},
                                  "sim_reward": reward, "sim_terminated": i == steps, "truncated": False,
                                  "info": {}}}
            reply = await router.request(request, f"{episode_id}-{i}", sim_id)
            if reply.get("type") != "step":
                raise RuntimeError(f"agent node refused a step: {reply}")
            total += reward
            await client.xadd(EPISODES, {"data": json.dumps({
                "episode_id": episode_id, "step_number": i, "run_id": run_id, "timestamp": time.time(),
                "scenario": scenario, "sim_data": request, "skill_data": reply})})
            raise_if_cancelling()
            action = reply["result"]["action"][0]
            if answered is not None:
                answered.append((position, target, action))
            position += 0.5 * action
        rewards.append(total / steps)
    return rewards


async def announce_skill(router, client, skill_name, total_cycles, trainer_id="trainer"):
    """The trainer's skill boundary to the agent node and the historian, then the schema pushes."""
    boundary = {"type": "skill_training_started", "skill_name": skill_name, "total_cycles": total_cycles,
                "checkpoint_uris": {}}
    await client.xadd(EPISODES, {"data": json.dumps(boundary)})
    raise_if_cancelling()
    replies = [await router.request(boundary, f"{skill_name}-start", trainer_id)]
    for kind, key, value in (("set_action_space", "action_space", ACTION_SPACE),
                             ("set_sensor_space", "sensor_space", SENSOR_SPACE),
                             ("set_sensors", "sensors", SENSORS)):
        replies.append(await router.request({"type": kind, key: value}, f"{skill_name}-{kind}", trainer_id))
    return replies


async def publish_model(router, models_dir, skill_name, cycle, gain, trainer_id="trainer"):
    """The trainer's model of one cycle: written as a file under `models_dir`, whose path the agent node
    is sent (a node loads a path that exists also into the components it creates later)."""
    path = os.path.join(models_dir, skill_name, f"gain-{gain}.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump({"policy": "linear", "gain": gain}, f)
    return await router.request({"type": "update_model", "model_uri": path}, f"{skill_name}-model-{cycle}", trainer_id)


async def publish_training_result(client, cycle, rewards, total_steps):
    """The trainer's result of one cycle (`cycle` counts from 0)."""
    await client.xadd(TRAINING_RESULTS, {"data": json.dumps({
        "type": "ppo_training_result", "cycle": cycle, "mean_reward": sum(rewards) / len(rewards),
        "reward_max": max(rewards), "reward_min": min(rewards), "episode_count": len(rewards),
        "mean_length": total_steps / len(rewards), "min_length": total_steps // len(rewards),
        "max_length": total_steps // len(rewards), "success_rate": 0.0, "scenarios_mastered": 0,
        "steps_per_sec": 1000.0, "scenario_idx": 0, "training_result": {"status": "success"}})})
    raise_if_cancelling()
