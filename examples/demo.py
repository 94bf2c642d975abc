"""End-to-end demo: starts its own redis-server on a free loopback port, runs
each module's main job against it, and stops the server afterwards."""
import asyncio
import json
import os
import sys
import tempfile

import redis

from orvia_core._testing.redis_server import RedisServer


def section(title):
    print(f"\n=== {title}")


def demo_images():
    from orvia_core.utils import images

    section("images: the platform's container images")
    tag = images.get_tag()
    for repo in images.IMAGES:
        print(f"  {repo}:{tag}")
    ref = "docker.io/library/redis:7.2"
    attrs = {"RepoDigests": ["redis@sha256:" + "ab" * 32]}
    print(f"  split_ref({ref!r}) = {images.split_ref(ref)}")
    print(f"  repo_digest(..., 'redis:7.2') = {images.repo_digest(attrs, 'redis:7.2')}")


def demo_orchestration(workdir):
    from orvia_core.config import AgentDirector
    from orvia_core.orchestration.agent.agent import Agent as PlainAgent
    from orvia_core.orchestration.agent.agent_orchestrator import AgentOrchestrator
    from orvia_core.orchestration.orchestration import Orchestration
    from orvia_core.orchestration.scenario.scenario import Scenario

    section("orchestration: compose, validate, order for training, save and load")
    scenarios = [Scenario({"id": "default"})]
    reach = PlainAgent("reach", type=AgentDirector.TEACHER, scenarios=scenarios)
    grasp = PlainAgent("grasp", type=AgentDirector.TEACHER, scenarios=scenarios)
    pick = AgentOrchestrator("pick", children=[reach, grasp], type=AgentDirector.ORCHESTRATOR,
                             scenarios=scenarios)
    orch = Orchestration()
    orch.add_orchestrator_agent(pick, children=[reach, grasp])
    orch.build_graph()
    orch._is_initialized = True  # the members here need no asynchronous set-up
    orch.agent_training_order = orch.get_training_order()
    print(f"  members: {orch.get_all_agents_names()}")
    print(f"  training order: {orch.agent_training_order}")
    print(f"  graph valid: {orch.validate_graph()}, top agent: {orch.get_top_agent().name}")
    path = os.path.join(workdir, "pick")
    orch.export(path)
    again = Orchestration.load(path)
    print(f"  exported to {path}.json and loaded back: same id {again.id == orch.id}, "
          f"members {again.get_all_agents_names()}")


async def demo_event_base(url):
    from orvia_core.networking.event_base import EventBase

    section("event streams: a processor answering over Redis")

    class Upper(EventBase):
        async def process_message(self, message):
            return {"type": "upper", "text": message.data.get("text", "").upper()}

    node = Upper(redis_url=url, input_topic="demo.in", output_topic="demo.out", consumer_group="demo")
    client = redis.Redis.from_url(url)
    client.xadd("demo.in", {"data": json.dumps({"text": "hello streams"}), "correlation_id": "c1"})
    loop = asyncio.create_task(node.start())
    while not client.xlen("demo.out"):
        await asyncio.sleep(0.01)
    node.stop()
    await loop
    await node.disconnect()
    (_, fields), = client.xrange("demo.out")
    print(f"  reply {json.loads(fields[b'data'])} correlated to {fields[b'correlation_id'].decode()}")
    client.close()


class DemoPolicy:
    """A tiny agent processor component: steers the action towards the sensed target."""

    def __init__(self, context, observation_schema_bundle=None):
        self.context = context
        self.policy = "demo-policy"

    async def init(self):
        pass

    async def update_model(self, model_uri):
        pass

    async def reset(self):
        pass

    async def compute_step(self, **kwargs):
        target = kwargs["sim_sensors"]["target"][0]
        action = [round(max(-1.0, min(1.0, target)), 3)]
        return {"action": action, "top_orchestrator_action": None, "policy_action": action,
                "sensors_filtered": kwargs["sim_sensors"], "orvia_obs": [target],
                "teacher_reward": -abs(target), "teacher_success": abs(target) < 0.1,
                "teacher_terminated": False, "truncated": False, "policy_observation": [target],
                "_agent_action_space_json": None, "_agent_action_space_resolved": False}

    def is_done(self):
        return False


async def demo_agent_node(url):
    from orvia_core import spaces
    from orvia_core.networking.config.agent_processor_context import AgentProcessorContext
    from orvia_core.networking.remote_agent.v2.stepgate import Stepgate

    section("agent node: a simulator's reset and steps answered over Redis")

    class Served:
        """The agent this node serves."""
        name = "reach"
        action_space = spaces.Box(-1, 1, (1,))
        sim_sensor_space = spaces.Dict(target=spaces.Box(-5, 5, (1,)))

        def get_name(self):
            return self.name

        def get_action_space(self):
            return self.action_space

        def get_sim_sensor_space(self):
            return self.sim_sensor_space

        def is_remote(self):
            return False

        def get_impl_cls_instance(self):
            return None

    class Orch:
        sensors, perceptors, agent_groups = [], [], []

    node = Stepgate(AgentProcessorContext(agent=Served(), orchestration=Orch()), DemoPolicy,
                    redis_url=url, assigned_sim_id="sim-1")
    await node.init()
    # The trainer normally agrees the observation schema with the node; here it is given directly.
    node._lock_schema({"filtered_brisklet_sensor_space": Served.sim_sensor_space,
                       "action_space": Served.action_space, "curriculum": {}})
    client = redis.Redis.from_url(url)
    requests = [{"type": "reset", "sim_id": "sim-1", "episode_id": "ep-1"}] + [
        {"type": "step", "sim_id": "sim-1", "episode_id": "ep-1", "episode_step": i,
         "result": {"sim_sensors": {"target": [t]}}} for i, t in enumerate([0.8, 0.3, -0.05], 1)]
    for n, request in enumerate(requests):
        client.xadd("orvia.agent.input", {"data": json.dumps(request), "correlation_id": f"req-{n}",
                                          "unique_id": "sim-1"})
    loop = asyncio.create_task(node.start())
    while client.xlen("orvia.agent.output") < len(requests) - 1:  # a reset is not answered
        await asyncio.sleep(0.01)
    node.stop()
    await loop
    await node.disconnect()
    for _, fields in client.xrange("orvia.agent.output"):
        reply = json.loads(fields[b"data"])
        print(f"  {fields[b'correlation_id'].decode()}: {reply['type']} step {reply['episode_step']}, "
              f"action {reply['result']['action']}, reward {reply['result']['teacher_reward']}")
    client.close()


async def demo_historian(url, workdir):
    import glob

    import pyarrow.parquet as pq

    from orvia_core.networking.remote_historian.v2.rowkeeper import Rowkeeper

    section("historian: episode steps and a training result into the step table and the cycle summary")
    client = redis.Redis.from_url(url)
    client.xadd("orvia.episodes", {"data": json.dumps({"type": "skill_training_started", "skill_name": "reach"})})
    for i, target in enumerate([0.8, 0.3, -0.05]):
        client.xadd("orvia.episodes", {"data": json.dumps({
            "episode_id": "ep-1", "step_number": i, "run_id": "demo-run",
            "sim_data": {"result": {"sim_sensors": {"target": [target]}, "sim_reward": -abs(target)},
                         "sim_id": "sim-1"},
            "skill_data": {"result": {"action": [target], "teacher_reward": -abs(target)},
                           "episode_id": "ep-1", "done": i == 2},
        })})
    keeper = Rowkeeper(redis_url=url, output_path=os.path.join(workdir, "historian"), skill_name="reach")
    await keeper.init()
    loop = asyncio.create_task(keeper.start())
    while len(keeper._pending_rows) < 3:
        await asyncio.sleep(0.01)
    # The trainer's result ends the cycle: its row goes to the cycle summary,
    # the buffered steps into a part of the step table.
    client.xadd("orvia.ppo.training_results", {"data": json.dumps(
        {"type": "ppo_training_result", "cycle": 0, "mean_reward": -0.38, "episode_count": 1})})
    def parts():
        names = os.listdir(keeper._parts_dir) if os.path.isdir(keeper._parts_dir) else []
        return sorted(n for n in names if not n.startswith("."))

    while not parts():
        await asyncio.sleep(0.01)
    print(f"  step parts after the training result: {parts()}")
    # The shutdown reads what is left, writes it and merges each table's parts into its final file.
    keeper._is_running = False
    await loop
    print(f"  entries still pending in the group: {client.xpending('orvia.episodes', 'orvia-historian-group')['pending']}")
    for path, columns in ((keeper._output_file, ["skill_name", "episode_id", "step_number", "reward"]),
                          (keeper._cycle_output_file, None)):
        table = pq.read_table(path)
        print(f"  {os.path.relpath(path, workdir)}: {table.num_rows} rows")
        print(f"    columns: {table.column_names}")
        for row in (table.select(columns) if columns else table).to_pylist():
            print(f"    {row}")
    client.close()


def main():
    demo_images()
    with tempfile.TemporaryDirectory(prefix="orvia-demo-") as workdir:
        demo_orchestration(workdir)
        with RedisServer() as server:
            asyncio.run(demo_event_base(server.url))
            asyncio.run(demo_agent_node(server.url))
            asyncio.run(demo_historian(server.url, workdir))
    print("\ndemo finished")


if __name__ == "__main__":
    sys.exit(main())
